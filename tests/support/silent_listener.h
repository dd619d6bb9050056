// Test support: a loopback port that takes connections and never answers, as a
// server that hangs looks to its clients.
#pragma once

#include <chrono>
#include <vector>

namespace kestrune::testing {

class SilentListener {
 public:
  // Listens on `port`, or on a free one when it is 0. The kernel completes
  // connections up to the backlog whether or not they are accepted.
  explicit SilentListener(int port = 0);
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  int port() const { return port_; }
  // Waits up to `limit` for one connection and keeps it open, unanswered.
  bool AcceptOne(std::chrono::milliseconds limit);

 private:
  int fd_;
  int port_ = 0;
  std::vector<int> accepted_;
};

}  // namespace kestrune::testing
