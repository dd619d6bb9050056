/*
 * Builds start stamps from the wall clock plus per-process values, and prints such stamps as local
 * time. The process values are drawn once and shared by all threads; only the counter changes
 * afterwards, and it is atomic, so no lock is needed.
 */
#include "src/flow/uu_time.h"

#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

#include "src/base/local_time.h"

namespace kestrune::flow {
namespace {

struct ProcessValues {
  uint8_t byte = 0;
  std::atomic<uint32_t> counter{0};

  ProcessValues() {
    unsigned char buf[5];
    if (getrandom(buf, sizeof buf, 0) != static_cast<ssize_t>(sizeof buf)) {
      std::fprintf(stderr, "cannot read the random source getrandom: %s\n", std::strerror(errno));
      std::_Exit(1);
    }
    byte = buf[0];
    uint32_t start = 0;
    std::memcpy(&start, buf + 1, sizeof start);
    counter.store(start);
  }
};

// The function-local static is initialised once, on first use, even if another file's static
// initialiser asks for a stamp first.
ProcessValues& values() {
  static ProcessValues v;
  return v;
}
// Drawn at start, before any stamp is asked for.
[[maybe_unused]] const ProcessValues& kAtStart = values();
}  // namespace

int64_t GetTime() {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  ProcessValues& v = values();
  const uint32_t n = v.counter.fetch_add(1, std::memory_order_relaxed) + 1;
  // The two additions reach at most 98 * 10,000 + 9,998 = 989,998, so they never spill into the
  // next millisecond.
  return ms * 1'000'000 + static_cast<int64_t>(v.byte % 99) * 10'000 + static_cast<int64_t>(n % 9999);
}

std::string FormatStartTimestamp(int64_t nanos) {
  // Division truncates toward zero, so negative times need rounding down: -1 gives second -1 and
  // fraction 999,999,999.
  const std::time_t secs = static_cast<std::time_t>(nanos / 1'000'000'000 - (nanos % 1'000'000'000 < 0 ? 1 : 0));
  const int64_t frac = nanos - static_cast<int64_t>(secs) * 1'000'000'000;
  const std::string full = base::Rfc3339Local(secs);  // "...T10:00:00+08:00" or "...Z"
  const size_t zone_at = 19;
  std::string fraction;
  // A non-zero fraction also guarantees that the trimming loop stops at a digit: 123,000,000
  // becomes ".123".
  if (frac != 0) {
    fraction = fmt::format(".{:09}", frac);
    while (fraction.back() == '0') fraction.pop_back();
  }
  return full.substr(0, zone_at) + fraction + full.substr(zone_at);
}
}  // namespace kestrune::flow
