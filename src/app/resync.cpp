/*
 * Spreads project rebuilds over a period: Due opens the period and asks for the list, Listed
 * supplies it, and later Due calls hand out projects as their offsets pass, with one mutex
 * guarding the shared state.
 */
#include "src/app/resync.h"

namespace kestrune::bll {

Result<std::chrono::seconds> ResyncPeriod(int64_t setting) {
  if (setting == -1) return std::chrono::seconds(300);
  if (setting < -1 || setting > 86400) {
    return Unexpected(Errorf("App.ResyncSeconds 须在 -1 到 86400 之间: %d", setting));
  }
  return std::chrono::seconds(setting);
}

ResyncPlan::ResyncPlan(std::chrono::seconds period, cron::Seconds start) : period_(period), begun_(start) {}

ResyncPlan::Turn ResyncPlan::Due(cron::Seconds now) {
  Turn turn;
  std::lock_guard lock(mu_);
  if (!reading_ && now >= begun_ + period_) {
    begun_ = now;
    projects_.clear();
    given_ = 0;
    reading_ = true;
    turn.readList = true;
    return turn;
  }
  // Project i of n at i*period/n: n * period stays far below 2^63 for any list.
  const auto n = static_cast<int64_t>(projects_.size());
  // The size test runs first, so an empty list never divides by zero. Offsets round down: 10
  // projects in 4 s fall at 0, 0, 0, 1, 1, 2, 2, 2, 3 and 3 s.
  while (given_ < projects_.size() &&
         begun_ + std::chrono::seconds(static_cast<int64_t>(given_) * period_.count() / n) <= now) {
    turn.rebuild.push_back(projects_[given_++]);
  }
  return turn;
}

void ResyncPlan::Listed(std::vector<std::string> projects) {
  std::lock_guard lock(mu_);
  projects_ = std::move(projects);
  given_ = 0;
  reading_ = false;
}
}  // namespace kestrune::bll
