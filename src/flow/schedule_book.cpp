/*
 * Keeps schedule entries by id together with a count per project, and packs the last firing of a
 * schedule into one atomic word. Add and Remove change entries and counts under one mutex, so
 * readers see them agree. Read unpacks what Set stored.
 */
#include "src/flow/schedule_book.h"

namespace kestrune::flow {

void ScheduleBook::Add(int64_t id, std::shared_ptr<const ScheduleEntry> entry) {
  std::lock_guard lock(mu_);
  // An entry replaced under the same id gives up its project's count first. The new project is
  // counted before the move, which empties entry.
  auto& slot = entries_[id];
  if (slot) uncount(slot->project_id);
  ++per_project_[entry->project_id];
  slot = std::move(entry);
}

void ScheduleBook::Remove(int64_t id) {
  std::lock_guard lock(mu_);
  const auto it = entries_.find(id);
  if (it == entries_.end()) return;
  uncount(it->second->project_id);
  entries_.erase(it);
}

// Callers hold mu_. A project that drops to zero is erased, so CountByProject lists no empty ones.
void ScheduleBook::uncount(const std::string& project) {
  const auto it = per_project_.find(project);
  if (it != per_project_.end() && --it->second == 0) per_project_.erase(it);
}

std::map<std::string, size_t> ScheduleBook::CountByProject() const {
  std::lock_guard lock(mu_);
  return per_project_;
}

std::vector<ScheduleBook::Item> ScheduleBook::Entries() const {
  std::lock_guard lock(mu_);
  return {entries_.begin(), entries_.end()};
}

ScheduleBook::Page ScheduleBook::EntriesAfter(int64_t after, size_t limit, std::string_view project) const {
  Page page;
  std::lock_guard lock(mu_);
  for (auto it = entries_.upper_bound(after); it != entries_.end(); ++it) {
    if (!project.empty() && it->second->project_id != project) continue;
    // Checked after the filter, so more means that another matching entry exists.
    if (page.items.size() == limit) {
      page.more = true;
      break;
    }
    page.items.emplace_back(*it);
  }
  return page;
}

FiringRecord::Last FiringRecord::Read() const {
  const int64_t word = word_.load(std::memory_order_relaxed);
  // A negative word means that no firing is recorded.
  if (word < 0) return {};
  return {cron::Seconds(std::chrono::seconds(word >> 4)), static_cast<FiringOutcome>(word & 7), (word & 8) != 0};
}

void FiringRecord::Set(cron::Seconds due, FiringOutcome outcome, bool caughtUp) {
  // Due second 100, caught up, gives 1600 + 8 plus the outcome, which must fit three bits.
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
    case FiringOutcome::kMissed:
      return "missed";
  }
  return "";
}
}  // namespace kestrune::flow
