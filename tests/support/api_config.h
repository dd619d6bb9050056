// Settings of the platform API client for tests and benchmarks. Header-only:
// its users link the client.
#pragma once

#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "src/apiclient/settings.h"
#include "src/config/decode.h"

namespace kestrune::testing {

// A tenant signing in with `ak`/`sk`, everything else at its default.
inline apiclient::Config TenantConfig(std::string ak, std::string sk) {
  apiclient::Config cfg;
  cfg.Type = "tenant";
  cfg.AK = std::move(ak);
  cfg.SK = std::move(sk);
  return cfg;
}

// Settings from their JSON form ({"ak": ..., "timeout": ...}); throws on a typo.
inline apiclient::Config ConfigFrom(const char* text) {
  apiclient::Config cfg;
  if (!config::Decode(nlohmann::json::parse(text), cfg)) throw std::invalid_argument(text);
  return cfg;
}
}  // namespace kestrune::testing
