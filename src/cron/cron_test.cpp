/*
 * Drives the scheduler by hand, with no waiting. Most tests register entries, call RunDue with a
 * chosen second, look at the state while the firings sit in a queue, and then run them with
 * RunAll. The scheduler reads the wall clock from a fixture field, which a test can move in either
 * direction. The last two tests check how a second's firings are handed over as one batch and how
 * a batch is split into slices on a real executor.
 */
#include "src/cron/cron.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "src/cron/time_for_test.h"
#include "src/logger/logger.h"

namespace kestrune::cron {
namespace {
using testing::At;

// Holds spawned tasks until the test runs them, so "still running" is a state
// the test controls.
struct Tasks {
  std::deque<std::function<void()>> queue;
  Spawn spawn() {
    return [this](std::function<void()> t) { queue.push_back(std::move(t)); };
  }
  // Takes each task out of the queue before calling it, since a job may cause more tasks to be
  // queued; those run and count too. The task is destroyed at the end of its turn of the loop, and
  // that ends its firing unless the job kept a hold.
  size_t RunAll() {
    size_t n = 0;
    while (!queue.empty()) {
      auto t = std::move(queue.front());
      queue.pop_front();
      t();
      ++n;
    }
    return n;
  }
};

class SchedulerTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::UseZone("UTC"); }
  Seconds now_ = At("2024-01-01 00:00:00 +0000");
  Tasks tasks_;
  // Declared last, because both functions reach into the members above: it is built after them and
  // destroyed before them.
  Scheduler cron_{tasks_.spawn(), [this] { return std::chrono::system_clock::time_point(now_); }};
};

Seconds plus(Seconds t, int s) { return t + std::chrono::seconds(s); }

TEST_F(SchedulerTest, ASnapshotShowsNextTimesAndSkipsAndAJobSeesItsDueSecond) {
  std::vector<Seconds> seen;
  const EntryID id = cron_.AddFunc("* * * * * *", [&seen](Seconds due) { seen.push_back(due); }).value();
  EXPECT_FALSE(cron_.Running());
  cron_.RunDue(plus(now_, 1));
  cron_.RunDue(plus(now_, 2));  // the first firing is still queued: skipped
  auto snap = cron_.Snapshot();
  ASSERT_EQ(snap.size(), 1u);
  EXPECT_EQ(snap[0].id, id);
  EXPECT_EQ(snap[0].next, plus(now_, 3));
  EXPECT_EQ(snap[0].lastSkipped, plus(now_, 2));
  EXPECT_EQ(tasks_.RunAll(), 1u);
  EXPECT_EQ(seen, (std::vector<Seconds>{plus(now_, 1)}));
  cron_.Start();
  EXPECT_TRUE(cron_.Running());
  cron_.Stop();
  EXPECT_FALSE(cron_.Running());
}

TEST_F(SchedulerTest, StatesOfTheEntriesAskedForInTheirOrderLeavingOutRemovedOnes) {
  const EntryID a = cron_.AddFunc("* * * * * *", [] {}).value();
  const EntryID b = cron_.AddFunc("0 0 8 * * *", [] {}).value();
  const EntryID c = cron_.AddFunc("0 30 * * * *", [] {}).value();
  cron_.Remove(b);
  const std::vector<EntryID> asked{c, b, a, 999};
  const auto states = cron_.States(asked);
  // Of c, b, a and 999 only two come back, so a result's index does not match the index asked for;
  // callers have to go by id.
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states[0].id, c);
  EXPECT_EQ(states[0].next, plus(now_, 1800));
  EXPECT_EQ(states[1].id, a);
  EXPECT_EQ(states[1].next, plus(now_, 1));
  EXPECT_TRUE(cron_.States({}).empty());
}

TEST_F(SchedulerTest, GivesIncreasingIdsAndRefusesBadExpressions) {
  EXPECT_EQ(cron_.AddFunc("* * * * * *", [] {}).value(), 1);
  const auto refused = cron_.AddFunc("0 0 12 L * ?", [] {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "day-of-month field \"L\": \"L\" is not a valid value");
  EXPECT_EQ(cron_.AddFunc("0 0 0 30 2 *", [] {}).value(), 2);  // valid, never fires
  EXPECT_EQ(cron_.AddFunc("@every 5s", [] {}).value(), 3);
  EXPECT_EQ(cron_.Size(), 3u);
  EXPECT_EQ(cron_.NextTime(1), plus(now_, 1));
  EXPECT_EQ(cron_.NextTime(2), std::nullopt);
  EXPECT_EQ(cron_.NextTime(3), plus(now_, 5));
  cron_.Remove(2);
  cron_.Remove(42);  // unknown: nothing happens
  EXPECT_EQ(cron_.Size(), 2u);
  // Ids are not handed out again: 2 was removed, but the new entry gets 4.
  EXPECT_EQ(cron_.AddFunc("@hourly", [] {}).value(), 4);
}

TEST_F(SchedulerTest, FiresDueEntriesOnceAndSkipsWhileThePreviousFiringRuns) {
  int a = 0, b = 0, later = 0;
  const EntryID ea = cron_.AddFunc("* * * * * *", [&] { ++a; }).value();
  cron_.AddFunc("*/2 * * * * *", [&] { ++b; }).value();
  cron_.AddFunc("0 0 * * * *", [&] { ++later; }).value();

  cron_.RunDue(plus(now_, 1));
  EXPECT_EQ(tasks_.queue.size(), 1u);  // only the every-second entry is due
  cron_.RunDue(plus(now_, 2));         // its first firing has not run yet: skipped
  EXPECT_EQ(tasks_.RunAll(), 2u);      // a's first firing and b's
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 1);
  cron_.RunDue(plus(now_, 3));
  EXPECT_EQ(tasks_.RunAll(), 1u);
  EXPECT_EQ(a, 2);
  // A late wake fires once and goes on from then; no backlog.
  cron_.RunDue(plus(now_, 30));
  // Both entries were next due at second 4. Everything from there to 30 becomes one firing each,
  // so a goes from 2 to 3 and b from 1 to 2.
  EXPECT_EQ(tasks_.RunAll(), 2u);
  EXPECT_EQ(a, 3);
  EXPECT_EQ(b, 2);
  EXPECT_EQ(cron_.NextTime(ea), plus(now_, 31));
  EXPECT_EQ(later, 0);
}

TEST_F(SchedulerTest, EntriesSharingASecondFireOnceEachAroundRemovals) {
  std::map<EntryID, int> fired;
  std::vector<EntryID> ids;
  for (int i = 0; i < 20; ++i) {
    // Ids start at 1 while i starts at 0, so even ids fire every second and odd ids every two
    // seconds.
    const char* spec = i % 2 ? "* * * * * *" : "*/2 * * * * *";
    ids.push_back(cron_.AddFunc(spec, [&fired, i] { ++fired[i + 1]; }).value());
  }
  for (EntryID id : {3, 4, 10, 15, 20}) cron_.Remove(id);
  cron_.RunDue(plus(now_, 2));
  EXPECT_EQ(tasks_.RunAll(), 15u);
  for (EntryID id : ids) {
    const bool removed = id == 3 || id == 4 || id == 10 || id == 15 || id == 20;
    EXPECT_EQ(fired[id], removed ? 0 : 1) << "entry " << id;
    // After second 2 the next even-numbered second is 4, for odd ids, and the very next second is
    // 3, for even ids.
    EXPECT_EQ(cron_.NextTime(id), removed ? std::nullopt : std::optional(plus(now_, id % 2 ? 4 : 3))) << id;
  }
  for (EntryID id : ids) cron_.Remove(id);
  EXPECT_EQ(cron_.Size(), 0u);
  cron_.RunDue(plus(now_, 100));
  EXPECT_EQ(tasks_.RunAll(), 0u);
}

TEST_F(SchedulerTest, RemovedEntriesDoNotStartEvenWhenAlreadyQueued) {
  int a = 0;
  const EntryID id = cron_.AddFunc("* * * * * *", [&] { ++a; }).value();
  cron_.RunDue(plus(now_, 1));
  cron_.Remove(id);
  // The task handed over is still called here; the removal only keeps the job inside it from
  // starting.
  tasks_.RunAll();
  EXPECT_EQ(a, 0);
  cron_.RunDue(plus(now_, 2));
  EXPECT_EQ(tasks_.RunAll(), 0u);
}

TEST_F(SchedulerTest, AJobMayRemoveEntriesAndAddNewOnes) {
  int fired = 0;
  EntryID self = 0, added = 0;
  self = cron_
             .AddFunc("* * * * * *",
                      [&] {
                        ++fired;
                        // The lambda goes on using its captures after it has removed its own
                        // entry, so the callable must live until the call returns. `self` is
                        // captured by reference because the id is known only once AddFunc has
                        // returned.
                        cron_.Remove(self);
                        added = cron_.AddFunc("* * * * * *", [] {}).value();
                      })
             .value();
  cron_.RunDue(plus(now_, 1));
  tasks_.RunAll();
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(added, 2);
  EXPECT_EQ(cron_.Size(), 1u);
  EXPECT_EQ(cron_.NextTime(self), std::nullopt);
}

TEST_F(SchedulerTest, StopDropsFiringsNotBegunAndSignalsWhenRunningOnesEnd) {
  int a = 0;
  Context during_job;
  bool done_inside = true;
  const EntryID ea = cron_.AddFunc("* * * * * *", [&] { ++a; }).value();
  cron_
      .AddFunc("*/2 * * * * *",
               [&] {
                 during_job = cron_.Stop();
                 // Not done yet, as the firing that asks is itself still running; a job that
                 // waited here would wait for itself.
                 done_inside = during_job.Done();
               })
      .value();

  cron_.RunDue(plus(now_, 1));
  const Context stopped = cron_.Stop();
  EXPECT_FALSE(stopped.Done());  // a's firing was handed over and has not ended
  tasks_.RunAll();
  EXPECT_EQ(a, 0);  // it had not begun, so it never does
  EXPECT_TRUE(stopped.Err().Is(base::ErrCanceled()));

  cron_.Remove(ea);
  cron_.RunDue(plus(now_, 2));
  tasks_.RunAll();  // this job stops the scheduler while it runs itself
  EXPECT_FALSE(done_inside);
  EXPECT_TRUE(during_job.Done());
  EXPECT_TRUE(cron_.Stop().Done());  // nothing runs: done at once
}

TEST_F(SchedulerTest, AHeldFiringRunsUntilItsHoldIsReleased) {
  std::vector<Hold> held;
  // Moving the hold into the vector lets the firing outlast both the job's call and the task that
  // made it.
  const EntryID id = cron_.AddHeld("* * * * * *", [&](Seconds, Hold hold) { held.push_back(std::move(hold)); }).value();
  cron_.RunDue(plus(now_, 1));
  EXPECT_EQ(tasks_.RunAll(), 1u);
  ASSERT_EQ(held.size(), 1u) << "the job returned, keeping its hold";
  cron_.RunDue(plus(now_, 2));
  EXPECT_EQ(tasks_.RunAll(), 0u) << "still running: the next firing is skipped";
  EXPECT_EQ(cron_.States(std::vector<EntryID>{id})[0].lastSkipped, plus(now_, 2));
  const Context stopped = cron_.Stop();
  EXPECT_FALSE(stopped.Done()) << "a stop waits for the held firing";
  held.clear();
  EXPECT_TRUE(stopped.Done());
  cron_.Start();
  cron_.RunDue(plus(now_, 3));
  EXPECT_EQ(tasks_.RunAll(), 1u) << "released: the entry fires again";
}

// What a progress mark may claim: a second is settled once every firing of it
// has ended (a skipped one counts); one a stop dropped unrun holds it below
// that second for good, so a successor fires it again.
TEST_F(SchedulerTest, SettledThroughWaitsForEveryFiringOfASecondAndStaysBelowADroppedOne) {
  std::vector<Hold> held;
  cron_.AddHeld("* * * * * *", [&](Seconds, Hold hold) { held.push_back(std::move(hold)); }).value();
  cron_.AddFunc("*/2 * * * * *", [](Seconds) {}).value();
  cron_.RunDue(plus(now_, 1));
  EXPECT_EQ(cron_.SettledThrough(), now_) << "second 1 is handed over, not begun";
  tasks_.RunAll();
  EXPECT_EQ(cron_.SettledThrough(), now_) << "its firing holds on";
  cron_.RunDue(plus(now_, 2));  // the held entry is skipped; the other fires
  tasks_.RunAll();
  // The mark moves only over an unbroken run of settled seconds, so it stays at 0 although second
  // 2 has ended.
  EXPECT_EQ(cron_.SettledThrough(), now_) << "second 2 is done, second 1 not yet";
  held.clear();
  EXPECT_EQ(cron_.SettledThrough(), plus(now_, 2));
  cron_.RunDue(plus(now_, 3));
  std::ignore = cron_.Stop();
  tasks_.RunAll();  // dropped unrun
  EXPECT_EQ(cron_.SettledThrough(), plus(now_, 2)) << "second 3 never ran";
  cron_.RunDue(plus(now_, 4));
  tasks_.RunAll();
  held.clear();
  // Second 4 ran to its end, but the dropped second 3 lies below it and is never made up.
  EXPECT_EQ(cron_.SettledThrough(), plus(now_, 2));
}

TEST_F(SchedulerTest, RunningWithNothingDueEverySecondUpToNowIsSettled) {
  cron_.AddFunc("0 0 0 1 1 *", [](Seconds) {}).value();
  cron_.Start();
  // The start time itself matches the spec, but a schedule looks strictly after the time given, so
  // the next firing is a year off. The mark stops at the current time and does not run ahead to
  // that firing.
  EXPECT_EQ(cron_.SettledThrough(), now_) << "nothing is due before next year";
  std::ignore = cron_.Stop();
}

TEST_F(SchedulerTest, StartComputesNextTimesFromTheCurrentTime) {
  const EntryID id = cron_.AddFunc("0 * * * * *", [] {}).value();
  EXPECT_EQ(cron_.NextTime(id), plus(now_, 60));
  now_ = plus(now_, 3600 + 5);
  cron_.Start();
  // The clock reads 01:00:05, so the next full minute is 55 seconds away; the 00:01:00 computed at
  // registration is given up.
  EXPECT_EQ(cron_.NextTime(id), plus(now_, 55));
  cron_.Stop();
}
// The wall clock steps back a minute after second 2 fired. Neither the entry
// that fired it, nor one added in its place (a flow registered again), nor a
// restart fires a second up to 2 again; a step forward then fires each once.
TEST_F(SchedulerTest, AStepOfTheWallClockFiresNoSecondTwice) {
  std::vector<Seconds> fired;
  auto record = [&](Seconds due) { fired.push_back(due); };
  const EntryID first = cron_.AddFunc("* * * * * *", record).value();
  cron_.RunDue(plus(now_, 1));
  tasks_.RunAll();
  cron_.RunDue(plus(now_, 2));
  tasks_.RunAll();
  ASSERT_EQ(fired, (std::vector<Seconds>{plus(now_, 1), plus(now_, 2)}));

  // From 00:00:00 to 23:59:02 the day before. Second 2, the newest fired, now lies 60 seconds
  // ahead, so the first second allowed is 61 ahead.
  now_ = plus(now_, 2 - 60);
  cron_.Remove(first);
  const EntryID again = cron_.AddFunc("* * * * * *", record).value();
  EXPECT_EQ(cron_.NextTime(again), plus(now_, 61)) << "scheduled after the newest second fired, not after now";
  cron_.Stop();
  cron_.Start();
  EXPECT_EQ(cron_.NextTime(again), plus(now_, 61)) << "a restart waits for it too";
  cron_.Stop();
  for (int s = 1; s <= 60; ++s) cron_.RunDue(plus(now_, s));
  EXPECT_EQ(tasks_.RunAll(), 0u) << "the minute lived again fires nothing";

  now_ = plus(now_, 3600);
  cron_.RunDue(now_);
  EXPECT_EQ(tasks_.RunAll(), 1u) << "a step forward fires the entry once, not its backlog";
  // The job is given the second it was scheduled for, 61 after the stepped-back time, and not the
  // time of the late wake. The next firing is then counted from the wake.
  EXPECT_EQ(fired.back(), plus(now_, -3600 + 61));
  EXPECT_EQ(cron_.NextTime(again), plus(now_, 1));
}

TEST(SchedulerBatchTest, HandsTheFiringsOfASecondOverInOneBatch) {
  testing::UseZone("UTC");
  const Seconds start = At("2024-01-01 00:00:00 +0000");
  std::vector<std::vector<std::function<void()>>> batches;
  Scheduler cron([&](std::vector<std::function<void()>> tasks) { batches.push_back(std::move(tasks)); },
                 [&] { return std::chrono::system_clock::time_point(start); });
  int fired = 0;
  // Three entries are due at second 1 and all five at second 2, which gives the 8 firings expected
  // at the end.
  for (int i = 0; i < 5; ++i) (void)cron.AddFunc(i < 3 ? "* * * * * *" : "*/2 * * * * *", [&] { ++fired; }).value();
  (void)cron.AddFunc("0 0 * * * *", [&] { ++fired; }).value();

  cron.RunDue(plus(start, 1));
  cron.RunDue(plus(start, 1));  // nothing more due: no empty batch
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0].size(), 3u);
  // A firing ends when its task is destroyed, as the executor does after running it.
  const auto run = [](std::vector<std::function<void()>>& batch) {
    // The exchange moves the task into a temporary that dies with the statement. Left in the
    // batch, the first three would still count as running at second 2, and the second batch would
    // hold 2 tasks, not 5.
    for (auto& task : batch) std::exchange(task, nullptr)();
  };
  run(batches[0]);
  cron.RunDue(plus(start, 2));
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[1].size(), 5u);
  run(batches[1]);
  EXPECT_EQ(fired, 8);
}

TEST(SchedulerBatchTest, SlicesRunEveryFiringOfABatchEachSliceInOrder) {
  base::Executor executor(2);
  std::mutex mu;
  std::vector<int> order;
  std::vector<std::function<void()>> firings;
  for (int i = 0; i < 10; ++i) {
    firings.push_back([&, i] {
      std::lock_guard lock(mu);
      order.push_back(i);
    });
  }
  ExecutorSlices(executor, 3)(std::move(firings));
  // `order` is read without the lock below, so the executor has to be finished with the firings
  // first.
  executor.Shutdown();
  ASSERT_EQ(order.size(), 10u);
  // Within each slice the firings ran in the order given.
  std::vector<int> positions(10);
  for (size_t at = 0; at < order.size(); ++at) positions[order[at]] = static_cast<int>(at);
  // Ten firings in three slices give 0-2, 3-5 and 6-9. Slices may overlap in time, so neighbours
  // are compared only within a slice.
  for (const auto& [from, to] : {std::pair{0, 3}, {3, 6}, {6, 10}}) {
    for (int i = from + 1; i < to; ++i) EXPECT_LT(positions[i - 1], positions[i]) << i;
  }
}
}  // namespace
}  // namespace kestrune::cron
