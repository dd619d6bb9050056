/*
 * Builds a Chinese sentence from a cron expression by splitting it at spaces and appending phrases
 * to one shared string. Year, month, weekday, day and time are added in that order, and the order
 * matters: some helpers look at what the string already holds to choose their words. Stepped hour,
 * minute and second fields go through appendGapInfo, which takes its units from the built-in table
 * and not from the caller's list. For example, "0 0/5 * * * ?" gives "每天从0分开始到55分范围内,每隔5分钟执行".
 */
#include "src/util/formatx/translate.h"

#include <charconv>

namespace kestrune::formatx {

const std::vector<std::string> CRON_TIME_CN = {"秒", "分", "点", "天", "月", "周", "年"};

const std::map<std::string, std::string> WeekEnumMap = {
    {"1", "星期天"},   {"2", "星期一"},   {"3", "星期二"},   {"4", "星期三"},   {"5", "星期四"},
    {"6", "星期五"},   {"7", "星期六"},   {"SUN", "星期天"}, {"MON", "星期一"}, {"TUE", "星期二"},
    {"WED", "星期三"}, {"THU", "星期四"}, {"FRI", "星期五"}, {"SAT", "星期六"},
};

namespace {

// Yields at least one part, and an empty one between adjacent separators. The parts are views into
// `text`, which must outlive them.
std::vector<std::string_view> split(std::string_view text, std::string_view sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t at; (at = text.find(sep, start)) != std::string_view::npos; start = at + sep.size()) {
    parts.push_back(text.substr(start, at - start));
  }
  parts.push_back(text.substr(start));
  return parts;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The weekday name, or the value itself when it is no key.
std::string weekName(std::string_view value) {
  const auto it = WeekEnumMap.find(std::string(value));
  return it == WeekEnumMap.end() ? std::string(value) : it->second;
}

// A decimal integer with an optional sign, or 0.
int integerOrZero(std::string_view text) {
  // from_chars accepts a minus sign but not a plus, so the plus is removed first.
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  int v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Leftover characters and overflow both count as failure: "5a" gives 0, not 5.
  return ec == std::errc() && end == text.data() + text.size() ? v : 0;
}

void describeMonth(std::string& b, std::string_view month, const std::vector<std::string>& words) {
  if (month == "*" || month == "?") return;
  if (contains(month, "/")) {
    const auto p = split(month, "/");
    b.append("从").append(p[0]).append("号开始").append(",每").append(p[1]);
  } else {
    // `b` holds at most the year phrase here, so a "-" points to a year range: "2024-2026" with
    // month 3 gives "2024-2026年每年3月".
    if (contains(b, "-")) b += "每年";
    b += month;
  }
  b += words[4];
}

void describeWeekday(std::string& b, std::string_view week, const std::vector<std::string>& words) {
  if (week == "*" || week == "?") return;
  if (contains(week, ",")) {
    b.append("每周的第").append(week).append(words[3]);
  } else if (contains(week, "L") && week.size() > 1) {
    // The weekday stands before the "L": "6L" names 星期五.
    b.append("每月的最后一周的").append(weekName(week.substr(0, week.find('L'))));
  } else if (contains(week, "-")) {
    const auto p = split(week, "-");
    b.append("每周的").append(weekName(p[0])).append("到").append(weekName(p[1]));
  } else {
    // A lone "L" is read as day 7, 星期六.
    b.append("每周的").append(weekName(week == "L" ? "7" : week));
  }
}

void describeDay(std::string& b, std::string_view day, bool with_year, const std::vector<std::string>& words) {
  if (day == "?" || day == "*") {
    // A weekday phrase already says which days are meant, so "每天" is left out after it.
    if ((b.empty() || with_year) && !contains(b, "星期")) b.append("每").append(words[3]);
  } else if (contains(day, "/")) {
    const auto p = split(day, "/");
    b.append("每周从第").append(p[0]).append("天开始").append(",每").append(p[1]).append(words[3]);
  } else if (day == "L") {
    b += "每月最后一天";
  } else if (day == "W") {
    b += "W";
  } else if (contains(day, "#")) {
    const auto p = split(day, "#");
    b.append("每月第").append(p[1]).append(words[5]).append(weekName(p[0]));
  } else {
    b.append("每月").append(day).append("号");
  }
}

void describeTime(std::string& b, const std::vector<std::string_view>& f, const std::vector<std::string>& words) {
  if (f[2] != "*") {
    if (contains(f[2], "/")) {
      b += appendGapInfo(f[2], HOURS, 2);
    } else {
      if (b.empty()) b += "每天";
      b.append(f[2]).append(words[2]);
    }
  }
  // The comparison is on text: "0" adds no words, but "00" does, as "00分".
  if (f[1] != "*" && f[1] != "0") {
    if (contains(f[1], "/")) {
      b += appendGapInfo(f[1], TIMESCALE, 1);
    } else if (contains(f[1], "-")) {
      const auto p = split(f[1], "-");
      b.append(p[0]).append(words[1]).append("到").append(p[1]).append(words[1]).append("每分钟");
    } else {
      b.append(f[1]).append(words[1]);
    }
  }
  if (f[0] != "*" && f[0] != "0") {
    b += contains(f[0], "/") ? appendGapInfo(f[0], TIMESCALE, 0) : std::string(f[0]) + words[0];
  }
}
}  // namespace

std::string TranslateToChinese(std::string_view cronExp, const std::vector<std::string>& cronTimeArr) {
  // The helpers index the unit words without a bounds check, so a short list has to be turned away
  // before they run.
  if (cronExp.empty() || cronTimeArr.size() < 7) return "";
  const auto f = split(cronExp, " ");
  if (f.size() != 6 && f.size() != 7) return "";
  std::string b;
  // A space after six fields makes a seventh, empty one, which adds no year.
  if (f.size() == 7 && !f[6].empty() && f[6] != "*" && f[6] != "?") b.append(f[6]).append(cronTimeArr[6]);
  describeMonth(b, f[4], cronTimeArr);
  describeWeekday(b, f[5], cronTimeArr);
  describeDay(b, f[3], f.size() == 7, cronTimeArr);
  describeTime(b, f, cronTimeArr);
  return b + "执行";
}

std::string appendGapInfo(std::string_view field, int range, int index) {
  const auto p = split(field, "/");
  const std::string_view start = p[0], step = p.size() > 1 ? p[1] : std::string_view();
  // For "0/5" minutes this is 60 + 0 - 5 = 55, and for "1/2" hours 24 + 1 - 2 = 23.
  const int end = range + integerOrZero(start) - integerOrZero(step);
  const std::string& unit = CRON_TIME_CN[index];
  // A point in time and a duration use different words for minutes (分, 分钟) and hours (点, 小时), but
  // the same one for seconds.
  const std::string closing = index == 1 ? "分钟" : index == 2 ? "小时" : unit;
  std::string out = "从";
  out.append(start).append(unit).append("开始").append("到").append(std::to_string(end)).append(unit);
  out.append("范围内").append(",每隔").append(step).append(closing);
  return out;
}
}  // namespace kestrune::formatx
