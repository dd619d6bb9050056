/*
 * Post queues a job and starts drain on the executor when none is running; drain runs the queue
 * until it is empty.
 */
#include "src/mq/strand.h"

#include "src/base/executor.h"

namespace kestrune::mq {

void Strand::Post(Job job) {
  std::lock_guard lock(mu_);
  jobs_.push_back(std::move(job));
  if (running_) return;
  running_ = true;
  executor_.Go([self = shared_from_this()] { self->drain(); });
}

void Strand::drain() {
  for (;;) {
    Job job;
    {
      std::lock_guard lock(mu_);
      if (jobs_.empty()) {
        // Cleared under the lock that saw the queue empty, so a later Post starts a new drain and
        // no job is stranded.
        running_ = false;
        return;
      }
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // Runs unlocked, so a job may Post to its own strand.
    job();
  }
}
}  // namespace kestrune::mq
