// When a loop last went round. The loop beats on every turn; a liveness probe
// asks how long ago that was. A loop that waits on a condition wakes at least
// every kBeatEvery to beat, so an old beat means a loop that is stuck, not one
// with nothing to do. Lock-free; on the steady clock, which no step of the
// wall clock moves.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

namespace kestrune::base {

class Heartbeat {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kBeatEvery{1};

  void Beat(Clock::time_point now = Clock::now()) noexcept {
    last_.store(now.time_since_epoch().count(), std::memory_order_relaxed);
  }
  // The last beat; none before the first.
  std::optional<Clock::time_point> Last() const noexcept {
    const Clock::rep last = last_.load(std::memory_order_relaxed);
    if (last == kNever) return std::nullopt;
    return Clock::time_point(Clock::duration(last));
  }

 private:
  static constexpr Clock::rep kNever = INT64_MIN;
  std::atomic<Clock::rep> last_{kNever};
};
}  // namespace kestrune::base
