// Decoding a settings tree into a record, by the member tables. Keys match
// member names without regard to case (several matching keys: the last in
// byte order wins); keys that match no member are ignored; absent and null
// values keep the member's current value; texts are accepted for numbers and
// truths, "a,b" for a text list; floats are truncated into integers; numbers
// and truths are accepted for texts. Errors name the member path, never a value.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "src/base/error.h"
#include "src/config/members.h"
#include "src/config/tree.h"

namespace kestrune::config {
namespace decoding {

// Leaves (decode.cpp); text maps are maps of texts. `path` names the member for error texts.
[[nodiscard]] Result<void> decodeValue(const Tree& v, std::string& out, const std::string& path);
[[nodiscard]] Result<void> decodeValue(const Tree& v, int64_t& out, const std::string& path);
[[nodiscard]] Result<void> decodeValue(const Tree& v, uint64_t& out, const std::string& path);
[[nodiscard]] Result<void> decodeValue(const Tree& v, bool& out, const std::string& path);
[[nodiscard]] Result<void> decodeValue(const Tree& v, TextList& out, const std::string& path);

Error typeError(const Tree& v, const std::string& path, std::string_view want);
bool equalFold(std::string_view a, std::string_view b);
std::string memberPath(const std::string& parent, std::string_view name);

template <class T>
[[nodiscard]] Result<void> decodeValue(const Tree& v, std::optional<T>& out, const std::string& path);
template <class T>
[[nodiscard]] Result<void> decodeValue(const Tree& v, std::vector<T>& out, const std::string& path);
template <class T>
[[nodiscard]] Result<void> decodeValue(const Tree& v, std::map<std::string, T>& out, const std::string& path);
template <Record R>
[[nodiscard]] Result<void> decodeValue(const Tree& v, R& out, const std::string& path);

template <class T>
Result<void> decodeValue(const Tree& v, std::optional<T>& out, const std::string& path) {
  if (v.is_null()) return {};
  T value = out.value_or(T{});
  if (auto done = decodeValue(v, value, path); !done) return done;
  out = std::move(value);
  return {};
}

// A list of sections is replaced whole; a single section stands for a list of one.
template <class T>
Result<void> decodeValue(const Tree& v, std::vector<T>& out, const std::string& path) {
  if (v.is_null()) return {};
  const Tree items = v.is_array() ? v : Tree::array({v});
  std::vector<T> list(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    if (auto done = decodeValue(items[i], list[i], base::Sprintf("%s[%d]", path, i)); !done) return done;
  }
  out = std::move(list);
  return {};
}

template <class T>
Result<void> decodeValue(const Tree& v, std::map<std::string, T>& out, const std::string& path) {
  if (v.is_null()) return {};
  if (!v.is_object()) return Unexpected(typeError(v, path, "a map"));
  for (const auto& [key, value] : v.items()) {
    if (auto done = decodeValue(value, out[key], memberPath(path, key)); !done) return done;
  }
  return {};
}

template <Record R>
Result<void> decodeValue(const Tree& v, R& out, const std::string& path) {
  if (v.is_null()) return {};
  if (!v.is_object()) return Unexpected(typeError(v, path, "a section"));
  Result<void> result;
  visitMembers(out, [&](std::string_view name, auto& member, bool = false) {
    for (const auto& [key, value] : v.items()) {
      if (!result || !equalFold(key, name)) continue;
      result = decodeValue(value, member, memberPath(path, name));
    }
  });
  return result;
}
}  // namespace decoding

// Decodes the section `tree` into `record` by the rules above.
template <Record R>
[[nodiscard]] Result<void> Decode(const Tree& tree, R& record) {
  return decoding::decodeValue(tree, record, "");
}
}  // namespace kestrune::config
