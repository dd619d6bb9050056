// What the data-interface proxy answers: the proxied HTTP status, headers and
// body, as the platform's data service relays them.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace kestrune::interfaces {

struct ProxyResult {
  int32_t Code = 0;     // the proxied HTTP status
  std::string Headers;  // the proxied headers, as the data service encodes them
  std::string Body;     // the proxied body, unchanged
};

inline void to_json(nlohmann::json& j, const ProxyResult& r) {
  j = {{"code", r.Code}, {"headers", r.Headers}, {"body", r.Body}};
}
inline void from_json(const nlohmann::json& j, ProxyResult& r) {
  r.Code = j.value("code", 0);
  r.Headers = j.value("headers", "");
  r.Body = j.value("body", "");
}
}  // namespace kestrune::interfaces
