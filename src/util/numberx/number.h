// Number helpers for loosely typed values. Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "src/base/error.h"

namespace kestrune::numberx {

// The numeric value of a value decoded from JSON. Every JSON number counts
// (stored signed, unsigned or floating). Null fails with "该字段值为空";
// text, truths, lists and maps fail with "该字段不是数字".
[[nodiscard]] Result<double> GetFloatNumber(const nlohmann::json& value);

// Native numbers convert to double (a 64-bit integer beyond 2^53 loses
// precision); a pointer is followed; a null pointer fails as null does.
template <class T>
requires(std::is_arithmetic_v<T> && !std::is_same_v<T, bool>) [[nodiscard]] Result<double> GetFloatNumber(T value) {
  return static_cast<double>(value);
}
template <class T>
[[nodiscard]] Result<double> GetFloatNumber(const T* value) {
  if (value == nullptr) return Unexpected(Error::New("该字段值为空"));
  return GetFloatNumber(*value);
}

// `value` without its fraction when it is finite and within ±`limit`;
// nothing otherwise, where a cast to an integer would be undefined.
std::optional<int64_t> Truncated(double value, int64_t limit);

// The number that starts `text`: digits, then at most one "." and the digits
// after it ("12.5hour" gives "12.5", "3.day" gives "3."). Empty when `text`
// does not start with a digit.
std::string HasNumberExp(std::string_view text);

// The decimal integer `text` spells in full, with an optional sign. Anything
// else, a value beyond int included, fails with
// "strconv.Atoi: parsing %q: invalid syntax".
[[nodiscard]] Result<int> Atoi(std::string_view text);
}  // namespace kestrune::numberx
