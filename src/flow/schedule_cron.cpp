/*
 * Turns a flow's settings into the expression the scheduler reads and the year and last-day rules
 * that a firing tests. GetScheduleCron takes a ready expression as it stands, or has
 * buildExpression derive one from a moment or a period and then holds it to the end time. Both
 * ways end in SplitYearAndLastDay. An empty string from buildExpression means that the settings
 * describe no schedule, and GetScheduleCron turns it into an error.
 */
#include "src/flow/schedule_cron.h"

#include "src/util/formatx/cron_expression.h"
#include "src/util/numberx/number.h"

namespace kestrune::flow {
namespace {

// Keeps empty parts and gives at least one: "" yields {""}. Two spaces in a row therefore make an
// empty field and shift the ones after it.
std::vector<std::string> splitAt(std::string_view text, char sep) {
  std::vector<std::string> parts;
  size_t from = 0;
  for (size_t at; (at = text.find(sep, from)) != std::string_view::npos; from = at + 1) {
    parts.emplace_back(text.substr(from, at - from));
  }
  parts.emplace_back(text.substr(from));
  return parts;
}

// `present` tells a missing or non-string value from an empty string, so an empty "cronExpression"
// counts as ready and is refused later as an empty expression.
std::string textAt(const nlohmann::json& object, const char* key, bool* present) {
  *present = false;
  if (!object.is_object()) return "";
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return "";
  *present = true;
  return it->get<std::string>();
}

// The expression before splitting: the ready one, or one built from the settings.
Result<std::string> buildExpression(FlowSchema& flow, std::string* interval) {
  nlohmann::json& settings = flow.Settings;
  bool has_select = false, has_moment = false, has_type = false;
  const std::string select = textAt(settings, "selectType", &has_select);
  if (has_select && (select == "fixed" || select == "once")) {
    const std::string moment = textAt(settings, "startValidTime", &has_moment);
    if (!has_moment) return std::string();
    auto t = timex::ConvertStringToTime(moment);
    if (!t) return Unexpected(Errorf("流程 %s 配置中开始时间转换失败,%w", flow.ID, t.error()));
    return formatx::GetCronExpressionOnce(select, *t);
  }
  const std::string type = textAt(settings, "type", &has_type);
  // `has_type` also proves that the settings are an object. `contains` has to come before the
  // brackets, which on a mutable JSON object would insert a null "startTime".
  if (!has_type || !settings.contains("startTime") || !settings["startTime"].is_object()) return std::string();
  auto built = formatx::GetCronExpression(type, settings["startTime"]);
  *interval = built.numberInterval;
  return built.cronExpression;
}
}  // namespace

ScheduleCron SplitYearAndLastDay(std::string_view expression) {
  ScheduleCron out;
  std::vector<std::string> fields = splitAt(expression, ' ');
  // With seconds first, index 3 is the day of the month.
  if (fields.size() > 3 && fields[3] == "L") {
    fields[3] = "*";
    out.isLastDay = true;
  }
  // Other field counts pass through as they are: "0 0 8 * *" stays at five fields.
  if (fields.size() == 7) {
    const std::string year = fields[6];
    fields.pop_back();
    if (year != "*" && year != "?") {
      std::vector<std::string> parts = splitAt(year, '-');
      if (parts.size() > 1) {
        out.isDashRange = true;
      } else {
        out.isDotRange = true;
        parts = splitAt(year, ',');
      }
      for (const auto& part : parts) {
        // Parts that are no number are dropped: "2024,2025,20x6" leaves {2024, 2025}.
        if (auto y = numberx::Atoi(part)) out.yearCronList.push_back(*y);
      }
    }
  }
  for (size_t i = 0; i < fields.size(); ++i) out.cron += (i ? " " : "") + fields[i];
  return out;
}

Result<ScheduleCron> GetScheduleCron(const Context& ctx, FlowRecords& records, std::string_view project_id,
                                     FlowSchema& flow, const base::Now& now) {
  if (flow.ID.empty()) return Unexpected(Error::New("流程id为空"));
  if (flow.Name.empty()) return Unexpected(Errorf("流程 %s 名称为空", flow.ID));
  std::string expression;
  std::string interval;
  bool ready = false;
  expression = textAt(flow.Settings, "cronExpression", &ready);
  if (!ready) {
    auto built = buildExpression(flow, &interval);
    if (!built) return Unexpected(built.error());
    expression = std::move(*built);
    // A ready expression is not held to the settings' end time here; the firing is.
    bool has_end = false;
    const std::string end_text = textAt(flow.Settings, "endTime", &has_end);
    static constexpr EndTimeTexts kTexts = {"流程 %s 配置中结束时间转换失败,%w", "失效流程 %s 失败,%w",
                                            "流程 %s 配置中的结束时间已到,不执行"};
    // Tested after the build, so settings that fail to build return before the platform could be
    // asked to mark the flow invalid.
    if (has_end) {
      if (auto ok = RefusePassedEnd(ctx, records, project_id, flow.ID, end_text, now(), kTexts); !ok)
        return Unexpected(ok.error());
    }
  }
  if (expression.empty()) return Unexpected(Errorf("流程 %s 的定时表达式为空", flow.ID));
  ScheduleCron out = SplitYearAndLastDay(expression);
  out.interval = std::move(interval);
  return out;
}
}  // namespace kestrune::flow
