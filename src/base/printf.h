// printf-style rendering of the system's message texts. The verbs are those the
// texts use: %s %v %+v %w (text form), %d %x (integers), %f %.Nf %g (floats),
// %t (truth), %q (quoted text), %% (a percent sign); flags and widths such as
// %02d and %-5s are honoured. Pure functions, safe from any thread.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json_fwd.hpp>

namespace kestrune::base {
class Error;

// One argument of Sprintf, kept as the kinds the verbs distinguish.
class PrintfArg {
 public:
  enum class Kind { kText, kSigned, kUnsigned, kFloat, kBool, kError };

  PrintfArg(std::string_view v) : kind_(Kind::kText), text_(v) {}
  PrintfArg(const std::string& v) : kind_(Kind::kText), text_(v) {}
  PrintfArg(const char* v) : kind_(Kind::kText), text_(v ? v : "") {}
  PrintfArg(bool v) : kind_(Kind::kBool), u_(v) {}
  PrintfArg(char v) : kind_(Kind::kText), text_(1, v) {}
  template <std::signed_integral T>
  requires(!std::same_as<T, char>) PrintfArg(T v) : kind_(Kind::kSigned), i_(v) {}
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>) PrintfArg(T v) : kind_(Kind::kUnsigned), u_(v) {}
  template <std::floating_point T>
  PrintfArg(T v) : kind_(Kind::kFloat), f_(static_cast<double>(v)) {}
  PrintfArg(const Error& e);
  PrintfArg(const nlohmann::json& j);

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  int64_t i() const { return i_; }
  uint64_t u() const { return u_; }
  double f() const { return f_; }
  // The error given for a %w verb, or nullptr.
  const Error* error() const { return error_; }

 private:
  Kind kind_;
  std::string text_;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double f_ = 0;
  const Error* error_ = nullptr;
};

std::string SprintfArgs(std::string_view format, const PrintfArg* args, size_t n);

template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return SprintfArgs(format, nullptr, 0);
  } else {
    const std::array<PrintfArg, sizeof...(A)> list{PrintfArg(args)...};
    return SprintfArgs(format, list.data(), list.size());
  }
}

// `s` in double quotes with backslash escapes for quotes, backslashes and
// control characters; other characters (Chinese included) as they are.
std::string Quote(std::string_view s);

// The default text of a floating value: shortest round-trip digits, never an exponent.
std::string PlainFloat(double v);

// The values of a "ln" call joined with blanks.
template <class... A>
std::string Sprintln(const A&... args) {
  std::string out;
  ((out += (out.empty() ? "" : " "), out += Sprintf("%v", args)), ...);
  return out;
}
}  // namespace kestrune::base
