// A RabbitMQ node for tests: a foreground node with its own node name, AMQP,
// distribution and epmd ports, and data folder under a temporary folder owned
// by the rabbitmq user. It takes several seconds to start, so start one per
// test binary (e.g. in SetUpTestSuite). The node and the epmd started for it
// are ended by pid on destruction. The user "guest" (password "guest") may
// connect over loopback. Stop() and Start() restart the node under its
// clients: same port, node name and data folder.
#pragma once

#include <sys/types.h>

#include <string>

#include "tests/support/process.h"

namespace kestrune::testing {

class RabbitMQServer {
 public:
  // Starts epmd and the node and waits until AMQP connections are accepted;
  // throws on failure.
  RabbitMQServer();
  ~RabbitMQServer();
  RabbitMQServer(const RabbitMQServer&) = delete;
  RabbitMQServer& operator=(const RabbitMQServer&) = delete;

  int port() const { return port_; }
  const std::string& node_name() const { return node_name_; }
  // Ends the node by pid (an orderly stop: it closes its connections first)
  // and waits for it.
  void Stop();
  // Starts the node again after Stop() and waits until AMQP connections are
  // accepted; throws on failure.
  void Start();
  bool Running() const { return node_.Running(); }
  std::string LogTail() const { return node_.LogTail(); }
  // The OS pid of the node's Erlang VM, from the pid file the node writes as it
  // boots; -1 while there is none.
  pid_t NodePid() const;
  // Runs rabbitmqctl against this node (e.g. {"close_all_connections", "why"});
  // returns its exit status and leaves its output in `output`.
  int Ctl(const std::vector<std::string>& args, std::string* output = nullptr) const;

 private:
  TempDir dir_{"kestrune-rabbitmq"};
  int port_;
  std::string node_name_;
  std::map<std::string, std::string> env_;
  ChildProcess epmd_;
  ChildProcess node_;
};
}  // namespace kestrune::testing
