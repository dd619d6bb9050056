/*
 * Turns name-driven calls into calls on one shared API client and gives each failure a text that
 * says what was being called. Record-kind operations first look their kind up in the route table
 * of their own operation, so a kind known to one can be unknown to another; the route supplies
 * both the member to call and the text. Table-data, warning and command operations skip the lookup
 * and carry their text in place. The destination is moved along to the API client, which fills it,
 * and success passes back unchanged.
 */
#include "src/interfaces/data_client.h"

#include "src/apiclient/client.h"
#include "src/interfaces/data_routes.h"

namespace kestrune::interfaces {
namespace {
using nlohmann::json;
using std::string_view;

// A failure becomes a plain error: `text` with the failure's text for %s. The
// platform's code and status are deliberately not carried over.
template <class T>
Result<T> reword(Result<T> done, const char* text) {
  // Success goes through with its value. Otherwise `text` serves as the format, so it needs a %s
  // or the reason would be lost.
  if (done) return done;
  return Unexpected(Errorf(text, done.error()));
}

// Forwards by the tables of data_routes.h; the direct operations name their
// member here. Safe for concurrent callers: `client` is only read.
class dataAquisitionClient final : public DataAquisitionClient {
 public:
  // `c` must not be null: the forwards dereference it without a check.
  explicit dataAquisitionClient(std::shared_ptr<apiclient::Client> c) : client(std::move(c)) {}

  // A kind missing from a table: no call, no error, empty result, destination untouched.
  Result<std::string> Get(const Context& ctx, string_view tableName, string_view project, string_view id,
                          Destination result) override {
    // The lookup is the sole judge of the kind, and it is exact: "Flow" or "flow " finds nothing
    // where "flow" does.
    const auto* route = routes::Find(routes::Gets(), tableName);
    if (route == nullptr) return std::string();
    // `result` is moved because the destination is handed on whole; nothing here looks at it
    // afterwards.
    return reword(route->call(*client, ctx, project, id, std::move(result)), route->text);
  }
  Result<int64_t> Query(const Context& ctx, string_view tableName, string_view project, const json& query,
                        Destination result) override {
    const auto* route = routes::Find(routes::Queries(), tableName);
    // This 0 looks the same as that of a known kind which reports no count, so a caller cannot
    // tell an unknown kind by it.
    if (route == nullptr) return 0;
    return reword(route->call(*client, ctx, project, query, std::move(result)), route->text);
  }
  Result<void> Post(const Context& ctx, string_view tableName, string_view project, const json& data,
                    Destination result) override {
    const auto* route = routes::Find(routes::Posts(), tableName);
    // An empty Result<void> is success, so a misspelt kind passes for a stored record.
    if (route == nullptr) return {};
    return reword(route->call(*client, ctx, project, data, std::move(result)), route->text);
  }
  Result<void> Update(const Context& ctx, string_view tableName, string_view project, string_view id, const json& data,
                      Destination result) override {
    const auto* route = routes::Find(routes::Updates(), tableName);
    // The kind is checked before `id` and `data`, so an unknown kind succeeds even with arguments
    // a known one would refuse.
    if (route == nullptr) return {};
    return reword(route->call(*client, ctx, project, id, data, std::move(result)), route->text);
  }
  Result<void> Delete(const Context& ctx, string_view tableName, string_view project, string_view id,
                      Destination result) override {
    const auto* route = routes::Find(routes::Deletes(), tableName);
    if (route == nullptr) return {};
    return reword(route->call(*client, ctx, project, id, std::move(result)), route->text);
  }
  // The parameters have no names because none is read. No kind is looked up either, so known and
  // unknown kinds are treated alike.
  Result<void> Replace(const Context&, string_view, string_view, string_view, const json&, Destination) override {
    return {};
  }
  // `id` is passed on as the user's token.
  Result<void> GetPermissionFilter(const Context& ctx, string_view permissionType, string_view project, string_view id,
                                   Destination result) override {
    // The table is searched by `permissionType`, which plays the part tableName has in the other
    // operations.
    const auto* route = routes::Find(routes::PermissionFilters(), permissionType);
    if (route == nullptr) return {};
    return reword(route->call(*client, ctx, project, id, std::move(result)), route->text);
  }

  Result<std::string> GetData(const Context& ctx, string_view project, string_view tableID, string_view id,
                              Destination result) override {
    // With an empty `tableID` the member fails with "表为空", and the caller reads
    // "调用工作表记录详情grpc错误,表为空".
    return reword(client->GetTableData(ctx, project, tableID, id, std::move(result)), "调用工作表记录详情grpc错误,%s");
  }
  Result<void> QueryData(const Context& ctx, string_view project, string_view tableID, const json& query,
                         Destination result) override {
    return reword(client->QueryTableData(ctx, project, tableID, query, std::move(result)), "调用工作表记录grpc错误,%s");
  }
  Result<void> PostData(const Context& ctx, string_view project, string_view tableID, const json& data,
                        Destination result) override {
    // Callers and tests compare these texts exactly, so the wording and the spacing around "grpc"
    // are part of the behaviour.
    return reword(client->CreateTableData(ctx, project, tableID, data, std::move(result)),
                  "调用工作表记录存储grpc错误,%s");
  }
  Result<void> UpdateData(const Context& ctx, string_view project, string_view tableID, string_view id,
                          const json& data, Destination result) override {
    return reword(client->UpdateTableData(ctx, project, tableID, id, data, std::move(result)),
                  "调用工作表记录修改grpc错误,%s");
  }
  Result<void> DeleteData(const Context& ctx, string_view project, string_view tableID, string_view id,
                          Destination result) override {
    return reword(client->DeleteTableData(ctx, project, tableID, id, std::move(result)),
                  "调用工作表记录删除grpc错误,%s");
  }
  Result<void> ReplaceData(const Context& ctx, string_view project, string_view tableID, string_view id,
                           const json& data, Destination result) override {
    return reword(client->ReplaceTableData(ctx, project, tableID, id, data, std::move(result)),
                  "调用工作表记录替换grpc错误,%s");
  }
  Result<void> UpdateManyData(const Context& ctx, string_view project, string_view tableID, const json& query,
                              const json& data, Destination result) override {
    // Both `query` and `data` are json, so their order here is all that keeps the filter apart
    // from the change.
    return reword(client->UpdateManyTableData(ctx, project, tableID, query, data, std::move(result)),
                  "调用工作表批量修改 grpc错误,%s");
  }
  // The records to create are `query`.
  Result<void> SaveManyData(const Context& ctx, string_view project, string_view tableID, const json& query,
                            Destination result) override {
    return reword(client->CreateManyTableData(ctx, project, tableID, query, std::move(result)),
                  "调用工作表批量增加 grpc错误,%s");
  }
  Result<void> DeleteManyData(const Context& ctx, string_view project, string_view tableID, const json& query,
                              Destination result) override {
    return reword(client->DeleteManyTableData(ctx, project, tableID, query, std::move(result)),
                  "调用工作表批量删除 grpc错误,%s");
  }

  Result<std::string> GetWarn(const Context& ctx, string_view project, string_view archive, string_view id,
                              Destination result) override {
    return reword(client->GetWarn(ctx, project, archive, id, std::move(result)), "调用报警详情grpc错误,%s");
  }
  Result<int64_t> QueryWarn(const Context& ctx, string_view project, string_view token, string_view archive,
                            const json& query, Destination result) override {
    // The token comes from the caller here, whereas Query with the kind "warning" sends an empty
    // one.
    return reword(client->QueryWarn(ctx, project, token, archive, query, std::move(result)), "调用报警grpc错误,%s");
  }
  Result<void> BatchCommand(const Context& ctx, string_view project, const json& data, Destination result) override {
    return reword(client->BatchCommand(ctx, project, data, std::move(result)), "调用BatchCommand grpc错误,%s");
  }
  Result<void> ChangeCommand(const Context& ctx, string_view project, string_view id, const json& data,
                             Destination result) override {
    return reword(client->ChangeCommand(ctx, project, id, data, std::move(result)), "调用ChangeCommand grpc错误,%s");
  }
  Result<ProxyResult> DataSourceProxy(const Context& ctx, string_view project, string_view opName,
                                      const json& data) override {
    // The failure is worded as reword would do it. On success the reply is copied out, whatever
    // code it carries: a code in the reply is a value for the caller to judge and not an error
    // here.
    auto proxied = client->DataInterfaceProxy(ctx, project, opName, data);
    if (!proxied) return Unexpected(Errorf("调用数据接口grpc错误,%s", proxied.error()));
    return *proxied;
  }

 private:
  // Shared ownership keeps the API client alive for as long as this object. The pointer is const
  // and so is never reseated, which lets concurrent calls read it without a lock.
  const std::shared_ptr<apiclient::Client> client;
};
}  // namespace

// The class is local to this file, so this is the way to get one, and callers see it through the
// interface alone.
std::shared_ptr<DataAquisitionClient> NewDataAquisitionClient(std::shared_ptr<apiclient::Client> client) {
  return std::make_shared<dataAquisitionClient>(std::move(client));
}
}  // namespace kestrune::interfaces
