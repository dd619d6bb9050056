/*
 * Runs one pass over a project's alarm flows: each is checked, held back inside its trigger
 * interval, examined for a watched point that is off, and started with that point's warning data.
 * Trouble with one flow is logged and the pass moves on to the next. The sentinel errors separate
 * "nothing to do" from real failures and so decide the log level. Trigger times are shared between
 * passes and written only after a successful start, so a failed start does not hold back the next
 * attempt.
 */
#include "src/flow/flow_warning.h"
#include "src/base/service_metrics.h"

#include <cmath>

#include "src/logger/logger.h"
#include "src/util/numberx/number.h"

namespace kestrune::flow {
namespace {
constexpr std::string_view kWarningFlowKind = entitys::kWarningFlowType;
constexpr std::string_view kFlowType = "warning";
// Ten years: past it an interval means nothing, and Redis would refuse its expiry.
constexpr int64_t kMaxTriggerInterval = 10LL * 366 * 24 * 3600;

// A function-local static is built once, on first use and safely across threads, so another file's
// initialiser can call it too. Returning a reference gives callers the same object, which
// comparison by identity relies on.
#define KESTRUNE_SENTINEL(name, text)          \
  const Error& name() {                        \
    static const Error err = Error::New(text); \
    return err;                                \
  }
}  // namespace

KESTRUNE_SENTINEL(ErrWarningNotAction, "未对应当前action信息")
KESTRUNE_SENTINEL(ErrWarningNotLevel, "未对应当前level信息")
KESTRUNE_SENTINEL(ErrWarningNotWarnType, "未对应当前warnType信息")
KESTRUNE_SENTINEL(ErrWarningNotDepartment, "未对应当前department信息")
KESTRUNE_SENTINEL(ErrWarningNotRule, "未对应当前rule信息")
KESTRUNE_SENTINEL(ErrWarningNotRuleType, "未对应当前ruleType信息")
KESTRUNE_SENTINEL(ErrWarningNotEqual, "类型未对应当前信息")
KESTRUNE_SENTINEL(ErrWarningTypeZH, "报警类型转换为中文失败")
KESTRUNE_SENTINEL(ErrWarningNotHandle, "报警无流程处理")
#undef KESTRUNE_SENTINEL

bool IsExpectedWarningOutcome(const Error& err) {
  // The braced list holds copies, so this relies on a copied Error still being recognised as the
  // same one.
  for (const Error& expected : {ErrWarningNotAction(), ErrWarningNotLevel(), ErrWarningNotWarnType(),
                                ErrWarningNotDepartment(), ErrWarningNotRule(), ErrWarningNotRuleType(),
                                ErrWarningNotEqual(), ErrWarningTypeZH(), ErrWarningNotHandle()}) {
    if (err.Is(expected)) return true;
  }
  return false;
}

Result<void> TriggerWarningRulesFlowTimeout(const Context& ctx, const WarningServices& services,
                                            std::string_view project_id, const TriggerType& trigger_type,
                                            std::string_view user_id,
                                            const DeptTableIDAndFieldMap& deptTableIDAndFieldMap,
                                            const DeptFieldAndDeptIDMap& deptFieldAndDeptIDMap) {
  auto& metrics = base::metrics::Service();
  // Passes write too (an expired flow is marked invalid): only the active replica runs them.
  const auto fenced = [&] { return services.mayFire && !services.mayFire(project_id, services.now()); };
  // Asked before the list is read, so a standby replica does no work. It returns success because
  // nothing failed; without a gate no pass is held back.
  if (fenced()) return {};
  metrics.passes.Inc();
  auto flows = services.flows->GetByType(*services.flowRecords, project_id, kWarningFlowKind);
  if (!flows) return Unexpected(Errorf("获取报警流程失败:%s", flows.error()));
  const logger::Entry log = logger::WithContext(ctx);
  // One second serves the whole pass, both for the interval tests and as the recorded trigger
  // time, however long the loop takes.
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(services.now().time_since_epoch()).count();
  for (FlowSchema& flow : *flows) {
    if (auto checked = CheckFlow(ctx, *services.flowRecords, project_id, flow, services.now); !checked) {
      log.Errorf("项目 %s %v", project_id, checked.error());
      continue;
    }
    log.Debugf("开始分析流程(%s)", flow.Name);
    int64_t interval = 0;
    // A missing or null setting leaves the interval at 0, meaning no limit. A value that cannot be
    // read as a number skips the flow, while a number out of range only drops the limit.
    if (auto it = flow.Settings.find("triggerInterval"); it != flow.Settings.end() && !it->is_null()) {
      auto number = numberx::GetFloatNumber(*it);
      if (!number) {
        log.Errorf("转换流程触发间隔为数字失败:%s", number.error());
        continue;
      }
      // Negative, not finite or beyond any sensible interval: the flow is
      // treated as having none rather than muted or cast without meaning.
      if (auto whole = numberx::Truncated(*number, kMaxTriggerInterval); whole && *whole >= 0) {
        interval = *whole;
      } else {
        log.Errorf("项目 %s 流程 %s 的触发间隔 %v 无效, 按无间隔处理", project_id, flow.ID, *it);
      }
    }
    const std::string key = TriggerIntervalMap::Key(project_id, flow.ID);
    // The window includes its last second: started at 1000 with interval 300, the flow is held
    // back through 1300 and may start at 1301. A flow with no recorded time is not held back.
    auto within = [&] {
      if (interval == 0) return false;
      auto last = services.intervals->Get(ctx, key, now);
      return last && now <= *last + interval;
    };
    // Tested before the data is gathered, to spare the platform queries for a flow that could not
    // start anyway.
    if (within()) {
      metrics.warningSkipped.Inc();
      log.Errorf("流程 %s 处于触发间隔内不进行触发", flow.ID);
      continue;
    }
    auto data =
        GetTimeoutWarningData(ctx, services, project_id, flow.Settings, deptTableIDAndFieldMap, deptFieldAndDeptIDMap);
    if (!data) {
      const auto level = IsExpectedWarningOutcome(data.error()) ? logger::Level::kDebug : logger::Level::kError;
      log.Logf(level, "项目 %s 流程 %s %v", project_id, flow.ID, data.error());
      continue;
    }
    // A pass of the same project may have started the flow meanwhile.
    if (within()) {
      metrics.warningSkipped.Inc();
      log.Errorf("项目 %s 流程 %s 处于触发间隔内不进行触发", project_id, flow.ID);
      continue;
    }
    // Gathering data takes time, and the right to fire may have passed to another replica since
    // the pass began.
    if (fenced()) {
      metrics.fenced.Inc();
      continue;
    }
    if (auto started = StartFlow(ctx, *services.engine, flow.PublishFlow, project_id, kFlowType, flow.ID, trigger_type,
                                 user_id, *data, flow.Settings);
        !started) {
      log.Errorf("项目 %s 流程 %s 推进到下一阶段失败,%v", project_id, flow.ID, started.error());
      continue;
    }
    // Records the second the pass began, not the moment the engine accepted the run.
    services.intervals->Set(ctx, key, now, interval);
    metrics.warningStarted.Inc();
    log.Debugf("项目 %s 流程 %s 推进到下一阶段成功", project_id, flow.ID);
  }
  return {};
}
}  // namespace kestrune::flow
