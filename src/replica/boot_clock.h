// The clock the active replica's fence is measured on: time since boot,
// counting the time the host or VM spent suspended (CLOCK_BOOTTIME). The
// steady clock (CLOCK_MONOTONIC) stands still during a suspend while etcd's
// lease runs on. Never stepped by NTP or by setting the time. Safe from any thread.
#pragma once

#include <chrono>

namespace kestrune::replica {

struct BootClock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<BootClock>;
  static constexpr bool is_steady = true;

  static time_point now() noexcept;
};
}  // namespace kestrune::replica
