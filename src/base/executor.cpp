#include "src/base/executor.h"

#include <cstdio>
#include <exception>
#include <thread>

namespace kestrune::base {

Executor::Executor(size_t max_threads, std::chrono::milliseconds idle_timeout)
    : max_threads_(max_threads == 0 ? 1 : max_threads), idle_timeout_(idle_timeout) {}

Executor::~Executor() { Shutdown(); }

bool Executor::Go(Task task) {
  std::unique_lock lock(mu_);
  if (stopping_) return false;
  queue_.push_back(std::move(task));
  // Start a thread only when nobody idle can take the task.
  if (idle_ < queue_.size() && threads_ < max_threads_) {
    ++threads_;
    std::thread(&Executor::workerLoop, this).detach();
  }
  lock.unlock();
  work_cv_.notify_one();
  return true;
}

void Executor::workerLoop() {
  std::unique_lock lock(mu_);
  for (;;) {
    while (queue_.empty() && !stopping_) {
      ++idle_;
      const bool woke = work_cv_.wait_for(lock, idle_timeout_, [this] { return !queue_.empty() || stopping_; });
      --idle_;
      if (!woke) break;
    }
    if (queue_.empty()) break;  // idle too long, or stopping with nothing left
    Task task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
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

size_t Executor::Threads() const {
  std::lock_guard lock(mu_);
  return threads_;
}

size_t Executor::Queued() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

Executor& ProcessExecutor() {
  static auto* executor = new Executor(1024);
  return *executor;
}
}  // namespace kestrune::base
