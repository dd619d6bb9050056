/*
 * Splits a schedule kind into its leading number and its word, then fills that word's cron
 * template with the time settings. A leading number on an interval kind is stored in the settings
 * first and read back as the step, so it overrides the value that was there. Settings that are
 * absent or have no text take defaults. A separate function builds the fields of a single moment
 * from local time.
 */
#include "src/util/formatx/cron_expression.h"

#include <ctime>

#include "src/base/printf.h"
#include "src/util/formatx/convert.h"
#include "src/util/numberx/number.h"

namespace kestrune::formatx {
namespace {

// `part` must not be empty, since an empty match would not advance `i`; the caller checks this
// first. Removal is not limited to the front: "5minute5" without "5" leaves "minute".
std::string removeAll(std::string_view text, std::string_view part) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    if (text.substr(i, part.size()) == part) {
      i += part.size();
    } else {
      out += text[i++];
    }
  }
  return out;
}

std::string setting(const nlohmann::json& data, const char* key, const char* fallback) {
  std::string text;
  if (data.is_object()) {
    const auto it = data.find(key);
    if (it != data.end()) text = InterfaceTypeToString(*it);
  }
  return text.empty() ? fallback : text;
}

bool isIntervalKind(std::string_view kind) {
  return kind == "second" || kind == "minute" || kind == "hour" || kind == "day" || kind == "month";
}
}  // namespace

CronExpression GetCronExpression(std::string_view scheduleType, nlohmann::json& data) {
  CronExpression out;
  out.numberInterval = numberx::HasNumberExp(scheduleType);
  const std::string kind =
      out.numberInterval.empty() ? std::string(scheduleType) : removeAll(scheduleType, out.numberInterval);
  const bool known = isIntervalKind(kind) || kind == "week" || kind == "year" || kind == "once";
  if (!known) return out;
  std::string n;
  if (isIntervalKind(kind)) {
    // Indexing by key turns null into an object but throws on a list or a scalar, hence the type
    // test.
    if (!out.numberInterval.empty() && (data.is_object() || data.is_null())) data[kind] = out.numberInterval;
    n = setting(data, kind.c_str(), "1");
    // A setting of 0 would make a zero step; {"minute": 0} gives "0/1" instead.
    if (n == "0") n = "1";
  }
  const std::string s = setting(data, "second", "0"), m = setting(data, "minute", "0"), h = setting(data, "hour", "0"),
                    d = setting(data, "day", "1"), mo = setting(data, "month", "1"), w = setting(data, "week", "1");
  if (kind == "second") {
    out.cronExpression = "0/" + n + " * * * * ?";
  } else if (kind == "minute") {
    out.cronExpression = s + " 0/" + n + " * * * ?";
  } else if (kind == "hour") {
    out.cronExpression = s + " " + m + " 0/" + n + " * * ?";
  } else if (kind == "day") {
    // Days and months count from 1, so their steps start there and not at 0.
    out.cronExpression = s + " " + m + " " + h + " 1/" + n + " * ?";
  } else if (kind == "week") {
    out.cronExpression = s + " " + m + " " + h + " ? * " + w;
  } else if (kind == "month") {
    out.cronExpression = s + " " + m + " " + h + " " + d + " 1/" + n + " ?";
  } else {  // "year", "once"
    out.cronExpression = s + " " + m + " " + h + " " + d + " " + mo + " ?";
  }
  return out;
}

std::string GetCronExpressionOnce(std::string_view, std::chrono::system_clock::time_point moment) {
  const time_t t = std::chrono::system_clock::to_time_t(moment);
  std::tm tm{};
  localtime_r(&t, &tm);
  // tm_mon counts from 0: March is stored as 2 and printed as 3.
  return base::Sprintf("%d %d %d %d %d ?", tm.tm_sec, tm.tm_min, tm.tm_hour, tm.tm_mday, tm.tm_mon + 1);
}
}  // namespace kestrune::formatx
