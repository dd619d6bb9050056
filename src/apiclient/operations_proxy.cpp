// The data-service proxy: runs a data interface and hands back the HTTP reply
// it produced. Its reply message is not api.Response, so it has a path of its own.
#include "dataService/ds.pb.h"
#include "src/apiclient/call_path.h"
#include "src/apiclient/client.h"
#include "src/apiclient/errors.h"
#include "src/util/aaes/base64.h"

namespace kestrune::interfaces {
void to_json(nlohmann::json& j, const ProxyResult& r) {
  j = {{"code", r.Code}, {"headers", aaes::EncodeStdBase64(r.Headers)}, {"body", aaes::EncodeStdBase64(r.Body)}};
}

void from_json(const nlohmann::json& j, ProxyResult& r) {
  r.Code = j.value("code", 0);
  auto bytes = [&j](const char* key) {
    auto decoded = aaes::DecodeStdBase64(j.value(key, ""));
    if (!decoded.ok) throw std::invalid_argument(std::string(key) + " is not base64");
    return decoded.bytes;
  };
  r.Headers = bytes("headers");
  r.Body = bytes("body");
}
}  // namespace kestrune::interfaces

namespace kestrune::apiclient {
namespace {
// The refusal part of the reply, judged as any api.Response is.
api::Response verdictOf(const dataService::ProxyResponse& reply) {
  api::Response r;
  r.set_status(reply.status());
  r.set_code(reply.code());
  r.set_info(reply.info());
  r.set_detail(reply.detail());
  return r;
}
}  // namespace

Result<ProxyResult> Client::DataInterfaceProxy(const Context& ctx, std::string_view projectId, std::string_view key,
                                               const nlohmann::json& data) {
  if (key.empty()) return Unexpected(Plain("key为空"));
  if (data.is_null()) return Unexpected(Plain("请求数据为空"));
  auto conn = StubOf(*DataServiceClient);
  if (!conn) return Unexpected(conn.error());
  auto body = EncodeJson(data);
  if (!body) return Unexpected(Plainf("序列化请求数据错误,%s", body.error()));
  dataService::Request request;
  request.set_key(std::string(key));
  request.set_data(*body);
  dataService::ProxyResponse reply;
  auto call = GetGrpcContext(ctx, ProjectHeader(projectId));
  if (auto ok = (*conn)->Invoke(call, "/dataService.DataService/Proxy", request, &reply); !ok) {
    return Unexpected(Plainf("请求错误, %s", ok.error()));
  }
  if (!reply.status()) {
    const auto verdict = verdictOf(reply);
    return Unexpected(ShapeB(&verdict));
  }
  return ProxyResult{reply.http_code(), reply.headers(), reply.result()};
}
}  // namespace kestrune::apiclient
