// The settings of a flow that arrives in an "add" event, brought into the form
// registration reads: the event writes times as text in fixed shapes and the
// time of day as "hh:mm:ss". Pure functions, safe from any thread.
#pragma once

#include <nlohmann/json.hpp>

#include "src/base/error.h"

namespace kestrune::flow {

// Normalises, in this order and in place:
// - endTime (text, "YYYY-MM-DDThh:mm:ss+08:00") becomes a local date-time
//   value; otherwise "时间范围字段格式错误:%s";
// - startTime.hms (text) is split at ":" into integers: two parts are minute
//   and second, else the first three are hour, minute, second (every part must
//   convert); otherwise "时分秒字符串转数字失败:%s";
// - startValidTime (text, "YYYY-MM-DD hh:mm:ss" or the endTime shape) becomes a
//   local date-time value; otherwise "startValidTime时间范围字段格式错误:%s".
// Entries of another type are left alone; on failure `settings` may be half done.
[[nodiscard]] Result<void> NormaliseSettings(nlohmann::json& settings);
}  // namespace kestrune::flow
