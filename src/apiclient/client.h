// The platform API client: one service client per platform service, sharing
// one discovery registry and one token credential, and the operations the
// service calls.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "src/apiclient/auth.h"
#include "src/apiclient/service.h"
#include "src/base/cleanup.h"
#include "src/etcd/client.h"
#include "src/interfaces/destination.h"

namespace kestrune::apiclient {

struct RunResponse {
  std::string Job;  // id of the started run
};

class Client {
 public:
  std::shared_ptr<ServiceClient> SpmClient, CoreClient, FlowClient, WarningClient, DriverClient, DataServiceClient,
      FlowEngineClient, ReportClient, LiveClient;
  std::shared_ptr<TokenClient> Tokens;

  // Projects of the project service ("/spm.ProjectService/Query"), no project
  // header. Errors: "获取客户端错误, %s", "序列化查询参数为空, %s", ", %s",
  // shape B, "解析请求结果错误, %s".
  [[nodiscard]] Result<void> QueryProject(const Context& ctx, const nlohmann::json& query,
                                          interfaces::Destination result);

  // Starts one run of a flow ("/engine.EngineService/Run"); "x-request-project"
  // is `projectId` as given, empty included. Errors: "序列化变量错误,%s",
  // "获取客户端错误,%s", "流程执行错误,%s".
  [[nodiscard]] Result<RunResponse> Run(const Context& ctx, std::string_view projectId, std::string_view flowConfig,
                                        std::string_view elementB, const nlohmann::json& variables);

  // HTTP queries: GET "/core/t/schema" on core (header "x-request-project":
  // `projectId`, or "default") and GET "/spm/project" on spm, `query` (when
  // not null) as the URL parameter "query", body "{}"; the JSON reply decoded
  // into `result`. Errors: "rest error: %s" (nothing sent), "序列化查询参数为空, %v",
  // the decoded error reply, "解析请求结果错误, %s".
  [[nodiscard]] Result<void> RestQueryTableSchema(const Context& ctx, std::string_view projectId,
                                                  const nlohmann::json& query, interfaces::Destination result);
  [[nodiscard]] Result<void> RestQueryProject(const Context& ctx, const nlohmann::json& query,
                                              interfaces::Destination result);
};

struct Built {
  std::shared_ptr<Client> client;
  base::Cleanup cleanup;  // closes the nine service clients, spm first
};

// Builds the client over a ready settings record (no configuration centre):
// Timeout 0 becomes 120, registry "/microservices", the token client and
// credential, the nine service clients. Never connects, never fails on a
// service that is down. `now` serves the token expiry (tests).
[[nodiscard]] Built BuildClient(std::shared_ptr<etcd::Client> cli, Config cfg, NowFunc now = UnixNow);
}  // namespace kestrune::apiclient
