// JSON helpers: ParseJson reads outside JSON under one depth limit; TextOf
// reads a string member; AppendHtmlSafeJson writes JSON that may stand inside
// HTML; CopyByJson copies one value into another by writing it as JSON and
// reading that back, so the destination never shares storage with the source.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "src/base/error.h"

namespace kestrune::base {

// How deep outside JSON (events, platform replies, Redis and etcd values) may
// nest. nlohmann parses iteratively but copies, compares and dumps
// recursively: deeper input would overflow the stack long after it was read.
// No real flow comes near it.
inline constexpr int kMaxJsonDepth = 256;

// The depth of the deepest array or object in `text` (0 for a scalar), read
// without parsing and without recursion; it stops counting past `limit`.
int JsonDepth(std::string_view text, int limit = kMaxJsonDepth);

// "<source>: JSON nested deeper than 256 levels".
Error TooDeep(std::string_view source);

// Parses JSON that came from outside. Deeper than kMaxJsonDepth fails with
// TooDeep(source); text that is not JSON fails with the parser's own message.
[[nodiscard]] Result<nlohmann::json> ParseJson(std::string_view text, std::string_view source);

// The string member `key` of `object`; nullptr when `object` is not an object,
// has no such member, or it is not a string.
inline const std::string* TextOf(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

// Appends `value` as compact JSON with "<", ">" and "&" escaped (\u003c, \u003e,
// \u0026), so the text is safe inside HTML; invalid UTF-8 is replaced.
template <class J>
void AppendHtmlSafeJson(std::string& out, const J& value) {
  // Outside strings JSON text has none of the three, so each one is a string's own.
  for (char c : value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)) {
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out += c;
    }
  }
}

// Fails with "dst cannot be nil" / "src cannot be nil" for absent arguments,
// "unable to marshal src: %s" or "unable to unmarshal into dst: %s".
// Members (or keys) of the destination that the JSON does not mention keep their values.
template <class D, class S>
[[nodiscard]] Result<void> CopyByJson(D* dst, const S* src) {
  if (dst == nullptr) return Unexpected(Error::New("dst cannot be nil"));
  if (src == nullptr) return Unexpected(Error::New("src cannot be nil"));
  nlohmann::json encoded;
  try {
    encoded = nlohmann::json(*src);
    // A round trip through text, as the wire would see it: refuses invalid UTF-8 and the like.
    encoded = nlohmann::json::parse(encoded.dump());  // the source was parsed under the depth limit
  } catch (const std::exception& e) {
    return Unexpected(Errorf("unable to marshal src: %s", e.what()));
  }
  try {
    nlohmann::json merged = nlohmann::json(*dst);
    if (merged.is_object() && encoded.is_object()) {
      for (auto& [key, value] : encoded.items()) merged[key] = value;
    } else {
      merged = std::move(encoded);
    }
    if constexpr (std::is_same_v<D, nlohmann::json>) {
      *dst = std::move(merged);
    } else {
      *dst = merged.get<D>();
    }
  } catch (const std::exception& e) {
    return Unexpected(Errorf("unable to unmarshal into dst: %s", e.what()));
  }
  return {};
}
}  // namespace kestrune::base
