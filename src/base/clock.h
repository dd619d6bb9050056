// The process's one notion of "now". Components that read the time take a
// `Now` (production passes SystemNow) so that tests set the time instead of
// sleeping. Wall-clock time: date-time texts, cron firings and deadlines all
// follow the system clock, so a step of the system clock moves them too.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

namespace kestrune::base {

using Clock = std::chrono::system_clock;
using TimePoint = Clock::time_point;
using Now = std::function<TimePoint()>;

inline TimePoint SystemNow() { return Clock::now(); }

// A clock that stands still until the test moves it. Copies share one time,
// so a copy handed to a component sees every later Set and Advance.
// Thread-safe.
class TestClock {
 public:
  explicit TestClock(TimePoint start = TimePoint()) : at_(std::make_shared<std::atomic<Clock::rep>>()) { Set(start); }

  void Set(TimePoint t) { at_->store(t.time_since_epoch().count()); }
  void Advance(Clock::duration by) { at_->fetch_add(by.count()); }
  TimePoint Read() const { return TimePoint(Clock::duration(at_->load())); }
  // A Now that reads this clock.
  Now AsNow() const {
    return [at = at_] { return TimePoint(Clock::duration(at->load())); };
  }

 private:
  std::shared_ptr<std::atomic<Clock::rep>> at_;
};
}  // namespace kestrune::base
