// Per-address state of a connection (gRPC channels, idle HTTP clients), kept
// only for the addresses discovery announces now: instances come and go for
// as long as the process runs. Not thread-safe: the owner guards it.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "src/apiclient/registry.h"

namespace kestrune::apiclient {

template <class T>
class Announced {
 public:
  // `scheme` picks the endpoint ("grpc", "http") whose address keys an entry.
  explicit Announced(std::string scheme) : scheme_(std::move(scheme)) {}

  // Follows the instance set numbered `generation` (Watcher::Instances): when
  // it is newer than the one followed so far, the entries of addresses it
  // does not announce are dropped. Returns whether an entry for an address of
  // this set may be stored: an older set may name an address withdrawn since.
  bool Follow(const std::vector<ServiceInstance>& instances, uint64_t generation) {
    if (generation > following_) {
      std::set<std::string> live;
      for (const auto& instance : instances) live.insert(EndpointOf(instance, scheme_));
      std::erase_if(entries_, [&live](const auto& entry) { return !live.contains(entry.first); });
      following_ = generation;
    }
    return generation == following_;
  }

  std::map<std::string, T>& entries() { return entries_; }

 private:
  const std::string scheme_;
  uint64_t following_ = 0;
  std::map<std::string, T> entries_;  // by address
};
}  // namespace kestrune::apiclient
