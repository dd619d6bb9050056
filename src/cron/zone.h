// The process's local time zone (TZ) seen as spans of constant UTC offset.
//
// The offsets are learnt from localtime_r and kept per stretch of about a year,
// so a schedule's next time costs no system call once its stretch is known.
// Assumes that two offset changes of the zone lie more than six hours apart
// (true of every zone in use). Safe from any thread.
#pragma once

#include <cstdint>
#include <string>

namespace kestrune::cron {

// Instants are Unix seconds.
struct ZoneSpan {
  int64_t begin;   // first instant of the span
  int64_t end;     // first instant after it (the next offset change, or an internal boundary)
  int32_t offset;  // local minus UTC, in seconds
  // When the span began by turning the clocks back, the wall times of
  // [begin, repeat_until) were already shown once just before `begin`.
  int64_t repeat_until;
};

// The span that holds instant `t`.
ZoneSpan LocalSpanAt(int64_t t);

// Instant `t` as local wall time: "2024-03-10 03:00:00 -0400".
std::string LocalText(int64_t t);

// Forgets what was learnt about the zone. Call after changing TZ and calling tzset().
void ResetLocalZone();
}  // namespace kestrune::cron
