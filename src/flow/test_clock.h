// A clock pinned to one local time, for this package's tests.
#pragma once

#include "src/flow/flow_start.h"

namespace kestrune::flow {
inline base::Now pinned(const char* local) {
  const auto t = *timex::ConvertStringToTime(local);
  return [t] { return t; };
}
}  // namespace kestrune::flow
