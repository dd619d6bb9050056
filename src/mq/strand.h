// Runs posted jobs one at a time, in posting order, on a task of the process
// executor that exists only while jobs wait. Thread-safe; jobs must not throw.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace kestrune::mq {

class Strand : public std::enable_shared_from_this<Strand> {
 public:
  using Job = std::function<void()>;

  // Create with std::make_shared: a running strand keeps itself alive.
  void Post(Job job);

 private:
  void drain();

  std::mutex mu_;
  std::deque<Job> jobs_;  // guarded by mu_
  bool running_ = false;  // guarded by mu_
};
}  // namespace kestrune::mq
