/*
 * Renders the settings as one log line and chooses a service's instance filter. FilterOf returns a
 * reference into the given Config, which must therefore outlive the result.
 */
#include "src/apiclient/settings.h"

#include <fmt/format.h>

namespace kestrune::apiclient {

std::string MapText(const std::map<std::string, std::string>& m) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += " ";
    first = false;
    out += k + ":" + v;
  }
  return out + "]";
}

std::string MaskedConfig(const Config& cfg) {
  std::string services = "map[";
  bool first = true;
  for (const auto& [name, service] : cfg.Services) {
    if (!first) services += " ";
    first = false;
    services += name + ":{Metadata:" + MapText(service.Metadata) + "}";
  }
  services += "]";
  // Doubled braces print as single ones. An empty secret prints as nothing, so the line still
  // shows whether one was set.
  return fmt::format("{{EtcdConfig:{} Metadata:{} Services:{} Type:{} ProjectId:{} AK:{} SK:{} Timeout:{}}}",
                     cfg.EtcdConfig, MapText(cfg.Metadata), services, cfg.Type, cfg.ProjectId, cfg.AK,
                     cfg.SK.empty() ? "" : "******", cfg.Timeout);
}

const std::map<std::string, std::string>& FilterOf(const Config& cfg, const std::string& name) {
  // An entry with empty Metadata counts as no entry, so it cannot switch the general filter off.
  if (auto it = cfg.Services.find(name); it != cfg.Services.end() && !it->second.Metadata.empty()) {
    return it->second.Metadata;
  }
  return cfg.Metadata;
}
}  // namespace kestrune::apiclient
