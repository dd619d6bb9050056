// Values written to Redis and the shapes of replies read back. Plain values,
// safe to copy between threads.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::redisdb {

using Keys = std::vector<std::string>;
using Args = std::vector<std::string>;
using StringMap = std::map<std::string, std::string>;
// HMGET's reply: one entry per field asked, empty for an absent field.
using OptionalStrings = std::vector<std::optional<std::string>>;
// A time to live; 0 (or less) means none.
using Expiration = std::chrono::milliseconds;

// One value as Redis stores it: texts and bytes as they are, integers and
// floating numbers in decimal (never an exponent), truths as "1" and "0".
class Value {
 public:
  Value(std::string_view v) : text_(v) {}
  Value(const std::string& v) : text_(v) {}
  Value(std::string&& v) : text_(std::move(v)) {}
  Value(const char* v) : text_(v ? v : "") {}
  Value(const std::vector<uint8_t>& bytes) : text_(bytes.begin(), bytes.end()) {}
  Value(bool v) : text_(v ? "1" : "0") {}
  template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>) Value(T v) : text_(std::to_string(v)) {}
  Value(double v);
  // The shortest text that reads back as the same float ("0.1", not "0.10000000149011612").
  Value(float v);

  const std::string& Text() const { return text_; }

 private:
  std::string text_;
};

// HSET/HMSET input: fields and values one after the other (f1, v1, f2, v2, ...).
using FieldValues = std::vector<Value>;
// HSET/HMSET input: one map of fields to values.
using ValueMap = std::map<std::string, Value>;
// Braced forms of the two, so that {"f", 1} and {{"f", 1}} each pick one overload.
using FieldValueList = std::initializer_list<Value>;
using ValueMapList = std::initializer_list<ValueMap::value_type>;
}  // namespace kestrune::redisdb
