/*
 * Converts between date-time text and time points through the C library's local-time calls.
 * Reading takes two steps: FormatTimeFormat derives a pattern from the shape of the text, then
 * ParseLocal walks pattern and text side by side, checks the ranges and lets mktime apply the
 * zone. The choice of pattern validates nothing, so a malformed text gets some pattern and is
 * refused while being read against it. The month-end and rendering functions go the other way,
 * from a time point to local calendar fields.
 */
#include "src/util/timex/time.h"

#include <algorithm>
#include <ctime>

#include <fmt/format.h>

#include "src/base/local_time.h"

namespace kestrune::timex {
namespace {

// Clears *ok on a missing or non-digit character but does not set it, so the caller must start
// with true. The bound is tested for each digit, so a short text fails instead of being read past
// its end.
int digitsAt(std::string_view s, size_t at, size_t n, bool* ok) {
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    if (at + i >= s.size() || s[at + i] < '0' || s[at + i] > '9') {
      *ok = false;
      return 0;
    }
    v = v * 10 + (s[at + i] - '0');
  }
  return v;
}

bool isLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// month must already be within 1 to 12, since it indexes the table.
int daysIn(int year, int month) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && isLeap(year) ? 29 : days[month - 1];
}
}  // namespace

std::string FormatTimeFormat(std::string_view text) {
  const size_t n = text.size();
  if (n == 4) return "YYYY";
  if (n == 7) return "YYYY-MM";
  if (n == 10) return "YYYY-MM-DD";
  const bool has_t = text.find('T') != std::string_view::npos;
  const std::string base = has_t ? "YYYY-MM-DDThh:mm:ss" : "YYYY-MM-DD hh:mm:ss";
  if (text.find('Z') != std::string_view::npos) {
    if (n == 20) return base + "Z";
    if (n <= 21) return base;
    // 21 is the 19-character base plus the dot and the Z, so "2024-03-05T08:00:00.123Z", 24 long,
    // gets three F.
    return base + "." + std::string(n - 21, 'F') + "Z";
  }
  const std::string zone = n >= 6 ? std::string(text.substr(n - 6)) : "";
  if (n == 25) return base + zone;
  if (n <= 26) return base;
  // Here the fixed part is 19, the dot and a 6-character offset: a length of 29 leaves three F.
  return base + "." + std::string(n - 26, 'F') + zone;
}

Result<TimePoint> ParseLocal(std::string_view pattern, std::string_view text) {
  const auto fail = [&](std::string_view reason) {
    return Unexpected(Errorf("parsing time \"%s\" as \"%s\": %s", text, pattern, reason));
  };
  std::tm tm{};
  // Fields absent from the pattern keep these starting values, so "2024" means midnight on 1
  // January.
  tm.tm_mday = 1;
  int year = 0, month = 1;
  long nanos = 0;
  size_t at = 0;
  bool ok = true;
  for (size_t p = 0; p < pattern.size();) {
    const std::string_view rest = pattern.substr(p);
    // On a name match both positions advance even if the digits were bad; the caller looks at ok
    // afterwards.
    const auto field = [&](std::string_view name, size_t width, int* out) {
      if (!rest.starts_with(name)) return false;
      *out = digitsAt(text, at, width, &ok);
      at += width;
      p += name.size();
      return true;
    };
    int v = 0;
    const size_t field_at = at;
    if (field("YYYY", 4, &year) || field("MM", 2, &month) || field("DD", 2, &tm.tm_mday) ||
        field("hh", 2, &tm.tm_hour) || field("mm", 2, &tm.tm_min) || field("ss", 2, &tm.tm_sec)) {
      if (!ok) {
        // Both positions have moved on, so the name is found by stepping back. This works because
        // each name is as long as its field is wide. The min keeps substr from throwing when the
        // text ended early.
        const std::string_view name = pattern.substr(p - (at - field_at), at - field_at);
        return fail(fmt::format("cannot parse \"{}\" as \"{}\"", text.substr(std::min(field_at, text.size())), name));
      }
      continue;
    }
    if (rest[0] == 'F') {
      size_t width = 0;
      while (p + width < pattern.size() && pattern[p + width] == 'F') ++width;
      v = digitsAt(text, at, width, &ok);
      if (!ok) return fail(fmt::format("cannot parse \"{}\" as a fraction", text.substr(std::min(at, text.size()))));
      nanos = v;
      // Scales the fraction to nine digits: "123" is multiplied by ten six times and becomes
      // 123000000 ns.
      for (size_t i = width; i < 9; ++i) nanos *= 10;
      at += width;
      p += width;
      continue;
    }
    if (at >= text.size() || text[at] != pattern[p]) {
      return fail(fmt::format("cannot parse \"{}\" as \"{}\"", text.substr(std::min(at, text.size())), pattern[p]));
    }
    ++at;
    ++p;
  }
  if (at != text.size()) return fail(fmt::format("extra text: \"{}\"", text.substr(at)));
  // Ranges are checked by hand because mktime would turn 2023-02-29 into 1 March instead of
  // failing. The month comes first, as daysIn relies on it.
  if (month < 1 || month > 12) return fail("month out of range");
  if (tm.tm_mday < 1 || tm.tm_mday > daysIn(year, month)) return fail("day out of range");
  if (tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 59) return fail("time out of range");
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  // A negative value makes mktime work out whether daylight saving applies.
  tm.tm_isdst = -1;
  const std::time_t t = std::mktime(&tm);
  // Time points count nanoseconds, so they reach from 1677 to 2262; a moment
  // beyond (an end time of "2999-01-01" for never, say) is held at that edge.
  constexpr std::time_t kEdge = std::chrono::floor<std::chrono::seconds>(TimePoint::max()).time_since_epoch().count();
  // The test precedes the conversion, which would overflow. The edge second itself is included
  // because adding a fraction to it could pass the maximum.
  if (t >= kEdge) return TimePoint::max();
  if (t <= -kEdge) return TimePoint::min();
  return std::chrono::system_clock::from_time_t(t) + std::chrono::nanoseconds(nanos);
}

Result<TimePoint> ConvertStringToTime(std::string_view text) { return ParseLocal(FormatTimeFormat(text), text); }

TimePoint GetLastDayOfMonth(TimePoint t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  // Day 0 of the next month is the last day of this one; mktime normalises it.
  std::tm last{};
  last.tm_year = tm.tm_year;
  // In December this is 12, which mktime carries into January of the next year before day 0 steps
  // back to the 31st.
  last.tm_mon = tm.tm_mon + 1;
  last.tm_mday = 0;
  last.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&last));
}

std::string FormatLocal(TimePoint t, const char* pattern) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // localtime_r fills the caller's own struct, where localtime would share one between threads.
  localtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, pattern, &tm);
  return buf;
}

std::string Rfc3339Local(TimePoint t) { return base::Rfc3339Local(std::chrono::system_clock::to_time_t(t)); }
}  // namespace kestrune::timex
