/*
 * Turns the JSON of a flow run into a FlowRun, gives it a job id and keeps it in a log.
 * DescribeRun fills everything but the job, which RunLog::Start assigns before it builds the
 * printed line and stores the run. One mutex guards the log's changing state, so starts and
 * queries may come from several threads.
 */
#include "tools/platform-sim/runs.h"

#include <fmt/format.h>

namespace kestrune::platformsim {
namespace {
// Strings come back without quotes and other values as JSON text, so an id of 7 reads "7". A
// missing key or a non-object gives "".
std::string text(const nlohmann::json& object, const std::string& key) {
  if (!object.is_object() || !object.contains(key)) return "";
  const nlohmann::json& v = object[key];
  return v.is_string() ? v.get<std::string>() : v.dump();
}
}  // namespace

FlowRun DescribeRun(std::string project, std::string config, nlohmann::json element, nlohmann::json variables) {
  FlowRun run;
  run.received = std::chrono::system_clock::now();
  run.project = std::move(project);
  run.config = std::move(config);
  run.flow = text(element, "id");
  // The run data sits in variables under the flow's id, while the fallback start stamp is read
  // from the top level.
  const nlohmann::json data =
      variables.is_object() ? variables.value(run.flow, nlohmann::json::object()) : nlohmann::json();
  run.flow_name = text(data, "flowName");
  run.time = text(data, "time");
  if (run.time.empty()) run.time = text(variables, "#startTimestamp");
  run.interval = text(data, "interval");
  // Moved last, because the lines above still read from both.
  run.element = std::move(element);
  run.variables = std::move(variables);
  return run;
}

std::string RunLine(const FlowRun& run) {
  std::string flow = run.flow_name.empty() ? run.flow : fmt::format("{} ({})", run.flow, run.flow_name);
  return fmt::format("flow run started: project {}, flow {}, time {}, interval {}, job {}", run.project, flow,
                     run.time.empty() ? "-" : run.time, run.interval.empty() ? "-" : run.interval, run.job);
}

RunLog::Started RunLog::Start(FlowRun run) {
  std::string line, job;
  std::chrono::milliseconds delay{0};
  {
    std::lock_guard lock(mu_);
    if (auto it = delays_.find(run.flow); it != delays_.end()) delay = it->second;
    run.job = job = fmt::format("job-{}", next_job_++);
    // Needs the job id set just above, and must come before the run is moved into runs_.
    line = RunLine(run);
    // Counted only when all runs are kept, so a bounded log has no map that grows forever. Three
    // equal runs make two repeats.
    if (max_kept_ == 0 && ++counts_[run.project + '\n' + run.flow + '\n' + run.time] > 1) ++repeats_;
    runs_.push_back(std::move(run));
    if (max_kept_ > 0 && runs_.size() > max_kept_) runs_.pop_front();
  }
  // Printed after the lock is released, so a slow printer holds up no other call; lines of
  // concurrent starts may therefore appear out of job order.
  if (print_) print_(line);
  return {job, delay};
}

void RunLog::DelayAnswers(const std::string& flow, std::chrono::milliseconds delay) {
  std::lock_guard lock(mu_);
  if (delay.count() > 0) {
    delays_[flow] = delay;
  } else {
    delays_.erase(flow);
  }
}

int RunLog::RunsOf(const std::string& project, const std::string& flow, const std::string& time) const {
  std::lock_guard lock(mu_);
  auto it = counts_.find(project + '\n' + flow + '\n' + time);
  return it == counts_.end() ? 0 : it->second;
}

long RunLog::Repeats() const {
  std::lock_guard lock(mu_);
  return repeats_;
}

std::vector<FlowRun> RunLog::Runs() const {
  std::lock_guard lock(mu_);
  return {runs_.begin(), runs_.end()};
}
}  // namespace kestrune::platformsim
