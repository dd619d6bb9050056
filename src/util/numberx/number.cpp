#include "src/util/numberx/number.h"

namespace kestrune::numberx {

Result<double> GetFloatNumber(const nlohmann::json& value) {
  if (value.is_null()) return Unexpected(Error::New("该字段值为空"));
  if (value.is_number()) return value.get<double>();
  return Unexpected(Error::New("该字段不是数字"));
}

std::string HasNumberExp(std::string_view text) {
  const auto digits = [&](size_t from) {
    while (from < text.size() && text[from] >= '0' && text[from] <= '9') ++from;
    return from;
  };
  const size_t integral = digits(0);
  if (integral == 0) return "";
  if (integral < text.size() && text[integral] == '.') return std::string(text.substr(0, digits(integral + 1)));
  return std::string(text.substr(0, integral));
}
}  // namespace kestrune::numberx
