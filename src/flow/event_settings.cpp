/*
 * Rewrites the time fields of an event's settings in place and stops at the first one that does
 * not parse. NormaliseSettings touches a field only when hasText finds it as a string. Dates are
 * parsed and written back as local date-times, while normaliseHms puts the time of day as numbers
 * beside its original text.
 */
#include "src/flow/event_settings.h"

#include <string>
#include <vector>

#include "src/util/numberx/number.h"
#include "src/util/timex/time.h"

namespace kestrune::flow {
namespace {

// The "+08:00" is matched as text: the time is read in the local zone.
constexpr const char* kEventTime = "YYYY-MM-DDThh:mm:ss+08:00";

// On a value that is not an object, find returns end(), so null or array settings pass through
// unchanged.
bool hasText(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string();
}

// "08:30:15" -> hour, minute, second; "30:15" -> minute, second; "8" -> hour.
Result<void> normaliseHms(nlohmann::json& start) {
  const std::string hms = start["hms"].get<std::string>();
  std::vector<int> parts;
  for (size_t from = 0;;) {
    const size_t at = hms.find(':', from);
    auto n = numberx::Atoi(std::string_view(hms).substr(from, at == std::string::npos ? std::string::npos : at - from));
    if (!n) return Unexpected(Errorf("时分秒字符串转数字失败:%s", n.error()));
    parts.push_back(*n);
    if (at == std::string::npos) break;
    from = at + 1;
  }
  // Every part has converted by now, so a bad one leaves `start` as it was. With two parts an hour
  // already present stays: "30:15" beside hour 3 gives 3, 30, 15.
  if (parts.size() == 2) {
    start["minute"] = parts[0];
    start["second"] = parts[1];
    return {};
  }
  const char* names[] = {"hour", "minute", "second"};
  for (size_t i = 0; i < parts.size() && i < 3; ++i) start[names[i]] = parts[i];
  return {};
}
}  // namespace

Result<void> NormaliseSettings(nlohmann::json& settings) {
  if (hasText(settings, "endTime")) {
    auto end = timex::ParseLocal(kEventTime, settings["endTime"].get<std::string>());
    if (!end) return Unexpected(Errorf("时间范围字段格式错误:%s", end.error()));
    settings["endTime"] = timex::Rfc3339Local(*end);
  }
  if (settings.contains("startTime") && settings["startTime"].is_object() && hasText(settings["startTime"], "hms")) {
    if (auto ok = normaliseHms(settings["startTime"]); !ok) return ok;
  }
  if (hasText(settings, "startValidTime")) {
    const std::string text = settings["startValidTime"].get<std::string>();
    auto valid = timex::ParseLocal("YYYY-MM-DD hh:mm:ss", text);
    // If both shapes fail, the error returned is this second parse's, so it names the "+08:00"
    // shape.
    if (!valid) valid = timex::ParseLocal(kEventTime, text);
    if (!valid) return Unexpected(Errorf("startValidTime时间范围字段格式错误:%s", valid.error()));
    settings["startValidTime"] = timex::Rfc3339Local(*valid);
  }
  return {};
}
}  // namespace kestrune::flow
