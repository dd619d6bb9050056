/*
 * Runs a whole batch or transaction on one leased connection. If no connection can be had, each
 * command gets that same error, which keeps one result per command.
 */
#include "src/redisdb/redis_client.h"

namespace kestrune::redisdb {

std::vector<Result<Reply>> RedisClient::processBatch(const Context& ctx, const std::vector<const Args*>& cmds) {
  const Deadline deadline = ctx.Deadline();
  auto conn = pool_.Get(deadline);
  if (!conn) return FailAll(cmds.size(), conn.error());
  auto replies = (*conn)->Do(cmds, deadline);
  if (!replies) return FailAll(cmds.size(), replies.error());
  // Error replies from the server stay values here; only a failed exchange becomes an error for
  // the whole batch.
  return {std::make_move_iterator(replies->begin()), std::make_move_iterator(replies->end())};
}

std::vector<Result<Reply>> RedisClient::processTx(const Context& ctx, const std::vector<const Args*>& cmds) {
  const Deadline deadline = ctx.Deadline();
  auto conn = pool_.Get(deadline);
  if (!conn) return FailAll(cmds.size(), conn.error());
  return RunTx(**conn, cmds, deadline);
}
}  // namespace kestrune::redisdb
