/*
 * Routes commands to the cluster node that serves their hash slot and follows redirections when
 * slots move. Single commands go through process and route, batches are grouped by node, and
 * transactions must fit one slot. They all find the node through masterOf, which loads the slot
 * map when it is absent or marked stale. The map, the node pools and their flags are shared under
 * mu_, which is not held during network calls; reload_mu_ lets one caller at a time fetch the map.
 */
#include "src/redisdb/redis_cluster.h"

#include <algorithm>

namespace kestrune::redisdb {
namespace {
// Cuts at the last colon, so "[::1]:7000" gives "[::1]".
std::string hostOf(const std::string& addr) {
  const size_t colon = addr.rfind(':');
  return colon == std::string::npos ? addr : addr.substr(0, colon);
}

Error crossSlot(const std::string& what) {
  return Errorf("redis: CROSSSLOT the keys of %s map to different hash slots", what);
}
}  // namespace

RedisClusterClient::RedisClusterClient(std::vector<std::string> seeds, std::string password, size_t pool_size)
    : seeds_(std::move(seeds)), password_(std::move(password)), pool_size_(pool_size) {}

Result<void> RedisClusterClient::Close() {
  std::map<std::string, std::shared_ptr<Pool>> nodes;
  {
    std::lock_guard lock(mu_);
    if (closed_) return Unexpected(ErrClosed());
    closed_ = true;
    // Taken out under the lock and closed after it is released. A failing pool does not stop the
    // others from being closed; the first error is reported.
    nodes = std::move(nodes_);
    nodes_.clear();
  }
  Error first;
  for (auto& [addr, pool] : nodes) {
    if (auto closed = pool->Close(); !closed && !first) first = closed.error();
  }
  if (first) return Unexpected(first);
  return {};
}

// Creates the pool on first use of an address. Returns null once the client is closed, which
// callers must check.
std::shared_ptr<Pool> RedisClusterClient::node(const std::string& addr) {
  std::lock_guard lock(mu_);
  if (closed_) return nullptr;
  auto& pool = nodes_[addr];
  if (!pool) pool = std::make_shared<Pool>(addr, password_, pool_size_);
  return pool;
}

std::shared_ptr<const SlotMap> RedisClusterClient::slots() {
  std::lock_guard lock(mu_);
  return slots_;
}

// Notes the generation before queueing on reload_mu_, to tell whether someone else did the work.
// If two callers note 4 and the first raises it to 5, the second returns without asking a server,
// unless the map was marked stale again. Where both locks are held, reload_mu_ is taken first;
// keep that order to avoid a deadlock.
Result<void> RedisClusterClient::ReloadSlots(Deadline deadline) {
  uint64_t seen;
  std::vector<std::string> candidates;
  {
    std::lock_guard lock(mu_);
    seen = generation_;
    if (slots_) candidates = slots_->masters;
  }
  std::lock_guard reload(reload_mu_);
  {
    std::lock_guard lock(mu_);
    if (generation_ != seen && !stale_) return {};  // another caller reloaded meanwhile
  }
  // Masters from the current map are tried first, then the seeds not among them.
  for (const std::string& seed : seeds_) {
    if (std::find(candidates.begin(), candidates.end(), seed) == candidates.end()) candidates.push_back(seed);
  }
  Error last = Error::New("redis: no cluster address given");
  for (const std::string& addr : candidates) {
    auto pool = node(addr);
    if (!pool) return Unexpected(ErrClosed());
    auto reply = pool->Do({"CLUSTER", "SLOTS"}, deadline);
    auto map = reply ? ParseClusterSlots(*reply, hostOf(addr)) : Unexpected(reply.error());
    if (!map) {
      last = map.error();
      continue;
    }
    std::lock_guard lock(mu_);
    slots_ = std::make_shared<const SlotMap>(std::move(*map));
    ++generation_;
    stale_ = false;
    return {};
  }
  return Unexpected(Errorf("redis: cannot read the cluster slot map: %s", last));
}

Result<std::string> RedisClusterClient::masterOf(int slot, Deadline deadline) {
  bool stale;
  {
    std::lock_guard lock(mu_);
    stale = stale_ || !slots_;
  }
  if (stale) {
    if (auto loaded = ReloadSlots(deadline); !loaded) return Unexpected(loaded.error());
  }
  // This snapshot stays alive until the return, even if another thread replaces slots_ meanwhile.
  // A negative slot means any node will do, so the first master is used.
  auto map = slots();
  const std::string& addr = slot < 0 ? map->masters.front() : map->Master(slot);
  if (addr.empty()) return Unexpected(Errorf("redis: CLUSTERDOWN no node serves hash slot %d", slot));
  return addr;
}

void RedisClusterClient::moved(const Redirect& redirect, Deadline deadline) {
  {
    std::lock_guard lock(mu_);
    // Readers use published maps without the lock, so the change is made on a copy that is then
    // swapped in. slots_ is set here because callers have been through masterOf. The corrected
    // slot and the stale mark remain if the reload below fails.
    auto map = std::make_shared<SlotMap>(*slots_);
    map->Assign(redirect.slot, redirect.addr);
    slots_ = std::move(map);
    stale_ = true;  // a slot seldom moves alone: read the whole map again
  }
  std::ignore = ReloadSlots(deadline);
}

Result<Reply> RedisClusterClient::send(const std::string& addr, const Args& args, bool asking, Deadline deadline) {
  auto pool = node(addr);
  if (!pool) return Unexpected(ErrClosed());
  if (!asking) return pool->Do(args, deadline);
  static const Args kAsking{"ASKING"};
  auto conn = pool->Get(deadline);
  if (!conn) return Unexpected(conn.error());
  // ASKING covers only the next command on the same connection, so both go out together. Its own
  // reply is dropped and the last one returned.
  auto replies = (*conn)->Do({&kAsking, &args}, deadline);
  if (!replies) return Unexpected(replies.error());
  return std::move(replies->back());
}

Result<Reply> RedisClusterClient::process(const Context& ctx, const Args& args) {
  const std::optional<int> slot = CommandSlot(args);
  if (slot) return route(ctx, args, *slot);
  if (SplittableBySlot(args)) return split(ctx, args);
  return Unexpected(crossSlot(args.front()));
}

Result<Reply> RedisClusterClient::route(const Context& ctx, const Args& args, int slot) {
  const Deadline deadline = ctx.Deadline();
  auto addr = masterOf(slot, deadline);
  if (!addr) return Unexpected(addr.error());
  bool asking = false;
  Result<Reply> reply;
  for (int attempt = 0; attempt <= kMaxRedirects; ++attempt) {
    reply = send(*addr, args, asking, deadline);
    if (!reply) {
      std::lock_guard lock(mu_);
      stale_ = true;  // the node may be gone; learn the map again on the next call
      return reply;
    }
    const auto redirect = ParseRedirect(*reply);
    if (!redirect) return reply;
    // Set afresh for each reply: ASK affects just the next send, while MOVED also corrects the
    // map.
    asking = redirect->ask;
    if (!asking) moved(*redirect, deadline);
    *addr = redirect->addr;
    if (Error done = ctx.Err()) return Unexpected(done);
  }
  return reply;  // still redirected: the caller sees the last MOVED/ASK as an error
}

// Sends one command per slot and adds up the integer replies. If keys a and c share a slot and b
// has another, DEL a b c becomes DEL a c and DEL b, and replies 2 and 1 give 3. This is not
// atomic: when a part fails its error is returned, though earlier parts have already run.
Result<Reply> RedisClusterClient::split(const Context& ctx, const Args& args) {
  std::map<int, Args> by_slot;
  for (size_t i = 1; i < args.size(); ++i) {
    Args& part = by_slot[KeySlot(args[i])];
    if (part.empty()) part.push_back(args[0]);
    part.push_back(args[i]);
  }
  int64_t sum = 0;
  for (const auto& [slot, part] : by_slot) {
    auto n = AsInteger(route(ctx, part, slot));
    if (!n) return Unexpected(n.error());
    sum += *n;
  }
  return Reply::Integer(sum);
}

// Commands of a batch bound for one node, sent on one connection.
struct RedisClusterClient::Group {
  // The position in the caller's batch of the command at the same place in cmds, used to put
  // replies back in order.
  std::vector<size_t> index;
  std::vector<const Args*> cmds;
  std::optional<Pool::Lease> conn;
};

// Results keep the order of cmds, but execution may not: commands that span slots or were
// redirected run after the rest.
std::vector<Result<Reply>> RedisClusterClient::processBatch(const Context& ctx, const std::vector<const Args*>& cmds) {
  const Deadline deadline = ctx.Deadline();
  std::vector<Result<Reply>> out(cmds.size());
  std::vector<size_t> alone;  // sent one by one after the batch
  std::map<std::string, Group> groups;
  for (size_t i = 0; i < cmds.size(); ++i) {
    const std::optional<int> slot = CommandSlot(*cmds[i]);
    if (!slot) {
      alone.push_back(i);
      continue;
    }
    auto addr = masterOf(*slot, deadline);
    if (!addr) {
      out[i] = Unexpected(addr.error());
      continue;
    }
    Group& g = groups[*addr];
    g.index.push_back(i);
    g.cmds.push_back(cmds[i]);
  }
  const auto fail = [&out](const Group& g, const Error& err) {
    for (size_t i : g.index) out[i] = Unexpected(err);
  };
  // Write to every node first, then read: the nodes work on their parts at once.
  for (auto& [addr, g] : groups) {
    auto pool = node(addr);
    auto conn = pool ? pool->Get(deadline) : Unexpected(ErrClosed());
    if (!conn) {
      fail(g, conn.error());
      continue;
    }
    if (auto sent = (*conn)->Send(g.cmds, deadline); !sent) {
      fail(g, sent.error());
      continue;
    }
    g.conn.emplace(std::move(*conn));
  }
  for (auto& [addr, g] : groups) {
    if (!g.conn) continue;
    auto replies = (*g.conn)->Receive(g.cmds.size(), deadline);
    if (!replies) {
      fail(g, replies.error());
      continue;
    }
    for (size_t k = 0; k < g.index.size(); ++k) {
      // The redirection itself is not acted on here; process sends the command again and follows
      // whatever the node then answers.
      if (ParseRedirect((*replies)[k])) {
        alone.push_back(g.index[k]);
      } else {
        out[g.index[k]] = std::move((*replies)[k]);
      }
    }
  }
  // With one connection per pool, a lease still held here would make the single sends wait for
  // their own caller.
  groups.clear();  // connections go back before the single sends take new ones
  for (size_t i : alone) out[i] = process(ctx, *cmds[i]);
  return out;
}

// Keyless commands have a negative slot and fit anywhere: slots -1, 5, -1 settle on 5, while 5 and
// 9 fail the whole transaction before anything is sent.
std::vector<Result<Reply>> RedisClusterClient::processTx(const Context& ctx, const std::vector<const Args*>& cmds) {
  int slot = -1;
  for (const Args* args : cmds) {
    const std::optional<int> s = CommandSlot(*args);
    if (!s || (*s >= 0 && slot >= 0 && *s != slot)) return FailAll(cmds.size(), crossSlot("a transaction"));
    if (*s >= 0) slot = *s;
  }
  const Deadline deadline = ctx.Deadline();
  std::vector<Result<Reply>> out;
  for (int attempt = 0; attempt <= kMaxRedirects; ++attempt) {
    auto addr = masterOf(slot, deadline);
    if (!addr) return FailAll(cmds.size(), addr.error());
    auto pool = node(*addr);
    if (!pool) return FailAll(cmds.size(), ErrClosed());
    auto conn = pool->Get(deadline);
    if (!conn) return FailAll(cmds.size(), conn.error());
    out = RunTx(**conn, cmds, deadline);
    std::optional<Redirect> redirect;
    for (const auto& r : out) {
      if (r && (redirect = ParseRedirect(*r))) break;
    }
    // Only MOVED is retried; an ASK goes back to the caller among the results.
    if (!redirect || redirect->ask) return out;
    moved(*redirect, deadline);  // the slot moved: the whole transaction goes to its new master
  }
  return out;
}
}  // namespace kestrune::redisdb
