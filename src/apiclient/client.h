// The platform API client: one service client per platform service, sharing
// one discovery registry and one token credential, and the operations the
// service calls.
#pragma once

#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/apiclient/auth.h"
#include "src/apiclient/destination.h"
#include "src/apiclient/operations.h"
#include "src/apiclient/proxy_result.h"
#include "src/apiclient/service.h"
#include "src/base/cleanup.h"
#include "src/etcd/client.h"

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

  // Operations with signatures of their own (operations_special.cpp). Each
  // runs the same call path; the differences are noted per operation.

  // The user of `token`, sent as "Authorization" ("token is empty" when empty).
  [[nodiscard]] Result<void> GetCurrentUserInfo(const Context& ctx, std::string_view projectId, std::string_view token,
                                                Destination result);
  // Devices of a driver and group ("groupId is empty" when `groupId` is empty).
  [[nodiscard]] Result<void> QueryTableSchemaDeviceByDriverAndGroup(const Context& ctx, std::string_view projectId,
                                                                    std::string_view driverId, std::string_view groupId,
                                                                    Destination result);
  // Sends an empty query.
  [[nodiscard]] Result<void> QueryEmulator(const Context& ctx, std::string_view projectId, Destination result);
  // Updates the records `query` selects; `updateData` is not checked for presence.
  [[nodiscard]] Result<void> UpdateManyTableData(const Context& ctx, std::string_view projectId,
                                                 std::string_view tableName, const nlohmann::json& query,
                                                 const nlohmann::json& updateData, Destination result);
  // `ids` travel as the JSON data of a create request.
  [[nodiscard]] Result<void> FindTableDataDeptByDeptIDs(const Context& ctx, std::string_view projectId,
                                                        const std::vector<std::string>& ids, Destination result);
  // Token operations: `token` goes in "Authorization"; empty: "无Token认证信息".
  [[nodiscard]] Result<void> GetWarningFilterIDs(const Context& ctx, std::string_view projectId, std::string_view token,
                                                 Destination result);
  [[nodiscard]] Result<void> AdminRoleCheck(const Context& ctx, std::string_view projectId, std::string_view token,
                                            Destination result);
  // A get that also logs the raw result bytes at info level.
  [[nodiscard]] Result<std::string> GetBackup(const Context& ctx, std::string_view projectId, std::string_view id,
                                              Destination result);
  // Warnings, live or from `archive`. QueryWarn sends `token` as "Authorization"
  // even when empty and returns the reply's count.
  [[nodiscard]] Result<int64_t> QueryWarn(const Context& ctx, std::string_view projectId, std::string_view token,
                                          std::string_view archive, const nlohmann::json& query, Destination result);
  [[nodiscard]] Result<std::string> GetWarn(const Context& ctx, std::string_view projectId, std::string_view archive,
                                            std::string_view id, Destination result);
  // Runs the data interface `key` with `data` (a map; null: "请求数据为空").
  // Errors: "key为空", "获取客户端错误,%s", "序列化请求数据错误,%s",
  // "请求错误, %s", shape B.
  [[nodiscard]] Result<ProxyResult> DataInterfaceProxy(const Context& ctx, std::string_view projectId,
                                                       std::string_view key, const nlohmann::json& data);

  // Flow engine. "x-request-project" is `projectId` as given, empty included.
  // Starts one run of a flow. Errors: "序列化变量错误,%s", "获取客户端错误,%s",
  // "流程执行错误,%s".
  [[nodiscard]] Result<RunResponse> Run(const Context& ctx, std::string_view projectId, std::string_view flowConfig,
                                        std::string_view elementB, const nlohmann::json& variables);
  // Run without a waiting thread: `done` gets the same outcome, once, on a
  // gRPC thread (on this one when the request cannot leave).
  void RunAsync(const Context& ctx, std::string_view projectId, std::string_view flowConfig, std::string_view elementB,
                const nlohmann::json& variables, std::function<void(Result<RunResponse>)> done);
  // Resumes a waiting element of a run; errors as Run.
  [[nodiscard]] Result<void> Resume(const Context& ctx, std::string_view projectId, std::string_view jobId,
                                    std::string_view elementId, const nlohmann::json& variables);
  // Fails an element of a run; errors as Run but for serialisation.
  [[nodiscard]] Result<void> Fail(const Context& ctx, std::string_view projectId, std::string_view jobId,
                                  std::string_view elementId, std::string_view errMessage);

  // Backup files (streams.cpp). UploadBackup sends `size` bytes of `reader`
  // in chunks of at most 1024 bytes, then waits for the platform's verdict.
  // Errors: "请求错误, %s", "读取备份文件错误:%s", "grpc发送备份文件错误:%s",
  // "CloseSend错误:%s", shape A.
  [[nodiscard]] Result<void> UploadBackup(const Context& ctx, std::string_view projectId, std::string_view password,
                                          int64_t size, std::istream& reader);
  // Writes the backup `id` to `writer` as it arrives. Errors: "请求错误, %s",
  // " w.Write错误, %s", "stream.Recv错误, %s".
  [[nodiscard]] Result<void> DownloadBackup(const Context& ctx, std::string_view projectId, std::string_view id,
                                            std::string_view password, std::ostream& writer);

  // HTTP queries: GET "/core/t/schema" on core (header "x-request-project":
  // `projectId`, or "default") and GET "/spm/project" on spm, `query` (when
  // not null) as the URL parameter "query", body "{}"; the JSON reply decoded
  // into `result`. Errors: "rest error: %s" (nothing sent), "序列化查询参数为空, %v",
  // the decoded error reply, "解析请求结果错误, %s".
  [[nodiscard]] Result<void> RestQueryTableSchema(const Context& ctx, std::string_view projectId,
                                                  const nlohmann::json& query, Destination result);
  [[nodiscard]] Result<void> RestQueryProject(const Context& ctx, const nlohmann::json& query, Destination result);
};

struct Built {
  std::shared_ptr<Client> client;
  base::Cleanup cleanup;  // closes the nine service clients, spm first
};

// Builds the client over a ready settings record (no configuration centre):
// Timeout 0 becomes 120, registry "/microservices", the token client and
// credential, the nine service clients. Never connects, never fails on a
// service that is down. `now` serves the token expiry (tests).
[[nodiscard]] Built BuildClient(std::shared_ptr<etcd::Client> cli, Config cfg, base::Now now = base::SystemNow);
}  // namespace kestrune::apiclient
