// The client's settings record and how it is shown in log lines.
#pragma once

#include <map>
#include <string>

#include "src/config/records.h"

namespace kestrune::apiclient {
using Config = config::APISection;

// Go-like "map[k:v k2:v2]", keys in order.
std::string MapText(const std::map<std::string, std::string>& m);
// The record with member names, the secret masked ("******" when set).
std::string MaskedConfig(const Config& cfg);
// The instance filter of `name`: its Services entry when that has metadata, else Metadata.
const std::map<std::string, std::string>& FilterOf(const Config& cfg, const std::string& name);
}  // namespace kestrune::apiclient
