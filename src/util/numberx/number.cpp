/*
 * Turns loosely typed input into numbers by checking kind, range and full consumption before
 * converting, and reports what does not qualify as an error, an empty optional or an empty string.
 */
#include "src/util/numberx/number.h"

#include <charconv>
#include <cmath>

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
  // digits(from) gives the index of the first non-digit, so 0 here means no leading number. For
  // "12.5hour" it gives 2, then digits(3) gives 4 and "12.5" is kept.
  const size_t integral = digits(0);
  if (integral == 0) return "";
  if (integral < text.size() && text[integral] == '.') return std::string(text.substr(0, digits(integral + 1)));
  return std::string(text.substr(0, integral));
}

std::optional<int64_t> Truncated(double value, int64_t limit) {
  // NaN compares false with both bounds below, so it has to be turned away here.
  if (!std::isfinite(value)) return std::nullopt;
  const double whole = std::trunc(value);
  // The fraction is already gone: with a limit of 1000, 1000.5 passes as 1000.
  if (whole > static_cast<double>(limit) || whole < -static_cast<double>(limit)) return std::nullopt;
  return static_cast<int64_t>(whole);
}

Result<int> Atoi(std::string_view text) {
  std::string_view digits = text;
  // from_chars does not accept a leading plus.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  int v = 0;
  const char* end = digits.data() + digits.size();
  auto [stop, ec] = std::from_chars(digits.data(), end, v);
  // from_chars takes a '-' of its own: "+-5" must not pass as -5.
  if (digits.empty() || (digits.size() < text.size() && digits[0] == '-') || ec != std::errc() || stop != end) {
    return Unexpected(Errorf("strconv.Atoi: parsing %q: invalid syntax", text));
  }
  return v;
}
}  // namespace kestrune::numberx
