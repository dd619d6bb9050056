// The servers the service needs, started once per test binary and shared by
// its cases: etcd, redis-server, a message broker (mosquitto, or a RabbitMQ
// node for MQType "rabbit"), and the simulated platform served over real gRPC
// on loopback and registered in etcd as the platform's services register.
// Everything is ended by pid when the binary exits.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "tests/support/mosquitto_server.h"
#include "tests/support/platform_stack.h"
#include "tests/support/rabbitmq_server.h"
#include "tests/support/redis_server.h"

namespace kestrune::e2e {

enum class Broker { kMQTT, kRabbit };

// A published schedule flow `id` that fires every second, as the platform stores it.
nlohmann::json EverySecondFlow(const std::string& id);

class Stack {
 public:
  // Starts the servers and the platform with `seed` (the simulator's seed
  // format); throws std::runtime_error when something does not come up.
  // `platform`: how the simulator keeps and prints its runs (its credentials
  // are the stack's own).
  explicit Stack(const nlohmann::json& seed, Broker broker = Broker::kMQTT, platformsim::PlatformOptions platform = {});

  platformsim::Platform& platform() { return platform_.platform(); }
  testing::PlatformStack& platform_stack() { return platform_; }
  testing::RedisServer& redis() { return redis_; }
  // The broker the stack was made with.
  testing::MosquittoServer& broker() { return *mosquitto_; }
  testing::RabbitMQServer& rabbit() { return *rabbit_; }

  // The service configuration for this stack, as the configuration file holds it.
  nlohmann::json ServiceConfig() const;
  // Publishes one message through the broker; false when it was not sent. The
  // topic's "/" separate its parts (the routing key's "." on RabbitMQ).
  bool Publish(const std::string& topic, const std::string& payload) const;
  // Runs of `project` by flow and by the second they were fired for (the run
  // data's time): how a test finds a second run twice or not at all.
  std::map<std::pair<std::string, std::string>, int> RunsPerSecond(const std::string& project);
  // Runs of `flow` of `project`, at any second.
  size_t RunsOf(const std::string& project, const std::string& flow);
  // How many subscriptions to the service's topics mosquitto has taken, over
  // its restarts: one more means the service has subscribed again.
  size_t Subscriptions() const;

 private:
  nlohmann::json mqSection() const;

  testing::PlatformStack platform_;
  testing::RedisServer redis_;
  std::unique_ptr<testing::MosquittoServer> mosquitto_;
  std::unique_ptr<testing::RabbitMQServer> rabbit_;
};
}  // namespace kestrune::e2e
