#include "src/apiclient/auth.h"

#include <chrono>

#include <nlohmann/json.hpp>

#include "api/api.pb.h"
#include "src/base/json.h"
#include "src/apiclient/errors.h"
#include "src/logger/logger.h"

namespace kestrune::apiclient {

TokenClient::TokenClient(Config cfg, base::Now now) : cfg_(std::move(cfg)), now_(std::move(now)) {}

void TokenClient::SetClient(std::shared_ptr<ServiceClient> spm, std::shared_ptr<ServiceClient> core) {
  std::lock_guard lock(lock_);
  spmClient_ = std::move(spm);
  coreClient_ = std::move(core);
}

Result<std::string> TokenClient::Token() {
  std::lock_guard lock(lock_);
  // Whole seconds: the token is not used from its expiry second on.
  const int64_t second = std::chrono::floor<std::chrono::seconds>(now_()).time_since_epoch().count();
  if (hasToken_ && second < authToken_.ExpiresAt) return authToken_.AccessToken;
  auto token = getToken();
  if (!token) return Unexpected(token.error());
  authToken_ = std::move(*token);
  hasToken_ = true;
  return authToken_.AccessToken;
}

void TokenClient::Forget(const std::string& token) {
  std::lock_guard lock(lock_);
  if (!hasToken_ || authToken_.AccessToken != token) return;
  hasToken_ = false;
  logger::Warnf("访问令牌被平台拒绝, 下次调用重新获取");
}

Result<Token> TokenClient::getToken() {
  std::shared_ptr<ServiceClient> client;
  std::string method;
  Context ctx = Context::Background();
  if (cfg_.Type == "tenant") {
    client = spmClient_;
    method = "/spm.UserService/GetToken";
    ctx = GetGrpcContext(ctx, {});
  } else if (cfg_.Type == "project") {
    client = coreClient_;
    method = "/core.AppService/GetToken";
    ctx = GetGrpcContext(ctx, {{"x-request-project", cfg_.ProjectId}});
  } else {
    return Unexpected(Plain("未知ak、sk类型"));
  }
  if (!client) return Unexpected(Plainf("获取客户端错误,%s", "客户端是空"));
  auto conn = client->Stub();
  if (!conn) return Unexpected(Plainf("获取客户端错误,%s", conn.error()));
  api::TokenRequest request;
  request.set_ak(cfg_.AK);
  request.set_sk(cfg_.SK);
  api::Response reply;
  if (auto ok = (*conn)->Invoke(ctx, method, request, &reply); !ok) {
    return Unexpected(Plainf("请求错误, %s", ok.error()));
  }
  if (!reply.status()) return Unexpected(Plainf("响应不成功, %s %s", reply.info(), reply.detail()));
  auto parsed = base::ParseJson(reply.result(), "token reply");
  if (!parsed) return Unexpected(Plainf("解析 token 请求结果错误, %s", parsed.error()));
  try {
    const nlohmann::json& j = *parsed;
    apiclient::Token token;
    token.TokenType = j.value("tokenType", "");
    token.ExpiresAt = j.value("expiresAt", int64_t{0});
    token.AccessToken = j.value("accessToken", "");
    return token;
  } catch (const std::exception& e) {
    return Unexpected(Plainf("解析 token 请求结果错误, %s", e.what()));
  }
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
  auto token = client->Token();
  if (!token) return Unexpected(token.error());
  return MD{{"Authorization", *token}};
}

void CustomCredential::Refused(const MD& sent) const {
  auto it = sent.find("Authorization");
  if (it == sent.end()) return;
  if (auto client = f_ ? f_() : nullptr) client->Forget(it->second);
}

CallCredential CustomCredential::AsCallCredential(std::shared_ptr<CustomCredential> self) const {
  return {.metadata = [self](const Context& ctx, const std::string& method) { return self->GetRequestMetadata(ctx, method); },
          .refused = [self](const MD& sent) { self->Refused(sent); }};
}
}  // namespace kestrune::apiclient
