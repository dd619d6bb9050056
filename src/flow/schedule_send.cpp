/*
 * Decides at firing time whether a schedule may run now, and builds the data its run carries.
 * GetScheduleSend tests the moment's year or the year interval first, then the validity window,
 * and the first refusal ends it; settings that are empty or no object skip these rules. Only the
 * validity step is handed the flow records, so it alone can reach the platform.
 * SendRulesCallPlatform foresees that from the settings and the time, which lets a caller choose
 * its thread beforehand.
 */
#include "src/flow/schedule_send.h"

#include <cmath>

#include "src/util/formatx/convert.h"
#include "src/util/formatx/translate.h"
#include "src/util/numberx/number.h"

namespace kestrune::flow {

const std::map<std::string, std::string, std::less<>> scheduleTypeMap = {
    {"second", "每%s秒"}, {"minute", "每%s分钟"}, {"hour", "每%s小时"}, {"day", "每%s天"},
    {"week", "每%s周"},   {"month", "每%s月"},    {"year", "每%s年"},   {"once", "仅一次"},
};

namespace {

// The pointer leads into `object` and is good only while that lives unchanged. A key holding JSON
// null gives a non-null pointer, so callers test for null themselves.
const nlohmann::json* member(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

const std::string* textMember(const nlohmann::json& object, const char* key) {
  const nlohmann::json* v = member(object, key);
  return v && v->is_string() ? v->get_ptr<const std::string*>() : nullptr;
}

// The year is that of the process's local zone, so around New Year it can differ from the UTC
// year. localtime_r fills the caller's own `tm`, which keeps this usable from several threads.
int localYear(timex::TimePoint t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  return tm.tm_year + 1900;
}

Error notThisYear(std::string_view flow_id) { return Errorf("流程 %s 定时任务开始时间未到或已经超过,不执行", flow_id); }

// A "once"/"fixed" moment must fall in the current year.
Result<void> checkMomentYear(const nlohmann::json& settings, std::string_view flow_id, int year) {
  const nlohmann::json* valid = member(settings, "startValidTime");
  // The moment comes either as an object with a "year" or as a text. The object's year is compared
  // as text, so 2024 and "2024" both match; other shapes are not tested here.
  if (valid && valid->is_object() && valid->contains("year")) {
    if (formatx::InterfaceTypeToString((*valid)["year"]) != std::to_string(year)) {
      return Unexpected(notThisYear(flow_id));
    }
  } else if (valid && valid->is_string()) {
    auto t = timex::ConvertStringToTime(valid->get<std::string>());
    if (!t) return Unexpected(Errorf("流程 %s 开始时间转换失败,%w", flow_id, t.error()));
    if (localYear(*t) != year) return Unexpected(notThisYear(flow_id));
  }
  return {};
}

// A period with startTime.year = N runs only in years divisible by N.
Result<void> checkYearInterval(const nlohmann::json& settings, std::string_view flow_id, int year,
                               bool refuse_non_number) {
  // With "year": 2, 2024 passes and 2025 is refused. A missing or null "year" sets no interval.
  const nlohmann::json* start = member(settings, "startTime");
  const nlohmann::json* every = start ? member(*start, "year") : nullptr;
  if (!every || every->is_null()) return {};
  auto n = numberx::GetFloatNumber(*every);
  if (!n && refuse_non_number) return Unexpected(Errorf("流程 %s 年份转数字失败,%w", flow_id, n.error()));
  if (!n) return {};
  // No year is a multiple of an interval beyond a million years (and a cast of one would be undefined).
  const auto years = numberx::Truncated(*n, 1'000'000);
  // Zero is tested before the modulo, which would otherwise divide by zero; it lets the year
  // through.
  if (!years || (*years != 0 && year % *years != 0)) {
    return Unexpected(Errorf("流程 %s 的定时任务开始时间未到或已经超过,不执行", flow_id));
  }
  return {};
}

Result<void> checkValidity(const Context& ctx, FlowRecords& records, std::string_view project_id,
                           std::string_view flow_id, const nlohmann::json& settings, timex::TimePoint now) {
  // Whole seconds are compared: 08:00:00.9 counts as 08:00:00. A start equal to the current second
  // is already valid, while an end equal to it has passed.
  const auto current = std::chrono::floor<std::chrono::seconds>(now);
  if (const std::string* from = textMember(settings, "startValidTime")) {
    auto t = timex::ConvertStringToTime(*from);
    if (!t) return Unexpected(Errorf("流程 %s 开始时间转换失败,%w", flow_id, t.error()));
    if (current < *t) return Unexpected(Errorf("流程 %s 定时任务开始时间未到", flow_id));
  }
  const std::string* to = textMember(settings, "endTime");
  if (!to) return {};
  static constexpr EndTimeTexts kTexts = {"流程 %s 结束时间转换失败,%w", "流程 %s 失效流程失败,%w",
                                          "流程 %s 定时任务结束流程已到,不再执行"};
  return RefusePassedEnd(ctx, records, project_id, flow_id, *to, current, kTexts);
}

std::string describe(const nlohmann::json& settings, std::string kind, std::string_view cron,
                     std::string_view interval) {
  // A text given in the settings wins over a derived one; an empty one counts as absent.
  if (const std::string* ready = textMember(settings, "cronInterval"); ready && !ready->empty()) return *ready;
  // Every occurrence of the leading number goes, as in "5minute" -> "minute".
  if (const std::string number = numberx::HasNumberExp(kind); !number.empty()) {
    // The number must not be empty here: searching for an empty string succeeds each time, and the
    // loop would never end.
    for (size_t at; (at = kind.find(number)) != std::string::npos;) kind.erase(at, number.size());
  }
  auto it = scheduleTypeMap.find(kind);
  // Kinds outside the map, such as "fixed" or an empty one, are described by translating the
  // expression itself.
  if (it == scheduleTypeMap.end()) return formatx::TranslateToChinese(cron, formatx::CRON_TIME_CN);
  if (kind == "once") return it->second;
  // The kind has lost its number by now, which comes back through `interval`: "5minute" with "5"
  // gives "每5分钟", and "day" with an empty interval gives "每天".
  return base::Sprintf(it->second, interval);
}
}  // namespace

bool SendRulesCallPlatform(const nlohmann::json& settings, timex::TimePoint now) {
  const std::string* to = textMember(settings, "endTime");
  if (!to) return false;
  auto end = timex::ConvertStringToTime(*to);
  // Uses the same whole-second time as checkValidity. An earlier rule may still refuse the firing
  // first, so true means that the call has to be reckoned with, not that it will happen.
  return end && std::chrono::floor<std::chrono::seconds>(now) >= *end;
}

Result<ScheduleSend> GetScheduleSend(const Context& ctx, FlowRecords& records, std::string_view project_id,
                                     std::string_view flow_id, std::string_view flow_name, std::string_view cron,
                                     std::string_view interval, const nlohmann::json& settings, const base::Now& now,
                                     SendRule* refused_by) {
  // The clock is read once, so that the rules and the "time" sent with the run speak of the same
  // instant even across a second or year boundary.
  const timex::TimePoint at = now();
  ScheduleSend out;
  std::string kind;
  if (settings.is_object() && !settings.empty()) {
    const int year = localYear(at);
    const std::string* select = textMember(settings, "selectType");
    if (select && (*select == "once" || *select == "fixed")) {
      kind = *select;
      out.isOnce = *select == "once";
      if (auto ok = checkMomentYear(settings, flow_id, year); !ok) return Unexpected(ok.error());
    } else {
      const std::string* type = textMember(settings, "type");
      kind = type ? *type : "";
      // A non-numeric year is an error only when there is no "selectType" text; with another
      // select value it is ignored.
      if (auto ok = checkYearInterval(settings, flow_id, year, select == nullptr); !ok) {
        return Unexpected(ok.error());
      }
    }
    if (auto ok = checkValidity(ctx, records, project_id, flow_id, settings, at); !ok) {
      // Written for this refusal alone. Other refusals leave the caller's value untouched, so it
      // has to be set beforehand.
      if (refused_by != nullptr) *refused_by = SendRule::kValidity;
      return Unexpected(ok.error());
    }
  }
  out.sendMap = nlohmann::json::object();
  out.sendMap["time"] = timex::FormatLocal(at);
  out.sendMap["interval"] = describe(settings, kind, cron, interval);
  out.sendMap["flowName"] = std::string(flow_name);
  return out;
}
}  // namespace kestrune::flow
