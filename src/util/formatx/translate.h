// Chinese descriptions of cron expressions, for display only. The tables are
// filled before main and only read afterwards; the functions are safe from any
// thread.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::formatx {

// Unit words by field index: second, minute, hour, day of month, month, day of week, year.
extern const std::vector<std::string> CRON_TIME_CN;
// Weekday names by "1".."7" (1 = Sunday) and "SUN".."SAT"; exact, case-sensitive keys.
extern const std::map<std::string, std::string> WeekEnumMap;

// Field ranges for stepped fields.
constexpr int HOURS = 24;
constexpr int TIMESCALE = 60;

// Describes a six-field expression, or a seven-field one with a year, using the
// unit words `cronTimeArr` (seven of them). Never fails: an expression with
// another field count, or too few words, gives empty text. Fields are split at
// every single space.
std::string TranslateToChinese(std::string_view cronExp, const std::vector<std::string>& cronTimeArr);

// Words one stepped field "start/step" of the field at `index` (0 second,
// 1 minute, 2 hour) whose range is `range`. Parts that are not decimal integers
// count as 0; the end is not clamped.
std::string appendGapInfo(std::string_view field, int range, int index);
}  // namespace kestrune::formatx
