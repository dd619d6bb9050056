// What the data-interface proxy answers: the proxied HTTP status, headers and
// body, as the platform's data service relays them. JSON {"code", "headers",
// "body"}, the bytes as standard base64. The record the API client's proxy call
// returns; the data access interface hands it on.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace kestrune::apiclient {

struct ProxyResult {
  int32_t Code = 0;     // the proxied HTTP status
  std::string Headers;  // the proxied headers, bytes as the data service encodes them
  std::string Body;     // the proxied body, bytes unchanged
};
void to_json(nlohmann::json& j, const ProxyResult& r);
void from_json(const nlohmann::json& j, ProxyResult& r);
}  // namespace kestrune::apiclient
