// A thin etcd v3 client over gRPC: prefix reads, puts, deletes, prefix watches
// and leases, with user/password authentication. The interface is what other
// packages depend on; NewConn builds the real client. Implementations are
// safe for concurrent use.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "src/base/cleanup.h"
#include "src/base/context.h"
#include "src/base/error.h"
#include "src/base/executor.h"
#include "src/config/records.h"

namespace kestrune::etcd {

// The connection settings: the configuration's Etcd section.
using Config = config::EtcdSection;

struct KeyValue {
  std::string key;
  std::string value;
  int64_t create_revision = 0;
  int64_t mod_revision = 0;
  int64_t version = 0;
  int64_t lease = 0;
};

struct RangeResult {
  std::vector<KeyValue> kvs;  // ascending key order
  int64_t revision = 0;       // the store's revision when the read was served
};

struct Event {
  enum class Type { kPut, kDelete };
  Type type = Type::kPut;
  KeyValue kv;  // for kDelete only key and mod_revision are set
};

struct Lease {
  int64_t id = 0;
  int64_t ttl = 0;  // seconds granted
};

// Receives the events of one watch response, in revision order. Called on the
// watch's own task, one call at a time.
using WatchHandler = std::function<void(const std::vector<Event>& events)>;

// A running watch. Stop (or destruction) ends it; after Stop returns the
// handler is not called again (Stop from inside the handler does not wait).
class Watch {
 public:
  virtual ~Watch() = default;
  virtual void Stop() = 0;
};

class Client {
 public:
  virtual ~Client() = default;

  // The value of one key; an absent key gives an empty list, not an error.
  [[nodiscard]] virtual Result<RangeResult> Get(const Context& ctx, const std::string& key) = 0;
  // Every key that begins with `prefix`, in ascending key order ("" = all keys).
  [[nodiscard]] virtual Result<RangeResult> GetPrefix(const Context& ctx, const std::string& prefix) = 0;
  // Returns the revision of the write. `lease` 0 = no lease.
  [[nodiscard]] virtual Result<int64_t> Put(const Context& ctx, const std::string& key, const std::string& value,
                                            int64_t lease = 0) = 0;
  // Puts `key` with `lease` only when the key does not exist, in one
  // transaction: nothing when it was put, else the key as it stands.
  [[nodiscard]] virtual Result<std::optional<KeyValue>> PutIfAbsent(const Context& ctx, const std::string& key,
                                                                    const std::string& value, int64_t lease) = 0;
  // Puts `key` only while `holder` is `holder_value`'s under `holder_lease`, in
  // one transaction: false when the holder key is another's (or gone) and
  // nothing was put. A client without transactions fails.
  [[nodiscard]] virtual Result<bool> PutIfHeld(const Context& ctx, const std::string& key, const std::string& value,
                                               const std::string& holder, const std::string& holder_value,
                                               int64_t holder_lease);
  // Return how many keys were deleted (0 is not an error).
  [[nodiscard]] virtual Result<int64_t> Delete(const Context& ctx, const std::string& key) = 0;
  [[nodiscard]] virtual Result<int64_t> DeletePrefix(const Context& ctx, const std::string& prefix) = 0;

  // Watches every key that begins with `prefix`, from `start_revision` (0 =
  // from now). A broken stream is re-established from the revision after the
  // last one delivered, so no event is lost or repeated while the client lives.
  [[nodiscard]] virtual Result<std::unique_ptr<Watch>> WatchPrefix(const std::string& prefix, int64_t start_revision,
                                                                   WatchHandler handler) = 0;
  // The executor the watches run on; whatever watches through the client
  // (discovery) starts its own tasks there too.
  virtual base::Executor& Tasks() = 0;

  [[nodiscard]] virtual Result<Lease> Grant(const Context& ctx, int64_t ttl_seconds) = 0;
  // Renews the lease once; returns the new TTL. A lease etcd no longer has
  // fails with ErrLeaseNotFound.
  [[nodiscard]] virtual Result<int64_t> KeepAliveOnce(const Context& ctx, int64_t id) = 0;
  [[nodiscard]] virtual Result<void> Revoke(const Context& ctx, int64_t id) = 0;

  // Stops every watch and releases the connections. A second Close fails.
  [[nodiscard]] virtual Result<void> Close() = 0;
};

// Returned by NewConn for an empty endpoint list.
const Error& ErrNoAvailableEndpoints();  // "etcdclient: no available endpoints"
// A lease etcd no longer has (expired, revoked or never granted), from any call
// that names it: KeepAliveOnce, Revoke, a put under it. Callers compare with Is.
const Error& ErrLeaseNotFound();  // "etcdserver: requested lease not found"

// Connects to cfg.Endpoints ("host:port" or "http://host:port"), trying them in
// turn, and waits until one is up: at most cfg.DialTimeout seconds when > 0,
// otherwise config::kDefaultDialTimeout. Authenticates when Username and Password are both set.
// Watches run on tasks of `executor`, which must outlive the client.
[[nodiscard]] Result<std::shared_ptr<Client>> NewConn(const Config& cfg, base::Executor& executor);

struct Connected {
  std::shared_ptr<Client> client;
  base::Cleanup cleanup;  // closes the client; logs "etcd close error: %s" on failure
};
[[nodiscard]] Result<Connected> New(const Config& cfg, base::Executor& executor);
}  // namespace kestrune::etcd
