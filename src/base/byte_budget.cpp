/*
 * Hands out bytes in ticket order and gets them back through grants. Take queues a ticket and
 * sleeps on cv_; give lowers held_ and wakes the sleepers, which check again whether they are
 * first and fit.
 */
#include "src/base/byte_budget.h"

#include <algorithm>

namespace kestrune::base {

ByteBudget::Grant& ByteBudget::Grant::operator=(Grant&& other) noexcept {
  if (this != &other) {
    Release();
    budget_ = other.budget_;
    bytes_ = other.bytes_;
    other.budget_ = nullptr;
  }
  return *this;
}

void ByteBudget::Grant::Release() {
  if (budget_ == nullptr) return;
  budget_->give(bytes_);
  budget_ = nullptr;
  bytes_ = 0;
}

void ByteBudget::Grant::Resize(size_t bytes) {
  if (budget_ == nullptr) return;
  if (bytes <= bytes_) {
    budget_->give(bytes_ - bytes);
    bytes_ = bytes;
    return;
  }
  // Release clears budget_, so the pointer is kept for the new Take.
  ByteBudget* const budget = budget_;
  Release();
  *this = budget->Take(bytes);
}

ByteBudget::Grant ByteBudget::Take(size_t bytes) {
  // Still tied to the budget, so this grant can grow later through Resize.
  if (bytes == 0) return Grant(this, 0);
  std::unique_lock lock(mu_);
  const uint64_t ticket = next_ticket_++;
  line_.push_back(ticket);
  // Only the first in line may take: a large taker is not overtaken for ever by small ones.
  cv_.wait(lock, [&] { return line_.front() == ticket && (held_ == 0 || held_ + bytes <= total_); });
  line_.pop_front();
  // May pass total_: 250 taken from an idle budget of 100 leaves held_ at 250.
  held_ += bytes;
  peak_ = std::max(peak_, held_);
  lock.unlock();
  // The next in line may fit too.
  cv_.notify_all();
  return Grant(this, bytes);
}

void ByteBudget::give(size_t bytes) {
  if (bytes == 0) return;
  {
    std::lock_guard lock(mu_);
    held_ -= bytes;
  }
  // Wakes all, since a single wake-up could reach a taker that is not first.
  cv_.notify_all();
}

size_t ByteBudget::Held() const {
  std::lock_guard lock(mu_);
  return held_;
}

size_t ByteBudget::Waiting() const {
  std::lock_guard lock(mu_);
  return line_.size();
}

size_t ByteBudget::Peak() const {
  std::lock_guard lock(mu_);
  return peak_;
}
}  // namespace kestrune::base
