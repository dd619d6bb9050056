#include "src/app/run.h"

#include <pthread.h>
#include <signal.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include "src/base/executor.h"
#include "src/logger/logger.h"

namespace kestrune::app {
namespace {

// How long running tasks (a firing's start call, a rebuild) may hold up a stop.
constexpr std::chrono::milliseconds kStopGrace = std::chrono::seconds(5);

// A queue that holds one signal; a signal arriving while it is full is dropped.
class SignalSlot {
 public:
  void Offer(int signal) {
    {
      std::lock_guard lock(mu_);
      if (slot_) return;
      slot_ = signal;
    }
    cv_.notify_one();
  }
  int Take() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return slot_.has_value(); });
    const int signal = *slot_;
    slot_.reset();
    return signal;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<int> slot_;
};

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

Result<int> RunUntilStopped(const Context& ctx, const std::function<InitFunc()>& init) {
  SignalSlot& signals = subscribe();
  auto cleanup = init()();
  if (!cleanup) return Unexpected(cleanup.error());
  const logger::Entry log = logger::WithContext(ctx);
  int state = 0;
  for (;;) {
    const int signal = signals.Take();
    log.Infof("接收到信号[%s]", SignalName(signal));
    if (signal == SIGQUIT || signal == SIGTERM || signal == SIGINT) {
      state = 0;
      break;
    }
    if (signal == SIGHUP) continue;
    state = 1;
    break;
  }
  if (*cleanup) (*cleanup)();
  log.Infof("服务退出");
  return state;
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
