// Every member of the operation family against the simulated platform: the
// method it calls, the request it sends, its project header and the shape of
// its failure on a status-false reply. The expected table is written from the
// platform's contract, independently of the client's own operation list.
#include <functional>

#include "tests/support/ops_stack.h"

namespace kestrune::apiclient {
namespace {
using nlohmann::json;
using Dest = Destination;
using Invoke = std::function<Error(Client&, const Context&)>;

// The arguments every case passes, by position: project "p1", then texts
// "s1", "s2", then the JSON value kBody.
const json kBody = {{"k", "v"}};

// One invoker per signature, deduced from the member.
template <class R>
Invoke call(R (Client::*m)(const Context&, std::string_view, const json&, Dest)) {
  // The member pointer is captured by value, so the returned Invoke stays usable after call() has
  // returned and can sit in the table until the test runs it. R is left open because ErrorOf
  // reduces the result to the Error the test looks at; the parameter list alone picks the
  // overload.
  return [m](Client& c, const Context& ctx) {
    json out;
    return ErrorOf((c.*m)(ctx, "p1", kBody, &out));
  };
}
template <class R>
Invoke call(R (Client::*m)(const Context&, std::string_view, std::string_view, Dest)) {
  // What "s1" stands for is left to the row: the kId rows expect it as the request's id, while
  // AdminRoleCheck's row expects an empty request and finds it in the authorization header.
  return [m](Client& c, const Context& ctx) {
    json out;
    return ErrorOf((c.*m)(ctx, "p1", "s1", &out));
  };
}
template <class R>
Invoke call(R (Client::*m)(const Context&, std::string_view, std::string_view, const json&, Dest)) {
  // Here too one position serves several meanings: "s1" comes out as the id in the kUpdate rows,
  // as the table in the kTableQuery rows and as the key in DataInterfaceProxy's row, with kBody as
  // the JSON part of each.
  return [m](Client& c, const Context& ctx) {
    json out;
    return ErrorOf((c.*m)(ctx, "p1", "s1", kBody, &out));
  };
}
template <class R>
Invoke call(R (Client::*m)(const Context&, std::string_view, std::string_view, std::string_view, Dest)) {
  // The two texts differ on purpose of the check: a member that swapped them would send {"table":
  // "s2", "id": "s1"} and fail against kTableId.
  return [m](Client& c, const Context& ctx) {
    json out;
    return ErrorOf((c.*m)(ctx, "p1", "s1", "s2", &out));
  };
}
template <class R>
Invoke call(R (Client::*m)(const Context&, std::string_view, std::string_view, std::string_view, const json&, Dest)) {
  // The longest signature covered. With UpdateTableData the four arguments part ways as header
  // "p1", table "s1", id "s2" and data kBody, which is the kTableUpdate request.
  return [m](Client& c, const Context& ctx) {
    json out;
    return ErrorOf((c.*m)(ctx, "p1", "s1", "s2", kBody, &out));
  };
}
template <class R>
Invoke call(R (Client::*m)(const Context&, const json&, Dest)) {
  // No text is passed at all, so such a member has no project to name; CreateProject and
  // QueryPmSetting come through here and their rows expect no project header.
  return [m](Client& c, const Context& ctx) {
    json out;
    return ErrorOf((c.*m)(ctx, kBody, &out));
  };
}
template <class R>
Invoke call(R (Client::*m)(const Context&, std::string_view, Dest)) {
  return [m](Client& c, const Context& ctx) {
    json out;
    return ErrorOf((c.*m)(ctx, "s1", &out));
  };
}
template <class R>
Invoke call(R (Client::*m)(const Context&, std::string_view, const json&)) {
  // A pointer to member converts only to its own exact signature, so members without a destination
  // need overloads of their own. The invoker then has no local JSON to provide.
  return [m](Client& c, const Context& ctx) { return ErrorOf((c.*m)(ctx, "p1", kBody)); };
}
template <class R>
Invoke call(R (Client::*m)(const Context&, std::string_view, std::string_view, const json&)) {
  return [m](Client& c, const Context& ctx) { return ErrorOf((c.*m)(ctx, "p1", "s1", kBody)); };
}
template <class R>
Invoke call(R (Client::*m)(const Context&, std::string_view, std::string_view)) {
  return [m](Client& c, const Context& ctx) { return ErrorOf((c.*m)(ctx, "p1", "s1")); };
}

// Spm members take no project: their "s1" is the first text after the context.
Invoke spm(Result<std::string> (Client::*m)(const Context&, std::string_view, Dest)) {
  // The result type is spelled out here instead of being deduced, so this overload and the next
  // differ only in what the member returns. A member with a third result type would need another
  // overload.
  return [m](Client& c, const Context& ctx) {
    json out;
    return ErrorOf((c.*m)(ctx, "s1", &out));
  };
}
Invoke spm(Result<void> (Client::*m)(const Context&, std::string_view, Dest)) {
  return [m](Client& c, const Context& ctx) {
    json out;
    return ErrorOf((c.*m)(ctx, "s1", &out));
  };
}
Invoke spm(Result<void> (Client::*m)(const Context&, std::string_view, const json&, Dest)) {
  // Sending these members through call() would compile, as the first overload there has the same
  // parameter list, but it would pass "p1" where the id belongs. UpdateProject would then send
  // {"id": "p1", ...} and miss kUpdate.
  return [m](Client& c, const Context& ctx) {
    json out;
    return ErrorOf((c.*m)(ctx, "s1", kBody, &out));
  };
}

// Requests as the platform records them.
const json kQuery = {{"query", kBody}};
// These constants copy kBody while they are initialised, so they must stay below it in this file;
// namespace-scope objects of one file are initialised in order of definition.
const json kId = {{"id", "s1"}};
// Update and Replace members share this request, so only the method path tells the two apart in
// the table.
const json kUpdate = {{"id", "s1"}, {"data", kBody}};
const json kCreate = {{"data", kBody}};
const json kTableQuery = {{"table", "s1"}, {"query", kBody}};
// Table first, then id, in the order the texts are passed. GetWarn takes the same two positions as
// archive and id, and so writes its request out in its row.
const json kTableId = {{"table", "s1"}, {"id", "s2"}};
const json kTableUpdate = {{"table", "s1"}, {"id", "s2"}, {"data", kBody}};
// Serves single and bulk creation alike: the body is passed on as it is, and CreateManyTableData
// differs from CreateTableData only by its method.
const json kTableCreate = {{"table", "s1"}, {"data", kBody}};

// How a refused reply shows up in the error record. For a reply with code 4321, message "信息I" and
// detail "细节D", A keeps the message and leaves both codes at 0; B stores the composed text as
// message, 4321 as code and 400 as status.
enum class Shape { A, B };
enum class Project { kP1, kNone };  // "x-request-project": "p1", or no header at all
using enum Shape;

// One row of the expected table. It is an aggregate filled by position, so a row that sets
// authorization has to write out project before it, even when that is the default kP1.
struct Member {
  const char* name;
  // Used twice: as the key under which the refusal is scripted, and as the method the recorded
  // call must carry. A wrong path here therefore makes the member miss its scripted reply as well.
  const char* method;
  // Compared as a whole with the recorded request, so an extra field fails as surely as a lacking
  // one. An argument that travels as a header must not appear here.
  json request;
  Shape shape;
  Invoke invoke;
  Project project = Project::kP1;
  const char* authorization = nullptr;  // the caller's token, when the member sends one
};

// Builds the rows afresh on each call. Most of a row is literal data; its invoker comes from
// call() or spm(), or is a lambda where the arguments are written out by hand. A shape belongs to
// the single member and not to its service: QueryFlow is B while DeleteFlow, of the same service,
// is A.
std::vector<Member> members() {
  return {
      // core, UserService
      {"QueryUser", "/core.UserService/Query", kQuery, A, call(&Client::QueryUser)},
      {"GetUser", "/core.UserService/Get", kId, A, call(&Client::GetUser)},
      {"DeleteUser", "/core.UserService/Delete", kId, A, call(&Client::DeleteUser)},
      {"UpdateUser", "/core.UserService/Update", kUpdate, A, call(&Client::UpdateUser)},
      {"ReplaceUser", "/core.UserService/Replace", kUpdate, A, call(&Client::ReplaceUser)},
      {"CreateUser", "/core.UserService/Create", kCreate, A, call(&Client::CreateUser)},
      {"GetCurrentUserInfo",
       "/core.UserService/GetCurrentUserInfo",
       {{"token", ""}},
       A,
       call(&Client::GetCurrentUserInfo),
       Project::kP1,
       "s1"},
      // core, LogService
      {"CreateLog", "/core.LogService/Create", kCreate, A, call(&Client::CreateLog)},
      {"GetLog", "/core.LogService/Get", kId, A, call(&Client::GetLog)},
      {"QueryLog", "/core.LogService/Query", kQuery, A, call(&Client::QueryLog)},
      // core, TableSchemaService
      {"QueryTableSchema", "/core.TableSchemaService/Query", kQuery, A, call(&Client::QueryTableSchema)},
      {"StatsQuery", "/core.TableSchemaService/StatsQuery", kQuery, A, call(&Client::StatsQuery)},
      {"QueryTableSchemaDeviceByDriverAndGroup",
       "/core.TableSchemaService/QueryDeviceByDriverAndGroup",
       {{"driver", "s1"}, {"group", "s2"}},
       A,
       call(&Client::QueryTableSchemaDeviceByDriverAndGroup)},
      {"QueryEmulator",
       "/core.TableSchemaService/QueryEmulator",
       {{"query", nullptr}},
       A,
       [](Client& c, const Context& ctx) {
         json out;
         // Written by hand because the project is the only text: call() would hand "s1" to a
         // member with this parameter list, and the header check wants "p1". With no query
         // argument to send, the request is expected to hold an explicit null.
         return ErrorOf(c.QueryEmulator(ctx, "p1", &out));
       }},
      {"GetTableSchema", "/core.TableSchemaService/Get", kId, A, call(&Client::GetTableSchema)},
      {"DeleteTableSchema", "/core.TableSchemaService/Delete", kId, A, call(&Client::DeleteTableSchema)},
      {"UpdateTableSchema", "/core.TableSchemaService/Update", kUpdate, A, call(&Client::UpdateTableSchema)},
      {"ReplaceTableSchema", "/core.TableSchemaService/Replace", kUpdate, A, call(&Client::ReplaceTableSchema)},
      {"CreateTableSchema", "/core.TableSchemaService/Create", kCreate, A, call(&Client::CreateTableSchema)},
      // core, TableRecordService
      {"QueryTableRecord", "/core.TableRecordService/Query", kQuery, A, call(&Client::QueryTableRecord)},
      {"GetTableRecord", "/core.TableRecordService/Get", kId, A, call(&Client::GetTableRecord)},
      {"DeleteTableRecord", "/core.TableRecordService/Delete", kId, A, call(&Client::DeleteTableRecord)},
      {"UpdateTableRecord", "/core.TableRecordService/Update", kUpdate, A, call(&Client::UpdateTableRecord)},
      {"ReplaceTableRecord", "/core.TableRecordService/Replace", kUpdate, A, call(&Client::ReplaceTableRecord)},
      {"CreateTableRecord", "/core.TableRecordService/Create", kCreate, A, call(&Client::CreateTableRecord)},
      // core, TableDataService
      {"QueryTableData", "/core.TableDataService/Query", kTableQuery, A, call(&Client::QueryTableData)},
      {"QueryTableDataByTableId", "/core.TableDataService/QueryByTableId", kTableQuery, A,
       call(&Client::QueryTableDataByTableId)},
      {"GetTableData", "/core.TableDataService/Get", kTableId, A, call(&Client::GetTableData)},
      {"DeleteTableData", "/core.TableDataService/Delete", kTableId, A, call(&Client::DeleteTableData)},
      {"DeleteManyTableData", "/core.TableDataService/DeleteMany", kTableQuery, A, call(&Client::DeleteManyTableData)},
      {"UpdateTableData", "/core.TableDataService/Update", kTableUpdate, A, call(&Client::UpdateTableData)},
      {"ReplaceTableData", "/core.TableDataService/Replace", kTableUpdate, A, call(&Client::ReplaceTableData)},
      {"CreateTableData", "/core.TableDataService/Create", kTableCreate, A, call(&Client::CreateTableData)},
      {"CreateManyTableData", "/core.TableDataService/CreateMany", kTableCreate, A, call(&Client::CreateManyTableData)},
      {"UpdateManyTableData",
       "/core.TableDataService/UpdateMany",
       {{"table", "s1"}, {"query", {{"q", 1}}}, {"data", kBody}},
       A,
       [](Client& c, const Context& ctx) {
         // The query is {"q": 1} and the data kBody, so that a member mixing up the two JSON
         // arguments is caught; with kBody in both places the request would look the same either
         // way. The destination is null here, which the member has to accept.
         return ErrorOf(c.UpdateManyTableData(ctx, "p1", "s1", {{"q", 1}}, kBody, nullptr));
       }},
      {"FindTagByID", "/core.TableDataService/FindTagByID", kTableId, A, call(&Client::FindTagByID)},
      {"FindTableDataDeptByDeptIDs",
       "/core.TableDataService/FindTableDataDeptByDeptIDs",
       {{"data", {"d1", "d2"}}},
       A,
       [](Client& c, const Context& ctx) {
         // Two ids, so the expected "data" shows both that it is an array and that the order is
         // kept. In the row's request, {"d1", "d2"} becomes a JSON array and not an object, since
         // its elements are plain strings and not pairs.
         return ErrorOf(c.FindTableDataDeptByDeptIDs(ctx, "p1", {"d1", "d2"}, nullptr));
       }},
      {"GetWarningFilterIDs", "/core.TableDataService/GetWarningFilterIDs", json::object(), A,
       call(&Client::GetWarningFilterIDs), Project::kP1, "s1"},
      // core, MessageService and DataQueryService
      {"CreateMessage", "/core.MessageService/Create", kCreate, A, call(&Client::CreateMessage)},
      {"QueryMessage", "/core.MessageService/Query", kQuery, A, call(&Client::QueryMessage)},
      {"PostLatest", "/core.DataQueryService/PostLatest", kCreate, A, call(&Client::PostLatest)},
      {"GetQuery", "/core.DataQueryService/GetQuery", kQuery, A, call(&Client::GetQuery)},
      {"PostQuery", "/core.DataQueryService/PostQuery", kCreate, A, call(&Client::PostQuery)},
      // core, RoleService, CatalogService, DeptService, SettingService, AppService
      {"QueryRole", "/core.RoleService/Query", kQuery, A, call(&Client::QueryRole)},
      {"GetRole", "/core.RoleService/Get", kId, A, call(&Client::GetRole)},
      {"AdminRoleCheck", "/core.RoleService/AdminRoleCheck", json::object(), A, call(&Client::AdminRoleCheck),
       Project::kP1, "s1"},
      {"QueryCatalog", "/core.CatalogService/Query", kQuery, A, call(&Client::QueryCatalog)},
      {"GetCatalog", "/core.CatalogService/Get", kId, A, call(&Client::GetCatalog)},
      {"QueryDept", "/core.DeptService/Query", kQuery, A, call(&Client::QueryDept)},
      {"GetDept", "/core.DeptService/Get", kId, A, call(&Client::GetDept)},
      {"QuerySetting", "/core.SettingService/Query", kQuery, A, call(&Client::QuerySetting)},
      {"QueryApp", "/core.AppService/Query", kQuery, A, call(&Client::QueryApp)},
      {"GetApp", "/core.AppService/Get", kId, A, call(&Client::GetApp)},
      // core, SystemVariableService
      {"QuerySystemVariable", "/core.SystemVariableService/Query", kQuery, A, call(&Client::QuerySystemVariable)},
      {"GetSystemVariable", "/core.SystemVariableService/Get", kId, A, call(&Client::GetSystemVariable)},
      {"DeleteSystemVariable", "/core.SystemVariableService/Delete", kId, A, call(&Client::DeleteSystemVariable)},
      {"UpdateSystemVariable", "/core.SystemVariableService/Update", kUpdate, A, call(&Client::UpdateSystemVariable)},
      {"ReplaceSystemVariable", "/core.SystemVariableService/Replace", kUpdate, A,
       call(&Client::ReplaceSystemVariable)},
      {"CreateSystemVariable", "/core.SystemVariableService/Create", kCreate, A, call(&Client::CreateSystemVariable)},
      // core, BackupService
      {"QueryBackup", "/core.BackupService/Query", kQuery, A, call(&Client::QueryBackup)},
      {"GetBackup", "/core.BackupService/Get", kId, A, call(&Client::GetBackup)},
      {"DeleteBackup", "/core.BackupService/Delete", kId, A, call(&Client::DeleteBackup)},
      {"UpdateBackup", "/core.BackupService/Update", kUpdate, A, call(&Client::UpdateBackup)},
      {"ExportBackup", "/core.BackupService/Export", kQuery, A, call(&Client::ExportBackup)},
      {"ImportBackup", "/core.BackupService/Import", kQuery, A, call(&Client::ImportBackup)},
      // spm: no project header
      {"QueryProject", "/spm.ProjectService/Query", kQuery, B,
       [](Client& c, const Context& ctx) {
         json out;
         // The query directly follows the context, with no project argument between them. The row
         // pairs this with Project::kNone, under which the header must be absent, not merely
         // empty.
         return ErrorOf(c.QueryProject(ctx, kBody, &out));
       },
       Project::kNone},
      {"GetProject", "/spm.ProjectService/Get", kId, B, spm(&Client::GetProject), Project::kNone},
      {"DeleteProject", "/spm.ProjectService/Delete", kId, B, spm(&Client::DeleteProject), Project::kNone},
      {"UpdateProject", "/spm.ProjectService/Update", kUpdate, B, spm(&Client::UpdateProject), Project::kNone},
      {"ReplaceProject", "/spm.ProjectService/Replace", kUpdate, B, spm(&Client::ReplaceProject), Project::kNone},
      {"CreateProject", "/spm.ProjectService/Create", kCreate, B, call(&Client::CreateProject), Project::kNone},
      {"QueryPmSetting", "/spm.SettingService/Query", kQuery, B, call(&Client::QueryPmSetting), Project::kNone},
      // flow
      {"QueryFlow", "/flow.FlowService/Query", kQuery, B, call(&Client::QueryFlow)},
      {"GetFlow", "/flow.FlowService/Get", kId, B, call(&Client::GetFlow)},
      {"UpdateFlow", "/flow.FlowService/Update", kUpdate, B, call(&Client::UpdateFlow)},
      {"BatchCreateFlow", "/flow.FlowService/BatchCreate", kCreate, B, call(&Client::BatchCreateFlow)},
      {"DeleteFlow", "/flow.FlowService/Delete", kId, A, call(&Client::DeleteFlow)},
      {"ReplaceFlow", "/flow.FlowService/Replace", kUpdate, A, call(&Client::ReplaceFlow)},
      {"CreateFlowTask", "/flow.FlowTaskService/Create", kCreate, B, call(&Client::CreateFlowTask)},
      {"GetFlowTask", "/flow.FlowTaskService/Get", kId, B, call(&Client::GetFlowTask)},
      {"QueryFlowTask", "/flow.FlowTaskService/Query", kQuery, B, call(&Client::QueryFlowTask)},
      {"BatchCreateFlowTask", "/flow.FlowTaskService/BatchCreate", kCreate, B, call(&Client::BatchCreateFlowTask)},
      {"DeleteFlowTask", "/flow.FlowTaskService/Delete", kId, A, call(&Client::DeleteFlowTask)},
      {"UpdateFlowTask", "/flow.FlowTaskService/Update", kUpdate, A, call(&Client::UpdateFlowTask)},
      {"ReplaceFlowTask", "/flow.FlowTaskService/Replace", kUpdate, A, call(&Client::ReplaceFlowTask)},
      {"CreateFlowTriggerRecord", "/flow.FlowTriggerRecordService/Create", kCreate, B,
       call(&Client::CreateFlowTriggerRecord)},
      // report
      {"QueryReport", "/report.ReportService/Query", kQuery, B, call(&Client::QueryReport)},
      {"GetReport", "/report.ReportService/Get", kId, B, call(&Client::GetReport)},
      {"CreateReport", "/report.ReportService/Create", kCreate, B, call(&Client::CreateReport)},
      {"BatchCreateReport", "/report.ReportService/BatchCreate", kCreate, B, call(&Client::BatchCreateReport)},
      {"DeleteReport", "/report.ReportService/Delete", kId, A, call(&Client::DeleteReport)},
      {"UpdateReport", "/report.ReportService/Update", kUpdate, A, call(&Client::UpdateReport)},
      {"ReplaceReport", "/report.ReportService/Replace", kUpdate, A, call(&Client::ReplaceReport)},
      {"QueryReportCopy", "/report.ReportCopyService/Query", kQuery, B, call(&Client::QueryReportCopy)},
      {"BatchCreateReportCopy", "/report.ReportCopyService/BatchCreate", kCreate, B,
       call(&Client::BatchCreateReportCopy)},
      {"DeleteReportCopy", "/report.ReportCopyService/Delete", kId, A, call(&Client::DeleteReportCopy)},
      {"UpdateReportCopy", "/report.ReportCopyService/Update", kUpdate, A, call(&Client::UpdateReportCopy)},
      {"ReplaceReportCopy", "/report.ReportCopyService/Replace", kUpdate, A, call(&Client::ReplaceReportCopy)},
      // warning
      {"QueryWarn",
       "/warning.WarnService/Query",
       {{"query", kBody}, {"archive", "s2"}},
       B,
       [](Client& c, const Context& ctx) {
         json out;
         // Three texts with three destinations: "p1" goes to the project header, "s1" to the
         // authorization header and "s2" into the request as the archive. The request check would
         // therefore fail if the token leaked into it.
         return ErrorOf(c.QueryWarn(ctx, "p1", "s1", "s2", kBody, &out));
       },
       Project::kP1,
       "s1"},
      {"GetWarn", "/warning.WarnService/Get", {{"archive", "s1"}, {"id", "s2"}}, B, call(&Client::GetWarn)},
      {"CreateWarn", "/warning.WarnService/Create", kCreate, B, call(&Client::CreateWarn)},
      {"BatchCreateWarn", "/warning.WarnService/BatchCreate", kCreate, B, call(&Client::BatchCreateWarn)},
      {"QueryRule", "/warning.RuleService/Query", kQuery, B, call(&Client::QueryRule)},
      {"BatchCreateRule", "/warning.RuleService/BatchCreate", kCreate, B, call(&Client::BatchCreateRule)},
      {"DeleteRule", "/warning.RuleService/Delete", kId, A, call(&Client::DeleteRule)},
      {"UpdateRule", "/warning.RuleService/Update", kUpdate, A, call(&Client::UpdateRule)},
      {"ReplaceRule", "/warning.RuleService/Replace", kUpdate, A, call(&Client::ReplaceRule)},
      // data-service
      {"QueryDataGroup", "/dataService.DataGroupService/Query", kQuery, B, call(&Client::QueryDataGroup)},
      {"CreateDataGroups", "/dataService.DataGroupService/CreateMany", kCreate, B, call(&Client::CreateDataGroups)},
      {"UpdateDataGroup", "/dataService.DataGroupService/Update", kUpdate, B, call(&Client::UpdateDataGroup)},
      {"ReplaceDataGroup", "/dataService.DataGroupService/Replace", kUpdate, B, call(&Client::ReplaceDataGroup)},
      {"DeleteDataGroup", "/dataService.DataGroupService/Delete", kId, B, call(&Client::DeleteDataGroup)},
      {"DeleteManyDataGroups", "/dataService.DataGroupService/DeleteMany", kQuery, B,
       call(&Client::DeleteManyDataGroups)},
      {"QueryDataInterface", "/dataService.DataInterfaceService/Query", kQuery, B, call(&Client::QueryDataInterface)},
      {"CreateDataInterfaces", "/dataService.DataInterfaceService/CreateMany", kCreate, B,
       call(&Client::CreateDataInterfaces)},
      {"UpdateDataInterface", "/dataService.DataInterfaceService/Update", kUpdate, B,
       call(&Client::UpdateDataInterface)},
      {"ReplaceDataInterface", "/dataService.DataInterfaceService/Replace", kUpdate, B,
       call(&Client::ReplaceDataInterface)},
      {"DeleteDataInterface", "/dataService.DataInterfaceService/Delete", kId, B, call(&Client::DeleteDataInterface)},
      {"DeleteManyDataInterfaces", "/dataService.DataInterfaceService/DeleteMany", kQuery, B,
       call(&Client::DeleteManyDataInterfaces)},
      {"DataInterfaceProxy",
       "/dataService.DataService/Proxy",
       {{"key", "s1"}, {"data", kBody}},
       B,
       call(&Client::DataInterfaceProxy)},
      // driver and live
      {"BatchCommand", "/driver.DriverService/BatchCommand", kCreate, B, call(&Client::BatchCommand)},
      {"ChangeCommand", "/driver.DriverService/ChangeCommand", kUpdate, B, call(&Client::ChangeCommand)},
      {"RtspPull", "/live.LiveService/Create", kCreate, B, call(&Client::RtspPull)},
  };
}

// Walks the table and runs one refused call per member. A refusal is enough to check both
// directions: the simulator still records the request, and the reply has to come back as an error
// of the row's shape. Most checks are EXPECT, so that one bad member does not hide the results of
// those after it.
TEST_F(OpsTest, EveryMemberCallsItsMethodWithItsRequestAndReportsItsShape) {
  const auto all = members();
  for (const Member& m : all) {
    SCOPED_TRACE(m.name);
    // The platform object outlives each round, so the calls of the previous member would otherwise
    // be counted against this one.
    platform().ClearCalls();
    // A member that calls some other method leaves its scripted reply unused. Dropping it here
    // keeps one member's failure from spilling over into the next round.
    platform().ClearScripts();
    // The three values are distinct so that the checks below can tell which part of the reply went
    // where. The last argument limits the script to one reply.
    ASSERT_TRUE(platform().Script(m.method, platformsim::Reply::Fail(4321, "信息I", "细节D"), 1));
    Error err = m.invoke(client(), ctx());
    EXPECT_TRUE(err) << "a refused reply passed";
    // Without an error there is no record to look into, so the rest of the round is skipped while
    // the loop goes on.
    if (!err) continue;
    const auto& record = Record(err);
    // Both shapes give the same text, built from the reply's detail and not from its message; they
    // differ only in the record behind it.
    EXPECT_EQ(err.Text(), "响应不成功, 细节D");
    if (m.shape == A) {
      EXPECT_EQ(record.Message, "信息I");
      // The reply did carry code 4321; shape A does not pass it on, so a caller cannot read the
      // platform's code from such an error.
      EXPECT_EQ(record.Code, 0);
      EXPECT_EQ(record.StatusCode, 0);
    } else {
      EXPECT_EQ(record.Message, "响应不成功, 细节D");
      // Only the code comes from the reply here. The status is 400 although the reply said nothing
      // of it, and ERR stays empty as no underlying error is wrapped.
      EXPECT_EQ(record.Code, 4321);
      EXPECT_EQ(record.StatusCode, 400);
      EXPECT_FALSE(record.ERR);
    }
    const auto calls = OperationCalls();
    EXPECT_EQ(calls.size(), 1u) << "calls other methods or none";
    // Guards the calls[0] below, which would be out of bounds if the member had called nothing.
    if (calls.size() != 1) continue;
    EXPECT_EQ(calls[0].method, m.method);
    EXPECT_EQ(calls[0].request, m.request) << calls[0].request.dump();
    const auto project = calls[0].Header("x-request-project");
    if (m.project == Project::kP1) {
      EXPECT_EQ(project, "p1");
    } else {
      // The dereference is evaluated only when the expectation fails, and then the header has a
      // value, so printing it is valid.
      EXPECT_FALSE(project.has_value()) << *project;
    }
    // Null means the row makes no statement about the header; it does not demand that the header
    // be absent.
    if (m.authorization != nullptr) {
      EXPECT_EQ(calls[0].Header("authorization"), m.authorization);
    }
  }
  // Pins the size of the table, so a row lost in an edit does not go unnoticed. Adding or removing
  // a member means changing this number too.
  EXPECT_EQ(all.size(), 123u);  // and Run, Resume, Fail, the two streams: cases of their own
}
}  // namespace
}  // namespace kestrune::apiclient
