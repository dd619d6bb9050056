/*
 * Turns text arguments into schedule answers: firing times, descriptions and built expressions.
 * RunBatch feeds each input line to BatchLine, which splits and checks the columns and hands them
 * to NextFirings, the one place where a schedule is parsed and stepped. Failures travel as Result
 * errors, and BatchLine alone turns them into "ERR" text so that a batch carries on past a bad
 * line. Nothing is kept between calls.
 */
#include "tools/kestrune-cron/commands.h"

#include <charconv>

#include <nlohmann/json.hpp>

#include "src/util/formatx/cron_expression.h"
#include "src/util/formatx/translate.h"

namespace kestrune::crontool {
namespace {

// Bounds the loop and the list in NextFirings, since the count comes straight from the user.
constexpr long kMaxCount = 1000000;

// Empty columns are kept: "a\t\tb" gives three views, and an empty line gives one empty view. The
// views point into `line`, which must outlive them.
std::vector<std::string_view> columns(std::string_view line) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t at; (at = line.find('\t', start)) != std::string_view::npos; start = at + 1) {
    out.push_back(line.substr(start, at - start));
  }
  out.push_back(line.substr(start));
  return out;
}

// The whole text has to be the number: "12x" and " 12" fail, as do an empty text and a value too
// large for T.
template <class T>
bool parseInteger(std::string_view text, T& v) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  return !text.empty() && ec == std::errc() && end == text.data() + text.size();
}
}  // namespace

Result<Firings> NextFirings(std::string_view spec, cron::Seconds from, long count, const cron::ParseOptions& options) {
  if (count < 0 || count > kMaxCount) {
    return Unexpected(Errorf("COUNT %d is not between 0 and %d", count, kMaxCount));
  }
  auto schedule = cron::ParseSchedule(spec, options);
  if (!schedule) return Unexpected(schedule.error());
  // With a count of 0 the loop never runs, so `ended` stays false even for a schedule that never
  // fires.
  Firings out;
  cron::Seconds t = from;
  while (static_cast<long>(out.times.size()) < count) {
    const auto next = schedule->Next(t);
    if (!next) {
      out.ended = true;
      break;
    }
    out.times.push_back(*next);
    // Stepping from the firing just found makes "@every 90s" from 100 give 190 and then 280.
    t = *next;
  }
  return out;
}

std::string BatchLine(std::string_view line, const cron::ParseOptions& options) {
  // getline leaves the carriage return of a CRLF line, which would otherwise spoil the last
  // column.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const auto cols = columns(line);
  // More than three columns are accepted and the extra ones ignored, so lines may carry notes.
  if (cols.size() < 3) return "ERR expected EXPR<TAB>FROM<TAB>COUNT";
  int64_t from = 0;
  long count = 0;
  if (!parseInteger(cols[1], from)) return "ERR FROM \"" + std::string(cols[1]) + "\" is not Unix seconds";
  if (!parseInteger(cols[2], count)) return "ERR COUNT \"" + std::string(cols[2]) + "\" is not a number";
  const auto firings = NextFirings(cols[0], cron::Seconds(std::chrono::seconds(from)), count, options);
  if (!firings) return "ERR " + firings.error().Text();
  std::string out;
  for (const auto& t : firings->times) {
    if (!out.empty()) out += ' ';
    out += std::to_string(t.time_since_epoch().count());
  }
  // NONE follows the times found before the end, with a blank only when there are some.
  if (firings->ended) out += out.empty() ? "NONE" : " NONE";
  return out;
}

void RunBatch(std::istream& in, std::ostream& out, const cron::ParseOptions& options) {
  std::string line;
  while (std::getline(in, line)) out << BatchLine(line, options) << '\n';
  out.flush();
}

cron::ParseOptions WithWeekdayBase(int weekday_base) {
  cron::ParseOptions options = cron::kPlatformDialect;
  options.weekday_base = weekday_base;
  return options;
}

Result<std::string> Describe(std::string_view spec) {
  std::string text = formatx::TranslateToChinese(spec, formatx::CRON_TIME_CN);
  if (text.empty()) return Unexpected(Errorf("cannot describe \"%s\": it needs six or seven fields", spec));
  return text;
}

Result<std::string> Build(std::string_view type, std::string_view start_time_json) {
  // With exceptions turned off, bad JSON yields a discarded value, which is tested below.
  nlohmann::json data = nlohmann::json::parse(start_time_json, nullptr, false);
  if (data.is_discarded() || !data.is_object()) {
    return Unexpected(Errorf("STARTTIME_JSON \"%s\" is not a JSON object", start_time_json));
  }
  const auto built = formatx::GetCronExpression(type, data);
  if (built.cronExpression.empty()) return Unexpected(Errorf("unknown schedule type \"%s\"", type));
  return "expression: " + built.cronExpression + "\ninterval: " + built.numberInterval + "\n";
}
}  // namespace kestrune::crontool
