/*
 * Formats local time with its offset and fixes the zone the C library uses.
 */
#include "src/base/local_time.h"

#include <unistd.h>

#include <cstdlib>

#include <fmt/format.h>

namespace kestrune::base {
std::string Rfc3339Local(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  const long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  // The sign is split off before dividing: -12600 gives 12600, then 3 hours and 30 minutes,
  // written "-03:30".
  const long a = off < 0 ? -off : off;
  out += fmt::format("{}{:02}:{:02}", off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
  return out;
}

void PinLocalZone() {
  if (std::getenv("TZ") != nullptr || access("/etc/localtime", R_OK) != 0) return;
  setenv("TZ", ":/etc/localtime", 0);
  tzset();
}
}  // namespace kestrune::base
