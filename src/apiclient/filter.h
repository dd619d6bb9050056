// The instance filter: which discovered instances a call may go to.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "src/apiclient/registry.h"
#include "src/base/context.h"

namespace kestrune::apiclient {
using Filter = std::function<std::vector<ServiceInstance>(const Context&, const std::vector<ServiceInstance>&)>;

// Empty `want`: every instance. Otherwise an instance is accepted when its
// metadata is not empty and each of its entries is in `want` with the same value.
Filter Metadata(std::map<std::string, std::string> want);
}  // namespace kestrune::apiclient
