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

  // The same call without a thread waiting on it: `done` runs once with its
  // outcome, on a gRPC thread (or on this one when the call cannot leave).
  // `request` and `reply` must stay alive until then. Close cancels calls
  // still on their way, so a stop is not held by a silent server.
  template <class Req, class Resp>
  void InvokeAsync(const Context& ctx, const std::string& method, const Req& request, Resp* reply,
                   std::function<void(Result<void>)> done) {
    // A copy: the calling thread's table may be gone when the answer comes.
    const CallCounters counted = countersOf(method);
    counted.calls.Inc();
    auto finish = [counted, done = std::move(done)](Result<void> outcome) {
      if (!outcome) counted.errors.Inc();
      done(std::move(outcome));
    };
    auto call = std::make_shared<AsyncCall>();
    call->method = method;
    try {
      auto channel = prepare(ctx, method, call->context, &call->sent);
      if (!channel) return finish(Unexpected(channel.error()));
      call->channel = std::move(*channel);
      if (!track(call.get())) return finish(Unexpected(Error::New("client closed")));
      grpc::internal::CallbackUnaryCall<Req, Resp, grpc::protobuf::MessageLite, grpc::protobuf::MessageLite>(
          call->channel.get(), grpc::internal::RpcMethod(call->method.c_str(), grpc::internal::RpcMethod::NORMAL_RPC),
          &call->context, &request, reply, [this, call, finish = std::move(finish)](grpc::Status status) {
            if (status.error_code() == grpc::StatusCode::UNAUTHENTICATED && credential_.refused) {
              credential_.refused(call->sent);
            }
            // Last use of the connection: once untracked, its destructor may go on.
            untrack(call.get());
            if (!status.ok()) return finish(Unexpected(StatusError(status)));
            finish({});
          });
    } catch (const std::exception& e) {
      untrack(call.get());
      finish(Unexpected(Errorf("panic: %s", e.what())));
    }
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
  // One asynchronous call: what gRPC reads until it completes.
  struct AsyncCall {
    std::string method;
    grpc::ClientContext context;
    MD sent;
    std::shared_ptr<grpc::Channel> channel;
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
