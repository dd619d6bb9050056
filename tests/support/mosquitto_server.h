// A mosquitto broker for tests on a free loopback port, in its own temporary
// folder. Anonymous unless a user is given, in which case only that user and
// password are let in. Ended by pid on Stop() or destruction.
#pragma once

#include <string>

#include "tests/support/process.h"

namespace kestrune::testing {

class MosquittoServer {
 public:
  struct Options {
    std::string user;  // empty: anonymous clients allowed
    std::string password;
    std::string extra_config;  // more lines for mosquitto.conf
  };

  // Starts the broker and waits until it accepts connections; throws on failure.
  explicit MosquittoServer(Options options = {});
  MosquittoServer(const MosquittoServer&) = delete;
  MosquittoServer& operator=(const MosquittoServer&) = delete;

  int port() const { return port_; }
  // Ends the broker by pid and waits for it.
  void Stop();
  // Starts the broker again on the same port (after Stop).
  void Start();
  bool Running() const { return process_.Running(); }
  std::string LogTail(size_t bytes = 4000) const { return process_.LogTail(bytes); }

 private:
  TempDir dir_{"kestrune-mosquitto"};
  int port_;
  std::string config_file_;
  ChildProcess process_;
};
}  // namespace kestrune::testing
