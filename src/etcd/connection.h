// The gRPC side of the etcd client: one channel per endpoint, the endpoint in
// use, and the authentication token. Internal to the etcd package.
// Thread-safe: the state below is guarded by mu_.
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "src/base/context.h"
#include "src/base/error.h"
#include "src/etcd/client.h"

namespace mvccpb {
class KeyValue;
}

namespace kestrune::etcd {

// The error for a failed call: ErrLeaseNotFound for a lease etcd no longer
// has, etcd's other texts ("etcdserver: ...") as they come, anything else in
// gRPC's "rpc error: code = ... desc = ..." form.
Error statusError(const grpc::Status& status);
// True when the server refused the call's token (expired, or the server restarted).
bool isInvalidToken(const grpc::Status& status);
KeyValue keyValueFromProto(const mvccpb::KeyValue& kv);
// The range end that makes a range request read every key beginning with `prefix`.
std::string prefixRangeEnd(const std::string& prefix);

class Connection {
 public:
  // One call attempt on the given channel; the ClientContext already carries
  // the deadline and the token.
  using Attempt = std::function<grpc::Status(grpc::ClientContext&, const std::shared_ptr<grpc::Channel>&)>;

  explicit Connection(const Config& cfg);

  // Waits until one endpoint is connected (endpoints tried in turn), at most
  // until `deadline` (without one, config::kDefaultDialTimeout seconds), then
  // authenticates when user and password are set.
  [[nodiscard]] Result<void> Dial(std::optional<std::chrono::system_clock::time_point> deadline);

  // Runs `attempt` with the context's deadline and the token. A refused token
  // is renewed once; an unavailable endpoint hands over to the next one.
  [[nodiscard]] Result<void> Call(const Context& ctx, const Attempt& attempt);

  // The channel in use, for streams.
  std::shared_ptr<grpc::Channel> Channel();
  // Adds the token (if any) to a stream's context.
  void Authorize(grpc::ClientContext& cc);
  // Fetches a new token; does nothing without credentials.
  [[nodiscard]] Result<void> Authenticate();
  // Moves to the next endpoint after a failure on `failed`.
  void Rotate(const std::shared_ptr<grpc::Channel>& failed);

 private:
  // The expiry of a deadline, naming the endpoints.
  Error expired() const;

  const std::string endpoints_;                 // as configured, for error texts
  const std::chrono::seconds request_timeout_;  // for a call whose context sets no deadline
  const std::string username_;
  const std::string password_;

  std::mutex mu_;
  std::vector<std::shared_ptr<grpc::Channel>> channels_;
  size_t current_ = 0;
  std::string token_;
  std::once_flag auth_off_logged_;
};
}  // namespace kestrune::etcd
