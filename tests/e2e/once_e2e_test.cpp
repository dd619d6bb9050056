// A lone program stopped and started again over the same real servers: with a
// catch-up window every second that fell due while it was down runs once,
// late, the one-time flow due then included; without one exactly those
// seconds are lost. The platform counts runs per flow and due second.
#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <iostream>
#include <optional>
#include <regex>
#include <set>

#include "src/util/timex/time.h"
#include "tests/e2e/service.h"
#include "tests/e2e/stack.h"
#include "tests/support/eventually.h"
#include "tests/support/local_zone.h"

namespace kestrune::e2e {
namespace {
using nlohmann::json;
using testing::Eventually;
using namespace std::chrono_literals;
using Wall = std::chrono::system_clock;

KESTRUNE_PIN_ZONE("Asia/Shanghai");

json seed() {
  return {{"projects", {{{"id", "lone"}, {"name", "单"}}}},
          {"data", {{"lone", {{"flow", {EverySecondFlow("e0"), EverySecondFlow("e1")}}}}}}};
}

Stack& stack() {
  static Stack shared(seed());
  return shared;
}

std::string secondText(Wall::time_point t) { return timex::FormatLocal(std::chrono::floor<std::chrono::seconds>(t)); }

int runs(const std::string& flow, Wall::time_point second) {
  const auto count = stack().RunsPerSecond("lone");
  auto it = count.find({flow, secondText(second)});
  return it == count.end() ? 0 : it->second;
}

json withWindow(int seconds) {
  json config = stack().ServiceConfig();
  config["App"]["CatchUp"] = {{"WindowSeconds", seconds}};
  return config;
}

struct Outage {
  Wall::time_point begin, down, up, end;  // whole seconds
  Wall::time_point running;               // the first second the restarted program fired
};

// The first second from `from` at which e0 ran, waited for: a start under
// load may take longer than a second, and that is not what is measured.
std::optional<Wall::time_point> firstRun(Wall::time_point from) {
  std::optional<Wall::time_point> found;
  Eventually(
      [&] {
        for (auto t = from; t <= from + 30s && !found; t += 1s) {
          if (runs("e0", t) > 0) found = t;
        }
        return found.has_value();
      },
      30s);
  return found;
}

// Runs the program, kills it (kill -9 or SIGTERM) 2 s after `before`, keeps it
// down for `down`, starts it again and lets it run: the seconds of each phase.
Outage outage(const json& config, int signal, std::chrono::seconds down, const std::function<void()>& before = {}) {
  Outage o;
  o.begin = std::chrono::ceil<std::chrono::seconds>(Wall::now());
  auto first = Service::WithConfig(config);
  const auto started = firstRun(o.begin);
  EXPECT_TRUE(started) << first->process().LogTail(3000);
  o.begin = started.value_or(o.begin) - 1s;  // what follows counts from the first second fired
  if (before) before();
  std::this_thread::sleep_for(2s);
  EXPECT_TRUE(first->process().Signal(signal));
  o.down = Wall::now();
  first->WaitForExit(30s);
  std::this_thread::sleep_for(down);
  auto second = Service::WithConfig(config);
  o.up = std::chrono::ceil<std::chrono::seconds>(Wall::now());
  const auto again = firstRun(o.up);
  EXPECT_TRUE(again) << second->process().LogTail(3000);
  o.running = again.value_or(o.up);
  std::this_thread::sleep_for(2s);
  o.end = std::chrono::floor<std::chrono::seconds>(Wall::now()) - 1s;
  second->process().Signal(SIGTERM);
  EXPECT_EQ(second->WaitForExit(30s), 0);
  return o;
}

TEST(RestartTest, WithAWindowEverySecondDueWhileDownRunsOnceLate) {
  // A one-time flow due while the program is down.
  const auto once = std::chrono::ceil<std::chrono::seconds>(Wall::now()) + 8s;
  json flow = EverySecondFlow("once");
  flow["settings"] = {{"selectType", "once"}, {"startValidTime", secondText(once)}};
  ASSERT_TRUE(stack().platform().store().Insert("flow", "lone", flow));
  const Outage o = outage(withWindow(60), SIGKILL, 8s);
  ASSERT_LT(o.down + 1s, once);
  ASSERT_LT(once, o.up);
  for (auto t = o.begin + 1s; t <= o.end; t += 1s) {
    for (const char* f : {"e0", "e1"}) EXPECT_EQ(runs(f, t), 1) << f << " at " << secondText(t);
  }
  EXPECT_EQ(runs("once", once), 1);
  ASSERT_TRUE(stack().platform().store().Remove("flow", "lone", "once"));
}

// Redis restarted without persistence forgets every claim 2 s before the
// program ends: the restart catches up from the progress mark in etcd, so a
// stop runs no second twice, and a kill -9 at most those after the last mark
// (written every second) and those then on their way.
TEST(RestartTest, RedisRestartedEmptyBeforeAStopRunsNothingTwiceAndBeforeAKillLittle) {
  for (const int signal : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(signal == SIGTERM ? "SIGTERM" : "kill -9");
    const Outage o = outage(stack().ServiceConfig(), signal, 3s, [] {
      stack().redis().Stop();
      stack().redis().Start();
    });
    int twice = 0;
    for (auto t = o.begin + 1s; t <= o.end; t += 1s) {
      for (const char* f : {"e0", "e1"}) {
        EXPECT_GE(runs(f, t), 1) << f << " lost at " << secondText(t);
        EXPECT_LE(runs(f, t), 2) << f << " at " << secondText(t);
        twice += runs(f, t) > 1 ? 1 : 0;
      }
    }
    std::cout << (signal == SIGTERM ? "SIGTERM" : "kill -9") << ": " << twice << " (flow, second) run twice\n";
    if (signal == SIGTERM) EXPECT_EQ(twice, 0);
    EXPECT_LE(twice, 2 * 3) << "two flows, three seconds: the mark's period and the firings on their way";
  }
}

// A process killed while its runs' requests wait on the engine leaves their
// seconds in doubt: claimed, never marked answered. The restart logs each; with
// "skip" it runs none again (those the engine had got ran once, the others are
// lost), with "refire" it runs each again (the engine cannot tell a repeat:
// those it had got run twice, none is lost). The simulator holds the run
// requests on their threads, so it answers nobody until it lets them go.
TEST(RestartTest, SecondsInDoubtAfterAKillAreLoggedThenSkippedOrRunAgain) {
  constexpr const char* kRun = "/engine.EngineService/Run";
  for (const std::string policy : {"skip", "refire"}) {
    SCOPED_TRACE(policy);
    json config = stack().ServiceConfig();
    config["App"]["CatchUp"]["Uncertain"] = policy;
    auto first = Service::WithConfig(config);
    const auto started = firstRun(std::chrono::floor<std::chrono::seconds>(Wall::now()));
    ASSERT_TRUE(started) << first->process().LogTail(3000);
    const auto begin = *started - 1s;
    auto& gate = stack().platform().gate();
    gate.Hold(kRun);
    // A held call keeps a thread of the simulator's few: two are enough.
    ASSERT_TRUE(gate.AwaitWaiting(kRun, 2, 10000ms));
    std::this_thread::sleep_for(1s);  // more claimed meanwhile, their requests queued
    ASSERT_TRUE(first->process().Signal(SIGKILL));
    first->WaitForExit(30s);
    // The engine has these at least, and runs them now; no answer reached the dead process.
    const size_t received = gate.Waiting(kRun);
    gate.Release();
    auto second = Service::WithConfig(config);
    ASSERT_TRUE(second->WaitForLog("的触发不确定", 30s)) << second->process().LogTail(3000);
    const auto up = std::chrono::ceil<std::chrono::seconds>(Wall::now());
    ASSERT_TRUE(firstRun(up)) << second->process().LogTail(3000);
    const auto end = std::chrono::floor<std::chrono::seconds>(Wall::now()) - 1s;
    second->process().Signal(SIGTERM);
    EXPECT_EQ(second->WaitForExit(30s), 0);

    std::set<std::pair<std::string, std::string>> doubt;
    const std::string log = second->Log();
    const std::regex line(R"(项目 lone 流程 (\S+) 在 (\d{4}-\d\d-\d\d \d\d:\d\d:\d\d) 的触发不确定)");
    for (auto m = std::sregex_iterator(log.begin(), log.end(), line); m != std::sregex_iterator(); ++m) {
      doubt.insert({(*m)[1].str(), (*m)[2].str()});
    }
    EXPECT_GE(doubt.size(), received);
    size_t lost = 0, twice = 0;
    for (auto t = begin + 1s; t <= end; t += 1s) {
      for (const char* f : {"e0", "e1"}) {
        const int n = runs(f, t);
        const bool inDoubt = doubt.contains({f, secondText(t)});
        EXPECT_TRUE(n == 1 || inDoubt) << f << " ran " << n << " times at " << secondText(t);
        lost += n == 0 ? 1 : 0;
        twice += n == 2 ? 1 : 0;
      }
    }
    std::cout << policy << ": " << doubt.size() << " in doubt, " << received << " of them received by the engine, "
              << lost << " lost, " << twice << " run twice\n";
    if (policy == "skip") {
      EXPECT_LE(lost, doubt.size() - received) << "only what the engine never got is lost";
      EXPECT_EQ(twice, 0u);
    } else {
      EXPECT_EQ(lost, 0u);
      EXPECT_GE(twice, received) << "what the engine had got runs again";
    }
  }
}

TEST(RestartTest, WithoutAWindowExactlyTheSecondsDownAreLostAndNoneTwice) {
  const Outage o = outage(withWindow(0), SIGTERM, 5s);
  int lost = 0;
  for (auto t = o.begin + 1s; t <= o.end; t += 1s) {
    EXPECT_LE(runs("e0", t), 1) << secondText(t);
    if (runs("e0", t) == 0) {
      ++lost;
      EXPECT_GT(t, o.down - 1s) << secondText(t);
      EXPECT_LT(t, o.running) << secondText(t);
    }
  }
  EXPECT_GE(lost, 5);
}

// Frozen (SIGSTOP) for longer than its misfire bound: when it wakes, the
// seconds due meanwhile are counted missed, not started late in a burst; the
// process goes on firing from the current second.
TEST(RestartTest, AProcessFrozenPastItsMisfireBoundStartsNoStaleRunWhenItWakes) {
  json config = withWindow(0);
  config["App"]["CatchUp"]["MisfireSeconds"] = 2;
  auto service = Service::WithConfig(config);
  ASSERT_TRUE(firstRun(std::chrono::floor<std::chrono::seconds>(Wall::now()))) << service->process().LogTail(3000);
  ASSERT_TRUE(service->process().Signal(SIGSTOP));
  const auto stopped = std::chrono::floor<std::chrono::seconds>(Wall::now());
  std::this_thread::sleep_for(6s);
  const auto woke = std::chrono::floor<std::chrono::seconds>(Wall::now());
  ASSERT_TRUE(service->process().Signal(SIGCONT));
  EXPECT_TRUE(Eventually([&] { return runs("e0", woke + 2s) > 0; }, 30s)) << service->process().LogTail(3000);
  // Whatever reached the engine after it woke was due within the bound (plus
  // the request's way): the second pending when it froze did not run 6 s late.
  size_t after = 0;
  for (const auto& run : stack().platform().Runs()) {
    if (run.project != "lone" || run.received < woke) continue;
    ++after;
    const auto due = timex::ConvertStringToTime(run.time);
    ASSERT_TRUE(due) << run.time;
    EXPECT_LT(run.received - *due, 4s) << run.flow << " due " << run.time << " ran late";
  }
  EXPECT_GT(after, 0u);
  for (auto t = stopped + 1s; t < woke - 2s; t += 1s) EXPECT_EQ(runs("e0", t), 0) << secondText(t);
  service->process().Signal(SIGTERM);
  EXPECT_EQ(service->WaitForExit(30s), 0);
}
}  // namespace
}  // namespace kestrune::e2e
