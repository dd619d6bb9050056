/*
 * Tracks start-up progress as a shrinking set: Begin fills it, Ended erases from it, and Read
 * reports its size beside the original total.
 */
#include "src/flow/startup_registration.h"

namespace kestrune::flow {

void StartupRegistration::Begin(const std::vector<std::string>& projects) {
  std::lock_guard lock(mu_);
  begun_ = true;
  pending_.insert(projects.begin(), projects.end());
  // Counted from the set, so a project listed twice counts once.
  listed_ = pending_.size();
}

void StartupRegistration::Ended(const std::string& project) {
  std::lock_guard lock(mu_);
  pending_.erase(project);
}

std::optional<StartupRegistration::Progress> StartupRegistration::Read() const {
  std::lock_guard lock(mu_);
  if (!begun_) return std::nullopt;
  return Progress{pending_.size(), listed_};
}
}  // namespace kestrune::flow
