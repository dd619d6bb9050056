// Date-time text helpers. Every text is read in the process's local time zone
// (TZ): a trailing "Z" or zone offset is matched as literal text, not applied.
// Pure functions, safe from any thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "src/base/clock.h"
#include "src/base/error.h"

namespace kestrune::timex {

using TimePoint = base::TimePoint;

// The pattern a date-time text is read with, chosen from its length and from
// whether it holds "T" and "Z": YYYY, MM, DD, hh, mm, ss are digit fields, F a
// fraction digit, anything else literal; a zone offset at the end is copied
// from the text itself ("YYYY-MM-DDThh:mm:ss.FFF+08:00").
std::string FormatTimeFormat(std::string_view text);

// Reads `text` with `pattern` in the local zone. Fails with
// `parsing time "<text>" as "<pattern>": <reason>` when they do not fit or a
// field is out of range.
[[nodiscard]] Result<TimePoint> ParseLocal(std::string_view pattern, std::string_view text);

// ParseLocal with the pattern FormatTimeFormat chooses.
[[nodiscard]] Result<TimePoint> ConvertStringToTime(std::string_view text);

// Midnight (local) at the start of the last day of t's month.
TimePoint GetLastDayOfMonth(TimePoint t);

// "2006-01-02 15:04:05" style rendering in the local zone, and RFC 3339 with the local offset.
std::string FormatLocal(TimePoint t, const char* strftime_pattern = "%Y-%m-%d %H:%M:%S");
std::string Rfc3339Local(TimePoint t);
}  // namespace kestrune::timex
