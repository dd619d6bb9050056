// Text forms of loosely typed values. Pure functions, safe from any thread.
#pragma once

#include <concepts>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/base/printf.h"

namespace kestrune::formatx {

// The text form of a value decoded from JSON: null "", integers in decimal,
// floating numbers in plain decimal with the fewest round-trip digits (never an
// exponent; "NaN", "+Inf", "-Inf"), texts as they are, truths "true"/"false",
// lists and maps "".
std::string InterfaceTypeToString(const nlohmann::json& value);

// The same rules for native values. A float is widened to double first, so a
// 32-bit 0.1 gives "0.10000000149011612".
inline std::string InterfaceTypeToString(std::string_view value) { return std::string(value); }
inline std::string InterfaceTypeToString(const char* value) { return value ? value : ""; }
inline std::string InterfaceTypeToString(bool value) { return value ? "true" : "false"; }
template <std::integral T>
requires(!std::same_as<T, bool>) std::string InterfaceTypeToString(T value) { return std::to_string(value); }
template <std::floating_point T>
std::string InterfaceTypeToString(T value) {
  return base::PlainFloat(static_cast<double>(value));
}

// The text forms of a list's elements, in order. An element that is exactly the
// empty text stays (as ""); any other element whose text form is empty (null,
// lists, maps) is dropped. Anything but a list gives an empty list.
std::vector<std::string> InterfaceListToStringList(const nlohmann::json& list);
}  // namespace kestrune::formatx
