#include <algorithm>
#include <bit>

#include "src/cron/civil.h"
#include "src/cron/schedule.h"
#include "src/cron/zone.h"

namespace kestrune::cron {
namespace {

constexpr int64_t kHorizon = 11 * 366 * civil::kSecondsPerDay;  // Feb 29 recurs within 8 years
constexpr int64_t kFirstInstant = civil::Join(1, 1, 1, 0, 0, 0);
constexpr int64_t kLastInstant = civil::Join(9999, 12, 31, 23, 59, 59);

// The lowest set bit at or above `from`, or -1.
int nextBit(uint64_t bits, int from) {
  if (from >= 64) return -1;
  const uint64_t rest = bits >> from;
  return rest == 0 ? -1 : from + std::countr_zero(rest);
}

// The earlier of two days, -1 meaning none.
int earlier(int a, int b) { return a < 0 ? b : b < 0 ? a : std::min(a, b); }

// The first day at or after `day` that is the month's last weekday of one of
// `weekdays` (bit 0 = Sunday), or -1. `last_weekday` is the weekday of day `in_month`.
int nextLastWeekday(uint8_t weekdays, int day, int in_month, int last_weekday) {
  int found = -1;
  for (int w = 0; w < 7; ++w) {
    if (!(weekdays & (1u << w))) continue;
    const int last = in_month - (last_weekday - w + 7) % 7;
    if (last >= day) found = earlier(found, last);
  }
  return found;
}
}  // namespace

// The first matching day of the month at or after `day`, or -1.
int Schedule::nextDay(int64_t year, int month, int day) const {
  const int in_month = civil::DaysInMonth(year, month);
  if (day > in_month) return -1;
  const int by_dom = nextBit(dom_, day);
  // Days until the next chosen weekday, via the week's bits seen twice.
  const int64_t days = civil::DaysFromCivil(year, month, day);
  const int weekday = civil::Weekday(days);
  int by_dow = dow_ == 0 ? -1 : day + nextBit(uint64_t{dow_} | uint64_t{dow_} << 7, weekday) - weekday;
  if (last_dow_ != 0) {
    const int last_weekday = civil::Weekday(days + in_month - day);
    by_dow = earlier(by_dow, nextLastWeekday(last_dow_, day, in_month, last_weekday));
  }
  int found;
  if (flags_ & kDowStar) {
    found = by_dom;
  } else if (flags_ & kDomStar) {
    found = by_dow;
  } else {
    found = earlier(by_dom, by_dow);
  }
  return found > in_month ? -1 : found;
}

// The first matching wall time in [wall, last], in civil seconds.
std::optional<int64_t> Schedule::nextWall(int64_t wall, int64_t last) const {
  civil::Fields f = civil::Split(wall);
  for (;;) {
    const int month = nextBit(month_, f.month);
    if (month != f.month) {  // on to the next chosen month, maybe next year
      f = month < 0 ? civil::Fields{f.year + 1, std::countr_zero(month_), 1, 0, 0, 0}
                    : civil::Fields{f.year, month, 1, 0, 0, 0};
      if (civil::Join(f.year, f.month, 1, 0, 0, 0) > last) return std::nullopt;
      continue;
    }
    const int day = nextDay(f.year, f.month, f.day);
    if (day < 0) {
      f = f.month == 12 ? civil::Fields{f.year + 1, 1, 1, 0, 0, 0} : civil::Fields{f.year, f.month + 1, 1, 0, 0, 0};
      if (civil::Join(f.year, f.month, 1, 0, 0, 0) > last) return std::nullopt;
      continue;
    }
    if (day != f.day) f = civil::Fields{f.year, f.month, day, 0, 0, 0};
    const int64_t days = civil::DaysFromCivil(f.year, f.month, f.day);
    if (days * civil::kSecondsPerDay > last) return std::nullopt;
    const int hour = nextBit(hour_, f.hour);
    if (hour < 0) {
      f = civil::Fields{f.year, f.month, f.day + 1, 0, 0, 0};
      continue;
    }
    if (hour != f.hour) f = civil::Fields{f.year, f.month, f.day, hour, 0, 0};
    const int minute = nextBit(minute_, f.minute);
    if (minute < 0) {
      f = civil::Fields{f.year, f.month, f.day, f.hour + 1, 0, 0};
      if (f.hour == 24) f = civil::Fields{f.year, f.month, f.day + 1, 0, 0, 0};
      continue;
    }
    if (minute != f.minute) f = civil::Fields{f.year, f.month, f.day, f.hour, minute, 0};
    const int second = nextBit(second_, f.second);
    if (second < 0) {
      f = civil::Fields{f.year, f.month, f.day, f.hour, f.minute + 1, 0};
      if (f.minute == 60) f = civil::Fields{f.year, f.month, f.day, f.hour + 1, 0, 0};
      if (f.hour == 24) f = civil::Fields{f.year, f.month, f.day + 1, 0, 0, 0};
      continue;
    }
    const int64_t found = days * civil::kSecondsPerDay + f.hour * 3600 + f.minute * 60 + second;
    if (found > last) return std::nullopt;
    return found;
  }
}

std::optional<Seconds> Schedule::Next(Seconds t) const {
  const int64_t after = t.time_since_epoch().count();
  if (after >= kLastInstant) return std::nullopt;
  if (every_ > 0) return Seconds(std::chrono::seconds(after + every_));
  if ((flags_ & kNever) || month_ == 0) return std::nullopt;
  const int64_t start = std::max(after + 1, kFirstInstant);
  const int64_t horizon = std::min(start + kHorizon, kLastInstant);
  // Walk the spans of constant offset; inside one, wall time and real time run alike.
  for (int64_t u = start; u <= horizon;) {
    const ZoneSpan span = LocalSpanAt(u);
    if (!(flags_ & kAllHours) && u < span.repeat_until) u = std::min(span.repeat_until, span.end);
    const int64_t last = std::min(span.end - 1, horizon);
    if (u <= last) {
      if (auto wall = nextWall(u + span.offset, last + span.offset)) {
        return Seconds(std::chrono::seconds(*wall - span.offset));
      }
    }
    u = span.end;
  }
  return std::nullopt;
}
}  // namespace kestrune::cron
