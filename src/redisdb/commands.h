// The command of every client operation: its arguments and how its reply
// becomes the operation's typed result. Written once, used by direct calls and
// by pipelines alike. Pure functions, safe from any thread.
#pragma once

#include <string>

#include "src/base/error.h"
#include "src/redisdb/reply.h"
#include "src/redisdb/value.h"

namespace kestrune::redisdb {

template <class T>
struct Call {
  Args args;
  Result<T> (*convert)(Result<Reply>);
  Error invalid;  // set when the input cannot make a command; nothing is sent then
};

namespace cmd {
Call<int64_t> Del(const Keys& keys);
Call<int64_t> Exists(const Keys& keys);
Call<std::string> Get(const std::string& key);
Call<int64_t> HDel(const std::string& key, const Keys& fields);
Call<std::string> HGet(const std::string& key, const std::string& field);
Call<StringMap> HGetAll(const std::string& key);
Call<OptionalStrings> HMGet(const std::string& key, const Keys& fields);
Call<bool> HMSet(const std::string& key, const FieldValues& values);
Call<bool> HMSet(const std::string& key, const ValueMap& values);
Call<int64_t> HSet(const std::string& key, const FieldValues& values);
Call<int64_t> HSet(const std::string& key, const ValueMap& values);
Call<bool> HSetNX(const std::string& key, const std::string& field, const Value& value);
Call<std::string> Set(const std::string& key, const Value& value, Expiration expiration);
// SETNX without a time to live, SET ... NX with one.
Call<bool> SetNX(const std::string& key, const Value& value, Expiration expiration);
// SET ... XX KEEPTTL: replaces an existing key's value, keeping its time to
// live; false when there is no such key.
Call<bool> Replace(const std::string& key, const Value& value);
// SET ... XX KEEPTTL GET: Replace, answering the value replaced (ErrNil when
// there was none, and nothing was set).
Call<std::string> ReplaceGet(const std::string& key, const Value& value);
Call<std::string> Ping();
}  // namespace cmd

// "EX <seconds>" for a whole number of seconds, "PX <milliseconds>" otherwise,
// nothing for 0 or less.
Args ExpirationArgs(Expiration expiration);
}  // namespace kestrune::redisdb
