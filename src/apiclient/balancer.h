// Smooth weighted round robin over the addresses of service instances, shared
// by the gRPC and the HTTP connection. An instance's weight is its "weight"
// metadata when that is a positive integer, else 100. Thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "src/apiclient/registry.h"

namespace kestrune::apiclient {

class Balancer {
 public:
  // `scheme` picks the endpoint ("grpc", "http") whose address is returned.
  explicit Balancer(std::string scheme) : scheme_(std::move(scheme)) {}
  // The next address among `accepted` (each with an endpoint of the scheme);
  // "" when `accepted` is empty.
  std::string Pick(const std::vector<ServiceInstance>& accepted);

 private:
  const std::string scheme_;
  std::mutex mu_;                           // guards current_
  std::map<std::string, int64_t> current_;  // by address
};
}  // namespace kestrune::apiclient
