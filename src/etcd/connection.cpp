/*
 * Keeps one gRPC channel per endpoint and runs each request on the one in use. Dial picks the
 * first channel that comes up and logs in; after that Call wraps each request with the deadline,
 * the token, a move to the next endpoint and a single new login. The index of the channel in use
 * and the token are shared between threads under mu_, which is held only for short reads and
 * writes, never during a network call. Failures leave as errors built by statusError or expired.
 */
#include "src/etcd/connection.h"

#include "proto/etcd/rpc.grpc.pb.h"
#include "src/base/header_value.h"
#include "src/logger/logger.h"

namespace kestrune::etcd {
namespace {
constexpr std::string_view kTokenKey = "token";
// How long one endpoint is given before the next one is tried.
constexpr auto kDialSlice = std::chrono::milliseconds(300);
// etcd answers can be large (a whole prefix); gRPC's default cap is 4 MiB.
constexpr int kMaxMessageBytes = 256 << 20;

// The table is indexed by the numeric gRPC code, so its order must stay: 5 gives "NotFound", 14
// "Unavailable". A negative code turns into a huge index and ends up as "Unknown" too.
std::string_view codeName(grpc::StatusCode code) {
  static constexpr std::string_view kNames[] = {
      "OK",       "Canceled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated"};
  const auto i = static_cast<size_t>(code);
  return i < std::size(kNames) ? kNames[i] : "Unknown";
}

std::string channelTarget(const std::string& endpoint) {
  constexpr std::string_view kHttp = "http://";
  if (endpoint.starts_with(kHttp)) return endpoint.substr(kHttp.size());
  return endpoint;
}

std::shared_ptr<grpc::Channel> makeChannel(const std::string& endpoint) {
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(kMaxMessageBytes);
  args.SetMaxSendMessageSize(kMaxMessageBytes);
  // Reconnect soon after an etcd restart instead of backing off for minutes.
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 2000);
  // Creating a channel does not connect it; that starts with WaitForConnected in Dial or Call.
  return grpc::CreateCustomChannel(channelTarget(endpoint), grpc::InsecureChannelCredentials(), args);
}

}  // namespace

// Texts beginning with "etcdserver: " are kept word for word, and the lost lease becomes the
// shared error so that callers can use Is. Anything else, such as a refused connection, is wrapped
// with the name of its code.
Error statusError(const grpc::Status& status) {
  const std::string& message = status.error_message();
  // NotFound alone also covers members; the text tells the lease apart.
  if (status.error_code() == grpc::StatusCode::NOT_FOUND && message == ErrLeaseNotFound().Text()) {
    return ErrLeaseNotFound();
  }
  if (message.starts_with("etcdserver: ")) return Error::New(message);
  return Errorf("rpc error: code = %s desc = %s", codeName(status.error_code()), message);
}

bool isInvalidToken(const grpc::Status& status) {
  return status.error_code() == grpc::StatusCode::UNAUTHENTICATED &&
         status.error_message().find("invalid auth token") != std::string::npos;
}

KeyValue keyValueFromProto(const mvccpb::KeyValue& kv) {
  return {kv.key(), kv.value(), kv.create_revision(), kv.mod_revision(), kv.version(), kv.lease()};
}

// Gives the exclusive end of the key range for a prefix by raising its last byte: "/a/" ends at
// "/a0". Trailing 0xff bytes cannot be raised and are dropped first.
std::string prefixRangeEnd(const std::string& prefix) {
  std::string end = prefix;
  while (!end.empty()) {
    // The cast matters where char is signed: 0xff would read as -1, pass the test and wrap to 0.
    if (static_cast<uint8_t>(end.back()) < 0xff) {
      end.back() = static_cast<char>(static_cast<uint8_t>(end.back()) + 1);
      return end;
    }
    end.pop_back();
  }
  return std::string(1, '\0');  // no upper bound: every key
}

namespace {
constexpr int64_t kDefaultRequestTimeout = 10;
constexpr int64_t kMaxRequestTimeout = 365ll * 24 * 3600;  // now + timeout must not overflow the clock

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& part : parts) out += (out.empty() ? "" : ",") + part;
  return out;
}
}  // namespace

// A RequestTimeout of 0 or less means the default, and a huge one is capped at a year.
Connection::Connection(const Config& cfg)
    : endpoints_(joined(cfg.Endpoints)),
      request_timeout_(cfg.RequestTimeout > 0 ? std::min<int64_t>(cfg.RequestTimeout, kMaxRequestTimeout)
                                              : kDefaultRequestTimeout),
      username_(cfg.Username),
      password_(cfg.Password) {
  for (const auto& endpoint : cfg.Endpoints) channels_.push_back(makeChannel(endpoint));
}

// Goes round the endpoints, one slice each, until one connects or the deadline passes. There must
// be at least one endpoint: the loop indexes channels_ and divides by its size.
Result<void> Connection::Dial(std::optional<std::chrono::system_clock::time_point> deadline) {
  if (!deadline) deadline = std::chrono::system_clock::now() + std::chrono::seconds(config::kDefaultDialTimeout);
  for (size_t i = 0;; i = (i + 1) % channels_.size()) {
    const auto until = std::min(std::chrono::system_clock::now() + kDialSlice, *deadline);
    if (channels_[i]->WaitForConnected(until)) {
      {
        // The lock ends with this block because Authenticate takes mu_ again through Channel().
        std::lock_guard lock(mu_);
        current_ = i;
      }
      return Authenticate();
    }
    if (std::chrono::system_clock::now() >= *deadline) {
      return Unexpected(expired());
    }
  }
}

std::shared_ptr<grpc::Channel> Connection::Channel() {
  std::lock_guard lock(mu_);
  return channels_[current_];
}

void Connection::Authorize(grpc::ClientContext& cc) {
  std::lock_guard lock(mu_);
  if (!token_.empty()) cc.AddMetadata(std::string(kTokenKey), token_);
}

// Moves on only if `failed` is still in use. When two calls fail on the same channel, the second
// finds it already replaced and does not skip an endpoint.
void Connection::Rotate(const std::shared_ptr<grpc::Channel>& failed) {
  std::lock_guard lock(mu_);
  if (channels_[current_] == failed) current_ = (current_ + 1) % channels_.size();
}

Result<void> Connection::Authenticate() {
  if (username_.empty() || password_.empty()) return {};
  etcdserverpb::AuthenticateRequest request;
  request.set_name(username_);
  request.set_password(password_);
  etcdserverpb::AuthenticateResponse response;
  grpc::ClientContext cc;
  // Login has a fixed limit of its own and does not use the deadline of the call that caused it.
  cc.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  auto stub = etcdserverpb::Auth::NewStub(Channel());
  const grpc::Status status = stub->Authenticate(&cc, request, &response);
  if (!status.ok() && status.error_message().find("authentication is not enabled") != std::string::npos) {
    // A server without authentication serves anyone: go on without a token.
    std::call_once(auth_off_logged_, [&] {
      logger::Warnf("etcd %s 未开启认证, 不使用用户 %s 的令牌: %s", endpoints_, username_, status.error_message());
    });
    return {};
  }
  if (!status.ok()) return Unexpected(statusError(status));
  // The token goes out as metadata on every call; gRPC would abort on a bad one.
  if (auto ok = base::CheckHeaderValue(kTokenKey, response.token()); !ok) return ok;
  // Locked only now, so other calls are not held up while the login is under way.
  std::lock_guard lock(mu_);
  token_ = response.token();
  return {};
}

Error Connection::expired() const { return Errorf("etcd %s: %w", endpoints_, base::ErrDeadlineExceeded()); }

// `attempt` can run several times for one call, each time with a new context and perhaps another
// channel, so it must not rely on being run once.
Result<void> Connection::Call(const Context& ctx, const Attempt& attempt) {
  // A server that accepts and never answers must not hold the caller for ever.
  const auto deadline = ctx.Deadline().value_or(std::chrono::system_clock::now() + request_timeout_);
  bool renewed = false;
  size_t failures = 0;
  while (true) {
    // Checked at the top of each round, so a cancelled caller is noticed between attempts, even
    // while every endpoint is down.
    if (Error err = ctx.Err()) return Unexpected(err);
    if (std::chrono::system_clock::now() >= deadline) {
      return Unexpected(expired());
    }
    auto channel = Channel();
    // Like Dial: wait for the endpoint in use, moving on to the next while it is down.
    auto until = std::min(std::chrono::system_clock::now() + kDialSlice, deadline);
    // An endpoint that is down does not count as a failure below; only the deadline or the context
    // ends this waiting.
    if (!channel->WaitForConnected(until)) {
      Rotate(channel);
      continue;
    }
    // A ClientContext serves a single RPC, so each attempt needs its own.
    grpc::ClientContext cc;
    cc.set_deadline(deadline);
    Authorize(cc);
    const grpc::Status status = attempt(cc, channel);
    if (status.ok()) return {};
    if (status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED) {
      return Unexpected(expired());
    }
    // One new login per call: if the fresh token is refused as well, the error goes to the caller
    // instead of looping.
    if (isInvalidToken(status) && !renewed) {
      renewed = true;
      if (auto auth = Authenticate(); !auth) return Unexpected(auth.error());
      continue;
    }
    // Allows as many retries as there are endpoints: with two, the third Unavailable is returned.
    // The count rises only for that code, as && skips it for others.
    if (status.error_code() == grpc::StatusCode::UNAVAILABLE && ++failures <= channels_.size()) {
      Rotate(channel);
      continue;
    }
    return Unexpected(statusError(status));
  }
}
}  // namespace kestrune::etcd
