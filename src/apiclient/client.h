// The platform API client: one service client per platform service, sharing
// one discovery registry and one token credential, and the operations the
// service calls.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "src/apiclient/auth.h"
#include "src/apiclient/operations.h"
#include "src/apiclient/service.h"
#include "src/base/cleanup.h"
#include "src/etcd/client.h"
#include "src/interfaces/destination.h"

namespace kestrune::apiclient {

struct RunResponse {
  std::string Job;  // id of the started run
};

// One operation per platform method. Thread-safe: operations share only the
// service clients, whose connections and token are guarded there. Every error
// is a ResponseError (errors.h).
class Client {
 public:
  std::shared_ptr<ServiceClient> SpmClient, CoreClient, FlowClient, WarningClient, DriverClient, DataServiceClient,
      FlowEngineClient, ReportClient, LiveClient;
  std::shared_ptr<TokenClient> Tokens;

  // The operations that follow one kind (operations.h), one line each in
  // operations.inc. The project header is "x-request-project": projectId, or
  // "default" when empty; the spm operations send none.
#define KESTRUNE_OP(Name, kind, ...) [[nodiscard]] KESTRUNE_SIG_##kind(Name);
#include "src/apiclient/operations.inc"
#undef KESTRUNE_OP

  // Starts one run of a flow ("/engine.EngineService/Run"); "x-request-project"
  // is `projectId` as given, empty included. Errors: "序列化变量错误,%s",
  // "获取客户端错误,%s", "流程执行错误,%s".
  [[nodiscard]] Result<RunResponse> Run(const Context& ctx, std::string_view projectId, std::string_view flowConfig,
                                        std::string_view elementB, const nlohmann::json& variables);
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
