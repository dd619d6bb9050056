// The client of a Redis Cluster. Commands go to the master of their key's
// slot, following the slot map read with CLUSTER SLOTS, with one connection
// pool per node. MOVED replies update the map and the command is sent again;
// ASK replies send it again, once, behind ASKING; at most kMaxRedirects times.
// DEL and EXISTS over keys of several slots are split by slot and their counts
// summed; other commands whose keys span slots are refused. Thread-safe.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "src/redisdb/command_client.h"
#include "src/redisdb/pool.h"
#include "src/redisdb/slots.h"

namespace kestrune::redisdb {

inline constexpr int kMaxRedirects = 5;

class RedisClusterClient final : public CommandClient {
 public:
  // `seeds` are the addresses the slot map is first read from; `pool_size` is
  // per node (0 takes DefaultPoolSize()). Nothing is dialled before the first call.
  RedisClusterClient(std::vector<std::string> seeds, std::string password, size_t pool_size);

  Result<void> Close() override;
  // Reads the slot map afresh from the first node that answers.
  [[nodiscard]] Result<void> ReloadSlots(Deadline deadline);

 protected:
  Result<Reply> process(const Context& ctx, const Args& args) override;
  std::vector<Result<Reply>> processBatch(const Context& ctx, const std::vector<const Args*>& cmds) override;
  std::vector<Result<Reply>> processTx(const Context& ctx, const std::vector<const Args*>& cmds) override;

 private:
  struct Group;
  Result<Reply> route(const Context& ctx, const Args& args, int slot);
  Result<Reply> split(const Context& ctx, const Args& args);
  Result<Reply> send(const std::string& addr, const Args& args, bool asking, Deadline deadline);
  // The master of `slot` (any master for -1), loading the map when needed.
  Result<std::string> masterOf(int slot, Deadline deadline);
  void moved(const Redirect& redirect, Deadline deadline);
  // nullptr once closed.
  std::shared_ptr<Pool> node(const std::string& addr);
  std::shared_ptr<const SlotMap> slots();

  const std::vector<std::string> seeds_;
  const std::string password_;
  const size_t pool_size_;

  // Serialises map reloads, so that callers who met the same change reload once.
  std::mutex reload_mu_;
  // State below is guarded by mu_.
  std::mutex mu_;
  std::shared_ptr<const SlotMap> slots_;
  uint64_t generation_ = 0;  // bumped by every map change
  bool stale_ = true;        // reload before the next use
  std::map<std::string, std::shared_ptr<Pool>> nodes_;
  bool closed_ = false;
};
}  // namespace kestrune::redisdb
