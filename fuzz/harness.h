// What a fuzz target sets once, before its first input: a fixed local zone
// (firing times are wall times) and no log output.
#pragma once

#include <cstdlib>
#include <ctime>

#include "src/logger/logger.h"

namespace kestrune::fuzz {
inline bool SetUpOnce(const char* zone) {
  setenv("TZ", zone, 1);
  tzset();
  logger::SetLevel(logger::Level::kPanic);
  return true;
}
}  // namespace kestrune::fuzz
