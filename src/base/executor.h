// Executor: the process's task runner. An elastic thread pool: threads are
// started on demand up to a cap and leave after a spell of idleness; the queue
// has no bound, so Go never blocks and never starts one thread per task.
// Thread-safe.
//
// Threads are summoned one at a time: while a woken or newly started thread is
// on its way, no other is summoned; when it takes a task and more are queued, it
// summons the next. So a burst wakes only as many threads as get to run (short
// tasks are drained by few threads, with little contention on the queue), while
// tasks that block still each get a thread in turn, up to the cap.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

namespace kestrune::base {

class Executor {
 public:
  using Task = std::function<void()>;

  explicit Executor(size_t max_threads = 256, std::chrono::milliseconds idle_timeout = std::chrono::seconds(30));
  ~Executor();  // Shutdown()
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // Queues `task`. Returns false (and drops the task) after Shutdown began.
  // A task that throws is caught and the exception is reported on stderr.
  bool Go(Task task);
  // Queues all `tasks` at once, in order, each run as if given to Go; cheaper
  // than one Go each. Returns false (and drops them) after Shutdown began.
  bool GoAll(std::vector<Task> tasks);
  // Refuses new tasks, lets queued and running ones finish, and joins every thread.
  void Shutdown();
  // The stop of a process: refuses new tasks, drops the queued ones, and gives
  // the running ones up to `grace` to finish. True when every thread ended in
  // time; otherwise the stragglers keep running and the caller decides.
  bool Stop(std::chrono::milliseconds grace);

  size_t Threads() const;
  size_t Queued() const;

 private:
  enum class Summon { kNone, kWake, kStart };

  Summon summonLocked();
  void carryOut(Summon summon);
  void workerLoop();

  const size_t max_threads_;
  const std::chrono::milliseconds idle_timeout_;

  // State below is guarded by mu_.
  mutable std::mutex mu_;
  std::condition_variable work_cv_;
  std::condition_variable exit_cv_;
  std::deque<Task> queue_;
  size_t threads_ = 0;   // started and not yet ended
  size_t starting_ = 0;  // started and not yet taking tasks
  size_t idle_ = 0;      // waiting for work
  size_t wakeups_ = 0;   // wake-ups sent to idle threads and not yet taken
  bool stopping_ = false;
};

// The process-wide executor ("start a task"). The wiring (src/app) hands it to
// the components it builds; they never reach for it themselves. Never destroyed,
// so tasks may still run while static objects are torn down at exit.
Executor& ProcessExecutor();
}  // namespace kestrune::base
