// The benchmark's world: real etcd, redis-server and mosquitto on loopback, the
// simulated platform served over gRPC in process and registered in etcd, and
// the service wired as the program wires it (API client with discovery, data
// access client, Redis, scheduler, MQTT client, Stats).
#pragma once

#include <memory>

#include <nlohmann/json.hpp>

#include "src/apiclient/client.h"
#include "src/app/stats.h"
#include "src/base/cleanup.h"
#include "src/mq/mq.h"
#include "tests/support/mosquitto_server.h"
#include "tests/support/platform_stack.h"
#include "tests/support/redis_server.h"

namespace kestrune::servicebench {

// The service objects; clean-up in reverse order of construction on destruction.
struct Service {
  std::shared_ptr<apiclient::Client> api;
  flow::ScheduleServices services;
  std::shared_ptr<mq::MQ> mq;
  std::shared_ptr<bll::Stats> stats;
  base::CleanupStack cleanup;
  ~Service() { cleanup.RunAll(); }
};

class Stack {
 public:
  // Starts the servers and the platform; throws std::runtime_error on failure.
  explicit Stack(const nlohmann::json& seed);
  ~Stack();

  // Wires a fresh service against the stack (multi-project deployment),
  // subscribed to the schedule-flow topics, with at most `rebuilds_at_once`
  // project rebuilds running at once (0: the program's default). Throws on failure.
  std::unique_ptr<Service> NewService(size_t rebuilds_at_once = 0) const;
  // Publishes one event as the platform does; throws on failure.
  void Publish(const std::string& project, const std::string& kind, const std::string& payload = "{}");
  platformsim::Platform& platform() { return platform_.platform(); }

 private:
  testing::PlatformStack platform_;
  testing::RedisServer redis_;
  testing::MosquittoServer broker_;
  mq::Client publisher_;
};
}  // namespace kestrune::servicebench
