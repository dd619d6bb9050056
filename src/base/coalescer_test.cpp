#include "src/base/coalescer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>
#include <vector>

#include "src/base/executor.h"

namespace kestrune::base {
namespace {

// Holds spawned tasks until the test runs them: every interleaving is chosen by the test.
struct ManualSpawn {
  std::vector<Coalescer::Task> tasks;
  bool refuse = false;
  Coalescer::Spawn spawn() {
    return [this](Coalescer::Task t) {
      if (refuse) return false;
      tasks.push_back(std::move(t));
      return true;
    };
  }
  void runAll() {
    while (!tasks.empty()) {
      auto t = std::move(tasks.front());
      tasks.erase(tasks.begin());
      t();
    }
  }
};

TEST(CoalescerTest, SubmissionsWhileQueuedAreAbsorbedAndTheLatestRuns) {
  ManualSpawn spawn;
  Coalescer c(spawn.spawn());
  std::vector<int> ran;
  EXPECT_TRUE(c.Submit("p1", [&] { ran.push_back(1); }));
  EXPECT_FALSE(c.Submit("p1", [&] { ran.push_back(2); }));
  EXPECT_FALSE(c.Submit("p1", [&] { ran.push_back(3); }));
  EXPECT_TRUE(c.Submit("p2", [&] { ran.push_back(20); }));
  EXPECT_EQ(spawn.tasks.size(), 2u);  // one per key
  spawn.runAll();
  EXPECT_EQ(ran, (std::vector<int>{3, 20}));
  EXPECT_EQ(c.Active(), 0u);
}

TEST(CoalescerTest, SubmissionsWhileRunningMakeExactlyOneMoreRun) {
  ManualSpawn spawn;
  Coalescer c(spawn.spawn());
  std::vector<int> ran;
  int next = 10;
  std::function<void()> submitMore = [&] {
    ran.push_back(1);
    // Three submissions arrive while this run is on its way.
    EXPECT_TRUE(c.Submit("p", [&] { ran.push_back(next); }));
    next = 11;
    EXPECT_FALSE(c.Submit("p", [&] { ran.push_back(next); }));
    EXPECT_FALSE(c.Submit("p", [&] { ran.push_back(12); }));
  };
  ASSERT_TRUE(c.Submit("p", submitMore));
  spawn.runAll();
  EXPECT_EQ(ran, (std::vector<int>{1, 12}));
  EXPECT_EQ(spawn.tasks.size(), 0u);  // the follow-up ran in the same task
  EXPECT_EQ(c.Active(), 0u);
  EXPECT_TRUE(c.Submit("p", [&] { ran.push_back(13); }));  // idle again: a fresh run
  spawn.runAll();
  EXPECT_EQ(ran.back(), 13);
}

TEST(CoalescerTest, ARefusedSpawnLeavesNothingBehindAndAThrowingTaskEndsItsRun) {
  ManualSpawn spawn;
  Coalescer c(spawn.spawn());
  spawn.refuse = true;
  EXPECT_FALSE(c.Submit("p", [] {}));
  EXPECT_EQ(c.Active(), 0u);
  spawn.refuse = false;
  EXPECT_TRUE(c.Submit("p", [] { throw std::runtime_error("boom"); }));
  spawn.runAll();
  EXPECT_EQ(c.Active(), 0u);
  EXPECT_TRUE(c.Submit("p", [] {}));
}

TEST(CoalescerTest, KeysPastTheBoundWaitAndRunInOrderOnTheTasksAlreadySpawned) {
  ManualSpawn spawn;
  Coalescer c(spawn.spawn(), 2);
  std::vector<int> ran;
  for (int k = 1; k <= 5; ++k) EXPECT_TRUE(c.Submit("p" + std::to_string(k), [&, k] { ran.push_back(k); }));
  EXPECT_FALSE(c.Submit("p4", [&] { ran.push_back(40); }));  // waiting: absorbed, and the latest runs
  EXPECT_EQ(spawn.tasks.size(), 2u);
  EXPECT_EQ(c.Active(), 5u);
  spawn.runAll();  // the first task drains p1, then p3, p4 and p5; the second only p2
  EXPECT_EQ(ran, (std::vector<int>{1, 3, 40, 5, 2}));
  EXPECT_EQ(c.Active(), 0u);
  EXPECT_TRUE(c.Submit("p1", [] {}));  // the bound counts tasks that ended
  EXPECT_TRUE(c.Submit("p2", [] {}));
  EXPECT_EQ(spawn.tasks.size(), 2u);
}

// Many threads submit for a few keys: runs of one key never overlap, and the
// last run of each key sees its final version, so no submission is lost.
TEST(CoalescerTest, ConcurrentBurstsNeverOverlapAndServeTheLastSubmission) {
  constexpr int kKeys = 8, kThreads = 4, kPerThread = 500;
  Executor executor(16);
  Coalescer c([&](Coalescer::Task t) { return executor.Go(std::move(t)); }, 3);
  std::atomic<int> version[kKeys] = {};
  std::atomic<int> seen[kKeys] = {};
  std::atomic<bool> busy[kKeys] = {};
  std::atomic<int> runs{0}, overlaps{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        const int k = (i + t) % kKeys;
        version[k].fetch_add(1);
        c.Submit("k" + std::to_string(k), [&, k] {
          if (busy[k].exchange(true)) overlaps.fetch_add(1);
          seen[k].store(version[k].load());
          runs.fetch_add(1);
          busy[k].store(false);
        });
      }
    });
  }
  for (auto& th : threads) th.join();
  executor.Shutdown();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_LE(runs.load(), kThreads * kPerThread);
  for (int k = 0; k < kKeys; ++k) EXPECT_EQ(seen[k].load(), version[k].load()) << k;
  EXPECT_EQ(c.Active(), 0u);
}
}  // namespace
}  // namespace kestrune::base
