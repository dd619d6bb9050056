#include "src/replica/boot_clock.h"

#include <time.h>

namespace kestrune::replica {

BootClock::time_point BootClock::now() noexcept {
  timespec ts{};
  // Fails only on a kernel without the clock (before 2.6.39): the monotonic
  // clock is the nearest there is.
  if (clock_gettime(CLOCK_BOOTTIME, &ts) != 0) clock_gettime(CLOCK_MONOTONIC, &ts);
  return time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
}
}  // namespace kestrune::replica
