// Cron expressions built from a schedule flow's settings. Six fields, seconds
// first, "?" for no particular day, "a/b" steps. Pure computations, safe from
// any thread; GetCronExpression writes into the map it is given.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kestrune::formatx {

struct CronExpression {
  std::string cronExpression;  // empty for an unknown kind
  std::string numberInterval;  // the number that led the kind, or empty
};

// The expression of a repeating period. `scheduleType` is a kind ("second",
// "minute", "hour", "day", "week", "month", "year", "once"), optionally led by
// a number ("5minute"). `data` holds the schedule's time settings (second,
// minute, hour, day, week, month); values are inserted as text, unchecked.
// For the interval kinds second to month a leading number is written into
// `data` under the kind's own key, as text. Never fails: an unknown kind
// (letter case counts) gives an empty expression and leaves `data` unchanged.
CronExpression GetCronExpression(std::string_view scheduleType, nlohmann::json& data);

// The expression of a single moment, read in the local zone: "s m h d mo ?".
// It has no year. `scheduleType` is not used.
std::string GetCronExpressionOnce(std::string_view scheduleType, std::chrono::system_clock::time_point moment);
}  // namespace kestrune::formatx
