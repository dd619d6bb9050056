// What the data-interface proxy answers: the proxied HTTP status, headers and
// body, as the platform's data service relays them.
#pragma once

#include <cstdint>
#include <string>

namespace kestrune::interfaces {

struct ProxyResult {
  int32_t Code = 0;     // the proxied HTTP status
  std::string Headers;  // the proxied headers, bytes as the data service encodes them
  std::string Body;     // the proxied body, bytes unchanged
};
}  // namespace kestrune::interfaces
