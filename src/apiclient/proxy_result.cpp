/*
 * Converts a proxy answer to and from JSON, with headers and body as base64 because raw bytes need
 * not be valid JSON text.
 */
#include "src/apiclient/proxy_result.h"

#include <stdexcept>

#include "src/util/aaes/base64.h"

namespace kestrune::apiclient {
void to_json(nlohmann::json& j, const ProxyResult& r) {
  j = {{"code", r.Code}, {"headers", aaes::EncodeStdBase64(r.Headers)}, {"body", aaes::EncodeStdBase64(r.Body)}};
}

void from_json(const nlohmann::json& j, ProxyResult& r) {
  r.Code = j.value("code", 0);
  auto bytes = [&j](const char* key) {
    auto decoded = aaes::DecodeStdBase64(j.value(key, ""));
    // Throws after Code is already set, so a failed conversion leaves r partly filled.
    if (!decoded.ok) throw std::invalid_argument(std::string(key) + " is not base64");
    return decoded.bytes;
  };
  r.Headers = bytes("headers");
  r.Body = bytes("body");
}
}  // namespace kestrune::apiclient
