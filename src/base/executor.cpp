#include "src/base/executor.h"

#include <cstdio>
#include <exception>
#include <system_error>
#include <thread>

namespace kestrune::base {

Executor::Executor(size_t max_threads, std::chrono::milliseconds idle_timeout)
    : max_threads_(max_threads == 0 ? 1 : max_threads), idle_timeout_(idle_timeout) {}

Executor::~Executor() { Shutdown(); }

bool Executor::Go(Task task) {
  std::unique_lock lock(mu_);
  if (stopping_) return false;
  queue_.push_back(std::move(task));
  const Summon summon = summonLocked();
  lock.unlock();
  carryOut(summon);
  return true;
}

bool Executor::GoAll(std::vector<Task> tasks) {
  std::unique_lock lock(mu_);
  if (stopping_) return false;
  if (tasks.empty()) return true;
  for (Task& task : tasks) queue_.push_back(std::move(task));
  const Summon summon = summonLocked();
  lock.unlock();
  tasks.clear();  // moved-from husks, freed outside the lock
  carryOut(summon);
  return true;
}

// Called with work queued. One thread on its way at a time: it summons the next
// when it takes a task and finds more queued.
Executor::Summon Executor::summonLocked() {
  if (wakeups_ + starting_ > 0) return Summon::kNone;
  if (idle_ > wakeups_) {
    ++wakeups_;
    return Summon::kWake;
  }
  if (threads_ < max_threads_) {
    ++threads_;
    ++starting_;
    return Summon::kStart;
  }
  return Summon::kNone;  // at the cap: running threads take the queue in turn
}

// Outside the lock, so the summoned thread does not at once block on it.
void Executor::carryOut(Summon summon) {
  if (summon == Summon::kWake) {
    work_cv_.notify_one();
  } else if (summon == Summon::kStart) {
    try {
      std::thread(&Executor::workerLoop, this).detach();
    } catch (const std::system_error& e) {
      // Running threads still take the queue; the next task queued summons again.
      std::fprintf(stderr, "executor cannot start a thread: %s\n", e.what());
      std::lock_guard lock(mu_);
      --threads_;
      --starting_;
      exit_cv_.notify_all();
    }
  }
}

void Executor::workerLoop() {
  std::unique_lock lock(mu_);
  --starting_;
  for (;;) {
    if (queue_.empty()) {
      if (stopping_) break;
      ++idle_;
      const bool woke = work_cv_.wait_for(lock, idle_timeout_, [this] { return wakeups_ > 0 || stopping_; });
      --idle_;
      if (wakeups_ > 0) {
        --wakeups_;  // taken, whether it was meant for this thread or not
      } else if (!woke) {
        break;  // idle too long
      }
      continue;
    }
    Task task = std::move(queue_.front());
    queue_.pop_front();
    const Summon summon = queue_.empty() ? Summon::kNone : summonLocked();
    lock.unlock();
    carryOut(summon);
    try {
      task();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "task failed: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "task failed: unknown exception\n");
    }
    task = nullptr;  // release captured state outside the lock
    lock.lock();
  }
  --threads_;
  exit_cv_.notify_all();
}

void Executor::Shutdown() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  work_cv_.notify_all();
  exit_cv_.wait(lock, [this] { return threads_ == 0; });
}

bool Executor::Stop(std::chrono::milliseconds grace) {
  std::deque<Task> dropped;
  std::unique_lock lock(mu_);
  stopping_ = true;
  dropped.swap(queue_);
  work_cv_.notify_all();
  lock.unlock();
  dropped.clear();  // their captured state is released outside the lock
  lock.lock();
  return exit_cv_.wait_for(lock, grace, [this] { return threads_ == 0; });
}

size_t Executor::Threads() const {
  std::lock_guard lock(mu_);
  return threads_;
}

size_t Executor::Queued() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

// Sized for tasks that block on I/O. The scheduler keeps at most one firing per
// entry and the coalescer one rebuild per project in flight, so the blocked
// tasks are bounded by entries + projects; the cap only limits a platform that
// stops answering. A blocked thread costs about 12 KB resident
// (bench/executor), so 1024 of them cost about 13 MB; past the cap, tasks
// wait in the queue and nothing is lost.
Executor& ProcessExecutor() {
  static auto* executor = new Executor(1024);
  return *executor;
}
}  // namespace kestrune::base
