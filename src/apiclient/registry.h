// Discovery of platform service instances: the JSON records under
// "<namespace>/<name>" in etcd, followed by a watch so instances that come and
// go are seen while running.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "src/base/error.h"
#include "src/etcd/client.h"

namespace kestrune::apiclient {

struct ServiceInstance {
  std::string ID, Name, Version;
  std::map<std::string, std::string> Metadata;
  std::vector<std::string> Endpoints;
};

// "host:port" of the first endpoint with `scheme` ("grpc", "http"); "" when none.
std::string EndpointOf(const ServiceInstance& instance, const std::string& scheme);

// Parses one instance record; refuses text that is not such a record.
[[nodiscard]] Result<ServiceInstance> ParseInstance(const std::string& value);

// The live instance set of one service. Thread-safe.
class Watcher {
 public:
  ~Watcher();
  // Current instances, in key order; `generation`, when given, receives the
  // number of the set they belong to, which grows with every change of it.
  std::vector<ServiceInstance> Instances(uint64_t* generation = nullptr) const;
  // Blocks until the first read is done or `timeout` passes; true when ready.
  bool WaitReady(std::chrono::milliseconds timeout) const;
  // Set when the first read failed.
  Error Err() const;
  void Stop();

 private:
  friend class Registry;
  Watcher(std::shared_ptr<etcd::Client> client, std::string prefix, std::string name);
  void start();
  void apply(const etcd::KeyValue& kv);

  const std::shared_ptr<etcd::Client> client_;
  const std::string prefix_, name_;
  mutable std::mutex mu_;  // guards the members below
  mutable std::condition_variable ready_cv_;
  bool ready_ = false;
  Error err_;
  std::map<std::string, ServiceInstance> instances_;  // by etcd key
  uint64_t generation_ = 0;                           // of instances_
  std::unique_ptr<etcd::Watch> watch_;
};

class Registry {
 public:
  // `ns` without trailing "/", e.g. "/microservices".
  Registry(std::shared_ptr<etcd::Client> client, std::string ns);
  // Starts following the instances of `name`; the first read runs as a task.
  std::shared_ptr<Watcher> Watch(const std::string& name) const;

 private:
  const std::shared_ptr<etcd::Client> client_;
  const std::string ns_;
};
}  // namespace kestrune::apiclient
