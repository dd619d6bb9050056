// The commands of kestrune-cron, a tool for people who write schedules. Times
// are read in the local zone given by TZ; expressions as the service reads them
// (cron::kPlatformDialect) unless other options are given.
#pragma once

#include <istream>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/error.h"
#include "src/cron/schedule.h"

namespace kestrune::crontool {

struct Firings {
  std::vector<cron::Seconds> times;  // each computed from the one before
  bool ended = false;                // no further firing exists
};

// Up to `count` firing times strictly after `from`.
[[nodiscard]] Result<Firings> NextFirings(std::string_view spec, cron::Seconds from, long count,
                                          const cron::ParseOptions& options = cron::kPlatformDialect);

// One line "EXPR<TAB>FROM<TAB>COUNT[<TAB>...]" answered with one line (no
// newline): the Unix seconds separated by blanks, then "NONE" when the chain
// ended; or "ERR <message>".
std::string BatchLine(std::string_view line, const cron::ParseOptions& options = cron::kPlatformDialect);
// Answers every line of `in` on `out`, one line each.
void RunBatch(std::istream& in, std::ostream& out, const cron::ParseOptions& options = cron::kPlatformDialect);

// The service's reading with day-of-week numbers counted from `weekday_base`
// (1: 1-7 = Sunday-Saturday, as the service; 0: the standard 0-6).
cron::ParseOptions WithWeekdayBase(int weekday_base);

// The Chinese description; refused when the expression cannot be described.
[[nodiscard]] Result<std::string> Describe(std::string_view spec);

// "expression: ...\ninterval: ...\n" as the builder makes it from a kind and
// the JSON of the startTime settings.
[[nodiscard]] Result<std::string> Build(std::string_view type, std::string_view start_time_json);
}  // namespace kestrune::crontool
