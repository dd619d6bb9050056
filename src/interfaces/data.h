// DataAquisitionClient: the name-driven face of the platform API client. Most
// operations take a record kind ("flow", "table", ...) and dispatch to the
// matching platform operation; a kind missing from the dispatch table is no
// error: nothing is called, the result is empty and the destination untouched.
// Implementations are safe for any number of concurrent callers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "src/apiclient/proxy_result.h"
#include "src/base/context.h"
#include "src/base/error.h"
#include "src/interfaces/destination.h"

namespace kestrune::interfaces {
using apiclient::ProxyResult;

// Results leave by two ways: the returned Result carries the error and, for some operations, the
// record's bytes or a count, while the records themselves go to the Destination. DataSourceProxy
// has no Destination and returns its whole reply.
class DataAquisitionClient {
 public:
  virtual ~DataAquisitionClient() = default;

  // Record-kind operations.
  [[nodiscard]] virtual Result<std::string> Get(const Context& ctx, std::string_view tableName,
                                                std::string_view project, std::string_view id, Destination result) = 0;
  // The value is the platform's count for kinds that report one, such as "flow" or "log". For
  // "table", "user" or "setting" it is 0 even when records were delivered, so 0 must not be read
  // as "nothing found".
  [[nodiscard]] virtual Result<int64_t> Query(const Context& ctx, std::string_view tableName, std::string_view project,
                                              const nlohmann::json& query, Destination result) = 0;
  // Some kinds read rather than store: "dataQuery" and "dataLatest" send `data` as a query.
  // Storing many records at once has kinds of its own, such as "flowBatch".
  [[nodiscard]] virtual Result<void> Post(const Context& ctx, std::string_view tableName, std::string_view project,
                                          const nlohmann::json& data, Destination result) = 0;
  // For "flow" an empty `id` or a null `data` is an error, found before anything is sent.
  [[nodiscard]] virtual Result<void> Update(const Context& ctx, std::string_view tableName, std::string_view project,
                                            std::string_view id, const nlohmann::json& data, Destination result) = 0;
  // Success does not prove that a record is gone, since a kind without a delete route, "flow" for
  // one, also succeeds.
  [[nodiscard]] virtual Result<void> Delete(const Context& ctx, std::string_view tableName, std::string_view project,
                                            std::string_view id, Destination result) = 0;
  // Touches nothing and never fails.
  [[nodiscard]] virtual Result<void> Replace(const Context& ctx, std::string_view tableName, std::string_view project,
                                             std::string_view id, const nlohmann::json& data, Destination result) = 0;
  // The client in data_client.cpp takes `id` as the user's token. For "warningFilter" an empty one
  // is an error.
  [[nodiscard]] virtual Result<void> GetPermissionFilter(const Context& ctx, std::string_view permissionType,
                                                         std::string_view project, std::string_view id,
                                                         Destination result) = 0;

  // Table-data operations.
  [[nodiscard]] virtual Result<std::string> GetData(const Context& ctx, std::string_view project,
                                                    std::string_view tableID, std::string_view id,
                                                    Destination result) = 0;
  // Returns no count, unlike Query. An empty `tableID` is an error rather than an unknown kind.
  [[nodiscard]] virtual Result<void> QueryData(const Context& ctx, std::string_view project, std::string_view tableID,
                                               const nlohmann::json& query, Destination result) = 0;
  [[nodiscard]] virtual Result<void> PostData(const Context& ctx, std::string_view project, std::string_view tableID,
                                              const nlohmann::json& data, Destination result) = 0;
  [[nodiscard]] virtual Result<void> UpdateData(const Context& ctx, std::string_view project, std::string_view tableID,
                                                std::string_view id, const nlohmann::json& data,
                                                Destination result) = 0;
  [[nodiscard]] virtual Result<void> DeleteData(const Context& ctx, std::string_view project, std::string_view tableID,
                                                std::string_view id, Destination result) = 0;
  // Reaches the platform, unlike Replace above, which does nothing.
  [[nodiscard]] virtual Result<void> ReplaceData(const Context& ctx, std::string_view project, std::string_view tableID,
                                                 std::string_view id, const nlohmann::json& data,
                                                 Destination result) = 0;
  // `query` selects the records and `data` is the change made to them; they travel as separate
  // fields of one request.
  [[nodiscard]] virtual Result<void> UpdateManyData(const Context& ctx, std::string_view project,
                                                    std::string_view tableID, const nlohmann::json& query,
                                                    const nlohmann::json& data, Destination result) = 0;
  // `query` is the array of records to create and not a filter, e.g. [{"name":"n1"},{"name":"n2"}]
  // creates two.
  [[nodiscard]] virtual Result<void> SaveManyData(const Context& ctx, std::string_view project,
                                                  std::string_view tableID, const nlohmann::json& query,
                                                  Destination result) = 0;
  // Here `query` is a filter again. The parameters are the same as those of SaveManyData, so the
  // compiler does not notice when the two are mixed up.
  [[nodiscard]] virtual Result<void> DeleteManyData(const Context& ctx, std::string_view project,
                                                    std::string_view tableID, const nlohmann::json& query,
                                                    Destination result) = 0;

  // Warnings, commands and the data-interface proxy.
  [[nodiscard]] virtual Result<std::string> GetWarn(const Context& ctx, std::string_view project,
                                                    std::string_view archive, std::string_view id,
                                                    Destination result) = 0;
  // `token` goes out as the caller's authorization, and an empty `archive` means the current one.
  // The two are neighbours of the same type, so swapping them still compiles.
  [[nodiscard]] virtual Result<int64_t> QueryWarn(const Context& ctx, std::string_view project, std::string_view token,
                                                  std::string_view archive, const nlohmann::json& query,
                                                  Destination result) = 0;
  [[nodiscard]] virtual Result<void> BatchCommand(const Context& ctx, std::string_view project,
                                                  const nlohmann::json& data, Destination result) = 0;
  [[nodiscard]] virtual Result<void> ChangeCommand(const Context& ctx, std::string_view project, std::string_view id,
                                                   const nlohmann::json& data, Destination result) = 0;
  // `opName` is sent as the request's key. The reply comes back as a code, headers and a body,
  // with the headers still as JSON text.
  [[nodiscard]] virtual Result<ProxyResult> DataSourceProxy(const Context& ctx, std::string_view project,
                                                            std::string_view opName, const nlohmann::json& data) = 0;
};
}  // namespace kestrune::interfaces
