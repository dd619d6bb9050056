// The timeout-warning passes of the service: one task per project and pass,
// on the executor the wiring gives them, and never two passes of one project
// at once: a slow platform would otherwise pile passes up and start a flow
// twice. A project whose previous pass still runs skips this one with a
// warning. Thread-safe.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>

#include "src/flow/flow_warning.h"

namespace kestrune::bll {

class WarningPasses : public std::enable_shared_from_this<WarningPasses> {
 public:
  using Spawn = std::function<void(std::function<void()>)>;
  // Flows are started as `user`, trigger type "service".
  WarningPasses(flow::WarningServices services, std::string user, Spawn spawn);

  // Starts the project's pass unless its previous one still runs; false when skipped.
  bool Start(const std::string& project_id);
  // Projects whose pass is queued or running.
  size_t Running() const;

 private:
  void run(const std::string& project_id) const;

  const flow::WarningServices services_;
  const std::string user_;
  const Spawn spawn_;
  mutable std::mutex mu_;
  std::unordered_set<std::string> running_;  // guarded by mu_
};
}  // namespace kestrune::bll
