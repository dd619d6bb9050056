// The decoding error of a platform record whose member has the wrong JSON type,
// worded as the platform's own decoder words it.
#pragma once

#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace kestrune::entitys {
[[noreturn]] inline void WrongType(std::string_view record, std::string_view key, const nlohmann::json& v,
                                   std::string_view want) {
  throw nlohmann::json::type_error::create(
      302, fmt::format("cannot unmarshal {} into field {}.{} of type {}", v.type_name(), record, key, want), &v);
}
}  // namespace kestrune::entitys
