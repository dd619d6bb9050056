// Pins the process's local time zone for a test binary, so local-time
// expectations hold on any machine.
#pragma once

#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

namespace kestrune::testing {

// Switches the process's local zone; tests run one zone at a time. `forget`
// clears what a library learnt of the old zone (cron::ResetLocalZone).
inline void UseZone(const char* tz, void (*forget)() = nullptr) {
  setenv("TZ", tz, 1);
  tzset();
  if (forget != nullptr) forget();
}

// Registers a global environment that sets the zone before any test runs.
// Use at namespace scope through KESTRUNE_PIN_ZONE("Asia/Shanghai").
inline ::testing::Environment* PinZone(const char* tz) {
  struct Zone : ::testing::Environment {
    explicit Zone(const char* z) : tz(z) {}
    void SetUp() override { UseZone(tz); }
    const char* tz;
  };
  UseZone(tz);  // also for objects built before the environment runs
  return ::testing::AddGlobalTestEnvironment(new Zone(tz));
}
}  // namespace kestrune::testing

// Pins the zone of the test binary, at namespace scope. Each use gets a name of
// its own, so that files of one binary may share a unity build.
#define KESTRUNE_PIN_ZONE_NAME2(n) kPinnedZone##n
#define KESTRUNE_PIN_ZONE_NAME(n) KESTRUNE_PIN_ZONE_NAME2(n)
#define KESTRUNE_PIN_ZONE(tz) \
  [[maybe_unused]] const auto* const KESTRUNE_PIN_ZONE_NAME(__COUNTER__) = ::kestrune::testing::PinZone(tz)
