// The Redis client: one interface over a single server or a Redis Cluster.
// Every operation sends the Redis command of the same name; `Unlock` is a
// compare-and-delete done by a server-side script.
//
// Implementations are safe for use by any number of threads at once; each
// call takes a pooled connection for its duration. A batch made by Pipeline()
// or TxPipeline() belongs to the thread that made it and must not outlive the
// client.
#pragma once

#include <memory>
#include <string>

#include "src/base/cleanup.h"
#include "src/base/context.h"
#include "src/base/error.h"
#include "src/config/records.h"
#include "src/redisdb/pipeline.h"
#include "src/redisdb/reply.h"
#include "src/redisdb/value.h"

namespace kestrune::redisdb {

// A missing key or field is ErrNil() (see reply.h), never a failure.
// `ctx` bounds each call: a deadline shorter than the 10-second I/O time-outs
// wins; a context already done fails the call before anything is sent.
class Client {
 public:
  virtual ~Client() = default;

  [[nodiscard]] virtual Result<int64_t> Del(const Context& ctx, const Keys& keys) = 0;
  [[nodiscard]] virtual Result<int64_t> Exists(const Context& ctx, const Keys& keys) = 0;
  [[nodiscard]] virtual Result<std::string> Get(const Context& ctx, const std::string& key) = 0;
  [[nodiscard]] virtual Result<int64_t> HDel(const Context& ctx, const std::string& key, const Keys& fields) = 0;
  [[nodiscard]] virtual Result<std::string> HGet(const Context& ctx, const std::string& key,
                                                 const std::string& field) = 0;
  [[nodiscard]] virtual Result<StringMap> HGetAll(const Context& ctx, const std::string& key) = 0;
  // One entry per field, empty where the field is absent.
  [[nodiscard]] virtual Result<OptionalStrings> HMGet(const Context& ctx, const std::string& key,
                                                      const Keys& fields) = 0;
  [[nodiscard]] virtual Result<bool> HMSet(const Context& ctx, const std::string& key, const FieldValues& values) = 0;
  [[nodiscard]] virtual Result<bool> HMSet(const Context& ctx, const std::string& key, const ValueMap& values) = 0;
  // Braced lists: HMSet(ctx, key, {"f1", 1, "f2", 2}) or HMSet(ctx, key, {{"f1", 1}, {"f2", 2}}).
  [[nodiscard]] Result<bool> HMSet(const Context& ctx, const std::string& key, FieldValueList values) {
    return HMSet(ctx, key, FieldValues(values));
  }
  [[nodiscard]] Result<bool> HMSet(const Context& ctx, const std::string& key, ValueMapList values) {
    return HMSet(ctx, key, ValueMap(values));
  }
  // The number of fields added (not counting fields overwritten).
  [[nodiscard]] virtual Result<int64_t> HSet(const Context& ctx, const std::string& key, const FieldValues& values) = 0;
  [[nodiscard]] virtual Result<int64_t> HSet(const Context& ctx, const std::string& key, const ValueMap& values) = 0;
  [[nodiscard]] Result<int64_t> HSet(const Context& ctx, const std::string& key, FieldValueList values) {
    return HSet(ctx, key, FieldValues(values));
  }
  [[nodiscard]] Result<int64_t> HSet(const Context& ctx, const std::string& key, ValueMapList values) {
    return HSet(ctx, key, ValueMap(values));
  }
  // False, and the value unchanged, when the field exists.
  [[nodiscard]] virtual Result<bool> HSetNX(const Context& ctx, const std::string& key, const std::string& field,
                                            const Value& value) = 0;
  [[nodiscard]] virtual std::unique_ptr<Pipeliner> Pipeline() = 0;
  // The status text ("OK").
  [[nodiscard]] virtual Result<std::string> Set(const Context& ctx, const std::string& key, const Value& value,
                                                Expiration expiration) = 0;
  // True when the key was set, false when it already existed.
  [[nodiscard]] virtual Result<bool> SetNX(const Context& ctx, const std::string& key, const Value& value,
                                           Expiration expiration) = 0;
  // A batch sent as one MULTI ... EXEC transaction.
  [[nodiscard]] virtual std::unique_ptr<Pipeliner> TxPipeline() = 0;
  // Deletes `key` when it holds `random_value`; a key holding another value (or
  // none) stays and is not an error.
  [[nodiscard]] virtual Result<void> Unlock(const Context& ctx, const std::string& key,
                                            const std::string& random_value) = 0;
};

// A client and the clean-up action that closes it.
struct RedisDB {
  std::shared_ptr<Client> client;
  base::Cleanup cleanup;
};

// Builds the client of the Redis section: cluster mode when Type is "cluster"
// in any letter case, else one server at the first address. Sends PING
// (without deadline) before returning. On failure nothing is kept: whatever
// was opened is already closed.
[[nodiscard]] Result<RedisDB> NewRedisDB(const config::RedisSection& cfg);
}  // namespace kestrune::redisdb
