/*
 * Stores call metadata in a context under a file-private key, with names lower-cased so that
 * lookups need one spelling.
 */
#include "src/apiclient/apicontext.h"

#include <algorithm>

namespace kestrune::apiclient {
namespace {
// Its address is the key; the value plays no part.
const char kOutgoingKey = 0;
}

Context GetGrpcContext(const Context& ctx, const MD& md) {
  MD lowered;
  for (const auto& [key, value] : md) {
    std::string k = key;
    std::transform(k.begin(), k.end(), k.begin(), [](unsigned char c) { return std::tolower(c); });
    lowered[k] = value;
  }
  return base::WithValue(ctx, &kOutgoingKey, std::move(lowered));
}

const MD* OutgoingMetadata(const Context& ctx) { return base::ValueAs<MD>(ctx, &kOutgoingKey); }
}  // namespace kestrune::apiclient
