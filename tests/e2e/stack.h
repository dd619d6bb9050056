// The servers the service needs, started once per test binary and shared by
// its cases: etcd, redis-server, mosquitto, and the simulated platform served
// over real gRPC on loopback and registered in etcd as the platform's services
// register. Everything is ended by pid when the binary exits.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "tests/support/mosquitto_server.h"
#include "tests/support/platform_stack.h"
#include "tests/support/redis_server.h"

namespace kestrune::e2e {

// A published schedule flow, as the platform stores it, that fires every second.
nlohmann::json EverySecondFlow(const std::string& id);

class Stack {
 public:
  // Starts the servers and the platform with `seed` (the simulator's seed
  // format); throws std::runtime_error when something does not come up.
  explicit Stack(const nlohmann::json& seed);

  platformsim::Platform& platform() { return platform_.platform(); }
  testing::PlatformStack& platform_stack() { return platform_; }
  testing::MosquittoServer& broker() { return broker_; }
  testing::RedisServer& redis() { return redis_; }

  // The service configuration for this stack, as the configuration file holds it.
  nlohmann::json ServiceConfig() const;
  // Publishes one message through the broker (QoS 1); false when it was not sent.
  bool Publish(const std::string& topic, const std::string& payload) const;
  // How many subscriptions to the service's topics the broker has taken, over
  // its restarts: one more means the service has subscribed again.
  size_t Subscriptions() const;

 private:
  testing::PlatformStack platform_;
  testing::RedisServer redis_;
  testing::MosquittoServer broker_;
};
}  // namespace kestrune::e2e
