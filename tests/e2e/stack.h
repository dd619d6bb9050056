// The servers the service needs, started once per test binary and shared by
// its cases: etcd, redis-server, mosquitto, and the simulated platform served
// over real gRPC on loopback and registered in etcd as the platform's services
// register. Everything is ended by pid when the binary exits.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/etcd/client.h"
#include "tests/support/etcd_server.h"
#include "tests/support/mosquitto_server.h"
#include "tests/support/redis_server.h"
#include "tools/platform-sim/platform.h"
#include "tools/platform-sim/server.h"

namespace kestrune::e2e {

class Stack {
 public:
  // Starts the servers and the platform with `seed` (the simulator's seed
  // format); throws std::runtime_error when something does not come up.
  explicit Stack(const nlohmann::json& seed);
  ~Stack();

  platformsim::Platform& platform() { return *platform_; }
  testing::MosquittoServer& broker() { return broker_; }

  // The service configuration for this stack, as the configuration file holds it.
  nlohmann::json ServiceConfig() const;
  // Publishes one message through the broker (QoS 1); false when it was not sent.
  bool Publish(const std::string& topic, const std::string& payload) const;

 private:
  testing::EtcdServer etcd_;
  testing::RedisServer redis_;
  testing::MosquittoServer broker_;
  std::shared_ptr<etcd::Client> etcd_client_;
  std::unique_ptr<platformsim::Platform> platform_;
  std::unique_ptr<platformsim::SimServer> sim_;
};

// Polls `done` every 50 ms until it holds or `limit` has passed.
template <class F>
bool Eventually(F done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}
}  // namespace kestrune::e2e
