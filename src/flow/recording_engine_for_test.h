// RecordingEngine: the flow engine for the domain's tests. Keeps every run it is
// asked to start, and refuses each ("连接失败") while `refuse` is set.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "src/flow/flow_start.h"

namespace kestrune::flow {

class RecordingEngine final : public FlowEngine {
 public:
  struct RunCall {
    std::string project, config, element;
    nlohmann::json variables;
  };
  Result<void> Run(const Context&, std::string_view project, std::string_view config, std::string_view element,
                   const nlohmann::json& variables) override {
    std::lock_guard lock(mu);
    runs.push_back({std::string(project), std::string(config), std::string(element), variables});
    if (refuse) return Unexpected(Error::New("连接失败"));
    return {};
  }
  std::mutex mu;  // guards `runs` while firings run on other threads
  std::vector<RunCall> runs;
  bool refuse = false;
};
}  // namespace kestrune::flow
