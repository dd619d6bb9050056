/*
 * Keeps constant tables that turn an operation and a record-kind name into a call on one API
 * client member. Each row holds a forwarder template instantiated on a member pointer, which makes
 * it a plain function pointer of the table's call shape, beside the text for reporting a failure.
 * A caller takes the table of its operation, looks the name up with Find and calls through the
 * row, handing over the client and the context. The arrays have static storage, so the returned
 * spans and route pointers stay valid while the program runs.
 */
#include "src/interfaces/data_routes.h"

#include "src/apiclient/client.h"

namespace kestrune::interfaces::routes {
namespace {
using nlohmann::json;
using std::string_view;

// One forwarder per call shape, instantiated per member, so that a row of a
// table names its member and nothing else.
template <auto M>
Result<std::string> get(Client& c, const Context& ctx, string_view project, string_view id, Destination r) {
  // M is a template argument, so each instantiation is bound to its member at compile time and
  // needs no captured state. The destination arrives by value and is moved on, which leaves
  // nothing usable in `r` after the call.
  return (c.*M)(ctx, project, id, std::move(r));
}

// For members that report a count of their own; it reaches the caller unchanged, as does an error.
template <auto M>
Result<int64_t> counted(Client& c, const Context& ctx, string_view project, const json& query, Destination r) {
  return (c.*M)(ctx, project, query, std::move(r));
}

// Reports 0 whatever the member returns besides success.
template <auto M>
Result<int64_t> uncounted(Client& c, const Context& ctx, string_view project, const json& query, Destination r) {
  auto done = (c.*M)(ctx, project, query, std::move(r));
  // The error is wrapped anew because the member's result need not convert to a count. On success
  // a caller gets 0 even when records were found, so 0 from such a route does not mean an empty
  // answer.
  if (!done) return Unexpected(done.error());
  return 0;
}

template <auto M>
Result<void> post(Client& c, const Context& ctx, string_view project, const json& data, Destination r) {
  return (c.*M)(ctx, project, data, std::move(r));
}

// Takes both an id and a body, unlike the other shapes.
template <auto M>
Result<void> update(Client& c, const Context& ctx, string_view project, string_view id, const json& data,
                    Destination r) {
  return (c.*M)(ctx, project, id, data, std::move(r));
}

// Has the parameters of `get` but returns no string, so it fits KeyCall and not GetCall.
template <auto M>
Result<void> keyed(Client& c, const Context& ctx, string_view project, string_view key, Destination r) {
  return (c.*M)(ctx, project, key, std::move(r));
}

// Names need to be unique within one table, since Find stops at the first match. The same name may
// stand in several tables: "table" leads to GetTableSchema here and to CreateTableSchema in
// kPosts.
constexpr Route<GetCall> kGets[] = {
    {"role", get<&Client::GetRole>, "调用角色详情grpc错误,%s"},
    {"user", get<&Client::GetUser>, "调用用户详情grpc错误,%s"},
    {"dept", get<&Client::GetDept>, "调用部门详情grpc错误,%s"},
    {"flow", get<&Client::GetFlow>, "调用流程详情grpc错误,%s"},
    {"table", get<&Client::GetTableSchema>, "调用工作表详情grpc错误,%s"},
    {"report", get<&Client::GetReport>, "调用报表详情grpc错误,%s"},
    {"flowTask", get<&Client::GetFlowTask>, "调用流程任务存储grpc错误,%s"},
    {"systemVariable", get<&Client::GetSystemVariable>, "调用系统变量详情grpc错误,%s"},
};

// A row's wrapper decides whether its count means anything: "log" passes on the member's number,
// while "user" gives 0 on success.
constexpr Route<QueryCall> kQueries[] = {
    {"log", counted<&Client::QueryLog>, "调用日志grpc错误,%s"},
    {"flow", counted<&Client::QueryFlow>, "调用流程grpc错误,%s"},
    {"rule", counted<&Client::QueryRule>, "调用报警规则grpc错误,%s"},
    {"user", uncounted<&Client::QueryUser>, "调用用户grpc错误,%s"},
    {"table", uncounted<&Client::QueryTableSchema>, "调用工作表grpc错误,%s"},
    {"report", counted<&Client::QueryReport>, "调用报表grpc错误,%s"},
    {"message", counted<&Client::QueryMessage>, "调用站内信grpc错误,%s"},
    {"setting", uncounted<&Client::QuerySetting>, "调用系统配置grpc错误,%s"},
    {"flowTask", counted<&Client::QueryFlowTask>, "调用流程任务 grpc错误,%s"},
    {"reportCopy", counted<&Client::QueryReportCopy>, "调用报表副本grpc错误,%s"},
    {"statsQuery", uncounted<&Client::StatsQuery>, "调用在线设备统计grpc错误,%s"},
    {"systemVariable", uncounted<&Client::QuerySystemVariable>, "调用系统变量grpc错误,%s"},
};

// Batch forms are routes with names of their own, so the name selects them and not the shape of
// the data: an array sent to "report" still goes to CreateReport.
constexpr Route<PostCall> kPosts[] = {
    {"table", post<&Client::CreateTableSchema>, "调用工作表存储grpc错误,%s"},
    {"report", post<&Client::CreateReport>, "调用报表存储grpc错误,%s"},
    {"warning", post<&Client::CreateWarn>, "调用报警存储grpc错误,%s"},
    {"flowTask", post<&Client::CreateFlowTask>, "调用流程任务存储grpc错误,%s"},
    {"dataQuery", post<&Client::PostQuery>, "调用历史数据查询grpc错误,%s"},
    {"flowBatch", post<&Client::BatchCreateFlow>, "调用流程批量存储grpc错误,%s"},
    {"ruleBatch", post<&Client::BatchCreateRule>, "调用报警规则批量grpc错误,%s"},
    {"dataLatest", post<&Client::PostLatest>, "调用最新数据查询grpc错误,%s"},
    {"reportBatch", post<&Client::BatchCreateReport>, "调用报表批量存储grpc错误,%s"},
    {"warningBatch", post<&Client::BatchCreateWarn>, "调用报警批量grpc错误,%s"},
    {"flowTaskBatch", post<&Client::BatchCreateFlowTask>, "调用流程任务批量grpc错误,%s"},
    {"systemVariable", post<&Client::CreateSystemVariable>, "调用系统变量存储grpc错误,%s"},
    {"reportCopyBatch", post<&Client::BatchCreateReportCopy>, "调用报表副本存储grpc错误,%s"},
    {"flowTriggerRecord", post<&Client::CreateFlowTriggerRecord>, "调用流程触发记录存储grpc错误,%s"},
};

constexpr Route<UpdateCall> kUpdates[] = {
    {"flow", update<&Client::UpdateFlow>, "调用流程修改grpc错误,%s"},
    {"systemVariable", update<&Client::UpdateSystemVariable>, "调用系统变量修改grpc错误,%s"},
};

// The key handed to these members is the record id.
constexpr Route<KeyCall> kDeletes[] = {
    {"table", keyed<&Client::DeleteTableSchema>, "调用工作表删除grpc错误,%s"},
    {"systemVariable", keyed<&Client::DeleteSystemVariable>, "调用系统变量删除grpc错误,%s"},
};

}  // namespace

// The span takes its length from the array, so a row added to a table is found without a change
// here.
std::span<const Route<GetCall>> Gets() { return kGets; }
std::span<const Route<QueryCall>> Queries() { return kQueries; }
std::span<const Route<PostCall>> Posts() { return kPosts; }
std::span<const Route<UpdateCall>> Updates() { return kUpdates; }
std::span<const Route<KeyCall>> Deletes() { return kDeletes; }
// Has no rows, so Find returns nullptr for whatever name is asked.
std::span<const Route<KeyCall>> PermissionFilters() { return {}; }
}  // namespace kestrune::interfaces::routes
