// The decoding error of a platform record whose member has the wrong JSON type,
// worded as the platform's own decoder words it.
#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace kestrune::entitys {
// The error's text for a value whose JSON type is named `type` ("number", ...).
inline std::string WrongTypeText(std::string_view record, std::string_view key, std::string_view type,
                                 std::string_view want) {
  return fmt::format("cannot unmarshal {} into field {}.{} of type {}", type, record, key, want);
}

[[noreturn]] inline void WrongType(std::string_view record, std::string_view key, const nlohmann::json& v,
                                   std::string_view want) {
  throw nlohmann::json::type_error::create(302, WrongTypeText(record, key, v.type_name(), want), &v);
}
}  // namespace kestrune::entitys
