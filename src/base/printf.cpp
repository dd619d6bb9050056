/*
 * Turns a format string and a list of typed arguments into text. SprintfArgs scans the format,
 * splits each directive into flags, width, precision and verb, and passes it with the next unused
 * argument to renderVerb, which builds the text and has pad widen it. A missing verb, a missing
 * argument or a surplus one shows as a "%!" marker inside the result instead of an error to the
 * caller. No state outlives a call.
 */
#include "src/base/printf.h"

#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "src/base/error.h"

namespace kestrune::base {

// The text is copied but the error is kept by address, so `e` must outlive this argument if
// error() is to be used.
PrintfArg::PrintfArg(const Error& e) : kind_(Kind::kError), text_(e.Text()), error_(&e) {}

PrintfArg::PrintfArg(const nlohmann::json& j) : kind_(Kind::kText) {
  if (j.is_string()) {
    text_ = j.get<std::string>();
  } else if (j.is_number_float()) {
    kind_ = Kind::kFloat;
    f_ = j.get<double>();
  } else if (j.is_number_unsigned()) {
    // Tested before is_number_integer, which is also true for unsigned values; in the other order
    // 2^63 and above would end up in the signed field.
    kind_ = Kind::kUnsigned;
    u_ = j.get<uint64_t>();
  } else if (j.is_number_integer()) {
    kind_ = Kind::kSigned;
    i_ = j.get<int64_t>();
  } else if (j.is_boolean()) {
    kind_ = Kind::kBool;
    u_ = j.get<bool>();
  } else if (j.is_null()) {
    text_ = "<nil>";
  } else {
    text_ = j.dump();
  }
}

std::string PlainFloat(double v) {
  // Handled first because fmt would spell these "nan" and "inf".
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // Shortest round-trip digits, then expand any exponent into plain notation.
  std::string s = fmt::format("{}", v);
  const auto e = s.find_first_of("eE");
  if (e == std::string::npos) {
    if (s.size() > 2 && s.ends_with(".0")) s.resize(s.size() - 2);
    return s;
  }
  const int exp = std::stoi(s.substr(e + 1));
  std::string mant = s.substr(0, e);
  // The sign comes off so that `point` counts digits only; it is put back at the return.
  const bool neg = !mant.empty() && mant[0] == '-';
  if (neg) mant.erase(0, 1);
  std::string digits;
  int point = 0;  // position of the decimal point within digits
  if (auto dot = mant.find('.'); dot != std::string::npos) {
    digits = mant.substr(0, dot) + mant.substr(dot + 1);
    point = static_cast<int>(dot);
  } else {
    digits = mant;
    point = static_cast<int>(mant.size());
  }
  // Shifting the point by the exponent removes the notation: 1.5e-07 has digits "15" and point 1 -
  // 7 = -6, so six zeros follow "0." and the result is 0.00000015. For 1e+20 the point is 21, so
  // twenty zeros follow the "1".
  point += exp;
  std::string out;
  if (point <= 0) {
    out = "0." + std::string(static_cast<size_t>(-point), '0') + digits;
  } else if (point >= static_cast<int>(digits.size())) {
    out = digits + std::string(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    out = digits.substr(0, static_cast<size_t>(point)) + "." + digits.substr(static_cast<size_t>(point));
  }
  return neg ? "-" + out : out;
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  // Read as unsigned so that bytes from 0x80 up, as in UTF-8 text, are not taken for control
  // characters below 0x20.
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

namespace {
// The plain text form, shared by the text verbs, by %q before quoting, by the %d mismatch marker
// and by the EXTRA list.
std::string defaultText(const PrintfArg& a) {
  switch (a.kind()) {
    case PrintfArg::Kind::kText:
    case PrintfArg::Kind::kError:
      return a.text();
    case PrintfArg::Kind::kSigned:
      return std::to_string(a.i());
    case PrintfArg::Kind::kUnsigned:
      return std::to_string(a.u());
    case PrintfArg::Kind::kFloat:
      return fmt::format("{}", a.f());
    case PrintfArg::Kind::kBool:
      return a.u() ? "true" : "false";
  }
  return {};
}

// Pads `s` to `width` (counted in bytes) on the side the flags say.
std::string pad(std::string s, std::string_view flags, int width, bool numeric) {
  if (width <= 0 || static_cast<int>(s.size()) >= width) return s;
  const size_t n = static_cast<size_t>(width) - s.size();
  // Checked before '0', so left alignment wins when both flags are given and no zeros are appended
  // to a number.
  if (flags.find('-') != std::string_view::npos) return s + std::string(n, ' ');
  if (numeric && flags.find('0') != std::string_view::npos) {
    // Zeros go between sign and digits: "-7" at width 4 becomes "-007".
    const size_t sign = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
    return s.substr(0, sign) + std::string(n, '0') + s.substr(sign);
  }
  return std::string(n, ' ') + s;
}

// Builds the unpadded text by verb and argument kind, then pads it once at the end. A `precision`
// of -1 means none was given, which differs from an explicit 0.
std::string renderVerb(char verb, std::string_view flags, int width, int precision, const PrintfArg& a) {
  using K = PrintfArg::Kind;
  const bool numeric = a.kind() == K::kSigned || a.kind() == K::kUnsigned || a.kind() == K::kFloat;
  std::string s;
  switch (verb) {
    case 'd':
      if (a.kind() == K::kSigned) {
        s = std::to_string(a.i());
      } else if (a.kind() == K::kUnsigned) {
        s = std::to_string(a.u());
      } else if (a.kind() == K::kFloat) {
        // A float is not truncated to fit %d: 1.5 gives "%!d(float64=1.5)".
        s = fmt::format("%!d(float64={})", a.f());
      } else {
        s = "%!d(" + defaultText(a) + ")";
      }
      if (flags.find('+') != std::string_view::npos && !s.empty() && s[0] != '-') s = "+" + s;
      break;
    case 'x':
    case 'X':
      if (a.kind() == K::kSigned || a.kind() == K::kUnsigned) {
        s = verb == 'x' ? fmt::format("{:x}", a.kind() == K::kSigned ? a.i() : static_cast<int64_t>(a.u()))
                        : fmt::format("{:X}", a.kind() == K::kSigned ? a.i() : static_cast<int64_t>(a.u()));
      } else {
        // Other kinds are written as the hex of their default text, two digits per byte: "Az"
        // gives 417a under %x.
        for (unsigned char c : defaultText(a)) s += verb == 'x' ? fmt::format("{:02x}", c) : fmt::format("{:02X}", c);
      }
      break;
    case 'f':
    case 'F':
    case 'e':
    case 'g': {
      const double v = a.kind() == K::kFloat      ? a.f()
                       : a.kind() == K::kSigned   ? static_cast<double>(a.i())
                       : a.kind() == K::kUnsigned ? static_cast<double>(a.u())
                                                  : 0.0;
      // Without a precision %g takes the shortest digits that read back to the same value; the
      // other float verbs fall back to 6 places.
      if (verb == 'g' && precision < 0) {
        s = fmt::format("{}", v);
      } else {
        const int p = precision < 0 ? 6 : precision;
        s = verb == 'e'   ? fmt::format("{:.{}e}", v, p)
            : verb == 'g' ? fmt::format("{:.{}g}", v, p)
                          : fmt::format("{:.{}f}", v, p);
      }
      break;
    }
    case 't':
      s = defaultText(a);
      break;
    case 'q':
      s = Quote(defaultText(a));
      break;
    default:  // s, v, w and anything else: the default text
      s = defaultText(a);
      // Precision shortens %s only, counted in bytes: %.3s of "kestrune" gives "kes".
      if (verb == 's' && precision >= 0 && static_cast<int>(s.size()) > precision) s.resize(precision);
  }
  // %s and %v pad with blanks even for numbers, so 7 under %05d is "00007" but under %05v is four
  // blanks and a 7.
  return pad(std::move(s), flags, width, numeric && verb != 's' && verb != 'v');
}
}  // namespace

// `args` must point to `n` arguments and may be null when `n` is 0, as Sprintf passes it for a
// bare format.
std::string SprintfArgs(std::string_view format, const PrintfArg* args, size_t n) {
  std::string out;
  out.reserve(format.size() + 16 * n);
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    const char c = format[i];
    if (c != '%') {
      out += c;
      continue;
    }
    if (i + 1 >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    size_t j = i + 1;
    // Flags are taken greedily before the width, so %05d splits into flag "0" and width 5.
    const size_t flags_begin = j;
    while (j < format.size() && std::string_view("+-# 0").find(format[j]) != std::string_view::npos) ++j;
    const std::string_view flags = format.substr(flags_begin, j - flags_begin);
    int width = 0;
    while (j < format.size() && format[j] >= '0' && format[j] <= '9') width = width * 10 + (format[j++] - '0');
    int precision = -1;
    if (j < format.size() && format[j] == '.') {
      // A dot without digits means precision 0: %.f prints no decimals.
      precision = 0;
      ++j;
      while (j < format.size() && format[j] >= '0' && format[j] <= '9')
        precision = precision * 10 + (format[j++] - '0');
    }
    if (j >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    const char verb = format[j];
    // Moves to the verb before the branches below, so that each `continue` resumes right after the
    // directive.
    i = j;
    // Uses up no argument, whereas the verbs below take one each.
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (next >= n) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    out += renderVerb(verb, flags, width, precision, args[next++]);
  }
  // Leftover arguments stay visible: format "ok" with the argument 7 gives "ok%!(EXTRA 7)".
  if (next < n) {
    out += "%!(EXTRA ";
    for (size_t k = next; k < n; ++k) {
      if (k > next) out += ", ";
      out += defaultText(args[k]);
    }
    out += ")";
  }
  return out;
}
}  // namespace kestrune::base
