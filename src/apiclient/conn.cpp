#include "src/apiclient/conn.h"

#include <algorithm>

#include "src/base/header_value.h"
#include "src/logger/logger.h"

namespace kestrune::apiclient {
namespace {
constexpr size_t kSubsetSize = 25;
// Replies carry whole record lists (a project's flows can run to megabytes);
// gRPC's default of 4 MiB would refuse them.
constexpr int kMaxReplyBytes = 256 << 20;

std::shared_ptr<grpc::Channel> newChannel(const std::string& address) {
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(kMaxReplyBytes);
  return grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), args);
}

std::string codeName(grpc::StatusCode code) {
  static const char* const kNames[] = {
      "OK",       "Canceled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated"};
  auto i = static_cast<size_t>(code);
  return i < std::size(kNames) ? kNames[i] : "Code(" + std::to_string(i) + ")";
}

// gRPC aborts the process on a value it refuses: such a value fails its call instead.
Result<void> addMetadata(grpc::ClientContext& context, const std::string& key, const std::string& value) {
  if (auto ok = base::CheckHeaderValue(key, value); !ok) return ok;
  context.AddMetadata(key, value);
  return {};
}
}  // namespace

Error StatusError(const grpc::Status& status) {
  return Errorf("rpc error: code = %s desc = %s", codeName(status.error_code()), status.error_message());
}

Conn::CallCounters& Conn::countersOf(const std::string& method) {
  // A few dozen methods: each thread finds their counters once and keeps them,
  // so a call pays a lookup in its own table and two atomic increments.
  thread_local std::map<std::string, std::unique_ptr<CallCounters>, std::less<>> known;
  auto& slot = known[method];
  if (!slot) {
    auto& m = base::metrics::Service();
    slot.reset(new CallCounters{m.platformCalls.With({method}), m.platformCallErrors.With({method})});
  }
  return *slot;
}

Conn::Conn(std::string name, std::shared_ptr<Watcher> watcher, Filter filter, CallCredential credential,
           std::chrono::seconds timeout)
    : name_(std::move(name)),
      watcher_(std::move(watcher)),
      filter_(std::move(filter)),
      credential_(std::move(credential)),
      timeout_(timeout) {}

Conn::~Conn() {
  Close();
  // A cancelled call completes at once; its callback must not find the connection gone.
  std::unique_lock lock(mu_);
  drained_.wait_for(lock, std::chrono::seconds(5), [this] { return inFlight_.empty(); });
}

void Conn::Close() {
  watcher_->Stop();
  std::lock_guard lock(mu_);
  channels_.entries().clear();
  closed_ = true;
  // Each completes with CANCELLED on a gRPC thread, which untracks it; one
  // waiting for a token fails unsent as its wait notices the cancellation.
  for (AsyncCall* call : inFlight_) {
    call->context.TryCancel();
    if (call->stopWait) call->stopWait();
  }
}

bool Conn::track(AsyncCall* call) {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  inFlight_.insert(call);
  return true;
}

void Conn::untrack(AsyncCall* call) {
  std::lock_guard lock(mu_);
  inFlight_.erase(call);
  if (inFlight_.empty()) drained_.notify_all();
}

Result<Conn::Route> Conn::routeOf(const Context& ctx, grpc::ClientContext& context) {
  Route route;
  route.instances = watcher_->Instances(&route.generation);
  route.accepted = filter_(ctx, route.instances);
  std::erase_if(route.accepted, [](const ServiceInstance& i) { return EndpointOf(i, "grpc").empty(); });
  if (route.accepted.size() > kSubsetSize) route.accepted.resize(kSubsetSize);
  if (route.accepted.empty()) {
    return Unexpected(StatusError(grpc::Status(grpc::StatusCode::UNAVAILABLE, "no instance available")));
  }
  route.deadline = base::Clock::now() + timeout_;
  if (auto own = ctx.Deadline(); own && *own < route.deadline) route.deadline = *own;
  context.set_deadline(route.deadline);
  if (const MD* md = OutgoingMetadata(ctx)) {
    for (const auto& [key, value] : *md) {
      if (auto ok = addMetadata(context, key, value); !ok) return Unexpected(ok.error());
    }
  }
  return route;
}

Result<std::shared_ptr<grpc::Channel>> Conn::channelFor(const Route& route, const MD& extra,
                                                        grpc::ClientContext& context) {
  for (const auto& [key, value] : extra) {
    std::string lower = key;  // gRPC refuses upper-case metadata keys
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (auto ok = addMetadata(context, lower, value); !ok) return Unexpected(ok.error());
  }
  return channelTo(balancer_.Pick(route.accepted), route.instances, route.generation);
}

Result<std::shared_ptr<grpc::Channel>> Conn::prepare(const Context& ctx, const std::string& method,
                                                     grpc::ClientContext& context, MD* sent) {
  auto route = routeOf(ctx, context);
  if (!route) return Unexpected(route.error());
  MD extra;
  if (credential_.metadata) {
    // A wait for a token ends with the call's deadline at the latest.
    const auto wait = base::WithDeadline(ctx, route->deadline);
    auto got = credential_.metadata(wait.ctx, method);
    wait.cancel();
    if (!got) return Unexpected(got.error());
    extra = std::move(*got);
  }
  auto channel = channelFor(*route, extra, context);
  if (sent != nullptr) *sent = std::move(extra);
  return channel;
}

void Conn::metadataAsync(const Context& ctx, const std::string& method, std::function<void(Result<MD>)> done) {
  if (credential_.metadataAsync) return credential_.metadataAsync(ctx, method, std::move(done));
  if (credential_.metadata) return done(credential_.metadata(ctx, method));
  done(MD{});
}

std::shared_ptr<grpc::Channel> Conn::channelTo(const std::string& address,
                                               const std::vector<ServiceInstance>& announced, uint64_t generation) {
  std::lock_guard lock(mu_);
  const bool current = channels_.Follow(announced, generation);
  auto& channels = channels_.entries();
  if (auto it = channels.find(address); it != channels.end()) return it->second;
  auto channel = newChannel(address);
  // An address withdrawn since the call read the instances: its channel serves that call alone.
  if (current) channels.emplace(address, channel);
  return channel;
}

size_t Conn::Channels() {
  std::lock_guard lock(mu_);
  return channels_.entries().size();
}

std::chrono::seconds CallTimeout(const Config& cfg) {
  // Capped at a year so that now + timeout cannot overflow the clock.
  constexpr uint64_t kMaxTimeout = 365ull * 24 * 3600;
  return std::chrono::seconds(cfg.Timeout == 0 ? 60 : std::min(cfg.Timeout, kMaxTimeout));
}

Result<std::shared_ptr<Watcher>> WatchReady(const Registry& registry, const std::string& name,
                                            std::chrono::milliseconds watch_wait) {
  auto watcher = registry.Watch(name);
  if (!watcher->WaitReady(watch_wait)) {
    watcher->Stop();
    return Unexpected(Error::New("discovery create watcher overtime"));
  }
  if (auto err = watcher->Err()) return Unexpected(err);
  return watcher;
}

Result<std::shared_ptr<Conn>> CreateConn(const std::string& name, const Config& cfg, const Registry& registry,
                                         CallCredential credential, std::chrono::milliseconds watch_wait) {
  const auto& filter = FilterOf(cfg, name);
  const auto timeout = CallTimeout(cfg);
  logger::Infof("grpc create conn,serviceName: %s config: %+v", name, MaskedConfig(cfg));
  auto watcher = WatchReady(registry, name, watch_wait);
  if (!watcher) return Unexpected(watcher.error());
  return std::make_shared<Conn>(name, std::move(*watcher), Metadata(filter), std::move(credential), timeout);
}
}  // namespace kestrune::apiclient
