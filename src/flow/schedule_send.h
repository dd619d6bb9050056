// The send rules of a schedule firing: what the cron expression cannot say
// (one-time moments, year intervals, the validity window), and the run data.
// Safe from any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "src/base/context.h"
#include "src/flow/flow_start.h"

namespace kestrune::flow {

// Period descriptions by kind; "%s" takes the interval number.
extern const std::map<std::string, std::string, std::less<>> scheduleTypeMap;

// Which kind of rule refused a firing: the validity window or another send rule.
enum class SendRule { kSend, kValidity };

struct ScheduleSend {
  nlohmann::json sendMap;  // {"time", "interval", "flowName"}
  bool isOnce = false;
};

// True when the rules would call the platform at `now`: the settings' end
// time has passed, and the flow is marked invalid. A firing waits for that
// call on a thread that may block.
bool SendRulesCallPlatform(const nlohmann::json& settings, timex::TimePoint now);

// Tests the rules in order and builds the run data. A passed settings end time
// marks the flow invalid on the platform.
[[nodiscard]] Result<ScheduleSend> GetScheduleSend(const Context& ctx, FlowRecords& records,
                                                   std::string_view project_id, std::string_view flow_id,
                                                   std::string_view flow_name, std::string_view cron,
                                                   std::string_view interval, const nlohmann::json& settings,
                                                   const base::Now& now = base::SystemNow,
                                                   SendRule* refused_by = nullptr);
}  // namespace kestrune::flow
