// A parsed cron expression and the computation of its firing times.
//
// Notation: six fields separated by blanks, all required: second (0-59),
// minute (0-59), hour (0-23), day of month (1-31), month (1-12 or JAN-DEC) and
// day of week (SUN-SAT, numbered as ParseOptions says); names in any letter
// case. A field is a list "a,b,..." of "*", "?" (any), "a", "a-b", each
// optionally followed by "/step" ("a/step" runs to the end of the field's
// range). Descriptors: "@yearly", "@annually", "@monthly", "@weekly", "@daily",
// "@midnight", "@hourly" and "@every <duration>" (as "90s", "1h30m", "1.5h";
// rounded down to whole seconds, at least one second). Refused, with an error
// naming the field: a field count other than six, "L" in the day of month,
// out-of-range values, empty list items (unless the options leave them out), a
// field without any item, and anything else.
//
// Days: when day of month and day of week are both restricted, a day matches if
// either matches; when one is "*" or "?" (also "*/1"), both must match.
//
// Time zone: wall times are those of the process's local zone (TZ). A wall time
// that does not exist (clocks turned forward) is skipped. A wall time shown
// twice (clocks turned back) fires once, at its first showing, unless the hour
// field allows every hour: then firings go on in real time through the repeated
// hour as through any other. An expression that can never match (30 February)
// is valid and never fires. (The zone's offset changes are taken to lie more
// than six hours apart, as they do in every zone in use.)
//
// A Schedule is a small immutable value, safe to share between threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "src/base/error.h"

namespace kestrune::cron {

using Seconds = std::chrono::sys_seconds;

// How expressions are read where dialects differ. The default is the standard
// reading: weekdays 0-6 = Sunday-Saturday, no "xL", empty list items refused.
struct ParseOptions {
  // The number of Sunday in the day of week: with 0, 0-6 are Sunday-Saturday;
  // with 1, 1-7 are Sunday-Saturday and 0 is Sunday too.
  int weekday_base = 0;
  // "xL" in the day of week (x a weekday number or name, also inside a list):
  // the last such weekday of the month.
  bool last_weekday = false;
  // Empty list items ("1,,15", ",1") are read as absent; a field with no item
  // at all (",") is still refused, since it could never match.
  bool skip_empty_items = false;
};

// The platform's dialect, the one its schedule builder and descriptions write:
// 1 = Sunday ... 7 = Saturday, "xL", tolerant lists. The service's scheduler
// reads every expression this way, so what fires is what the platform shows.
inline constexpr ParseOptions kPlatformDialect{.weekday_base = 1, .last_weekday = true, .skip_empty_items = true};

class Schedule {
 public:
  // Never fires.
  Schedule() = default;

  // The first firing strictly after `t`, or nullopt when there is none (within
  // the eleven years after `t`, or before the year 9999).
  [[nodiscard]] std::optional<Seconds> Next(Seconds t) const;

  bool operator==(const Schedule&) const = default;

  // True for "@every" schedules.
  bool IsConstantDelay() const { return every_ > 0; }

 private:
  friend class ScheduleBuilder;
  static constexpr uint8_t kDomStar = 1, kDowStar = 2, kAllHours = 4, kNever = 8;

  std::optional<int64_t> nextWall(int64_t wall, int64_t last) const;
  int nextDay(int64_t year, int month, int day) const;

  uint64_t second_ = 0, minute_ = 0;  // bit n = value n
  uint32_t hour_ = 0, dom_ = 0;
  uint16_t month_ = 0;
  uint8_t dow_ = 0;       // bit n = weekday n, 0 = Sunday
  uint8_t last_dow_ = 0;  // bit n = the month's last weekday n ("xL")
  uint8_t flags_ = 0;     // kDomStar, kDowStar, kAllHours, kNever
  int32_t every_ = 0;     // seconds, for "@every"
};

// Parses `spec`; see the notation above.
[[nodiscard]] Result<Schedule> ParseSchedule(std::string_view spec, const ParseOptions& options = {});
}  // namespace kestrune::cron
