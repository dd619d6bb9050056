#include "src/apiclient/auth.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include <nlohmann/json.hpp>

#include "api/api.pb.h"
#include "src/apiclient/errors.h"
#include "src/apiclient/no_token.h"
#include "src/base/json.h"
#include "src/base/response_error.h"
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

// Callers failing for want of a token, told once a spell: when the first
// fails and when a token is had again, not once a call.
struct TokenClient::Spell {
  std::mutex mu;
  bool failing = false;  // guarded by mu

  void Failed(const Error& why) {
    {
      std::lock_guard lock(mu);
      if (std::exchange(failing, true)) return;
    }
    logger::Errorf("取不到访问令牌, 需要令牌的调用都失败, 直到再取得令牌: %v", why);
  }
  void Ended() {
    {
      std::lock_guard lock(mu);
      if (!std::exchange(failing, false)) return;
    }
    logger::Infof("访问令牌已重新取得, 需要令牌的调用恢复");
  }
};

namespace {
// A failure marked ErrNoToken, with the text it always had.
Error noToken(const std::string& text) {
  base::ResponseError record;
  record.ERR = Errorf("%s%w", text, ErrNoToken());
  record.Message = text;
  return Error::FromResponse(std::move(record));
}
}  // namespace

Result<std::string> TokenClient::answer(const Result<apiclient::Token>* outcome, const Context& ctx, Spell& spell) {
  if (outcome != nullptr && *outcome) return (*outcome)->AccessToken;
  const Error why = ctx.Err();
  const Error failure = outcome != nullptr
                            ? noToken(outcome->error().Text())
                            : noToken(base::Sprintf("请求错误, %s", why ? why : base::ErrDeadlineExceeded()));
  if (!why.Is(base::ErrCanceled())) spell.Failed(failure);
  return Unexpected(failure);
}

TokenClient::TokenClient(Config cfg, base::Executor& tasks, base::Now now)
    : cfg_(std::move(cfg)), tasks_(tasks), now_(std::move(now)), spell_(std::make_shared<Spell>()) {}

void TokenClient::SetClient(std::shared_ptr<ServiceClient> spm, std::shared_ptr<ServiceClient> core) {
  std::lock_guard lock(lock_);
  spmClient_ = std::move(spm);
  coreClient_ = std::move(core);
}

// Whole seconds: the token is not used from its expiry second on.
int64_t TokenClient::second() const {
  return std::chrono::floor<std::chrono::seconds>(now_()).time_since_epoch().count();
}

std::shared_ptr<TokenFlight> TokenClient::join(std::string* cached) {
  std::lock_guard lock(lock_);
  adoptLocked();
  const int64_t now = second();
  const bool valid = hasToken_ && now < authToken_.ExpiresAt;
  if (valid && now < refreshAt_) {
    *cached = authToken_.AccessToken;
    return nullptr;
  }
  if (!flight_) flight_ = startLocked(valid);
  if (valid) {
    *cached = authToken_.AccessToken;
    return nullptr;
  }
  return flight_;
}

Result<std::string> TokenClient::Token(const Context& ctx) {
  std::string cached;
  auto flight = join(&cached);
  if (!flight) return cached;
  const bool ended = flight->Wait(ctx);
  if (ended) {
    std::lock_guard lock(lock_);
    adoptLocked();
  }
  return answer(ended ? &flight->Outcome() : nullptr, ctx, *spell_);
}

void TokenClient::TokenAsync(const Context& ctx, TokenDone done) {
  std::string cached;
  auto flight = join(&cached);
  if (!flight) return done(std::move(cached));
  // The answer reaches the spell, not this client: the next caller takes the fetch in.
  flight->Join(ctx, [ctx, spell = spell_, done = std::move(done)](const Result<apiclient::Token>* outcome) {
    done(answer(outcome, ctx, *spell));
  });
}

std::shared_ptr<TokenFlight> TokenClient::startLocked(bool ahead) {
  auto flight = std::make_shared<TokenFlight>(ahead, tasks_);
  // The task holds what the fetch needs, not the token client, which may go first.
  auto fetch = [flight, spell = spell_, cfg = cfg_, spm = spmClient_, core = coreClient_] {
    auto outcome = fetchToken(cfg, spm, core);
    if (outcome) spell->Ended();
    flight->Finish(std::move(outcome));
  };
  if (!tasks_.Go(std::move(fetch))) flight->Finish(Unexpected(Plainf("请求错误, %s", "shutting down")));
  return flight;
}

void TokenClient::adoptLocked() {
  if (!flight_ || !flight_->Done()) return;
  const auto flight = std::move(flight_);  // leaves flight_ empty
  const int64_t now = second();
  const Result<apiclient::Token>& result = flight->Outcome();
  if (!result) {
    if (flight->ahead) {
      logger::Warnf("访问令牌提前刷新失败, %d 秒后再试: %s", kAheadRetrySeconds, result.error());
      refreshAt_ = now + kAheadRetrySeconds;
    }
    return;
  }
  authToken_ = *result;
  hasToken_ = true;
  refreshAt_ = refreshPoint(authToken_.ExpiresAt, now);
}

void TokenClient::Forget(const std::string& token) {
  std::lock_guard lock(lock_);
  if (!hasToken_ || authToken_.AccessToken != token) return;
  hasToken_ = false;
  logger::Warnf("访问令牌被平台拒绝, 下次调用重新获取");
}

Result<std::shared_ptr<TokenClient>> CustomCredential::tokensFor(const Context& ctx, const std::string& method) const {
  if (method.empty()) return Unexpected(Plain("客户端上下文错误"));
  if (method == "/spm.UserService/GetToken" || method == "/core.AppService/GetToken" ||
      method == "/grpc.health.v1.Health/Watch") {
    return nullptr;
  }
  if (const MD* md = OutgoingMetadata(ctx)) {
    if (auto it = md->find("authorization"); it != md->end() && !it->second.empty()) return nullptr;
  }
  auto client = f_ ? f_() : nullptr;
  if (client == nullptr) return Unexpected(Plain("客户端上下文错误"));
  return client;
}

Result<MD> CustomCredential::GetRequestMetadata(const Context& ctx, const std::string& method) const {
  auto client = tokensFor(ctx, method);
  if (!client) return Unexpected(client.error());
  if (*client == nullptr) return MD{};
  auto token = (*client)->Token(ctx);
  if (!token) return Unexpected(token.error());
  return MD{{"Authorization", *token}};
}

void CustomCredential::GetRequestMetadataAsync(const Context& ctx, const std::string& method,
                                               std::function<void(Result<MD>)> done) const {
  auto client = tokensFor(ctx, method);
  if (!client) return done(Unexpected(client.error()));
  if (*client == nullptr) return done(MD{});
  (*client)->TokenAsync(ctx, [done = std::move(done)](Result<std::string> token) {
    if (!token) return done(Unexpected(token.error()));
    done(MD{{"Authorization", *token}});
  });
}

void CustomCredential::Refused(const MD& sent) const {
  auto it = sent.find("Authorization");
  if (it == sent.end()) return;
  if (auto client = f_ ? f_() : nullptr) client->Forget(it->second);
}

CallCredential CustomCredential::AsCallCredential(std::shared_ptr<CustomCredential> self) const {
  return {.metadata = [self](const Context& ctx,
                             const std::string& method) { return self->GetRequestMetadata(ctx, method); },
          .metadataAsync =
              [self](const Context& ctx, const std::string& method, std::function<void(Result<MD>)> done) {
                self->GetRequestMetadataAsync(ctx, method, std::move(done));
              },
          .refused = [self](const MD& sent) { self->Refused(sent); }};
}
}  // namespace kestrune::apiclient
