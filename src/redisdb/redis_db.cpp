/*
 * Builds the Redis client that the configuration asks for and hands it out only after it has
 * answered a PING. The configured type picks a cluster or a single-node client, and from there
 * both take the same path.
 */
#include <algorithm>
#include <cctype>

#include "src/logger/logger.h"
#include "src/redisdb/client.h"
#include "src/redisdb/redis_client.h"
#include "src/redisdb/redis_cluster.h"

namespace kestrune::redisdb {
namespace {
bool isCluster(std::string type) {
  std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return std::tolower(c); });
  return type == "cluster";
}

Result<std::shared_ptr<CommandClient>> newClient(const config::RedisSection& cfg) {
  if (cfg.Addrs.empty()) return Unexpected(Error::New("redis: no address given (Redis.Addrs is empty)"));
  // Tested before the cast, since -1 as a size_t would be a huge pool; zero and negative sizes
  // both pass on as 0.
  const size_t pool_size = cfg.PoolSize > 0 ? static_cast<size_t>(cfg.PoolSize) : 0;
  if (isCluster(cfg.Type)) return std::make_shared<RedisClusterClient>(cfg.Addrs, cfg.Password, pool_size);
  // Outside cluster mode only the first address is used.
  return std::make_shared<RedisClient>(cfg.Addrs.front(), cfg.Password, pool_size);
}
}  // namespace

Result<RedisDB> NewRedisDB(const config::RedisSection& cfg) {
  auto client = newClient(cfg);
  if (!client) return Unexpected(client.error());
  // The closure holds its own shared_ptr, so the client stays alive as long as the cleanup does.
  base::Cleanup cleanup = [c = *client] {
    if (auto closed = c->Close(); !closed) logger::Errorf("redis close error: %s", closed.error());
  };
  if (auto pong = (*client)->Ping(Context::Background()); !pong) {
    cleanup();  // the client is not kept
    return Unexpected(Errorf("Redis客户端Ping错误: %+v", pong.error()));
  }
  return RedisDB{*client, std::move(cleanup)};
}
}  // namespace kestrune::redisdb
