// AES-CBC for obfuscated configuration values. The initialisation vector is the
// first 16 bytes of the key; padding is PKCS#7. Pure functions, safe from any thread.
// Neither the key nor the plain text ever appears in an error text.
#pragma once

#include <string>
#include <string_view>

#include "src/base/error.h"

namespace kestrune::aaes {

// Decodes `data` as standard base64 and decrypts it with `key` (16, 24 or 32
// bytes: AES-128/192/256). Fails on invalid base64, a key of another length, a
// cipher text that is not whole 16-byte blocks, and bad padding (the
// ResponseError 400/100050041 "加密字符串错误！").
[[nodiscard]] Result<std::string> Decrypt(std::string_view data, std::string_view key);

// The inverse of Decrypt: PKCS#7-pads `plain`, encrypts and encodes as base64.
// For tools and tests that write "AES(...)" values.
[[nodiscard]] Result<std::string> Encrypt(std::string_view plain, std::string_view key);

// Removes PKCS#7 padding as the last byte counts it; the other padding bytes
// are not checked. Empty input or a count beyond the length: the ResponseError above.
[[nodiscard]] Result<std::string> pkcs7UnPadding(std::string data);
}  // namespace kestrune::aaes
