// The scheduler on its own loop thread and the process executor, in real time.
// Waits are for events (with a generous limit), never for a time to pass.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "src/cron/cron.h"
#include "src/logger/logger.h"
#include "tests/support/eventually.h"
#include "tests/support/log_capture.h"

namespace kestrune::cron {
namespace {

constexpr auto kLimit = std::chrono::seconds(10);

// Counts firings per key and lets a test wait for a count.
class Counter {
 public:
  void Hit(int key) {
    std::lock_guard lock(mu_);
    ++hits_[key];
    cv_.notify_all();
  }
  bool WaitFor(int key, int count) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kLimit, [&] { return hits_[key] >= count; });
  }
  int Get(int key) {
    std::lock_guard lock(mu_);
    return hits_[key];
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<int, int> hits_;
};

TEST(SchedulerRealTimeTest, InitCronRunsJobsAndItsCleanUpStopsQuietly) {
  testing::LogCapture log;
  auto init = InitCron(base::ProcessExecutor(), kPlatformDialect, 4);
  ASSERT_TRUE(init);
  Counter counter;
  ASSERT_TRUE(init->cron->AddFunc("* * * * * *", [&] { counter.Hit(0); }));
  EXPECT_TRUE(counter.WaitFor(0, 2));
  init->cleanup();
  logger::SetOutput(logger::FdWriter(2));
  EXPECT_EQ(log.Text(), "");
}

TEST(SchedulerRealTimeTest, AFiringIsSkippedWhileThePreviousOneRuns) {
  Scheduler cron(ExecutorSpawnAll(base::ProcessExecutor()));
  Counter counter;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  ASSERT_TRUE(cron.AddFunc("* * * * * *", [&] {
    counter.Hit(1);
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return release; });
  }));
  ASSERT_TRUE(cron.AddFunc("* * * * * *", [&] { counter.Hit(2); }));
  cron.Start();
  ASSERT_TRUE(counter.WaitFor(1, 1));
  const int seen = counter.Get(2);
  ASSERT_TRUE(counter.WaitFor(2, seen + 2));  // two more seconds have fired
  EXPECT_EQ(counter.Get(1), 1);
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_TRUE(counter.WaitFor(1, 2));  // fires again once the first has ended
  const Context stopped = cron.Stop();
  EXPECT_TRUE(stopped.WaitFor(kLimit));
}

TEST(SchedulerRealTimeTest, AddAndRemoveWhileFiring) {
  Scheduler cron(ExecutorSpawnAll(base::ProcessExecutor()));
  Counter counter;
  std::vector<EntryID> kept;
  for (int i = 0; i < 4; ++i) kept.push_back(cron.AddFunc("* * * * * *", [&counter, i] { counter.Hit(i); }).value());
  cron.Start();
  ASSERT_TRUE(counter.WaitFor(0, 1));
  std::atomic<int> churned{0};
  auto churn = [&] {
    for (int n = 0; n < 3000; ++n) {
      const EntryID id = cron.AddFunc(n % 2 ? "* * * * * *" : "*/2 * * * * *", [&] { churned++; }).value();
      if (n % 3 != 0) cron.Remove(id);
    }
  };
  std::thread a(churn), b(churn);
  a.join();
  b.join();
  const size_t expected = kept.size() + 2 * 1000;
  EXPECT_EQ(cron.Size(), expected);
  // Every kept entry still fires after the churn.
  std::vector<int> seen;
  for (int i = 0; i < 4; ++i) seen.push_back(counter.Get(i));
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(counter.WaitFor(i, seen[i] + 1)) << "entry " << kept[i];
  for (EntryID id : kept) cron.Remove(id);
  EXPECT_EQ(cron.Size(), expected - kept.size());
  EXPECT_TRUE(cron.Stop().WaitFor(kLimit));
}

// A liveness probe reads the loop's heartbeat: it must go on beating with
// nothing due for a long while, and while the scheduler is stopped.
TEST(SchedulerRealTimeTest, TheLoopBeatsWhetherAnythingIsDueOrNot) {
  Scheduler cron(ExecutorSpawnAll(base::ProcessExecutor()));
  EXPECT_FALSE(cron.LoopHeartbeat().Last()) << "no loop before the first start";
  struct Case {
    const char* name;
    std::function<void()> change;
  };
  const Case cases[] = {
      {"started, nothing registered", [&] { cron.Start(); }},
      {"one entry due next year", [&] { ASSERT_TRUE(cron.AddFunc("0 0 0 1 1 ?", [] {})); }},
      {"stopped", [&] { std::ignore = cron.Stop(); }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    k.change();
    ASSERT_TRUE(testing::Eventually([&] { return cron.LoopHeartbeat().Last().has_value(); }, kLimit));
    const auto before = *cron.LoopHeartbeat().Last();
    EXPECT_TRUE(testing::Eventually([&] { return *cron.LoopHeartbeat().Last() > before; }, kLimit));
  }
}

// The loop on an injected wall clock that steps back an hour and then forward
// two: it goes on beating throughout, fires nothing while the clock is behind
// the newest second fired, and fires once when the clock jumps past it.
TEST(SchedulerRealTimeTest, WallClockStepsStopNoHeartbeatAndRepeatNoSecond) {
  testing::LogCapture log;
  base::TestClock clock(std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000)));
  Scheduler cron(ExecutorSpawnAll(base::ProcessExecutor()), clock.AsNow());
  Counter counter;
  ASSERT_TRUE(cron.AddFunc("* * * * * *", [&] { counter.Hit(0); }));
  cron.Start();
  clock.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(counter.WaitFor(0, 1));
  auto beats = [&] {
    const auto before = *cron.LoopHeartbeat().Last();
    return testing::Eventually([&] { return *cron.LoopHeartbeat().Last() > before; }, kLimit);
  };

  clock.Advance(-std::chrono::hours(1));
  EXPECT_TRUE(beats()) << "stepped back";
  EXPECT_TRUE(beats());
  EXPECT_EQ(counter.Get(0), 1);
  const std::string text = log.Text();
  EXPECT_NE(text.find("the wall clock stepped back 3600 s behind the newest second fired"), std::string::npos) << text;
  EXPECT_EQ(text.find("stepped back", text.find("stepped back") + 1), std::string::npos) << "once per step: " << text;

  clock.Advance(std::chrono::hours(2));
  EXPECT_TRUE(counter.WaitFor(0, 2));
  EXPECT_TRUE(beats()) << "stepped forward";
  EXPECT_EQ(counter.Get(0), 2) << "an hour's backlog is not fired";
  std::ignore = cron.Stop();
  logger::SetOutput(logger::FdWriter(2));
}
}  // namespace
}  // namespace kestrune::cron
