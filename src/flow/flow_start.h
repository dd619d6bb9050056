// Both sides of a schedule entry: CheckFlow decides whether a flow may be
// registered and run; StartFlow starts one run through the flow engine.
// Safe from any thread; nothing here logs, every failure is returned.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "src/base/clock.h"
#include "src/base/context.h"
#include "src/base/error.h"
#include "src/cache/flow_records.h"
#include "src/entitys/flow_schema.h"
#include "src/util/timex/time.h"

namespace kestrune::flow {

using cache::FlowRecords;
using entitys::FlowSchema;

// Whether a run started, handed over once.
using RunDone = std::function<void(Result<void>)>;

// The flow engine as StartFlow needs it: start one run and report whether it started.
class FlowEngine {
 public:
  virtual ~FlowEngine() = default;
  [[nodiscard]] virtual Result<void> Run(const Context& ctx, std::string_view project_id, std::string_view config,
                                         std::string_view element, const nlohmann::json& variables) = 0;
  // The same without waiting: `done` gets the outcome, on another thread or
  // on this one. By default Run's, on this one.
  virtual void RunAsync(const Context& ctx, std::string_view project_id, std::string_view config,
                        std::string_view element, const nlohmann::json& variables, RunDone done) {
    done(Run(ctx, project_id, config, element, variables));
  }
};

// Whether this process may start a run of a project due at a time: among
// replicas only the active one may, and only within its lease. None: always
// (a lone process).
using FiringGate = std::function<bool(std::string_view project, base::TimePoint due)>;

// What triggered a run: empty for schedule firings.
using TriggerType = std::string;

// How CheckFlow treats a start time still to come. Registration lets such a
// flow in (its firings wait for the start time); everywhere else it is refused.
enum class FutureStart { kRefuse, kAllow };

// Checks in order: id, settings, publication, invalid, disabled, published
// configuration, recycle bin, start time, end time. A flow whose end time has
// passed is marked invalid on the platform (the only platform call).
[[nodiscard]] Result<void> CheckFlow(const Context& ctx, FlowRecords& records, std::string_view project_id,
                                     const FlowSchema& flow, const base::Now& now = base::SystemNow,
                                     FutureStart future_start = FutureStart::kRefuse);

// False while the flow's start time is still to come; an unreadable start time
// fails with "流程 %s 开始时间范围字段值格式错误,%w".
[[nodiscard]] Result<bool> HasStarted(const FlowSchema& flow, timex::TimePoint now);

struct RunParams {
  std::string config;   // JSON of the published configuration
  std::string element;  // JSON of {"id", "type", "_config"}
  nlohmann::json variables;
};

// Builds what a run carries. Adds "__triggerType__" and "__user__" to run_data.
[[nodiscard]] Result<RunParams> GetParams(std::string_view project_id, const nlohmann::json& flow_config,
                                          std::string_view flow_type, std::string_view flow_id,
                                          nlohmann::json& run_data, const TriggerType& trigger_type,
                                          std::string_view user_id, const nlohmann::json& settings);

// GetParams for a configuration already written as JSON text ("" for none),
// as an entry keeps it: no parse and no second serialisation.
[[nodiscard]] Result<RunParams> GetParamsFromText(std::string_view project_id, std::string config_text,
                                                  std::string_view flow_type, std::string_view flow_id,
                                                  nlohmann::json& run_data, const TriggerType& trigger_type,
                                                  std::string_view user_id, const nlohmann::json& settings);

// GetParams, then Run; a refused run gives "流程触发失败:%w" (the engine's
// failure stays its cause).
[[nodiscard]] Result<void> StartFlow(const Context& ctx, FlowEngine& engine, const nlohmann::json& flow_config,
                                     std::string_view project_id, std::string_view flow_type, std::string_view flow_id,
                                     const TriggerType& trigger_type, std::string_view user_id,
                                     nlohmann::json& run_data, const nlohmann::json& settings);

// StartFlow without waiting for the engine, the configuration given as JSON
// text: `done` gets the same outcome once.
void StartFlowAsync(const Context& ctx, FlowEngine& engine, std::string config_text, std::string_view project_id,
                    std::string_view flow_type, std::string_view flow_id, const TriggerType& trigger_type,
                    std::string_view user_id, nlohmann::json& run_data, const nlohmann::json& settings, RunDone done);

// Marks a flow record invalid, with extra changed fields if given.
[[nodiscard]] Result<void> MarkFlowInvalid(const Context& ctx, FlowRecords& records, std::string_view project_id,
                                           std::string_view flow_id, nlohmann::json extra = nlohmann::json::object());

// What each site says when a flow's end time refuses it; "%s" takes the flow
// id, "%w" the cause.
struct EndTimeTexts {
  const char* unreadable;   // the end time cannot be read
  const char* mark_failed;  // the end has passed, but marking the flow invalid failed
  const char* passed;       // the end has passed; the flow is now marked invalid
};

// The rule "end time passed: mark the flow invalid, refuse". Nothing happens
// while the current second is before `end_text`; at or after it the flow
// record is updated with invalid = true and the site's refusal returned.
[[nodiscard]] Result<void> RefusePassedEnd(const Context& ctx, FlowRecords& records, std::string_view project_id,
                                           std::string_view flow_id, std::string_view end_text, timex::TimePoint now,
                                           const EndTimeTexts& texts);
}  // namespace kestrune::flow
