// Timeout warnings: a pass over a project's alarm flows ("报警事件") that starts
// each flow whose watched data points the platform reports off, at most once
// per the flow's trigger interval. Safe from any thread; passes of different
// projects run at once and share the trigger times.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "src/cache/flow_cache.h"
#include "src/flow/flow_ext_com.h"
#include "src/flow/flow_start.h"
#include "src/flow/trigger_times.h"

namespace kestrune::flow {

// The expected outcomes of a check, compared by identity; logged at debug level only.
const Error& ErrWarningNotAction();
const Error& ErrWarningNotLevel();
const Error& ErrWarningNotWarnType();
const Error& ErrWarningNotDepartment();
const Error& ErrWarningNotRule();
const Error& ErrWarningNotRuleType();
const Error& ErrWarningNotEqual();
const Error& ErrWarningTypeZH();
const Error& ErrWarningNotHandle();  // "报警无流程处理": nothing to act on
// True when `err` is one of the nine or wraps one.
bool IsExpectedWarningOutcome(const Error& err);

// Everything a pass needs; shared by every pass.
struct WarningServices {
  std::shared_ptr<cache::FlowCache> flows;
  std::shared_ptr<FlowRecords> flowRecords;  // the alarm flows, and CheckFlow's one write
  TableReaders tables;
  std::shared_ptr<FlowEngine> engine;
  std::shared_ptr<TriggerIntervalMap> intervals;
  base::Now now = base::SystemNow;
  FiringGate mayFire;  // a standby replica leaves the passes to the active one
};

// Department table id -> column name; column name -> {department id: ...}.
using DeptTableIDAndFieldMap = std::map<std::string, std::string>;
using DeptFieldAndDeptIDMap = std::map<std::string, nlohmann::json>;

// The warning data of the first off point among those the flow's timeout
// settings watch ("table": every record of the listed tables; "tableData":
// the listed records), or ErrWarningNotHandle when there is none or the
// settings are no timeout rule. Other errors: "获取当前表 %s 详情失败,%w",
// "获取当前表 %s 的资产失败,%w", "获取资产list %+v 失败,%w", the latest-value
// query's own, "工作表 %s 中解析工作表字段失败:%w".
[[nodiscard]] Result<nlohmann::json> GetTimeoutWarningData(const Context& ctx, const WarningServices& services,
                                                           std::string_view project_id, const nlohmann::json& settings,
                                                           const DeptTableIDAndFieldMap& deptTableIDAndFieldMap,
                                                           const DeptFieldAndDeptIDMap& deptFieldAndDeptIDMap);

// One pass over the project's alarm flows; every flow's outcome is logged, a
// failing flow never stops the pass. Fails only when the flow list cannot be
// read ("获取报警流程失败:%s"), and then starts nothing.
[[nodiscard]] Result<void> TriggerWarningRulesFlowTimeout(const Context& ctx, const WarningServices& services,
                                                          std::string_view project_id, const TriggerType& trigger_type,
                                                          std::string_view user_id,
                                                          const DeptTableIDAndFieldMap& deptTableIDAndFieldMap,
                                                          const DeptFieldAndDeptIDMap& deptFieldAndDeptIDMap);
}  // namespace kestrune::flow
