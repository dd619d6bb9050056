// A real etcd server for tests: free loopback ports, a temporary data folder,
// optionally with authentication enabled (user "root"). Ended by pid when the
// handle goes away. Start-up failures throw std::runtime_error with the log tail.
#pragma once

#include <string>
#include <vector>

#include "tests/support/process.h"

namespace kestrune::testing {

class EtcdServer {
 public:
  // `root_password` not empty: user "root" with that password is created and
  // authentication is enabled before the constructor returns.
  explicit EtcdServer(std::string root_password = "");
  EtcdServer(const EtcdServer&) = delete;
  EtcdServer& operator=(const EtcdServer&) = delete;

  // "127.0.0.1:<client port>".
  std::string Endpoint() const;
  int ClientPort() const { return client_port_; }

  // Runs etcdctl against this server (as root when authentication is on);
  // returns its exit status and fills `output` with what it printed.
  int Ctl(const std::vector<std::string>& args, std::string* output = nullptr) const;
  // etcdctl put; throws when it fails.
  void Put(const std::string& key, const std::string& value) const;

  // Ends the process and starts it again on the same ports and data: a
  // restart drops every connection and invalidates every auth token.
  void Restart();
  void Stop() { process_.Stop(); }
  // SIGSTOP makes a server that keeps its connections and never answers.
  bool Signal(int signal) const { return process_.Signal(signal); }

 private:
  void start();

  TempDir dir_;
  int client_port_;
  int peer_port_;
  std::string root_password_;
  bool auth_enabled_ = false;
  ChildProcess process_;
};
}  // namespace kestrune::testing
