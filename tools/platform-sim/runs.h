// Flow runs started on the simulated flow engine: recorded for tests and
// printed, one readable line each, for people watching the demo. Thread-safe.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

namespace kestrune::platformsim {
struct FlowRun {
  std::string job;        // the id answered to the caller
  std::string project;    // the request's projectId
  std::string flow;       // the element's id
  std::string flow_name;  // the run data's flowName, when it has one
  std::string time;       // the run data's time, else the start stamp
  std::string interval;   // the run data's interval text, when it has one
  std::string config;     // the flow configuration text as sent
  nlohmann::json element, variables;
  std::chrono::system_clock::time_point received;  // when the request reached the engine
};

// Receives each printed line; the program writes them to standard output.
using LinePrinter = std::function<void(const std::string&)>;

class RunLog {
 public:
  // Keeps the last `max_kept` runs (0: all).
  RunLog(LinePrinter print, size_t max_kept) : print_(std::move(print)), max_kept_(max_kept) {}

  // Records the run under a fresh job id and prints its line.
  struct Started {
    std::string job;
    std::chrono::milliseconds after{0};  // the flow's answer delay (a busy engine), if one is set
  };
  Started Start(FlowRun run);
  std::vector<FlowRun> Runs() const;
  // How many runs of `flow` of `project` carried `time`, and how many runs
  // repeated an earlier one's project, flow and time: counted as they come,
  // cheap to ask many times a second. Only when every run is kept (max_kept 0).
  int RunsOf(const std::string& project, const std::string& flow, const std::string& time) const;
  long Repeats() const;
  // The engine answers runs of `flow` only after `delay` (0: at once again).
  void DelayAnswers(const std::string& flow, std::chrono::milliseconds delay);

 private:
  const LinePrinter print_;
  const size_t max_kept_;
  mutable std::mutex mu_;  // guards the members below
  std::deque<FlowRun> runs_;
  int next_job_ = 1;
  std::map<std::string, std::chrono::milliseconds> delays_;  // by flow id
  std::unordered_map<std::string, int> counts_;              // by project, flow and time
  long repeats_ = 0;
};

// Reads project, flow, name, time and interval out of a run's element and variables.
FlowRun DescribeRun(std::string project, std::string config, nlohmann::json element, nlohmann::json variables);
// "flow run started: project p1, flow f1 (日报), time ..., interval ..., job job-1"
std::string RunLine(const FlowRun& run);
}  // namespace kestrune::platformsim
