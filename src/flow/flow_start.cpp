/*
 * Decides whether a flow may run and, if it may, builds the JSON a run carries and hands it to the
 * engine. CheckFlow turns a flow's flags and time range into acceptance or a worded refusal; its
 * last step, RefusePassedEnd, can write to the platform through MarkFlowInvalid. Both start
 * functions build their parameters first and call the engine only when that succeeded, so a bad
 * configuration or bad settings do not reach it. The caller's run_data is changed in place on the
 * way.
 */
#include "src/flow/flow_start.h"

#include "src/base/json.h"
#include "src/flow/uu_time.h"

namespace kestrune::flow {
namespace {

// An absent flag counts as false, so a record without "invalid" or "disable" passes those checks.
bool isTrue(const std::optional<bool>& v) { return v.value_or(false); }

// Floors rather than rounds: at 08:00:00.900 the current second is 08:00:00, so a start time of
// 08:00:01 is still to come.
std::chrono::sys_seconds wholeSeconds(timex::TimePoint t) { return std::chrono::floor<std::chrono::seconds>(t); }

// Standard JSON text; invalid UTF-8 is an error, not a replacement.
Result<std::string> toJson(const nlohmann::json& j) {
  // dump() throws on a string that is not valid UTF-8; caught here, it reaches callers as an
  // ordinary error Result.
  try {
    return j.dump();
  } catch (const std::exception& e) {
    return Unexpected(Error::New(e.what()));
  }
}
}  // namespace

Result<void> MarkFlowInvalid(const Context& ctx, FlowRecords& records, std::string_view project_id,
                             std::string_view flow_id, nlohmann::json extra) {
  // Set after the caller's fields, so an "invalid" among them is overwritten. `extra` is a copy,
  // and the caller's object stays as it was.
  extra["invalid"] = true;
  nlohmann::json result = nlohmann::json::object();
  return records.Update(ctx, project_id, flow_id, extra, &result);
}

Result<void> RefusePassedEnd(const Context& ctx, FlowRecords& records, std::string_view project_id,
                             std::string_view flow_id, std::string_view end_text, timex::TimePoint now,
                             const EndTimeTexts& texts) {
  auto end = timex::ConvertStringToTime(end_text);
  if (!end) return Unexpected(Errorf(texts.unreadable, flow_id, end.error()));
  // The end second itself is already too late: with an end of 08:00:00, 07:59:59.999 floors to
  // 07:59:59 and passes, while 08:00:00 is refused.
  if (wholeSeconds(now) < *end) return {};
  // A failed update replaces the "passed" text, so the caller learns that the record could not be
  // marked. The flow is refused either way.
  if (auto marked = MarkFlowInvalid(ctx, records, project_id, flow_id); !marked) {
    return Unexpected(Errorf(texts.mark_failed, flow_id, marked.error()));
  }
  return Unexpected(Errorf(texts.passed, flow_id));
}

Result<bool> HasStarted(const FlowSchema& flow, timex::TimePoint now) {
  if (flow.StartTime.empty()) return true;
  auto start = timex::ConvertStringToTime(flow.StartTime);
  if (!start) return Unexpected(Errorf("流程 %s 开始时间范围字段值格式错误,%w", flow.ID, start.error()));
  return wholeSeconds(now) >= *start;
}

Result<void> CheckFlow(const Context& ctx, FlowRecords& records, std::string_view project_id, const FlowSchema& flow,
                       const base::Now& now, FutureStart future_start) {
  const std::string& id = flow.ID;
  if (id.empty()) return Unexpected(Error::New("流程id为空"));
  if (!flow.Settings.is_object() || flow.Settings.empty()) return Unexpected(Errorf("流程 %s 配置不存在", id));
  // Both conditions must hold: a draft whose HasNoPublish is absent goes on to the next checks.
  if (flow.Status != "published" && isTrue(flow.HasNoPublish)) return Unexpected(Errorf("流程 %s 未发版", id));
  if (isTrue(flow.Invalid)) return Unexpected(Errorf("流程 %s 已经失效", id));
  if (isTrue(flow.Disable)) return Unexpected(Errorf("流程 %s 已经被禁用", id));
  if (!flow.PublishFlow.is_array() || flow.PublishFlow.empty()) return Unexpected(Errorf("流程 %s 未发布", id));
  if (isTrue(flow.IsDelete)) return Unexpected(Errorf("流程 %s 已经被回收", id));
  // The clock is read once, so the start and end checks judge the same second.
  const auto current = wholeSeconds(now());
  auto started = HasStarted(flow, current);
  if (!started) return Unexpected(started.error());
  // With kAllow a future start goes on to the end time check, so a flow whose end has passed is
  // still refused and marked.
  if (!*started && future_start == FutureStart::kRefuse) {
    return Unexpected(Errorf("流程 %s 的定时任务开始时间未到,不执行", id));
  }
  if (flow.EndTime.empty()) return {};
  static constexpr EndTimeTexts kTexts = {"流程 %s 时间范围字段值格式错误,%w", "失效流程 %s 更新失败,%w",
                                          "流程 %s 的结束时间已到,不执行"};
  return RefusePassedEnd(ctx, records, project_id, id, flow.EndTime, current, kTexts);
}

Result<RunParams> GetParams(std::string_view project_id, const nlohmann::json& flow_config, std::string_view flow_type,
                            std::string_view flow_id, nlohmann::json& run_data, const TriggerType& trigger_type,
                            std::string_view user_id, const nlohmann::json& settings) {
  // JSON null would serialise to the text "null", which is not empty and would get through the
  // check in GetParamsFromText.
  if (flow_config.is_null()) return Unexpected(Error::New("流程配置为空"));
  auto config = toJson(flow_config);
  if (!config) return Unexpected(Errorf("流程配置序列化错误,%s", config.error()));
  return GetParamsFromText(project_id, std::move(*config), flow_type, flow_id, run_data, trigger_type, user_id,
                           settings);
}

Result<RunParams> GetParamsFromText(std::string_view project_id, std::string config_text, std::string_view flow_type,
                                    std::string_view flow_id, nlohmann::json& run_data, const TriggerType& trigger_type,
                                    std::string_view user_id, const nlohmann::json& settings) {
  if (config_text.empty()) return Unexpected(Error::New("流程配置为空"));
  RunParams params;
  params.config = std::move(config_text);

  // A map is used as it is; anything else goes through a JSON copy into a map, which refuses it.
  nlohmann::json settings_map = nlohmann::json::object();
  if (settings.is_object()) {
    settings_map = settings;
  } else if (settings.is_null()) {
    // Null settings go in as a null pointer so that the refusal carries CopyByJson's own text.
    const nlohmann::json* absent = nullptr;
    if (auto copied = base::CopyByJson(&settings_map, absent); !copied) return Unexpected(copied.error());
  } else {
    return Unexpected(
        Errorf("unable to unmarshal into dst: cannot unmarshal %s into a string-keyed map", settings.type_name()));
  }

  const std::string stamp = FormatStartTimestamp(GetTime());
  // Assigning by key throws on an array, string or number, so anything but an object is replaced
  // by an empty one. Refusals above this line leave the caller's value untouched.
  if (!run_data.is_object()) run_data = nlohmann::json::object();
  run_data["__triggerType__"] = trigger_type;
  run_data["__user__"] = std::string(user_id);
  params.variables = nlohmann::json::object();
  params.variables["#project"] = std::string(project_id);
  params.variables["#startTimestamp"] = stamp;
  // This copies run_data, so both marks must be in it by now.
  params.variables[std::string(flow_id)] = run_data;

  // Members in declared order, all three always written.
  auto id = toJson(std::string(flow_id));
  auto type = toJson(std::string(flow_type));
  auto cfg = toJson(settings_map);
  if (!id || !type || !cfg) return Unexpected(Error::New("流程元素序列化错误"));
  // Joined by hand because nlohmann::json sorts object keys and would put "_config" first. Each
  // part is already JSON text with its own quotes: id f1 arrives as "f1".
  params.element = "{\"id\":" + *id + ",\"type\":" + *type + ",\"_config\":" + *cfg + "}";
  return params;
}

namespace {
// The engine's failure stays the cause: a run that never left for want of a
// token is still known as one.
Result<void> refusedRun(Result<void> run) {
  if (!run) return Unexpected(Errorf("流程触发失败:%w", run.error()));
  return {};
}
}  // namespace

Result<void> StartFlow(const Context& ctx, FlowEngine& engine, const nlohmann::json& flow_config,
                       std::string_view project_id, std::string_view flow_type, std::string_view flow_id,
                       const TriggerType& trigger_type, std::string_view user_id, nlohmann::json& run_data,
                       const nlohmann::json& settings) {
  auto params = GetParams(project_id, flow_config, flow_type, flow_id, run_data, trigger_type, user_id, settings);
  if (!params) return Unexpected(params.error());
  return refusedRun(engine.Run(ctx, project_id, params->config, params->element, params->variables));
}

void StartFlowAsync(const Context& ctx, FlowEngine& engine, std::string config_text, std::string_view project_id,
                    std::string_view flow_type, std::string_view flow_id, const TriggerType& trigger_type,
                    std::string_view user_id, nlohmann::json& run_data, const nlohmann::json& settings, RunDone done) {
  auto params = GetParamsFromText(project_id, std::move(config_text), flow_type, flow_id, run_data, trigger_type,
                                  user_id, settings);
  // A parameter error is reported on the calling thread, before this function returns, and without
  // the engine's failure prefix.
  if (!params) return done(Unexpected(params.error()));
  // The engine gets views of and a reference to the local `params`, valid only until RunAsync
  // returns; an engine that works on afterwards must copy them first.
  engine.RunAsync(ctx, project_id, params->config, params->element, params->variables,
                  [done = std::move(done)](Result<void> run) { done(refusedRun(std::move(run))); });
}
}  // namespace kestrune::flow
