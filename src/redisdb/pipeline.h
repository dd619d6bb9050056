// Batches: commands queued by the operations of a Pipeliner and sent together
// by Exec. Each operation returns a Pending result that is filled by Exec.
// Not thread-safe: a batch belongs to the thread that made it.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "src/base/context.h"
#include "src/base/error.h"
#include "src/redisdb/commands.h"

namespace kestrune::redisdb {

// The result of one queued command; filled when the batch is executed.
template <class T>
class Pending {
 public:
  explicit Pending(std::shared_ptr<Result<T>> slot) : slot_(std::move(slot)) {}
  // The command's result; "redis: pipeline not executed" before Exec.
  const Result<T>& Get() const { return *slot_; }

 private:
  std::shared_ptr<Result<T>> slot_;
};

const Error& ErrNotExecuted();

// Sends a batch and returns one result per command, in order; a failure of the
// whole batch is every command's result.
using BatchRunner = std::function<std::vector<Result<Reply>>(const Context&, const std::vector<const Args*>&)>;

class Pipeliner {
 public:
  explicit Pipeliner(BatchRunner runner) : runner_(std::move(runner)) {}

  Pending<int64_t> Del(const Keys& keys) { return queue(cmd::Del(keys)); }
  Pending<int64_t> Exists(const Keys& keys) { return queue(cmd::Exists(keys)); }
  Pending<std::string> Get(const std::string& key) { return queue(cmd::Get(key)); }
  Pending<int64_t> HDel(const std::string& key, const Keys& fields) { return queue(cmd::HDel(key, fields)); }
  Pending<std::string> HGet(const std::string& key, const std::string& field) { return queue(cmd::HGet(key, field)); }
  Pending<StringMap> HGetAll(const std::string& key) { return queue(cmd::HGetAll(key)); }
  Pending<OptionalStrings> HMGet(const std::string& key, const Keys& fields) { return queue(cmd::HMGet(key, fields)); }
  Pending<bool> HMSet(const std::string& key, const FieldValues& v) { return queue(cmd::HMSet(key, v)); }
  Pending<bool> HMSet(const std::string& key, const ValueMap& v) { return queue(cmd::HMSet(key, v)); }
  Pending<int64_t> HSet(const std::string& key, const FieldValues& v) { return queue(cmd::HSet(key, v)); }
  Pending<int64_t> HSet(const std::string& key, const ValueMap& v) { return queue(cmd::HSet(key, v)); }
  Pending<bool> HMSet(const std::string& key, FieldValueList v) { return HMSet(key, FieldValues(v)); }
  Pending<bool> HMSet(const std::string& key, ValueMapList v) { return HMSet(key, ValueMap(v)); }
  Pending<int64_t> HSet(const std::string& key, FieldValueList v) { return HSet(key, FieldValues(v)); }
  Pending<int64_t> HSet(const std::string& key, ValueMapList v) { return HSet(key, ValueMap(v)); }
  Pending<bool> HSetNX(const std::string& key, const std::string& field, const Value& value) {
    return queue(cmd::HSetNX(key, field, value));
  }
  Pending<std::string> Set(const std::string& key, const Value& value, Expiration expiration) {
    return queue(cmd::Set(key, value, expiration));
  }
  Pending<bool> SetNX(const std::string& key, const Value& value, Expiration expiration) {
    return queue(cmd::SetNX(key, value, expiration));
  }
  Pending<bool> Replace(const std::string& key, const Value& value) { return queue(cmd::Replace(key, value)); }
  Pending<std::string> ReplaceGet(const std::string& key, const Value& value) {
    return queue(cmd::ReplaceGet(key, value));
  }

  size_t Len() const { return commands_.size(); }
  // Sends every queued command and fills the Pending results. Returns the
  // first failing command's error (ErrNil() included, so check with Is()), or
  // success. Commands refused before sending are not sent. The batch is empty
  // afterwards.
  [[nodiscard]] Result<void> Exec(const Context& ctx);

 private:
  template <class T>
  Pending<T> queue(Call<T> call) {
    auto slot = std::make_shared<Result<T>>(Unexpected(ErrNotExecuted()));
    auto convert = call.convert;
    commands_.push_back(Queued{std::move(call.args), std::move(call.invalid), [slot, convert](Result<Reply> r) {
                                 *slot = convert(std::move(r));
                                 return slot->has_value() ? Error() : slot->error();
                               }});
    return Pending<T>(std::move(slot));
  }

  struct Queued {
    Args args;
    Error invalid;
    std::function<Error(Result<Reply>)> deliver;  // fills the slot, returns its error
  };

  BatchRunner runner_;
  std::vector<Queued> commands_;
};
}  // namespace kestrune::redisdb
