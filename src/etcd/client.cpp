/*
 * Implements the Client interface over etcd's gRPC services. A request is built in its method and
 * handed, as a callable that takes a context and a channel, to one shared step that refuses a
 * closed client and passes it to the Connection. Watches go another way: they are started on the
 * executor and the connection, owned by the caller's handle, and remembered weakly so that closing
 * can stop those still alive. The factory functions dial first and give out a client only when
 * that succeeds.
 */
#include "src/etcd/client.h"

#include <atomic>
#include <mutex>

#include "proto/etcd/rpc.grpc.pb.h"
#include "src/etcd/connection.h"
#include "src/etcd/watch.h"
#include "src/logger/logger.h"

namespace kestrune::etcd {
namespace {

// The real client. Watches are tracked so that Close can stop them.
class GrpcClient final : public Client {
 public:
  GrpcClient(std::shared_ptr<Connection> conn, base::Executor& executor)
      : conn_(std::move(conn)), executor_(executor) {}
  // After an explicit Close the second one returns an error, which is of no interest here.
  ~GrpcClient() override { std::ignore = Close(); }

  Result<RangeResult> Get(const Context& ctx, const std::string& key) override { return range(ctx, key, ""); }
  Result<RangeResult> GetPrefix(const Context& ctx, const std::string& prefix) override {
    return range(ctx, prefix, prefixRangeEnd(prefix));
  }

  // Returns the store's revision from the response header. In etcd a lease of 0 attaches the key
  // to no lease.
  Result<int64_t> Put(const Context& ctx, const std::string& key, const std::string& value, int64_t lease) override {
    etcdserverpb::PutRequest request;
    request.set_key(key);
    request.set_value(value);
    request.set_lease(lease);
    etcdserverpb::PutResponse response;
    auto done = call(ctx, [&](grpc::ClientContext& cc, const auto& channel) {
      return etcdserverpb::KV::NewStub(channel)->Put(&cc, request, &response);
    });
    if (!done) return Unexpected(done.error());
    return response.header().revision();
  }

  // Returns an empty optional when the put was made, otherwise the pair that already holds the
  // key.
  Result<std::optional<KeyValue>> PutIfAbsent(const Context& ctx, const std::string& key, const std::string& value,
                                              int64_t lease) override {
    etcdserverpb::TxnRequest request;
    auto* absent = request.add_compare();
    absent->set_key(key);
    absent->set_target(etcdserverpb::Compare::CREATE);
    absent->set_result(etcdserverpb::Compare::EQUAL);
    // etcd gives a missing key the create revision 0, so the compare holds exactly when the key
    // does not exist.
    absent->set_create_revision(0);
    auto* put = request.add_success()->mutable_request_put();
    put->set_key(key);
    put->set_value(value);
    put->set_lease(lease);
    // Reading in the failure branch keeps the compare and the read in one transaction, so the pair
    // returned is the one that stood in the way and not a later one.
    request.add_failure()->mutable_request_range()->set_key(key);
    etcdserverpb::TxnResponse response;
    auto done = call(ctx, [&](grpc::ClientContext& cc, const auto& channel) {
      return etcdserverpb::KV::NewStub(channel)->Txn(&cc, request, &response);
    });
    if (!done) return Unexpected(done.error());
    if (response.succeeded()) return std::optional<KeyValue>();
    // Deleted between the compare and the read cannot happen in one
    // transaction; an empty read still means "not put".
    for (const auto& op : response.responses()) {
      if (op.has_response_range() && op.response_range().kvs_size() > 0) {
        return std::optional<KeyValue>(keyValueFromProto(op.response_range().kvs(0)));
      }
    }
    // With just the key filled in, the optional still has a value, so the caller does not take the
    // put for done.
    return std::optional<KeyValue>(KeyValue{.key = key});
  }

  // Writes `key` only while `holder` has both the given value and the given lease. The compares
  // and the put are one transaction, so the holder cannot change between them; false means that
  // nothing was written.
  Result<bool> PutIfHeld(const Context& ctx, const std::string& key, const std::string& value,
                         const std::string& holder, const std::string& holder_value, int64_t holder_lease) override {
    etcdserverpb::TxnRequest request;
    auto* lease = request.add_compare();
    lease->set_key(holder);
    lease->set_target(etcdserverpb::Compare::LEASE);
    lease->set_result(etcdserverpb::Compare::EQUAL);
    lease->set_lease(holder_lease);
    auto* held = request.add_compare();
    held->set_key(holder);
    held->set_target(etcdserverpb::Compare::VALUE);
    held->set_result(etcdserverpb::Compare::EQUAL);
    held->set_value(holder_value);
    // No lease is set on this put, so the written key does not vanish with holder_lease.
    auto* put = request.add_success()->mutable_request_put();
    put->set_key(key);
    put->set_value(value);
    etcdserverpb::TxnResponse response;
    auto done = call(ctx, [&](grpc::ClientContext& cc, const auto& channel) {
      return etcdserverpb::KV::NewStub(channel)->Txn(&cc, request, &response);
    });
    if (!done) return Unexpected(done.error());
    return response.succeeded();
  }

  Result<int64_t> Delete(const Context& ctx, const std::string& key) override { return deleteRange(ctx, key, ""); }
  Result<int64_t> DeletePrefix(const Context& ctx, const std::string& prefix) override {
    return deleteRange(ctx, prefix, prefixRangeEnd(prefix));
  }

  Result<std::unique_ptr<Watch>> WatchPrefix(const std::string& prefix, int64_t start_revision,
                                             WatchHandler handler) override {
    // The lock is held from the closed check to the push_back. Close swaps the list under the same
    // mutex, so it either finds this watch there or makes this call refuse; otherwise a watch
    // could start unseen and never be stopped by Close.
    std::lock_guard lock(mu_);
    if (closed_) return Unexpected(closedError());
    std::shared_ptr<Watch> watch = startWatch(executor_, conn_, prefix, start_revision, std::move(handler));
    // Watches whose handles are gone leave expired entries; pruning here keeps the list from
    // growing with each watch ever started.
    std::erase_if(watches_, [](const auto& w) { return w.expired(); });
    watches_.push_back(watch);
    return std::unique_ptr<Watch>(std::make_unique<WatchHandle>(std::move(watch)));
  }

  base::Executor& Tasks() override { return executor_; }

  Result<Lease> Grant(const Context& ctx, int64_t ttl_seconds) override {
    etcdserverpb::LeaseGrantRequest request;
    request.set_ttl(ttl_seconds);
    etcdserverpb::LeaseGrantResponse response;
    auto done = call(ctx, [&](grpc::ClientContext& cc, const auto& channel) {
      return etcdserverpb::Lease::NewStub(channel)->LeaseGrant(&cc, request, &response);
    });
    if (!done) return Unexpected(done.error());
    // The response has an error field of its own, so a call that went through can still carry a
    // refusal.
    if (!response.error().empty()) return Unexpected(Error::New(response.error()));
    // The TTL is the one the server granted, which may differ from the one asked for.
    return Lease{response.id(), response.ttl()};
  }

  Result<int64_t> KeepAliveOnce(const Context& ctx, int64_t id) override {
    etcdserverpb::LeaseKeepAliveResponse response;
    bool answered = false;
    auto done = call(ctx, [&](grpc::ClientContext& cc, const auto& channel) {
      auto stream = etcdserverpb::Lease::NewStub(channel)->LeaseKeepAlive(&cc);
      etcdserverpb::LeaseKeepAliveRequest request;
      request.set_id(id);
      // One request, then the end of writing, then one answer. The && chain skips the read when
      // the write failed, and Finish still fetches the stream's status, which is reported before a
      // missing answer.
      answered = stream->Write(request) && stream->WritesDone() && stream->Read(&response);
      return stream->Finish();
    });
    if (!done) return Unexpected(done.error());
    // A stream that ends without an answer says nothing about the lease.
    if (!answered) return Unexpected(Error::New("etcd: the lease keep-alive ended without an answer"));
    // etcd answers a keep-alive of a lease it no longer has with a TTL of 0.
    if (response.ttl() <= 0) return Unexpected(ErrLeaseNotFound());
    return response.ttl();
  }

  // In etcd, revoking a lease also deletes the keys attached to it.
  Result<void> Revoke(const Context& ctx, int64_t id) override {
    etcdserverpb::LeaseRevokeRequest request;
    request.set_id(id);
    etcdserverpb::LeaseRevokeResponse response;
    return call(ctx, [&](grpc::ClientContext& cc, const auto& channel) {
      return etcdserverpb::Lease::NewStub(channel)->LeaseRevoke(&cc, request, &response);
    });
  }

  Result<void> Close() override {
    std::vector<std::weak_ptr<Watch>> watches;
    {
      std::lock_guard lock(mu_);
      if (closed_) return Unexpected(closedError());
      closed_ = true;
      // The list is taken out under the lock but the watches are stopped after its release, so a
      // handler that calls this client meanwhile cannot deadlock on mu_.
      watches.swap(watches_);
    }
    for (auto& weak : watches) {
      // lock() yields nothing for a watch that is already gone; otherwise it keeps the watch alive
      // until Stop returns.
      if (auto watch = weak.lock()) watch->Stop();
    }
    return {};
  }

 private:
  // The caller's handle; Close stops the same watch (Stop is idempotent and thread-safe).
  class WatchHandle final : public Watch {
   public:
    explicit WatchHandle(std::shared_ptr<Watch> w) : watch_(std::move(w)) {}
    // Dropping the handle ends the watch, so the caller must keep it for as long as events are
    // wanted.
    ~WatchHandle() override { Stop(); }
    void Stop() override { watch_->Stop(); }

   private:
    std::shared_ptr<Watch> watch_;
  };

  static Error closedError() { return Error::New("grpc: the client connection is closing"); }

  Result<void> call(const Context& ctx, const Connection::Attempt& attempt) {
    {
      // The lock covers only the check, so a slow request holds up neither other requests nor
      // Close. A request already past this point is not cancelled by Close.
      std::lock_guard lock(mu_);
      if (closed_) return Unexpected(closedError());
    }
    return conn_->Call(ctx, attempt);
  }

  // With an empty range_end etcd looks up the one key; otherwise it reads from key up to, but not
  // including, range_end.
  Result<RangeResult> range(const Context& ctx, const std::string& key, const std::string& range_end) {
    etcdserverpb::RangeRequest request;
    request.set_key(key);
    request.set_range_end(range_end);
    etcdserverpb::RangeResponse response;
    auto done = call(ctx, [&](grpc::ClientContext& cc, const auto& channel) {
      return etcdserverpb::KV::NewStub(channel)->Range(&cc, request, &response);
    });
    if (!done) return Unexpected(done.error());
    RangeResult result;
    // This is the revision of the store and not of the keys found. In etcd, a watch from the next
    // revision continues where the read ended: 41 after a read at 40.
    result.revision = response.header().revision();
    result.kvs.reserve(response.kvs_size());
    for (const auto& kv : response.kvs()) result.kvs.push_back(keyValueFromProto(kv));
    return result;
  }

  Result<int64_t> deleteRange(const Context& ctx, const std::string& key, const std::string& range_end) {
    etcdserverpb::DeleteRangeRequest request;
    request.set_key(key);
    request.set_range_end(range_end);
    etcdserverpb::DeleteRangeResponse response;
    auto done = call(ctx, [&](grpc::ClientContext& cc, const auto& channel) {
      return etcdserverpb::KV::NewStub(channel)->DeleteRange(&cc, request, &response);
    });
    if (!done) return Unexpected(done.error());
    // A count of 0 is a success too: no key matched.
    return response.deleted();
  }

  const std::shared_ptr<Connection> conn_;
  // Held by reference, so the executor must outlive the client.
  base::Executor& executor_;

  // State below is guarded by mu_.
  std::mutex mu_;
  bool closed_ = false;
  std::vector<std::weak_ptr<Watch>> watches_;
};
}  // namespace

const Error& ErrNoAvailableEndpoints() {
  // Built once at the first call, so the returned reference stays valid and needs no order among
  // static initializers.
  static const Error err = Error::New("etcdclient: no available endpoints");
  return err;
}

const Error& ErrLeaseNotFound() {
  static const Error err = Error::New("etcdserver: requested lease not found");
  return err;
}

// The default for clients that cannot compare and write in one step: it returns an error and does
// not fall back to an unguarded put.
Result<bool> Client::PutIfHeld(const Context&, const std::string&, const std::string&, const std::string&,
                               const std::string&, int64_t) {
  return Unexpected(Error::New("etcd: this client has no transactions"));
}

Result<std::shared_ptr<Client>> NewConn(const Config& cfg, base::Executor& executor) {
  if (cfg.Endpoints.empty()) return Unexpected(ErrNoAvailableEndpoints());
  auto conn = std::make_shared<Connection>(cfg);
  std::optional<std::chrono::system_clock::time_point> deadline;
  // DialTimeout is in seconds: 5 sets the deadline five seconds from now, while 0 or less gives
  // Dial none.
  if (cfg.DialTimeout > 0) deadline = std::chrono::system_clock::now() + std::chrono::seconds(cfg.DialTimeout);
  if (auto dialed = conn->Dial(deadline); !dialed) return Unexpected(dialed.error());
  return std::shared_ptr<Client>(std::make_shared<GrpcClient>(std::move(conn), executor));
}

Result<Connected> New(const Config& cfg, base::Executor& executor) {
  auto client = NewConn(cfg, executor);
  if (!client) return Unexpected(client.error());
  // The cleanup holds its own reference, so the client lives at least as long as the cleanup does.
  // If the client was closed before, Close returns an error and this only logs it.
  auto cleanup = [client = *client] {
    if (auto closed = client->Close(); !closed) logger::Errorf("etcd close error: %s", closed.error());
  };
  return Connected{*client, std::move(cleanup)};
}
}  // namespace kestrune::etcd
