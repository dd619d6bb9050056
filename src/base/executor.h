// Executor: the process's task runner. An elastic thread pool: threads are
// started on demand up to a cap and leave after a spell of idleness; the queue
// has no bound, so Go never blocks and never starts one thread per task.
// Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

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
  // Refuses new tasks, lets queued and running ones finish, and joins every thread.
  void Shutdown();

  size_t Threads() const;
  size_t Queued() const;

 private:
  void workerLoop();

  const size_t max_threads_;
  const std::chrono::milliseconds idle_timeout_;

  // State below is guarded by mu_.
  mutable std::mutex mu_;
  std::condition_variable work_cv_;
  std::condition_variable exit_cv_;
  std::deque<Task> queue_;
  size_t threads_ = 0;
  size_t idle_ = 0;
  bool stopping_ = false;
};

// The process-wide executor ("start a task"). Never destroyed, so tasks may
// still run while static objects are torn down at exit.
Executor& ProcessExecutor();
}  // namespace kestrune::base
