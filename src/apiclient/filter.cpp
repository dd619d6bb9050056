/*
 * Builds the closure that narrows the discovered instances by their metadata. RestClient runs it
 * on each send, so it logs one line per call and one more per instance looked at.
 */
#include "src/apiclient/filter.h"

#include "src/apiclient/settings.h"
#include "src/logger/logger.h"

namespace kestrune::apiclient {
namespace {
// The instance's entries must be in want, not the reverse: with want {a=1, b=2}, an instance with
// {a=1} passes and one with {a=1, c=3} does not.
bool accepts(const std::map<std::string, std::string>& want, const ServiceInstance& instance) {
  if (want.empty()) return true;
  if (instance.Metadata.empty()) return false;
  for (const auto& [key, value] : instance.Metadata) {
    auto it = want.find(key);
    if (it == want.end() || it->second != value) return false;
  }
  return true;
}

// A deadline more than a millisecond past prints as a negative number.
std::string contextText(const Context& ctx) {
  auto deadline = ctx.Deadline();
  if (!deadline) return "context.Background";
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - base::Clock::now());
  return "context.WithDeadline(" + std::to_string(left.count()) + "ms)";
}
}  // namespace

Filter Metadata(std::map<std::string, std::string> want) {
  return [want = std::move(want)](const Context& ctx, const std::vector<ServiceInstance>& instances) {
    logger::Infof("client context: %+v metadata %+v", contextText(ctx), MapText(want));
    std::vector<ServiceInstance> out;
    for (const auto& instance : instances) {
      logger::Infof("client metadata nodes, Scheme: %s, Metadata: %+v, Address: %s", "grpc", MapText(instance.Metadata),
                    EndpointOf(instance, "grpc"));
      if (accepts(want, instance)) out.push_back(instance);
    }
    // Keeps the order of the input and may be empty; RestClient then fails the call unsent.
    return out;
  };
}
}  // namespace kestrune::apiclient
