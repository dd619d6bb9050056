// A gRPC connection to one platform service: its discovered instances, the
// instance filter, one channel per announced instance address (reused, and
// dropped once the address is withdrawn), weighted round robin per call, the
// per-call credential and time-out.
#pragma once

#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/client_unary_call.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/impl/rpc_method.h>
#include <grpcpp/support/client_callback.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "src/apiclient/announced.h"
#include "src/apiclient/apicontext.h"
#include "src/apiclient/balancer.h"
#include "src/apiclient/filter.h"
#include "src/apiclient/registry.h"
#include "src/apiclient/settings.h"
#include "src/base/context.h"
#include "src/base/error.h"
#include "src/base/service_metrics.h"

namespace kestrune::apiclient {
// What a connection adds to each call, and hears back when a server refuses it.
struct CallCredential {
  // Metadata for one call of `method`; a failure fails the call unsent.
  std::function<Result<MD>(const Context& ctx, const std::string& method)> metadata;
  // The same without a thread waiting (for a token): `done` gets it once, on
  // this thread or another, by `ctx`'s deadline. None: `metadata`, on this thread.
  std::function<void(const Context& ctx, const std::string& method, std::function<void(Result<MD>)> done)>
      metadataAsync;
  // The metadata a server refused as unauthenticated: a token the platform
  // ended before its expiry must not be sent again until then.
  std::function<void(const MD& sent)> refused;
};

// A call's failure as the runtime reports it: "rpc error: code = X desc = Y".
Error StatusError(const grpc::Status& status);

class Conn {
 public:
  Conn(std::string name, std::shared_ptr<Watcher> watcher, Filter filter, CallCredential credential,
       std::chrono::seconds timeout);
  ~Conn();

  // One unary call; any failure (no instance, credential, runtime, an
  // exception inside the call) becomes its error.
  template <class Req, class Resp>
  [[nodiscard]] Result<void> Invoke(const Context& ctx, const std::string& method, const Req& request, Resp* reply) {
    CallCounters& counted = countersOf(method);
    counted.calls.Inc();
    Result<void> done = invoke(ctx, method, request, reply);
    if (!done) counted.errors.Inc();
    return done;
  }

  // The same call without a thread waiting on it, not even for a token:
  // `done` runs once with its outcome, on a gRPC thread, on the one where the
  // credential's metadata came (a token fetch's end, the call's deadline
  // passing while it waited), or on this one when the call cannot leave.
  // `request` and `reply` must stay alive until then. Close cancels calls
  // still on their way or waiting for a token, so a stop is not held by a
  // silent server.
  template <class Req, class Resp>
  void InvokeAsync(const Context& ctx, const std::string& method, const Req& request, Resp* reply,
                   std::function<void(Result<void>)> done) {
    // A copy: the calling thread's table may be gone when the answer comes.
    const CallCounters counted = countersOf(method);
    counted.calls.Inc();
    Finish finish = [counted, done = std::move(done)](Result<void> outcome) {
      if (!outcome) counted.errors.Inc();
      done(std::move(outcome));
    };
    auto call = std::make_shared<AsyncCall>();
    call->method = method;
    auto route = routeOf(ctx, call->context);
    if (!route) return finish(Unexpected(route.error()));
    // The credential waits at most until the call's own deadline, and a close ends its wait.
    auto wait = base::WithDeadline(ctx, route->deadline);
    call->stopWait = wait.cancel;
    if (!track(call.get())) return finish(Unexpected(Error::New("client closed")));
    metadataAsync(
        wait.ctx, method,
        [this, call, route = std::move(*route), req = &request, reply, finish = std::move(finish)](
            Result<MD> extra) mutable { send(call, route, std::move(extra), req, reply, std::move(finish)); });
  }

  void Close();
  const std::string& name() const { return name_; }
  // Channels held for reuse now; a call in flight keeps its own alive after
  // it is dropped here.
  size_t Channels();

 private:
  struct CallCounters {
    base::metrics::Counter& calls;
    base::metrics::Counter& errors;
  };
  using Finish = std::function<void(Result<void>)>;
  // One asynchronous call: what gRPC reads until it completes.
  struct AsyncCall {
    std::string method;
    grpc::ClientContext context;
    MD sent;
    std::shared_ptr<grpc::Channel> channel;
    std::function<void()> stopWait;  // ends the credential's wait for a token
  };
  // Where a call may go, before its credential: the instances the filter accepts.
  struct Route {
    std::vector<ServiceInstance> instances;  // as announced, set number `generation`
    uint64_t generation = 0;
    std::vector<ServiceInstance> accepted;
    base::Clock::time_point deadline;  // the call's: its own, or the connection's time-out
  };
  // Records a call on its way; false once the connection is closed.
  bool track(AsyncCall* call);
  void untrack(AsyncCall* call);
  static CallCounters& countersOf(const std::string& method);

  template <class Req, class Resp>
  [[nodiscard]] Result<void> invoke(const Context& ctx, const std::string& method, const Req& request, Resp* reply) {
    try {
      grpc::ClientContext context;
      MD sent;
      auto channel = prepare(ctx, method, context, &sent);
      if (!channel) return Unexpected(channel.error());
      grpc::Status status =
          grpc::internal::BlockingUnaryCall<Req, Resp, grpc::protobuf::MessageLite, grpc::protobuf::MessageLite>(
              channel->get(), grpc::internal::RpcMethod(method.c_str(), grpc::internal::RpcMethod::NORMAL_RPC),
              &context, request, reply);
      if (!status.ok()) {
        if (status.error_code() == grpc::StatusCode::UNAUTHENTICATED && credential_.refused) credential_.refused(sent);
        return Unexpected(StatusError(status));
      }
      return {};
    } catch (const std::exception& e) {
      return Unexpected(Errorf("panic: %s", e.what()));
    }
  }

  // Picks the instance, fills metadata and deadline; returns the channel to
  // use and leaves the credential's metadata in `sent`.
  [[nodiscard]] Result<std::shared_ptr<grpc::Channel>> prepare(const Context& ctx, const std::string& method,
                                                               grpc::ClientContext& context, MD* sent = nullptr);
  // The instances a call may go to; sets its deadline and the caller's metadata.
  [[nodiscard]] Result<Route> routeOf(const Context& ctx, grpc::ClientContext& context);
  // Adds the credential's metadata and picks the channel among the route's instances.
  [[nodiscard]] Result<std::shared_ptr<grpc::Channel>> channelFor(const Route& route, const MD& extra,
                                                                  grpc::ClientContext& context);
  void metadataAsync(const Context& ctx, const std::string& method, std::function<void(Result<MD>)> done);

  // The asynchronous call once its credential's metadata came: it leaves, or fails unsent.
  template <class Req, class Resp>
  void send(const std::shared_ptr<AsyncCall>& call, const Route& route, Result<MD> extra, const Req* request,
            Resp* reply, Finish finish) {
    // Last use of the connection on each path: once untracked, its destructor may go on.
    const auto fail = [&](Error why) {
      untrack(call.get());
      finish(Unexpected(std::move(why)));
    };
    try {
      if (!extra) return fail(extra.error());
      auto channel = channelFor(route, *extra, call->context);
      if (!channel) return fail(channel.error());
      call->sent = std::move(*extra);
      call->channel = std::move(*channel);
      grpc::internal::CallbackUnaryCall<Req, Resp, grpc::protobuf::MessageLite, grpc::protobuf::MessageLite>(
          call->channel.get(), grpc::internal::RpcMethod(call->method.c_str(), grpc::internal::RpcMethod::NORMAL_RPC),
          &call->context, request, reply, [this, call, finish = std::move(finish)](grpc::Status status) {
            if (status.error_code() == grpc::StatusCode::UNAUTHENTICATED && credential_.refused) {
              credential_.refused(call->sent);
            }
            untrack(call.get());
            if (!status.ok()) return finish(Unexpected(StatusError(status)));
            finish({});
          });
    } catch (const std::exception& e) {
      fail(Errorf("panic: %s", e.what()));
    }
  }
  // The channel to `address`, picked from `announced`, instance set number
  // `generation`.
  std::shared_ptr<grpc::Channel> channelTo(const std::string& address, const std::vector<ServiceInstance>& announced,
                                           uint64_t generation);

  const std::string name_;
  const std::shared_ptr<Watcher> watcher_;
  const Filter filter_;
  const CallCredential credential_;
  const std::chrono::seconds timeout_;

  Balancer balancer_{"grpc"};

  std::mutex mu_;                                               // guards the member below
  Announced<std::shared_ptr<grpc::Channel>> channels_{"grpc"};  // one per address
  std::unordered_set<AsyncCall*> inFlight_;                     // asynchronous calls on their way
  bool closed_ = false;
  std::condition_variable drained_;  // inFlight_ became empty
};

// The per-call time-out of the settings: 0 is 60 s; capped at a year.
std::chrono::seconds CallTimeout(const Config& cfg);
// Starts following the instances of `name` and waits up to `watch_wait` for
// the first read ("discovery create watcher overtime"); its failure is returned.
[[nodiscard]] Result<std::shared_ptr<Watcher>> WatchReady(const Registry& registry, const std::string& name,
                                                          std::chrono::milliseconds watch_wait);

// Connects to `name`: the filter of its Services entry (else Metadata), the
// time-out (0: 60 s), and waits up to 10 s for the instance watch
// ("discovery create watcher overtime"). Does not wait for an instance.
// `watch_wait` is the 10 s wait; tests shorten it.
[[nodiscard]] Result<std::shared_ptr<Conn>> CreateConn(const std::string& name, const Config& cfg,
                                                       const Registry& registry, CallCredential credential,
                                                       std::chrono::milliseconds watch_wait = std::chrono::seconds(10));
}  // namespace kestrune::apiclient
