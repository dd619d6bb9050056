/*
 * Converts between bytes and base64 text, with one alphabet serving both directions. The decoder
 * gathers four significant characters at a time and appends their bytes only when the group is
 * complete, so a bad group adds nothing to the result.
 */
#include "src/util/aaes/base64.h"

#include <array>
#include <cstdint>

namespace kestrune::aaes {
namespace {
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr uint8_t kInvalid = 0xff;

const std::array<uint8_t, 256>& decodeMap() {
  static const auto map = [] {
    std::array<uint8_t, 256> m;
    m.fill(kInvalid);
    for (size_t i = 0; i < kAlphabet.size(); ++i) m[static_cast<uint8_t>(kAlphabet[i])] = static_cast<uint8_t>(i);
    return m;
  }();
  return map;
}

// Appends the bytes of `n` six-bit values (2..4 of them).
void appendGroup(const uint8_t (&v)[4], int n, std::string& out) {
  // Packs the values into 24 bits, first value highest. "MQ==" gives 12 and 16, and the top byte
  // of 12 << 18 | 16 << 12 is 49, the character "1".
  const uint32_t bits = (uint32_t{v[0]} << 18) | (uint32_t{v[1]} << 12) | (uint32_t{v[2]} << 6) | v[3];
  out.push_back(static_cast<char>(bits >> 16));
  if (n > 2) out.push_back(static_cast<char>(bits >> 8));
  if (n > 3) out.push_back(static_cast<char>(bits));
}
}  // namespace

Base64Decoded DecodeStdBase64(std::string_view text) {
  Base64Decoded result;
  const auto& map = decodeMap();
  size_t i = 0;
  auto next = [&]() -> int {  // the next significant character, -1 at the end
    while (i < text.size() && (text[i] == '\n' || text[i] == '\r')) ++i;
    // The cast keeps bytes above 127 positive, so they cannot be taken for the -1 or index below
    // the map.
    return i < text.size() ? static_cast<uint8_t>(text[i++]) : -1;
  };
  while (true) {
    uint8_t v[4] = {0, 0, 0, 0};
    int n = 0;
    int c = next();
    if (c < 0) return result;  // clean end between groups
    for (; n < 4; c = next()) {
      if (c < 0 || c == '=') break;
      if (map[c] == kInvalid) return {std::move(result.bytes), false};
      v[n++] = map[c];
      // Leaves before the loop's own next() runs, which would swallow the first character of the
      // following group.
      if (n == 4) break;
    }
    if (n == 4) {
      appendGroup(v, 4, result.bytes);
      continue;
    }
    // A short group must be completed by padding: "xx==" or "xxx=".
    if (c < 0 || n < 2) return {std::move(result.bytes), false};
    // The first "=" was already read as c; two values need a second one.
    if (n == 2 && next() != '=') return {std::move(result.bytes), false};
    appendGroup(v, n, result.bytes);
    result.ok = next() < 0;  // nothing may follow the padding
    return result;
  }
}

std::string EncodeStdBase64(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (size_t i = 0; i < bytes.size(); i += 3) {
    const size_t n = std::min<size_t>(3, bytes.size() - i);
    uint32_t bits = 0;
    for (size_t k = 0; k < 3; ++k) bits = (bits << 8) | (k < n ? static_cast<uint8_t>(bytes[i + k]) : 0);
    // n bytes yield n + 1 characters, the rest is "=": one byte gives two characters and "==".
    for (size_t k = 0; k < 4; ++k) out.push_back(k <= n ? kAlphabet[(bits >> (18 - 6 * k)) & 0x3f] : '=');
  }
  return out;
}
}  // namespace kestrune::aaes
