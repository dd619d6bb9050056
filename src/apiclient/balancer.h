// Smooth weighted round robin over the addresses of service instances, shared
// by the gRPC and the HTTP connection. An instance's weight is its "weight"
// metadata when that is a positive integer, else 100. The state is kept only
// for the addresses of the latest pick. Thread-safe.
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
  // Addresses whose turn state is kept now.
  size_t Tracked();

 private:
  struct Turn {
    int64_t current = 0;
    uint64_t pick = 0;  // the last pick that offered the address
  };

  const std::string scheme_;
  std::mutex mu_;                      // guards the members below
  std::map<std::string, Turn> turns_;  // by address
  uint64_t picks_ = 0;
};
}  // namespace kestrune::apiclient
