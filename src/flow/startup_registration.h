// The start-up registration's progress, for the readiness probe: the projects
// listed at start whose first registration (rebuild) has not yet ended. A
// registration that failed has ended too: it was logged, and a project whose
// flow list cannot be read must not keep the service unready for ever.
// Thread-safe.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace kestrune::flow {

class StartupRegistration {
 public:
  struct Progress {
    size_t pending = 0;  // projects whose first registration has not ended
    size_t listed = 0;   // projects listed at start
  };

  // The projects listed at start; called once, before their registrations start.
  void Begin(const std::vector<std::string>& projects);
  // A registration of `project` ended, whichever way; others than the listed ones are ignored.
  void Ended(const std::string& project);
  // None before Begin.
  std::optional<Progress> Read() const;

 private:
  mutable std::mutex mu_;
  bool begun_ = false;  // guarded by mu_
  size_t listed_ = 0;
  std::unordered_set<std::string> pending_;
};
}  // namespace kestrune::flow
