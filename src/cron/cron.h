// The process's cron scheduler: jobs run at the times of cron expressions.
//
// Contract:
// - Every public method is safe from any thread, also from inside a job.
// - AddFunc gives ids 1, 2, 3, ...; ids are never reused. Remove takes effect at
//   once: after it returns the entry's job is not started again (a firing that
//   already began runs to its end). Removing an unknown id does nothing.
// - Each firing runs as one task; the firings due at one second are handed over
//   together, in calls of the spawn function of up to 4096 tasks each. A firing
//   is skipped, silently, while the same entry's previous firing still runs;
//   different entries run at the same time. A job added with AddHeld is given
//   its firing's Hold: the firing runs until the job has returned and every
//   copy of the hold is released, so a job may go on without a thread (waiting
//   for an answer) and still count as running.
// - Stop: no firing starts after it returns; running jobs are not waited for.
//   It returns a context that is done once the jobs running at that moment have
//   ended (or later, when a new Start let further firings begin meanwhile).
//   Start (again) computes every entry's next time from the current time;
//   firings missed while stopped are not made up. Start and Stop may be repeated.
// - Times are whole seconds of the local zone (TZ); see schedule.h for how
//   daylight-saving changes are handled. A late wake-up fires what is due once
//   and goes on from the current time; it never fires a backlog.
// - Wall-clock steps: the loop waits on the steady clock, a second at most, and
//   reads the wall clock on every wake, so no step stops its heartbeat. A step
//   forward fires each entry due meanwhile once (a late wake-up). A step back
//   fires no second twice: no entry fires, and none added or restarted is
//   scheduled, before the wall clock passes the newest second fired (logged once
//   per step).
// - Cost: entries wait in one bucket per due second, the buckets in a heap. Add,
//   remove and each firing take O(1) plus O(log b) when a bucket comes or goes
//   (b distinct due seconds, b <= n). One loop thread sleeps until the earliest
//   due second or a change that brings it forward, or a second at most: each
//   turn beats its heartbeat, which a liveness probe reads.
// - Warning: a job must not destroy its own scheduler.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "src/base/cleanup.h"
#include "src/base/clock.h"
#include "src/base/context.h"
#include "src/base/error.h"
#include "src/base/executor.h"
#include "src/base/heartbeat.h"
#include "src/cron/due_queue.h"
#include "src/cron/schedule.h"

namespace kestrune::cron {

using EntryID = int64_t;
using Job = std::function<void()>;
// A job told the second its firing is due at (the scheduler's second, not the
// moment the task began).
using DueJob = std::function<void(Seconds due)>;
// Keeps a firing running while any copy of it lives.
using Hold = std::shared_ptr<void>;
using HeldJob = std::function<void(Seconds due, Hold hold)>;
// Starts one task.
using Spawn = std::function<void(std::function<void()>)>;
// Starts each of the tasks; production passes an executor's batch submit.
using SpawnAll = std::function<void(std::vector<std::function<void()>>)>;

// One task of `executor` per job; `executor` must outlive the scheduler.
Spawn ExecutorSpawn(base::Executor& executor);
SpawnAll ExecutorSpawnAll(base::Executor& executor);
// Starts the tasks one by one through `spawn`.
SpawnAll EachThrough(Spawn spawn);
// Hands each batch to `executor` as at most `slices` tasks, each running its
// share of the firings in order: a second with 100,000 due entries costs a
// few tasks, not one each.
SpawnAll ExecutorSlices(base::Executor& executor, size_t slices);

// What an operator reads of one entry.
struct EntryState {
  EntryID id = 0;
  std::optional<Seconds> next;         // none when it never fires again or the scheduler is stopped
  std::optional<Seconds> lastSkipped;  // the due second of the last firing skipped while the previous ran
};

class Scheduler {
 public:
  // AddFunc reads expressions with `options` (the standard reading by default).
  explicit Scheduler(SpawnAll spawn, base::Now now = base::SystemNow, ParseOptions options = {});
  explicit Scheduler(Spawn spawn, base::Now now = base::SystemNow, ParseOptions options = {})
      : Scheduler(EachThrough(std::move(spawn)), std::move(now), options) {}
  // Ends the loop thread. Queued firings that have not begun are dropped;
  // running jobs are not waited for.
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Adds `job` under the expression `spec` (see schedule.h), or refuses the expression.
  [[nodiscard]] Result<EntryID> AddFunc(std::string_view spec, DueJob job);
  [[nodiscard]] Result<EntryID> AddFunc(std::string_view spec, Job job);
  [[nodiscard]] Result<EntryID> AddHeld(std::string_view spec, HeldJob job);
  EntryID AddSchedule(const Schedule& schedule, DueJob job);
  EntryID AddSchedule(const Schedule& schedule, HeldJob job);
  void Remove(EntryID id);
  void Start();
  Context Stop();

  // Fires, as the loop would at second `now`, every entry due at or before it.
  // For tests that drive time themselves instead of calling Start.
  void RunDue(Seconds now);

  size_t Size() const;
  // The next firing time of an entry; nullopt for an unknown id or one that never fires.
  std::optional<Seconds> NextTime(EntryID id) const;
  // The schedule an entry fires on; nullopt for an unknown id.
  std::optional<Schedule> ScheduleOf(EntryID id) const;
  // Every entry, by id. Holds the lock only while it copies, not while it sorts.
  std::vector<EntryState> Snapshot() const;
  // The states of those of `ids` still registered, in the order given. Holds
  // the lock for one lookup per id, so a page of an operator's view does not
  // hold firings back however many entries there are.
  std::vector<EntryState> States(std::span<const EntryID> ids) const;
  // The newest second up to which every firing is settled: handed over and
  // ended, or skipped while its entry's previous firing ran. A firing a stop
  // dropped unrun holds it below that firing's second for good; while stopped
  // it does not pass the newest second fired. A progress mark, not a clock.
  Seconds SettledThrough() const;
  // True between Start and Stop.
  bool Running() const;
  // Beaten by the loop thread on every turn, running or stopped (none before
  // the first Start).
  const base::Heartbeat& LoopHeartbeat() const { return heartbeat_; }

 private:
  struct Entry;
  struct Bucket;
  struct Shared;

  static EntryState stateOf(const Entry& e);
  void loop();
  void fireDue(std::unique_lock<std::mutex>& lock, int64_t now);
  std::function<void()> firing(Entry* entry, uint64_t epoch, int64_t due, std::shared_ptr<void> second);
  void schedule(Entry* e, int64_t after);
  void link(Entry* e, std::optional<Seconds> next);
  Bucket* bucketAt(int64_t due);
  void unlink(Entry* e);
  void detach(Bucket* b);
  void clearBuckets();
  int64_t nowSeconds() const;
  // Under mu_: warns once when the wall clock is behind the newest second fired.
  void noteStepBack(int64_t now);

  const SpawnAll spawn_;
  const base::Now now_;
  const ParseOptions options_;
  const std::shared_ptr<Shared> shared_;  // outlives the scheduler in queued firings

  // State below is guarded by mu_.
  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::unordered_map<EntryID, Entry*> entries_;  // each holds one reference
  // The priority queue: buckets of entries by due second, so that entries sharing
  // a second cost no ordering work. A second may have more than one bucket;
  // recent buckets are found again through a small cache, and a firing gathers
  // the entries of one second into one bucket.
  DueQueue<Bucket> due_;
  std::array<Bucket*, 64> recent_{};  // by due second modulo 64
  EntryID last_id_ = 0;
  // The newest second fired: entries are scheduled after it, so a step back of
  // the wall clock fires no second twice.
  int64_t fired_through_ = INT64_MIN;
  bool stepped_back_ = false;
  bool running_ = false;
  bool quit_ = false;
  std::thread thread_;
  base::Heartbeat heartbeat_;
};

struct CronInit {
  std::shared_ptr<Scheduler> cron;
  base::Cleanup cleanup;  // stops the scheduler
};

// Creates the process's scheduler, reading expressions with `options` (the
// service passes kPlatformDialect), its firings run on `executor` in up to
// `slices` tasks per batch, and starts it. Never fails.
[[nodiscard]] Result<CronInit> InitCron(base::Executor& executor, ParseOptions options, size_t slices);
}  // namespace kestrune::cron
