/*
 * Picks the text form of a JSON value from its stored type; the list conversion feeds each element
 * through the same switch.
 */
#include "src/util/formatx/convert.h"

namespace kestrune::formatx {

std::string InterfaceTypeToString(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::string:
      return value.get<std::string>();
    case nlohmann::json::value_t::number_integer:
      return std::to_string(value.get<int64_t>());
    // The parser stores non-negative integers as unsigned, and values above the int64 range need
    // this type to keep their digits.
    case nlohmann::json::value_t::number_unsigned:
      return std::to_string(value.get<uint64_t>());
    case nlohmann::json::value_t::number_float:
      return base::PlainFloat(value.get<double>());
    case nlohmann::json::value_t::boolean:
      return value.get<bool>() ? "true" : "false";
    default:
      return "";
  }
}

std::vector<std::string> InterfaceListToStringList(const nlohmann::json& list) {
  std::vector<std::string> out;
  if (!list.is_array()) return out;
  for (const auto& element : list) {
    std::string text = InterfaceTypeToString(element);
    // An empty text alone is ambiguous, so the element's own type decides: ["", null] gives one
    // empty text.
    if (!text.empty() || element.is_string()) out.push_back(std::move(text));
  }
  return out;
}
}  // namespace kestrune::formatx
