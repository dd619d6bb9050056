/*
 * Turns typed operations into Redis argument lists, each paired with the function that converts
 * its reply. Input that makes no valid command yields a Call with `invalid` set, so the caller can
 * report it without a round trip. withItems covers commands with a list of keys or fields,
 * hashWrite those with field-value pairs, and ExpirationArgs supplies the time to live for Set and
 * SetNX.
 */
#include "src/redisdb/commands.h"

namespace kestrune::redisdb {
namespace {
// The converter is kept even though there is nothing to send, so the Call stays complete for code
// that passes it an error.
template <class T>
Call<T> refuse(Result<T> (*convert)(Result<Reply>), Error why) {
  return Call<T>{{}, convert, std::move(why)};
}

// name key items...; refused when `items` is empty (Redis would answer with an arity error).
template <class T>
Call<T> withItems(const char* name, const std::string* key, const Keys& items, Result<T> (*convert)(Result<Reply>)) {
  if (items.empty()) return refuse(convert, Errorf("redis: %s needs at least one argument", name));
  Args args{name};
  // DEL and EXISTS have no leading key, since their items are the keys, and pass null here; HDEL
  // and HMGET name the hash first.
  if (key) args.push_back(*key);
  args.insert(args.end(), items.begin(), items.end());
  return {std::move(args), convert, {}};
}

template <class T>
Call<T> hashWrite(const char* name, const std::string& key, const FieldValues& values,
                  Result<T> (*convert)(Result<Reply>)) {
  // The list alternates field and value, so {"f", 1, "g"} has 3 entries and is refused, while
  // {"f", 1} becomes NAME key f 1.
  if (values.empty() || values.size() % 2 != 0) {
    return refuse(convert, Errorf("redis: %s needs field-value pairs, got %d values", name, values.size()));
  }
  Args args{name, key};
  for (const Value& v : values) args.push_back(v.Text());
  return {std::move(args), convert, {}};
}

template <class T>
Call<T> hashWrite(const char* name, const std::string& key, const ValueMap& values,
                  Result<T> (*convert)(Result<Reply>)) {
  // A map cannot hold half a pair, so being empty is the one case to refuse.
  if (values.empty()) return refuse(convert, Errorf("redis: %s needs field-value pairs, got 0 values", name));
  Args args{name, key};
  for (const auto& [field, v] : values) {
    args.push_back(field);
    args.push_back(v.Text());
  }
  return {std::move(args), convert, {}};
}
}  // namespace

Args ExpirationArgs(Expiration expiration) {
  if (expiration.count() <= 0) return {};
  // 3000 ms gives EX 3, while 2500 ms gives PX 2500, because EX would lose the half second.
  if (expiration.count() % 1000 == 0) return {"EX", std::to_string(expiration.count() / 1000)};
  return {"PX", std::to_string(expiration.count())};
}

namespace cmd {
Call<int64_t> Del(const Keys& keys) { return withItems("DEL", nullptr, keys, AsInteger); }
Call<int64_t> Exists(const Keys& keys) { return withItems("EXISTS", nullptr, keys, AsInteger); }
Call<std::string> Get(const std::string& key) { return {{"GET", key}, AsString, {}}; }
Call<int64_t> HDel(const std::string& key, const Keys& fields) { return withItems("HDEL", &key, fields, AsInteger); }
Call<std::string> HGet(const std::string& key, const std::string& field) {
  return {{"HGET", key, field}, AsString, {}};
}
Call<StringMap> HGetAll(const std::string& key) { return {{"HGETALL", key}, AsStringMap, {}}; }
Call<OptionalStrings> HMGet(const std::string& key, const Keys& fields) {
  return withItems("HMGET", &key, fields, AsOptionalStrings);
}
// HMSET answers OK and HSET the number of fields added, hence the different converters for the
// same arguments.
Call<bool> HMSet(const std::string& key, const FieldValues& values) { return hashWrite("HMSET", key, values, AsBool); }
Call<bool> HMSet(const std::string& key, const ValueMap& values) { return hashWrite("HMSET", key, values, AsBool); }
Call<int64_t> HSet(const std::string& key, const FieldValues& values) {
  return hashWrite("HSET", key, values, AsInteger);
}
Call<int64_t> HSet(const std::string& key, const ValueMap& values) { return hashWrite("HSET", key, values, AsInteger); }
Call<bool> HSetNX(const std::string& key, const std::string& field, const Value& value) {
  return {{"HSETNX", key, field, value.Text()}, AsBool, {}};
}
Call<std::string> Set(const std::string& key, const Value& value, Expiration expiration) {
  Args args{"SET", key, value.Text()};
  for (auto& a : ExpirationArgs(expiration)) args.push_back(std::move(a));
  return {std::move(args), AsString, {}};
}
Call<bool> SetNX(const std::string& key, const Value& value, Expiration expiration) {
  Args ttl = ExpirationArgs(expiration);
  // SETNX takes no time to live, and a separate EXPIRE could be lost after the key was set,
  // leaving it without an end. SET with NX does both in one step. AsBool reads both reply forms: 1
  // or 0 from SETNX, OK or nil from SET.
  if (ttl.empty()) return {{"SETNX", key, value.Text()}, AsBool, {}};
  Args args{"SET", key, value.Text(), ttl[0], ttl[1], "NX"};
  return {std::move(args), AsBool, {}};
}
Call<bool> Replace(const std::string& key, const Value& value) {
  // A plain SET would clear the key's time to live; KEEPTTL prevents that.
  return {{"SET", key, value.Text(), "XX", "KEEPTTL"}, AsBool, {}};
}
Call<std::string> ReplaceGet(const std::string& key, const Value& value) {
  return {{"SET", key, value.Text(), "XX", "KEEPTTL", "GET"}, AsString, {}};
}
Call<std::string> Ping() { return {{"PING"}, AsString, {}}; }
}  // namespace cmd
}  // namespace kestrune::redisdb
