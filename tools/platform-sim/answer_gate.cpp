/*
 * Makes calls of held methods wait under one mutex with two conditions: Pass announces arrivals to
 * AwaitWaiting, and Release wakes the callers blocked in Pass.
 */
#include "tools/platform-sim/answer_gate.h"

namespace kestrune::platformsim {

void AnswerGate::Hold(std::string method) {
  std::lock_guard lock(mu_);
  held_.insert(std::move(method));
}

void AnswerGate::Release() {
  {
    std::lock_guard lock(mu_);
    held_.clear();
    ++generation_;
  }
  // Notified after unlocking, so woken threads need not wait for this one.
  released_.notify_all();
}

size_t AnswerGate::Waiting(std::string_view method) const {
  std::lock_guard lock(mu_);
  return waitingLocked(method);
}

bool AnswerGate::AwaitWaiting(std::string_view method, size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return arrived_.wait_for(lock, limit, [&] { return waitingLocked(method) >= n; });
}

size_t AnswerGate::waitingLocked(std::string_view method) const {
  auto it = waiting_.find(method);
  return it == waiting_.end() ? 0 : it->second;
}

void AnswerGate::Pass(std::string_view method) {
  std::unique_lock lock(mu_);
  if (!held_.contains(method)) return;
  // Map iterators survive other insertions and erasures, so `slot` stays valid through the wait;
  // only the last waiter of a method erases it.
  auto slot = waiting_.try_emplace(std::string(method), 0).first;
  ++slot->second;
  arrived_.notify_all();
  const size_t entered = generation_;
  released_.wait(lock, [&] { return generation_ != entered; });
  if (--slot->second == 0) waiting_.erase(slot);
}
}  // namespace kestrune::platformsim
