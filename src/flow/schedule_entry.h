// One schedule entry's firing: the year and last-day rules, the send rules,
// the run, and the retirement of a one-time flow. Everything an entry fires
// with is its own copy, fixed at registration.
#pragma once

#include <memory>
#include <string>

#include "src/flow/flow_start.h"
#include "src/flow/schedule_cron.h"

namespace kestrune::flow {

// The clients a firing uses; shared by every entry.
struct FiringServices {
  std::shared_ptr<FlowRecords> data;
  std::shared_ptr<FlowEngine> engine;
  base::Now now = base::SystemNow;
};

struct ScheduleEntry {
  enum class Path { kAdd, kChange };
  Path path = Path::kChange;
  std::string project_id;
  FlowSchema record;        // name, settings for the send rules, start time
  nlohmann::json flowData;  // add path: the event's flow data (publishFlow, settings)
  ScheduleCron cron;
};

// True when the year rules let the entry fire in `year`.
bool YearAllows(const ScheduleCron& cron, int year);

// Runs one firing; reports by logging only.
void Fire(const ScheduleEntry& entry, const FiringServices& services);
}  // namespace kestrune::flow
