#include "src/app/run.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "src/base/executor.h"
#include "src/logger/logger.h"

namespace kestrune::app {
namespace {

// How long running tasks (a firing's start call, a rebuild) may hold up a stop.
constexpr std::chrono::milliseconds kStopGrace = std::chrono::seconds(5);
// What a step of a stop is given once the whole stop's limit has passed.
constexpr std::chrono::milliseconds kStepFloor = std::chrono::milliseconds(200);

// A queue that holds one signal; a signal arriving while it is full is dropped.
class SignalSlot {
 public:
  void Offer(int signal) {
    {
      std::lock_guard lock(mu_);
      if (slot_) return;
      slot_ = signal;
    }
    cv_.notify_all();
  }
  // Waits for a signal; nullopt once `done` holds, which Poke has it look at.
  // Beats `beat` while it waits.
  std::optional<int> Take(const std::function<bool()>& done, base::Heartbeat& beat) {
    std::unique_lock lock(mu_);
    while (!slot_.has_value() && !(done && done())) {
      beat.Beat();
      cv_.wait_for(lock, base::Heartbeat::kBeatEvery);
    }
    const std::optional<int> signal = slot_;
    slot_.reset();
    return signal;
  }
  void Poke() {
    { std::lock_guard lock(mu_); }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<int> slot_;
};

// Set once by the thread it waits for.
template <class T>
class Outcome {
 public:
  void Set(T value) {
    {
      std::lock_guard lock(mu_);
      value_ = std::move(value);
    }
    cv_.notify_all();
  }
  bool Ready() {
    std::lock_guard lock(mu_);
    return value_.has_value();
  }
  // The value, once set, if that happens before `until`.
  std::optional<T> TakeBy(std::chrono::steady_clock::time_point until) {
    std::unique_lock lock(mu_);
    cv_.wait_until(lock, until, [this] { return value_.has_value(); });
    return std::exchange(value_, std::nullopt);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> value_;
};

base::Heartbeat& runLoop() {
  static base::Heartbeat beat;
  return beat;
}

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGHUP, SIGINT, SIGQUIT, SIGTERM}) sigaddset(&set, s);
  return set;
}

// Blocks the stop signals process-wide and feeds them into the slot from a
// thread of its own, which lives as long as the process.
SignalSlot& subscribe() {
  static SignalSlot* slot = [] {
    auto* s = new SignalSlot();
    const sigset_t set = stopSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread([s, set] {
      for (;;) {
        int signal = 0;
        if (sigwait(&set, &signal) == 0) s->Offer(signal);
      }
    }).detach();
    return s;
  }();
  return *slot;
}
}  // namespace

const base::Heartbeat& RunLoopHeartbeat() { return runLoop(); }

const char* SignalName(int signal) {
  switch (signal) {
    case SIGHUP:
      return "hangup";
    case SIGINT:
      return "interrupt";
    case SIGQUIT:
      return "quit";
    case SIGTERM:
      return "terminated";
    default:
      return "unknown signal";
  }
}

namespace {
bool isStop(int signal) { return signal == SIGQUIT || signal == SIGTERM || signal == SIGINT; }

// A stop signal came before the start-up was done: it is told to give up,
// and a clean-up it still returns in time is run.
int abandonStartUp(const logger::Entry& log, int signal, const std::function<void()>& cancel,
                   Outcome<Result<base::Cleanup>>& startup) {
  log.Infof("启动未完成, 放弃启动");
  cancel();
  auto outcome = startup.TakeBy(std::chrono::steady_clock::now() + kAbandonLimit);
  if (!outcome) {
    log.Warnf("启动在 %d 秒内未结束, 不再等待", kAbandonLimit.count() / 1000);
  } else if (*outcome && **outcome) {
    (**outcome)();
  }
  log.Infof("服务退出");
  return isStop(signal) ? 0 : 1;
}
}  // namespace

Result<int> RunUntilStopped(const Context& ctx, const std::function<InitFunc()>& init) {
  SignalSlot& signals = subscribe();
  const logger::Entry log = logger::WithContext(ctx);
  const base::CancelableContext starting = base::WithCancel(ctx);
  // The start-up runs on a thread of its own, so that a stop signal is taken
  // while one of its steps waits on a server. The thread holds what it uses.
  auto startup = std::make_shared<Outcome<Result<base::Cleanup>>>();
  std::thread([startup, slot = &signals, start = init(), starting = starting.ctx] {
    startup->Set(start(starting));
    slot->Poke();
  }).detach();

  std::optional<base::Cleanup> cleanup;  // set once the start-up is done
  int state = 0;
  for (;;) {
    const std::optional<int> signal = signals.Take([&] { return !cleanup && startup->Ready(); }, runLoop());
    if (!signal) {
      auto started = *startup->TakeBy(std::chrono::steady_clock::now());
      if (!started) return Unexpected(started.error());
      cleanup = std::move(*started);
      continue;
    }
    log.Infof("接收到信号[%s]", SignalName(*signal));
    if (*signal == SIGHUP) continue;
    if (!cleanup) return abandonStartUp(log, *signal, starting.cancel, *startup);
    state = isStop(*signal) ? 0 : 1;
    break;
  }
  if (*cleanup) (*cleanup)();
  log.Infof("服务退出");
  return state;
}

void RunStopSteps(std::vector<StopStep> steps, std::chrono::milliseconds step_limit,
                  std::chrono::milliseconds total_limit) {
  using Steady = std::chrono::steady_clock;
  const Steady::time_point end = Steady::now() + total_limit;
  for (StopStep& step : steps) {
    if (!step.run) continue;
    const Steady::time_point began = Steady::now();
    // Past the whole limit a step is still started, and given a moment.
    const Steady::time_point until = std::min(began + step_limit, std::max(end, began + kStepFloor));
    auto done = std::make_shared<Outcome<bool>>();
    std::thread([run = std::move(step.run), done] {
      run();
      done->Set(true);
    }).detach();
    if (!done->TakeBy(until)) {
      logger::Warnf("停止步骤 %s 超过 %d 毫秒未结束, 不再等待", step.name,
                    std::chrono::duration_cast<std::chrono::milliseconds>(until - began).count());
    }
  }
}

Error Run(const Context& ctx, const std::function<InitFunc()>& init) {
  auto state = RunUntilStopped(ctx, init);
  if (!state) return state.error();
  const auto pause_end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  // The clean-up stopped the scheduler: no firing starts any more. Those still
  // running get a bounded time; then the process ends without running static
  // destructors, which tasks still on their way could otherwise touch.
  if (!base::ProcessExecutor().Stop(kStopGrace)) {
    logger::WithContext(ctx).Warnf("停止时仍有任务未结束,等待 %d 秒后不再等待", kStopGrace.count() / 1000);
  }
  std::this_thread::sleep_until(pause_end);
  std::fflush(nullptr);
  std::_Exit(*state);
}
}  // namespace kestrune::app
