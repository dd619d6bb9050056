// The outgoing call metadata a call context carries to a platform call.
#pragma once

#include <map>
#include <string>

#include "src/base/context.h"

namespace kestrune::apiclient {
using MD = std::map<std::string, std::string>;

// A context whose outgoing metadata is exactly `md` (keys lower-cased),
// replacing whatever the given context carried.
Context GetGrpcContext(const Context& ctx, const MD& md);
// The outgoing metadata of `ctx`; nullptr when none was set.
const MD* OutgoingMetadata(const Context& ctx);
}  // namespace kestrune::apiclient
