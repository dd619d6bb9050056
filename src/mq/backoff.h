// The reconnection schedule both transports follow after a lost connection:
// the first new attempt at once, then waits of 1 s doubling up to 10 minutes.
// Not thread-safe: one schedule per outage, owned by whoever retries.
#pragma once

#include <algorithm>
#include <chrono>

namespace kestrune::mq {

inline constexpr std::chrono::milliseconds kMinRetry = std::chrono::seconds(1);
inline constexpr std::chrono::milliseconds kMaxRetry = std::chrono::minutes(10);

class Backoff {
 public:
  // The wait before the next attempt: 0, then kMinRetry, doubling, at most kMaxRetry.
  std::chrono::milliseconds Next() {
    const auto wait = next_;
    next_ = next_ == std::chrono::milliseconds(0) ? kMinRetry : std::min(next_ * 2, kMaxRetry);
    return wait;
  }

 private:
  std::chrono::milliseconds next_{0};
};
}  // namespace kestrune::mq
