#include "src/flow/schedule_book.h"

namespace kestrune::flow {

void ScheduleBook::Add(int64_t id, std::shared_ptr<const ScheduleEntry> entry) {
  std::lock_guard lock(mu_);
  entries_[id] = std::move(entry);
}

void ScheduleBook::Remove(int64_t id) {
  std::lock_guard lock(mu_);
  entries_.erase(id);
}

std::vector<ScheduleBook::Item> ScheduleBook::Entries() const {
  std::lock_guard lock(mu_);
  return {entries_.begin(), entries_.end()};
}

FiringRecord::Last FiringRecord::Read() const {
  const int64_t word = word_.load(std::memory_order_relaxed);
  if (word < 0) return {};
  return {cron::Seconds(std::chrono::seconds(word >> 4)), static_cast<FiringOutcome>(word & 7), (word & 8) != 0};
}

void FiringRecord::Set(cron::Seconds due, FiringOutcome outcome, bool caughtUp) {
  word_.store((due.time_since_epoch().count() << 4) | (caughtUp ? 8 : 0) | static_cast<int64_t>(outcome),
              std::memory_order_relaxed);
}

std::string_view OutcomeName(FiringOutcome outcome) {
  switch (outcome) {
    case FiringOutcome::kStarted:
      return "started";
    case FiringOutcome::kSkipped:
      return "skipped";
    case FiringOutcome::kRefused:
      return "refused";
    case FiringOutcome::kFailed:
      return "failed";
  }
  return "";
}
}  // namespace kestrune::flow
