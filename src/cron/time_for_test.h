// Time helpers shared by the cron tests.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>

#include "src/cron/civil.h"
#include "src/cron/schedule.h"
#include "src/cron/zone.h"

namespace kestrune::cron::testing {

// Switches the process's local zone; tests run one zone at a time.
inline void UseZone(const char* tz) {
  setenv("TZ", tz, 1);
  tzset();
  ResetLocalZone();
}

// "2024-03-10 03:00:00 -0400": a wall time and its offset.
inline Seconds At(std::string_view text) {
  int y, mo, d, h, mi, s, off;
  if (std::sscanf(std::string(text).c_str(), "%d-%d-%d %d:%d:%d %d", &y, &mo, &d, &h, &mi, &s, &off) != 7) {
    std::abort();
  }
  const int sign = off < 0 ? -1 : 1;
  const int offset = sign * ((sign * off) / 100 * 3600 + (sign * off) % 100 * 60);
  return Seconds(std::chrono::seconds(civil::Join(y, mo, d, h, mi, s) - offset));
}

// The same form, in the local zone.
inline std::string Show(Seconds t) { return LocalText(t.time_since_epoch().count()); }
}  // namespace kestrune::cron::testing
