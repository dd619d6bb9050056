#include "src/apiclient/auth.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>

#include <nlohmann/json.hpp>

#include "api/api.pb.h"
#include "src/apiclient/errors.h"
#include "src/base/json.h"
#include "src/logger/logger.h"

namespace kestrune::apiclient {
namespace {
// A fetch starts this long before the expiry, or half the token's lifetime
// before it when that is shorter: longer than the API time-out, so a slow
// token service is waited out while the old token still serves.
constexpr int64_t kAheadSeconds = 300;
// After a fetch ahead of expiry failed, the next one waits this long.
constexpr int64_t kAheadRetrySeconds = 10;

// The second from which a token valid until `expires_at`, fetched at
// `fetched`, is refreshed ahead of its expiry. Halves first: the expiry is
// the platform's number and may be anything.
int64_t refreshPoint(int64_t expires_at, int64_t fetched) {
  if (expires_at <= fetched) return expires_at;
  const int64_t half_life = std::max<int64_t>(expires_at / 2 - fetched / 2, 0);
  return expires_at - std::min(kAheadSeconds, half_life);
}

Result<Token> fetchToken(const Config& cfg, const std::shared_ptr<ServiceClient>& spm,
                         const std::shared_ptr<ServiceClient>& core) {
  std::shared_ptr<ServiceClient> client;
  std::string method;
  Context ctx = Context::Background();
  if (cfg.Type == "tenant") {
    client = spm;
    method = "/spm.UserService/GetToken";
    ctx = GetGrpcContext(ctx, {});
  } else if (cfg.Type == "project") {
    client = core;
    method = "/core.AppService/GetToken";
    ctx = GetGrpcContext(ctx, {{"x-request-project", cfg.ProjectId}});
  } else {
    return Unexpected(Plain("未知ak、sk类型"));
  }
  if (!client) return Unexpected(Plainf("获取客户端错误,%s", "客户端是空"));
  auto conn = client->Stub();
  if (!conn) return Unexpected(Plainf("获取客户端错误,%s", conn.error()));
  api::TokenRequest request;
  request.set_ak(cfg.AK);
  request.set_sk(cfg.SK);
  api::Response reply;
  if (auto ok = (*conn)->Invoke(ctx, method, request, &reply); !ok) {
    return Unexpected(Plainf("请求错误, %s", ok.error()));
  }
  if (!reply.status()) return Unexpected(Plainf("响应不成功, %s %s", reply.info(), reply.detail()));
  auto parsed = base::ParseJson(reply.result(), "token reply");
  if (!parsed) return Unexpected(Plainf("解析 token 请求结果错误, %s", parsed.error()));
  try {
    const nlohmann::json& j = *parsed;
    Token token;
    token.TokenType = j.value("tokenType", "");
    token.ExpiresAt = j.value("expiresAt", int64_t{0});
    token.AccessToken = j.value("accessToken", "");
    return token;
  } catch (const std::exception& e) {
    return Unexpected(Plainf("解析 token 请求结果错误, %s", e.what()));
  }
}
}  // namespace

// One fetch, shared by the task that runs it and every caller waiting for it.
struct TokenClient::Flight {
  const bool ahead;
  std::mutex mu;  // guards done; result is written once, before done
  std::condition_variable cv;
  bool done = false;
  Result<apiclient::Token> result;

  explicit Flight(bool ahead_of_expiry) : ahead(ahead_of_expiry) {}

  void Finish(Result<apiclient::Token> outcome) {
    {
      std::lock_guard lock(mu);
      result = std::move(outcome);
      done = true;
    }
    cv.notify_all();
  }
  bool Done() {
    std::lock_guard lock(mu);
    return done;
  }
  // True once the fetch ended; false when `ctx` ended first.
  bool Wait(const Context& ctx) {
    std::unique_lock lock(mu);
    if (ctx.Err()) return done;
    if (auto deadline = ctx.Deadline()) return cv.wait_until(lock, *deadline, [this] { return done; });
    cv.wait(lock, [this] { return done; });
    return true;
  }
};

TokenClient::TokenClient(Config cfg, base::Executor& tasks, base::Now now)
    : cfg_(std::move(cfg)), tasks_(tasks), now_(std::move(now)) {}

void TokenClient::SetClient(std::shared_ptr<ServiceClient> spm, std::shared_ptr<ServiceClient> core) {
  std::lock_guard lock(lock_);
  spmClient_ = std::move(spm);
  coreClient_ = std::move(core);
}

// Whole seconds: the token is not used from its expiry second on.
int64_t TokenClient::second() const {
  return std::chrono::floor<std::chrono::seconds>(now_()).time_since_epoch().count();
}

Result<std::string> TokenClient::Token(const Context& ctx) {
  std::shared_ptr<Flight> flight;
  {
    std::lock_guard lock(lock_);
    adoptLocked();
    const int64_t now = second();
    const bool valid = hasToken_ && now < authToken_.ExpiresAt;
    if (valid && now < refreshAt_) return authToken_.AccessToken;
    if (!flight_) flight_ = startLocked(valid);
    if (valid) return authToken_.AccessToken;
    flight = flight_;
  }
  if (!flight->Wait(ctx)) {
    Error why = ctx.Err();
    return Unexpected(Plainf("请求错误, %s", why ? why : base::ErrDeadlineExceeded()));
  }
  {
    std::lock_guard lock(lock_);
    adoptLocked();
  }
  if (!flight->result) return Unexpected(flight->result.error());
  return flight->result->AccessToken;
}

std::shared_ptr<TokenClient::Flight> TokenClient::startLocked(bool ahead) {
  auto flight = std::make_shared<Flight>(ahead);
  // The task holds what the fetch needs, not the token client, which may go first.
  auto fetch = [flight, cfg = cfg_, spm = spmClient_, core = coreClient_] {
    flight->Finish(fetchToken(cfg, spm, core));
  };
  if (!tasks_.Go(std::move(fetch))) flight->Finish(Unexpected(Plainf("请求错误, %s", "shutting down")));
  return flight;
}

void TokenClient::adoptLocked() {
  if (!flight_ || !flight_->Done()) return;
  const auto flight = std::move(flight_);  // leaves flight_ empty
  const int64_t now = second();
  if (!flight->result) {
    if (flight->ahead) {
      logger::Warnf("访问令牌提前刷新失败, %d 秒后再试: %s", kAheadRetrySeconds, flight->result.error());
      refreshAt_ = now + kAheadRetrySeconds;
    }
    return;
  }
  authToken_ = *flight->result;
  hasToken_ = true;
  refreshAt_ = refreshPoint(authToken_.ExpiresAt, now);
}

void TokenClient::Forget(const std::string& token) {
  std::lock_guard lock(lock_);
  if (!hasToken_ || authToken_.AccessToken != token) return;
  hasToken_ = false;
  logger::Warnf("访问令牌被平台拒绝, 下次调用重新获取");
}

Result<MD> CustomCredential::GetRequestMetadata(const Context& ctx, const std::string& method) const {
  if (method.empty()) return Unexpected(Plain("客户端上下文错误"));
  if (method == "/spm.UserService/GetToken" || method == "/core.AppService/GetToken" ||
      method == "/grpc.health.v1.Health/Watch") {
    return MD{};
  }
  if (const MD* md = OutgoingMetadata(ctx)) {
    if (auto it = md->find("authorization"); it != md->end() && !it->second.empty()) return MD{};
  }
  auto client = f_ ? f_() : nullptr;
  if (client == nullptr) return Unexpected(Plain("客户端上下文错误"));
  auto token = client->Token(ctx);
  if (!token) return Unexpected(token.error());
  return MD{{"Authorization", *token}};
}

void CustomCredential::Refused(const MD& sent) const {
  auto it = sent.find("Authorization");
  if (it == sent.end()) return;
  if (auto client = f_ ? f_() : nullptr) client->Forget(it->second);
}

CallCredential CustomCredential::AsCallCredential(std::shared_ptr<CustomCredential> self) const {
  return {.metadata = [self](const Context& ctx,
                             const std::string& method) { return self->GetRequestMetadata(ctx, method); },
          .refused = [self](const MD& sent) { self->Refused(sent); }};
}
}  // namespace kestrune::apiclient
