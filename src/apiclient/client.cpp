#include "src/apiclient/client.h"

#include "api/api.pb.h"
#include "engine/engine.pb.h"
#include "src/apiclient/errors.h"
#include "src/apiclient/http_token.h"
#include "src/logger/logger.h"

namespace kestrune::apiclient {
namespace {
// JSON text of `value`; nlohmann refuses text that is not UTF-8.
Result<std::string> encode(const nlohmann::json& value) {
  try {
    return value.dump();
  } catch (const std::exception& e) {
    return Unexpected(Error::New(e.what()));
  }
}

Result<void> decodeInto(const std::string& bytes, const interfaces::Destination& result) {
  if (result.Empty()) return {};
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(bytes);
  } catch (const std::exception& e) {
    return Unexpected(Plainf("解析请求结果错误, %s", e.what()));
  }
  if (auto ok = result.Decode(j); !ok) return Unexpected(Plainf("解析请求结果错误, %s", ok.error()));
  return {};
}
}  // namespace

Result<void> Client::QueryProject(const Context& ctx, const nlohmann::json& query, interfaces::Destination result) {
  auto conn = SpmClient->Stub();
  if (!conn) return Unexpected(Plainf("获取客户端错误, %s", conn.error()));
  auto body = encode(query);
  if (!body) return Unexpected(Plainf("序列化查询参数为空, %s", body.error()));
  api::QueryRequest request;
  request.set_query(*body);
  api::Response reply;
  if (auto ok = (*conn)->Invoke(ctx, "/spm.ProjectService/Query", request, &reply); !ok) {
    return Unexpected(Plainf(", %s", ok.error()));
  }
  if (!reply.status()) return Unexpected(ShapeB(&reply));
  return decodeInto(reply.result(), result);
}

Result<RunResponse> Client::Run(const Context& ctx, std::string_view projectId, std::string_view flowConfig,
                                std::string_view elementB, const nlohmann::json& variables) {
  auto vars = encode(variables);
  if (!vars) return Unexpected(Plainf("序列化变量错误,%s", vars.error()));
  auto conn = FlowEngineClient->Stub();
  if (!conn) return Unexpected(Plainf("获取客户端错误,%s", conn.error()));
  auto call = GetGrpcContext(ctx, {{"x-request-project", std::string(projectId)}});
  engine::RunRequest request;
  request.set_projectid(std::string(projectId));
  request.set_config(std::string(flowConfig));
  request.set_element(std::string(elementB));
  request.set_variables(*vars);
  engine::RunResponse reply;
  if (auto ok = (*conn)->Invoke(call, "/engine.EngineService/Run", request, &reply); !ok) {
    return Unexpected(Plainf("流程执行错误,%s", ok.error()));
  }
  return RunResponse{reply.job()};
}

Built BuildClient(std::shared_ptr<etcd::Client> cli, Config cfg, NowFunc now) {
  if (cfg.Timeout == 0) cfg.Timeout = 120;
  auto registry = std::make_shared<Registry>(std::move(cli), "/microservices");
  auto client = std::make_shared<Client>();
  client->Tokens = std::make_shared<TokenClient>(cfg, std::move(now));
  // The credential reaches the token client weakly: service clients must not keep it alive.
  std::weak_ptr<TokenClient> weak = client->Tokens;
  auto credential = std::make_shared<CustomCredential>([weak] { return weak.lock(); });
  const auto call_credential = credential->AsCallCredential(credential);
  const std::vector<Middleware> middlewares = {HttpToken([weak] { return weak.lock(); })};
  auto make = [&](const char* name) {
    return std::make_shared<ServiceClient>(name, cfg, registry, call_credential, middlewares);
  };
  client->SpmClient = make("spm");
  client->CoreClient = make("core");
  client->Tokens->SetClient(client->SpmClient, client->CoreClient);
  client->FlowClient = make("flow");
  client->WarningClient = make("warning");
  client->DriverClient = make("driver");
  client->DataServiceClient = make("data-service");
  client->FlowEngineClient = make("flow-engine");
  client->ReportClient = make("report");
  client->LiveClient = make("live");
  base::Cleanup cleanup = [client] {
    for (const auto& service : {client->SpmClient, client->CoreClient, client->FlowClient, client->WarningClient,
                                client->DriverClient, client->DataServiceClient, client->FlowEngineClient,
                                client->ReportClient, client->LiveClient}) {
      service->Close();
    }
  };
  return {client, std::move(cleanup)};
}
}  // namespace kestrune::apiclient
