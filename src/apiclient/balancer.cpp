/*
 * Spreads picks over addresses in proportion to weight. Each pick raises the running value of the
 * offered addresses by their weight, takes the highest and lowers it by the total, all under one
 * mutex.
 */
#include "src/apiclient/balancer.h"

#include <utility>

namespace kestrune::apiclient {
namespace {
constexpr int64_t kDefaultWeight = 100;

int64_t weightOf(const ServiceInstance& instance) {
  if (auto it = instance.Metadata.find("weight"); it != instance.Metadata.end()) {
    try {
      auto w = std::stoll(it->second);
      if (w > 0) return w;
    } catch (const std::exception&) {
    }
  }
  return kDefaultWeight;
}
}  // namespace

std::string Balancer::Pick(const std::vector<ServiceInstance>& accepted) {
  if (accepted.empty()) return "";
  std::lock_guard lock(mu_);
  const uint64_t pick = ++picks_;
  size_t offered = 0;  // distinct addresses
  int64_t total = 0;
  std::string best;
  Turn* best_turn = nullptr;
  for (const auto& instance : accepted) {
    auto address = EndpointOf(instance, scheme_);
    const auto weight = weightOf(instance);
    total += weight;
    // Map nodes stay in place, so best_turn survives later insertions.
    Turn& turn = turns_[address];
    if (turn.pick != pick) {
      turn.pick = pick;
      ++offered;
    }
    turn.current += weight;
    if (best_turn == nullptr || turn.current > best_turn->current) {
      best_turn = &turn;
      best = std::move(address);
    }
  }
  // With weights a 2 and b 1 the picks run a, b, a, leaving the values (-1, 1), (1, -1) and (0,
  // 0), where the cycle restarts.
  best_turn->current -= total;
  // Addresses no longer offered (withdrawn instances) are forgotten.
  if (turns_.size() > offered) std::erase_if(turns_, [pick](const auto& entry) { return entry.second.pick != pick; });
  return best;
}

size_t Balancer::Tracked() {
  std::lock_guard lock(mu_);
  return turns_.size();
}
}  // namespace kestrune::apiclient
