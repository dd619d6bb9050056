#include "src/apiclient/balancer.h"

#include <limits>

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
  int64_t total = 0;
  std::string best;
  int64_t best_current = std::numeric_limits<int64_t>::min();
  for (const auto& instance : accepted) {
    const auto address = EndpointOf(instance, scheme_);
    const auto weight = weightOf(instance);
    total += weight;
    auto& current = current_[address];
    current += weight;
    if (current > best_current) {
      best_current = current;
      best = address;
    }
  }
  current_[best] -= total;
  return best;
}
}  // namespace kestrune::apiclient
