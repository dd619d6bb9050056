// The two HTTP queries of the client.
#include "src/apiclient/call_path.h"
#include "src/apiclient/client.h"
#include "src/apiclient/errors.h"
#include "src/apiclient/http_client.h"

namespace kestrune::apiclient {
namespace {
// GET `path` with `query` (unless null) as the parameter "query" and "{}" as
// the JSON body; the reply decoded into `result`.
Result<void> restQuery(const Context& ctx, ServiceClient& service, const std::string& path, const nlohmann::json& query,
                       const Destination& result) {
  HttpRequest request;
  request.method = "GET";
  request.path = path;
  request.body = "{}";
  if (!query.is_null()) {
    auto text = EncodeJson(query);
    if (!text) return Unexpected(Plainf("序列化查询参数为空, %v", text.error()));
    request.params.emplace_back("query", std::move(*text));
  }
  auto rest = service.GetRestClient();
  if (!rest) return Unexpected(rest.error());
  request.header["Content-Type"] = "application/json";
  auto reply = (*rest)->Invoke(ctx, std::move(request));
  if (!reply) return Unexpected(reply.error());
  return DecodeInto(reply->body, result);
}
}  // namespace

Result<void> Client::RestQueryTableSchema(const Context& ctx, std::string_view projectId, const nlohmann::json& query,
                                          Destination result) {
  auto call = WithTransport(ctx, Transport{ProjectHeader(projectId)});
  return restQuery(call, *CoreClient, "/core/t/schema", query, result);
}

Result<void> Client::RestQueryProject(const Context& ctx, const nlohmann::json& query, Destination result) {
  return restQuery(ctx, *SpmClient, "/spm/project", query, result);
}
}  // namespace kestrune::apiclient
