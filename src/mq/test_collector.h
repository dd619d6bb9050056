// Shared by the transport tests: a handler that records what it receives.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "src/mq/mq.h"

namespace kestrune::mq {

struct Received {
  std::string topic;
  std::vector<std::string> parts;
  std::string payload;
};

class Collector {
 public:
  Handler handler() {
    return [this](const std::string& topic, const std::vector<std::string>& parts, const std::string& payload) {
      std::lock_guard lock(mu_);
      got_.push_back({topic, parts, payload});
      cv_.notify_all();
    };
  }
  // Waits until `n` messages arrived (a bound for a broken run, not a
  // measurement); returns what arrived.
  std::vector<Received> WaitFor(size_t n, std::chrono::seconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [&] { return got_.size() >= n; });
    return got_;
  }
  std::vector<Received> Got() {
    std::lock_guard lock(mu_);
    return got_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Received> got_;
};

}  // namespace kestrune::mq
