// The client of one Redis server: every call takes a connection from one pool.
// Thread-safe.
#pragma once

#include <string>

#include "src/redisdb/command_client.h"
#include "src/redisdb/pool.h"

namespace kestrune::redisdb {

class RedisClient final : public CommandClient {
 public:
  // `pool_size` 0 takes DefaultPoolSize(). Nothing is dialled before the first call.
  RedisClient(std::string addr, std::string password, size_t pool_size)
      : pool_(std::move(addr), std::move(password), pool_size) {}

  Result<void> Close() override { return pool_.Close(); }
  const std::string& addr() const { return pool_.addr(); }

 protected:
  Result<Reply> process(const Context& ctx, const Args& args) override { return pool_.Do(args, ctx.Deadline()); }
  std::vector<Result<Reply>> processBatch(const Context& ctx, const std::vector<const Args*>& cmds) override;
  std::vector<Result<Reply>> processTx(const Context& ctx, const std::vector<const Args*>& cmds) override;

 private:
  Pool pool_;
};
}  // namespace kestrune::redisdb
