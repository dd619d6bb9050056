// Start stamps of flow runs. Safe from any thread.
#pragma once

#include <cstdint>
#include <string>

namespace kestrune::flow {

// The current Unix millisecond times 1,000,000, plus (process byte mod 99) *
// 10,000, plus (counter mod 9999): read as nanoseconds, up to 9999 stamps made
// by one process within one millisecond differ. The process byte and the
// counter's start come from the system's cryptographic random source; if it
// cannot be read the process stops at once.
int64_t GetTime();

// Nanoseconds since the epoch as local RFC 3339 with up to nine fraction
// digits, trailing zeros removed: "2024-05-01T10:00:00.123456789+08:00".
std::string FormatStartTimestamp(int64_t nanos);
}  // namespace kestrune::flow
