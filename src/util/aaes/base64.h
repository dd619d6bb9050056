// Standard base64 (RFC 4648 alphabet, "=" padding). Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace kestrune::aaes {

struct Base64Decoded {
  std::string bytes;  // every byte decoded before the first invalid 4-character group
  bool ok = true;     // false when `text` was not valid standard base64
};

// Decodes `text` group by group; line breaks are skipped. A group with an
// invalid character, a missing padding or data after the padding ends
// decoding: `bytes` then holds what the groups before it gave.
Base64Decoded DecodeStdBase64(std::string_view text);

std::string EncodeStdBase64(std::string_view bytes);
}  // namespace kestrune::aaes
