// Errors are values. An Error is a cheap, immutable handle: a message, an
// optional cause, and identity. Empty means "no error". Copies share identity,
// so process-wide sentinels are compared with Is(), never by text.
// Safe to copy and read from any thread.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "src/base/printf.h"

namespace kestrune::base {
struct ResponseError;

class Error {
 public:
  Error() = default;

  // A new error with its own identity.
  static Error New(std::string message);
  // An error carrying a ResponseError; its text is the record's text.
  static Error FromResponse(ResponseError record);
  // `cause` with the caller's call stack recorded; same text, Is() still finds `cause`.
  static Error WithStack(const Error& cause);

  // True when this holds an error.
  explicit operator bool() const { return node_ != nullptr; }

  // The message ("" for no error). A ResponseError reports its cause's text when it has one.
  const std::string& Text() const;
  // Text followed by the first call stack recorded along the cause chain.
  std::string Detailed() const;
  // The wrapped cause, or an empty Error.
  Error Cause() const;
  // True when this error or any cause in its chain is `target` (by identity).
  bool Is(const Error& target) const;
  // The first ResponseError along the chain, or nullptr.
  const ResponseError* AsResponse() const;

  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  struct Node;
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  friend Error ErrorfArgs(std::string_view, const PrintfArg*, size_t);

  std::shared_ptr<const Node> node_;
};

template <class T>
using Result = std::expected<T, Error>;

// Unexpected(err) reads better at return sites than std::unexpected(err).
inline std::unexpected<Error> Unexpected(Error e) { return std::unexpected<Error>(std::move(e)); }

Error ErrorfArgs(std::string_view format, const PrintfArg* args, size_t n);

// Formats a new error. The first Error given for a %w verb becomes the cause
// (found by Is); an Error given for %s or %v lends only its text.
template <class... A>
Error Errorf(std::string_view format, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return ErrorfArgs(format, nullptr, 0);
  } else {
    const std::array<PrintfArg, sizeof...(A)> list{PrintfArg(args)...};
    return ErrorfArgs(format, list.data(), list.size());
  }
}
}  // namespace kestrune::base

namespace kestrune {
using base::Error;
using base::Errorf;
using base::Result;
using base::Unexpected;
}  // namespace kestrune
