// Time helpers shared by the cron tests.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "src/cron/civil.h"
#include "src/cron/schedule.h"
#include "src/cron/zone.h"
#include "tests/support/local_zone.h"

namespace kestrune::cron::testing {

// The shared zone switch, also forgetting the scheduler's spans of the old zone.
inline void UseZone(const char* tz) { kestrune::testing::UseZone(tz, ResetLocalZone); }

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

// The next `count` firings after `from`, each computed from the one before, shown in the local zone.
inline std::vector<std::string> Chain(const Schedule& s, Seconds from, size_t count) {
  std::vector<std::string> out;
  for (auto t = s.Next(from); t && out.size() < count; t = s.Next(*t)) out.push_back(Show(*t));
  return out;
}
}  // namespace kestrune::cron::testing
