// The data-service proxy: runs a data interface and hands back the HTTP reply
// it produced. Its reply message is not api.Response, so it has a path of its own.
#include "dataService/ds.pb.h"
#include "src/apiclient/call_path.h"
#include "src/apiclient/client.h"
#include "src/apiclient/errors.h"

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
