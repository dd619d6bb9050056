// Runs posted jobs one at a time, in posting order, on a task of the executor
// it is given, a task that exists only while jobs wait. Thread-safe; jobs must not throw.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "src/base/executor.h"

namespace kestrune::mq {

class Strand : public std::enable_shared_from_this<Strand> {
 public:
  using Job = std::function<void()>;

  // Create with std::make_shared: a running strand keeps itself alive.
  // `executor` must outlive it.
  explicit Strand(base::Executor& executor) : executor_(executor) {}
  void Post(Job job);

 private:
  void drain();

  base::Executor& executor_;
  std::mutex mu_;
  std::deque<Job> jobs_;  // guarded by mu_
  bool running_ = false;  // guarded by mu_
};
}  // namespace kestrune::mq
