#include "src/flow/cron_task_map.h"

namespace kestrune::flow {

std::shared_ptr<CronTaskMap::Locked::Slot> CronTaskMap::slot(std::string_view project_id) {
  std::lock_guard lock(mu_);
  auto it = slots_.find(project_id);
  if (it == slots_.end()) it = slots_.emplace(std::string(project_id), std::make_shared<Locked::Slot>()).first;
  return it->second;
}

CronTaskMap::Locked CronTaskMap::Lock(std::string_view project_id) { return Locked(slot(project_id)); }

bool CronTaskMap::Forget(std::string_view project_id) {
  std::lock_guard lock(mu_);
  auto it = slots_.find(project_id);
  if (it == slots_.end()) return true;
  // Held only here (under mu_, so nobody can take it meanwhile): no
  // registration runs or waits for it, and the ids may be read unlocked.
  const auto& slot = it->second;
  if (slot.use_count() != 1 || (slot->ids && !slot->ids->empty())) return false;
  slots_.erase(it);
  return true;
}

size_t CronTaskMap::Projects() {
  std::lock_guard lock(mu_);
  return slots_.size();
}

std::optional<EntryIDs> CronTaskMap::Get(std::string_view project_id) {
  auto s = slot(project_id);
  std::lock_guard lock(s->mu);
  return s->ids;
}
}  // namespace kestrune::flow
