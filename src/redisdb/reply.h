// A Redis reply held as a plain value, and its conversion into the typed
// results of the client's operations. Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "src/base/error.h"
#include "src/redisdb/value.h"

namespace kestrune::redisdb {

// The no-value reply: a missing key or field. Compare with Is(ErrNil()).
const Error& ErrNil();
// Returned by every call after the client was closed, and by a second Close().
const Error& ErrClosed();

struct Reply {
  enum class Type { kNil, kStatus, kError, kInteger, kString, kArray };
  Type type = Type::kNil;
  std::string str;  // status, error or bulk text
  int64_t integer = 0;
  std::vector<Reply> elements;

  static Reply Status(std::string s) { return {Type::kStatus, std::move(s), 0, {}}; }
  static Reply Err(std::string s) { return {Type::kError, std::move(s), 0, {}}; }
  static Reply Integer(int64_t v) { return {Type::kInteger, "", v, {}}; }
  static Reply String(std::string s) { return {Type::kString, std::move(s), 0, {}}; }
  static Reply Array(std::vector<Reply> e) { return {Type::kArray, "", 0, std::move(e)}; }
  bool IsError() const { return type == Type::kError; }
};

// Converters from a transport result to a typed result. An error reply
// becomes an Error carrying the server's text.
[[nodiscard]] Result<Reply> AsReply(Result<Reply> r);
[[nodiscard]] Result<int64_t> AsInteger(Result<Reply> r);
// A bulk or status text; nil gives ErrNil().
[[nodiscard]] Result<std::string> AsString(Result<Reply> r);
// Integer 1/0, status "OK", or nil (false): the truths of HSETNX, SETNX, SET NX, HMSET.
[[nodiscard]] Result<bool> AsBool(Result<Reply> r);
// A flat field, value, field, value ... array.
[[nodiscard]] Result<StringMap> AsStringMap(Result<Reply> r);
[[nodiscard]] Result<OptionalStrings> AsOptionalStrings(Result<Reply> r);
// Succeeds whatever the server answered, unless it answered with an error.
[[nodiscard]] Result<void> AsNothing(Result<Reply> r);
}  // namespace kestrune::redisdb
