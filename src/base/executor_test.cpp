/*
 * Exercises the executor, the cleanup stack, the TTL cache and CopyByJson. The executor tests hold
 * tasks on latches, so the tests decide which threads are busy instead of relying on timing.
 * Atomic counters, read after a latch opens or the executor has stopped, then show which tasks
 * ran.
 */
#include "src/base/executor.h"

#include <atomic>
#include <latch>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "src/base/cleanup.h"
#include "src/base/json.h"
#include "src/base/ttl_cache.h"

namespace kestrune::base {
namespace {

TEST(ExecutorTest, RunsEveryTaskWithinTheThreadCap) {
  Executor executor(4);
  std::atomic<int> done{0};
  std::latch all(1000);
  for (int i = 0; i < 1000; ++i) {
    ASSERT_TRUE(executor.Go([&] {
      // The increment comes before the count-down, so once the wait on the latch returns, all 1000
      // increments are visible.
      done.fetch_add(1);
      all.count_down();
    }));
  }
  all.wait();
  EXPECT_EQ(done.load(), 1000);
  EXPECT_LE(executor.Threads(), 4u);
}

TEST(ExecutorTest, BlockedTasksDoNotStopOthersAndShutdownRefusesNewOnes) {
  Executor executor(8);
  std::latch release(1);
  std::latch started(3);
  for (int i = 0; i < 3; ++i) {
    executor.Go([&] {
      started.count_down();
      release.wait();
    });
  }
  started.wait();  // three tasks blocked on three threads at once
  // Three of the eight possible threads are held, which leaves room for this task; the wait would
  // hang if blocked tasks held up the queue.
  std::latch other(1);
  executor.Go([&] { other.count_down(); });
  other.wait();
  // An exception that left a pool thread would end the whole test process through std::terminate.
  executor.Go([] { throw std::runtime_error("a failing task is contained"); });
  // This must precede Shutdown, which joins every thread and would otherwise wait forever for the
  // three held tasks.
  release.count_down();
  executor.Shutdown();
  EXPECT_FALSE(executor.Go([] {}));
  EXPECT_EQ(executor.Threads(), 0u);
}

TEST(ExecutorTest, BatchRunsEveryTaskWithinTheThreadCap) {
  Executor executor(4);
  std::atomic<int> done{0};
  std::latch all(1000);
  std::vector<Executor::Task> tasks;
  for (int i = 0; i < 1000; ++i) {
    tasks.push_back([&] {
      done.fetch_add(1);
      all.count_down();
    });
  }
  ASSERT_TRUE(executor.GoAll(std::move(tasks)));
  // An empty batch still returns true: the result tells whether the executor takes tasks, not
  // whether any were queued.
  ASSERT_TRUE(executor.GoAll({}));
  all.wait();
  EXPECT_EQ(done.load(), 1000);
  EXPECT_LE(executor.Threads(), 4u);
}

// Threads are summoned one at a time; tasks that block must still each get one,
// whether they came one by one or in a batch.
TEST(ExecutorTest, EveryBlockedTaskGetsAThreadUpToTheCap) {
  constexpr int kTasks = 32;
  for (const bool batch : {false, true}) {
    // The cap equals the number of tasks because each task blocks until all have arrived: with 31
    // threads the last task would stay queued and the latch would never open.
    Executor executor(kTasks);
    std::latch all_started(kTasks);
    std::vector<Executor::Task> tasks;
    for (int i = 0; i < kTasks; ++i) tasks.push_back([&] { all_started.arrive_and_wait(); });
    if (batch) {
      ASSERT_TRUE(executor.GoAll(std::move(tasks)));
    } else {
      for (auto& task : tasks) ASSERT_TRUE(executor.Go(std::move(task)));
    }
    all_started.wait();  // only returns once all of them run at the same time
    executor.Shutdown();
    EXPECT_EQ(executor.Threads(), 0u) << "batch " << batch;
  }
}

TEST(ExecutorTest, ShutdownRunsQueuedBatchesAndThenRefusesThem) {
  Executor executor(1);
  std::latch release(1);
  std::atomic<int> done{0};
  // The second task throws an int, so catching only std::exception would not contain it; the 100
  // tasks after it must still run.
  std::vector<Executor::Task> tasks{[&] { release.wait(); }, [] { throw 42; }};
  for (int i = 0; i < 100; ++i) tasks.push_back([&] { done.fetch_add(1); });
  ASSERT_TRUE(executor.GoAll(std::move(tasks)));
  // Of the 102 tasks at most one has left the queue, so 101 or 102 remain, depending on whether
  // the thread has started on the first.
  EXPECT_GE(executor.Queued(), 101u);  // the single thread is held by the first task
  release.count_down();
  executor.Shutdown();
  EXPECT_EQ(done.load(), 100);
  EXPECT_EQ(executor.Queued(), 0u);
  EXPECT_FALSE(executor.GoAll({[&] { done.fetch_add(1); }}));
  EXPECT_EQ(done.load(), 100);
}

TEST(ExecutorTest, StopDropsQueuedTasksAndBoundsTheWaitForRunningOnes) {
  Executor executor(1);
  std::latch started(1);
  std::latch release(1);
  std::atomic<int> queued_ran{0};
  ASSERT_TRUE(executor.Go([&] {
    started.count_down();
    release.wait();
  }));
  // The held task must have left the queue before Stop is called, or it could be dropped with the
  // others.
  started.wait();
  // With a cap of one, these five can only wait behind the held task.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(executor.Go([&] { queued_ran.fetch_add(1); }));

  EXPECT_FALSE(executor.Stop(std::chrono::milliseconds(50)));  // the running task is still held
  EXPECT_FALSE(executor.Go([&] { queued_ran.fetch_add(1); }));
  release.count_down();
  // Stop may be called again after it returned false. The 30 seconds are an upper bound, and the
  // wait ends as soon as the thread does.
  EXPECT_TRUE(executor.Stop(std::chrono::seconds(30)));
  EXPECT_EQ(queued_ran.load(), 0);
  EXPECT_EQ(executor.Threads(), 0u);
}

TEST(CleanupStackTest, RunsNewestFirstOnce) {
  std::string order;
  CleanupStack stack;
  stack.Push([&] { order += "1"; });
  // An empty function is accepted and adds no step to the cleanup.
  stack.Push(nullptr);
  stack.Push([&] { order += "2"; });
  Cleanup all = stack.Release();
  all();
  // The second call must run nothing, or the order would read "2121".
  all();
  EXPECT_EQ(order, "21");
}

TEST(TtlCacheTest, ExpiredEntriesAreNeverReturned) {
  TtlCache<std::string, int> cache(std::chrono::hours(1), std::chrono::milliseconds(0));
  cache.Set("a", 1);
  cache.SetFor("gone", 2, std::chrono::nanoseconds(1));
  cache.SetFor("forever", 3, TtlCache<std::string, int>::kNoExpiration);
  EXPECT_EQ(cache.Get("a"), 1);
  EXPECT_EQ(cache.Get("gone"), std::nullopt);
  EXPECT_EQ(cache.Get("forever"), 3);
  // The failed Get of "gone" left the entry in place, so Sweep still finds one to remove.
  EXPECT_EQ(cache.Sweep(), 1u);
  cache.Delete("a");
  EXPECT_EQ(cache.Get("a"), std::nullopt);
  EXPECT_EQ(cache.Size(), 1u);
}

// The macro fills members missing from the JSON from a default Record, which alone would turn a
// count of 7 into 0. It survives because CopyByJson first merges the source over the destination's
// own JSON.
struct Record {
  std::string name;
  int count = 0;
  NLOHMANN_DEFINE_TYPE_INTRUSIVE_WITH_DEFAULT(Record, name, count)
};

TEST(CopyByJsonTest, CopiesThroughJsonKeepingUnmentionedMembers) {
  nlohmann::json src = {{"name", "n1"}};
  Record dst{"old", 7};
  ASSERT_TRUE(CopyByJson(&dst, &src).has_value());
  EXPECT_EQ(dst.name, "n1");
  EXPECT_EQ(dst.count, 7);

  nlohmann::json map = {{"keep", 1}};
  const Record from{"r", 2};
  ASSERT_TRUE(CopyByJson(&map, &from).has_value());
  EXPECT_EQ(map, nlohmann::json::parse(R"({"keep":1,"name":"r","count":2})"));
}

TEST(CopyByJsonTest, ErrorTexts) {
  nlohmann::json j = 1;
  Record r;
  Record* no_dst = nullptr;
  const nlohmann::json* no_src = nullptr;
  EXPECT_EQ(CopyByJson(no_dst, &j).error().Text(), "dst cannot be nil");
  EXPECT_EQ(CopyByJson(&r, no_src).error().Text(), "src cannot be nil");
  // The byte 0xff cannot occur in UTF-8, so dumping the source throws and the failure is reported
  // as a marshal error.
  const nlohmann::json bad_utf8 = std::string("\xff\xfe");
  EXPECT_TRUE(CopyByJson(&j, &bad_utf8).error().Text().starts_with("unable to marshal src: "));
  // This source is valid JSON, so it fails only later, when the merged object is read back into
  // the int member.
  const nlohmann::json wrong = {{"count", "not a number"}};
  EXPECT_TRUE(CopyByJson(&r, &wrong).error().Text().starts_with("unable to unmarshal into dst: "));
}
}  // namespace
}  // namespace kestrune::base
