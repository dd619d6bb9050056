// The data client's dispatch over real gRPC: every kind of every table, the
// direct operations, the rule for unknown kinds, Replace and the counts.
#include <functional>
#include <limits>
#include <optional>

#include "src/base/printf.h"
#include "src/base/response_error.h"
#include "tests/support/data_client_fixture.h"

namespace kestrune::interfaces {
namespace {
using nlohmann::json;
using platformsim::Reply;

// Stands for the token of a logged-in user, as opposed to the one the client fetches for itself.
// SetUp makes the platform accept it.
constexpr const char* kUserToken = "user-token";

// Drops the value and keeps the error, an empty one for success, so that operations of different
// result types share the CallFn signature.
template <class T>
Error errorOf(const Result<T>& done) {
  return done ? Error() : done.error();
}

using CallFn = std::function<Error(DataAquisitionClient&)>;

// What the client makes of Reply::Fail(500, "I", "D"): the detail "D" is in the text, while the
// 500 and the "I" are not.
constexpr const char* kScripted = "响应不成功, D";
// Query "warning" hands the member an empty token, which goes out as the
// caller's "Authorization"; this platform refuses it before any script.
constexpr const char* kNoToken = "请求错误, rpc error: code = Unauthenticated desc = missing authorization token";

// One expected route: the call to make, the platform method it must reach and the format its
// failure must be worded with.
struct Row {
  std::string label, method, text;
  CallFn call;
  // The member's failure: the scripted reply's, unless the platform refuses the call first.
  std::string failure = kScripted;
};

// Not empty on purpose, since a member such as the flow update refuses null data before sending,
// and the platform would then see no call.
const json kData = {{"name", "n1"}};
// A filter with content, so that a request which lost it can be told from one that carried it.
const json kQuery = {{"filter", {{"name", "n1"}}}};

// One operation of the record-kind family, given the kind.
using KindCall = Error (*)(DataAquisitionClient&, const std::string& name);
// A lambda without captures converts to the KindCall pointer, so the rows can pass an operation
// like a plain value. The id "x1" need not exist, because the replies are scripted.
const KindCall kGet = [](DataAquisitionClient& d, const std::string& n) {
  return errorOf(d.Get(bg(), n, "p1", "x1", nullptr));
};
// The count is dropped here; the rows check routes and failures and not values.
const KindCall kQueryOf = [](DataAquisitionClient& d, const std::string& n) {
  return errorOf(d.Query(bg(), n, "p1", kQuery, nullptr));
};
const KindCall kPost = [](DataAquisitionClient& d, const std::string& n) {
  return errorOf(d.Post(bg(), n, "p1", kData, nullptr));
};
// Needs both an id and data, as the flow update refuses to go out without them.
const KindCall kUpdate = [](DataAquisitionClient& d, const std::string& n) {
  return errorOf(d.Update(bg(), n, "p1", "x1", kData, nullptr));
};
const KindCall kDelete = [](DataAquisitionClient& d, const std::string& n) {
  return errorOf(d.Delete(bg(), n, "p1", "x1", nullptr));
};
// The user's token stands where the other operations have a record id.
const KindCall kPermission = [](DataAquisitionClient& d, const std::string& n) {
  return errorOf(d.GetPermissionFilter(bg(), n, "p1", kUserToken, nullptr));
};

// Builds a row for a record kind: "Get" and "role" give the label "Get role", and the call passes
// "role" on. `failure` keeps its default.
Row kind(const char* op, KindCall call, std::string name, std::string method, std::string text) {
  // `name` is copied into the lambda because the row outlives this call. It must not be moved
  // before that, as the label and the capture both read it.
  return {std::string(op) + " " + name, std::move(method), std::move(text),
          [call, name](DataAquisitionClient& d) { return call(d, name); }};
}

// Takes the row by value and changes the expected failure alone, for a call that the platform
// turns down before it reaches the script.
Row with(Row row, std::string failure) {
  row.failure = std::move(failure);
  return row;
}

// Written from the platform's method list, apart from the client's own tables.
std::vector<Row> everyRoute() {
  // A kind added to the client is not tested until it has a row here. Texts are compared to the
  // last character: Query "warning" has a space before "grpc" and QueryWarn has none, although
  // both reach the same method. Several methods appear in more than one row, so a row must leave
  // no script behind for a later one.
  return {
      kind("Get", kGet, "role", "/core.RoleService/Get", "调用角色详情grpc错误,%s"),
      kind("Get", kGet, "user", "/core.UserService/Get", "调用用户详情grpc错误,%s"),
      kind("Get", kGet, "dept", "/core.DeptService/Get", "调用部门详情grpc错误,%s"),
      kind("Get", kGet, "flow", "/flow.FlowService/Get", "调用流程详情grpc错误,%s"),
      kind("Get", kGet, "table", "/core.TableSchemaService/Get", "调用工作表详情grpc错误,%s"),
      kind("Get", kGet, "report", "/report.ReportService/Get", "调用报表详情grpc错误,%s"),
      kind("Get", kGet, "warning", "/warning.WarnService/Get", "调用报警详情grpc错误,%s"),
      kind("Get", kGet, "flowTask", "/flow.FlowTaskService/Get", "调用流程任务存储grpc错误,%s"),
      kind("Get", kGet, "systemVariable", "/core.SystemVariableService/Get", "调用系统变量详情grpc错误,%s"),

      kind("Query", kQueryOf, "log", "/core.LogService/Query", "调用日志grpc错误,%s"),
      kind("Query", kQueryOf, "flow", "/flow.FlowService/Query", "调用流程grpc错误,%s"),
      kind("Query", kQueryOf, "rule", "/warning.RuleService/Query", "调用报警规则grpc错误,%s"),
      kind("Query", kQueryOf, "user", "/core.UserService/Query", "调用用户grpc错误,%s"),
      kind("Query", kQueryOf, "table", "/core.TableSchemaService/Query", "调用工作表grpc错误,%s"),
      kind("Query", kQueryOf, "report", "/report.ReportService/Query", "调用报表grpc错误,%s"),
      kind("Query", kQueryOf, "message", "/core.MessageService/Query", "调用站内信grpc错误,%s"),
      kind("Query", kQueryOf, "setting", "/core.SettingService/Query", "调用系统配置grpc错误,%s"),
      with(kind("Query", kQueryOf, "warning", "/warning.WarnService/Query", "调用报警 grpc错误,%s"), kNoToken),
      kind("Query", kQueryOf, "flowTask", "/flow.FlowTaskService/Query", "调用流程任务 grpc错误,%s"),
      kind("Query", kQueryOf, "reportCopy", "/report.ReportCopyService/Query", "调用报表副本grpc错误,%s"),
      kind("Query", kQueryOf, "statsQuery", "/core.TableSchemaService/StatsQuery", "调用在线设备统计grpc错误,%s"),
      kind("Query", kQueryOf, "systemVariable", "/core.SystemVariableService/Query", "调用系统变量grpc错误,%s"),

      kind("Post", kPost, "table", "/core.TableSchemaService/Create", "调用工作表存储grpc错误,%s"),
      kind("Post", kPost, "report", "/report.ReportService/Create", "调用报表存储grpc错误,%s"),
      kind("Post", kPost, "warning", "/warning.WarnService/Create", "调用报警存储grpc错误,%s"),
      kind("Post", kPost, "flowTask", "/flow.FlowTaskService/Create", "调用流程任务存储grpc错误,%s"),
      kind("Post", kPost, "dataQuery", "/core.DataQueryService/PostQuery", "调用历史数据查询grpc错误,%s"),
      kind("Post", kPost, "flowBatch", "/flow.FlowService/BatchCreate", "调用流程批量存储grpc错误,%s"),
      kind("Post", kPost, "ruleBatch", "/warning.RuleService/BatchCreate", "调用报警规则批量grpc错误,%s"),
      kind("Post", kPost, "dataLatest", "/core.DataQueryService/PostLatest", "调用最新数据查询grpc错误,%s"),
      kind("Post", kPost, "reportBatch", "/report.ReportService/BatchCreate", "调用报表批量存储grpc错误,%s"),
      kind("Post", kPost, "warningBatch", "/warning.WarnService/BatchCreate", "调用报警批量grpc错误,%s"),
      kind("Post", kPost, "flowTaskBatch", "/flow.FlowTaskService/BatchCreate", "调用流程任务批量grpc错误,%s"),
      kind("Post", kPost, "systemVariable", "/core.SystemVariableService/Create", "调用系统变量存储grpc错误,%s"),
      kind("Post", kPost, "reportCopyBatch", "/report.ReportCopyService/BatchCreate", "调用报表副本存储grpc错误,%s"),
      kind("Post", kPost, "flowTriggerRecord", "/flow.FlowTriggerRecordService/Create",
           "调用流程触发记录存储grpc错误,%s"),

      kind("Update", kUpdate, "flow", "/flow.FlowService/Update", "调用流程修改grpc错误,%s"),
      kind("Update", kUpdate, "systemVariable", "/core.SystemVariableService/Update", "调用系统变量修改grpc错误,%s"),
      kind("Delete", kDelete, "table", "/core.TableSchemaService/Delete", "调用工作表删除grpc错误,%s"),
      kind("Delete", kDelete, "systemVariable", "/core.SystemVariableService/Delete", "调用系统变量删除grpc错误,%s"),
      kind("GetPermissionFilter", kPermission, "warningFilter", "/core.TableDataService/GetWarningFilterIDs",
           "调用查询当前登录用户报警权限数据详情grpc错误,%s"),
      kind("GetPermissionFilter", kPermission, "adminRoleCheck", "/core.RoleService/AdminRoleCheck",
           "调用超管权限检测grpc错误,%s"),

      {"GetData", "/core.TableDataService/Get", "调用工作表记录详情grpc错误,%s",
       [](DataAquisitionClient& d) { return errorOf(d.GetData(bg(), "p1", "t1", "x1", nullptr)); }},
      {"GetWarn", "/warning.WarnService/Get", "调用报警详情grpc错误,%s",
       [](DataAquisitionClient& d) { return errorOf(d.GetWarn(bg(), "p1", "2026", "x1", nullptr)); }},
      {"QueryWarn", "/warning.WarnService/Query", "调用报警grpc错误,%s",
       [](DataAquisitionClient& d) { return errorOf(d.QueryWarn(bg(), "p1", kUserToken, "2026", kQuery, nullptr)); }},
      {"QueryData", "/core.TableDataService/Query", "调用工作表记录grpc错误,%s",
       [](DataAquisitionClient& d) { return errorOf(d.QueryData(bg(), "p1", "t1", kQuery, nullptr)); }},
      {"PostData", "/core.TableDataService/Create", "调用工作表记录存储grpc错误,%s",
       [](DataAquisitionClient& d) { return errorOf(d.PostData(bg(), "p1", "t1", kData, nullptr)); }},
      {"UpdateData", "/core.TableDataService/Update", "调用工作表记录修改grpc错误,%s",
       [](DataAquisitionClient& d) { return errorOf(d.UpdateData(bg(), "p1", "t1", "x1", kData, nullptr)); }},
      {"DeleteData", "/core.TableDataService/Delete", "调用工作表记录删除grpc错误,%s",
       [](DataAquisitionClient& d) { return errorOf(d.DeleteData(bg(), "p1", "t1", "x1", nullptr)); }},
      {"ReplaceData", "/core.TableDataService/Replace", "调用工作表记录替换grpc错误,%s",
       [](DataAquisitionClient& d) { return errorOf(d.ReplaceData(bg(), "p1", "t1", "x1", kData, nullptr)); }},
      {"BatchCommand", "/driver.DriverService/BatchCommand", "调用BatchCommand grpc错误,%s",
       [](DataAquisitionClient& d) { return errorOf(d.BatchCommand(bg(), "p1", kData, nullptr)); }},
      {"ChangeCommand", "/driver.DriverService/ChangeCommand", "调用ChangeCommand grpc错误,%s",
       [](DataAquisitionClient& d) { return errorOf(d.ChangeCommand(bg(), "p1", "x1", kData, nullptr)); }},
      {"UpdateManyData", "/core.TableDataService/UpdateMany", "调用工作表批量修改 grpc错误,%s",
       [](DataAquisitionClient& d) { return errorOf(d.UpdateManyData(bg(), "p1", "t1", kQuery, kData, nullptr)); }},
      {"SaveManyData", "/core.TableDataService/CreateMany", "调用工作表批量增加 grpc错误,%s",
       [](DataAquisitionClient& d) {
         // json::array makes a list of one record for certain; bare braces around a single value
         // leave it to the json library to choose.
         return errorOf(d.SaveManyData(bg(), "p1", "t1", json::array({kData}), nullptr));
       }},
      {"DeleteManyData", "/core.TableDataService/DeleteMany", "调用工作表批量删除 grpc错误,%s",
       [](DataAquisitionClient& d) { return errorOf(d.DeleteManyData(bg(), "p1", "t1", kQuery, nullptr)); }},
      {"DataSourceProxy", "/dataService.DataService/Proxy", "调用数据接口grpc错误,%s",
       [](DataAquisitionClient& d) { return errorOf(d.DataSourceProxy(bg(), "p1", "op1", kData)); }},
  };
}

// Adds a known user to the fixture, so that calls sending the caller's token get past the
// platform's check and reach their script.
class DataClientRoutesTest : public DataClientFixture {
 protected:
  void SetUp() override {
    // The base comes first because it sets up platform_, which the next line uses.
    DataClientFixture::SetUp();
    // The largest expiry there is, so the token cannot run out during a test.
    platform_->tokens().Grant(kUserToken, std::numeric_limits<int64_t>::max());
  }
};

// Takes one row at a time through script, call, check and clean-up. A route to the wrong method
// would miss the scripted failure and leave the call list of the right one empty.
TEST_F(DataClientRoutesTest, EveryRouteCallsItsMethodAndRewordsItsFailure) {
  for (const Row& row : everyRoute()) {
    // One failing reply, for one call. ASSERT stops at a method name the platform does not take,
    // since the checks after it would mean nothing.
    ASSERT_TRUE(platform_->Script(row.method, Reply::Fail(500, "I", "D"), 1)) << row.label;
    // Cleared right before the call, so the count below belongs to this row and not to an earlier
    // row with the same method.
    platform_->ClearCalls();
    const Error err = row.call(*data_);
    // Exactly one call also rules out a silent retry after the failure. A refused call counts too,
    // which is why the Query "warning" row passes this check.
    EXPECT_EQ(platform_->Calls(row.method).size(), 1u) << row.label;
    EXPECT_TRUE(err) << row.label;
    // For "Get role" the format "调用角色详情grpc错误,%s" and the failure "响应不成功, D" make
    // "调用角色详情grpc错误,响应不成功, D".
    EXPECT_EQ(err.Text(), base::Sprintf(row.text, row.failure)) << row.label;
    // A plain error: the platform's code and status stay behind.
    EXPECT_EQ(err.AsResponse(), nullptr) << row.label;
    // Query "warning" is refused before it uses its script. Left in place, that reply would still
    // be waiting when QueryWarn calls the same method.
    platform_->ClearScripts();
  }
}

// Looks at what goes out rather than what comes back: arguments the client adds, such as an empty
// archive, and arguments that travel under another name.
TEST_F(DataClientRoutesTest, ForwardsSendWhatTheirMemberNeeds) {
  struct Case {
    std::string label, method;
    CallFn call;
    json request;                     // fields of the request message that must match
    // Without a value the header is not checked; an empty string is a real expectation and means
    // that the header must be empty.
    std::optional<std::string> auth;  // the "authorization" the member sends, when it sends the caller's
    // The whole error text, so an empty string demands success.
    std::string failure = "";         // "": the call succeeds
  };
  // Two different records, so that dropping or reordering one shows up.
  const json records = json::array({kData, {{"name", "n2"}}});
  // The pairs to compare are Get "warning" with GetWarn and Query "warning" with QueryWarn. They
  // share a method, but the kind-driven one sends an empty archive and, for the query, an empty
  // token. The SaveManyData case captures `records` by reference, which is fine because the cases
  // end with this test.
  const Case cases[] = {
      {"Get warning: the current archive",
       "/warning.WarnService/Get",
       [](auto& d) { return errorOf(d.Get(bg(), "warning", "p1", "w1", nullptr)); },
       {{"id", "w1"}, {"archive", ""}},
       std::nullopt},
      {"Query warning: the current archive, no token",
       "/warning.WarnService/Query",
       [](auto& d) { return errorOf(d.Query(bg(), "warning", "p1", kQuery, nullptr)); },
       {{"query", kQuery}, {"archive", ""}},
       "",
       std::string("调用报警 grpc错误,") + kNoToken},
      {"GetWarn",
       "/warning.WarnService/Get",
       [](auto& d) { return errorOf(d.GetWarn(bg(), "p1", "2026", "w1", nullptr)); },
       {{"id", "w1"}, {"archive", "2026"}},
       std::nullopt},
      {"QueryWarn",
       "/warning.WarnService/Query",
       [](auto& d) { return errorOf(d.QueryWarn(bg(), "p1", kUserToken, "2026", kQuery, nullptr)); },
       {{"query", kQuery}, {"archive", "2026"}},
       kUserToken},
      {"GetPermissionFilter warningFilter: the id is the token", "/core.TableDataService/GetWarningFilterIDs",
       [](auto& d) { return errorOf(d.GetPermissionFilter(bg(), "warningFilter", "p1", kUserToken, nullptr)); },
       json::object(), kUserToken},
      {"GetPermissionFilter adminRoleCheck: the id is the token", "/core.RoleService/AdminRoleCheck",
       [](auto& d) { return errorOf(d.GetPermissionFilter(bg(), "adminRoleCheck", "p1", kUserToken, nullptr)); },
       json::object(), kUserToken},
      {"SaveManyData: the query holds the records",
       "/core.TableDataService/CreateMany",
       [&](auto& d) { return errorOf(d.SaveManyData(bg(), "p1", "t1", records, nullptr)); },
       {{"table", "t1"}, {"data", records}},
       std::nullopt},
      {"UpdateManyData",
       "/core.TableDataService/UpdateMany",
       [](auto& d) { return errorOf(d.UpdateManyData(bg(), "p1", "t1", kQuery, kData, nullptr)); },
       {{"table", "t1"}, {"query", kQuery}, {"data", kData}},
       std::nullopt},
      {"DataSourceProxy",
       "/dataService.DataService/Proxy",
       [](auto& d) { return errorOf(d.DataSourceProxy(bg(), "p1", "op1", kData)); },
       {{"key", "op1"}, {"data", kData}},
       std::nullopt},
  };
  for (const Case& c : cases) {
    // An empty array is enough of a reply, as no value is checked here. The one left unused by the
    // refused Query "warning" equals the one scripted for QueryWarn, so it makes no difference
    // which is served.
    ASSERT_TRUE(platform_->Script(c.method, Reply::Ok(json::array()), 1)) << c.label;
    platform_->ClearCalls();
    const Error err = c.call(*data_);
    EXPECT_EQ(err.Text(), c.failure) << c.label;
    auto calls = platform_->Calls(c.method);
    // ASSERT, because the lines below index the first call and need it to exist.
    ASSERT_EQ(calls.size(), 1u) << c.label;
    // The project travels as a header and not as a field of the request message, which is why no
    // case lists it among its fields.
    EXPECT_EQ(calls[0].Header("x-request-project"), "p1") << c.label;
    // Fields not listed are ignored, and an empty object compares none. DataSourceProxy, for one,
    // checks that "op1" arrives as `key` and the data as `data`.
    for (const auto& [field, want] : c.request.items()) {
      EXPECT_EQ(calls[0].request[field], want) << c.label << ": " << field;
    }
    if (c.auth) {
      // For the permission filters this proves that the id argument was sent as the caller's
      // token.
      EXPECT_EQ(calls[0].Header("authorization"), c.auth) << c.label;
    }
  }
}

// Covers the operations that return more than an error: first the proxy with its three-part reply,
// then those that return a record's bytes.
TEST_F(DataClientRoutesTest, ResultsComeBackAsTheMemberGaveThem) {
  // The proxy answers with a message of its own shape, so the reply is given field by field
  // instead of through Reply::Ok.
  ASSERT_TRUE(platform_->Script("/dataService.DataService/Proxy",
                                Reply::Message({{"status", true},
                                                {"http_code", 201},
                                                {"headers", R"({"Content-Type":["text/plain"]})"},
                                                {"result", "pong"}}),
                                1));
  auto proxied = data_->DataSourceProxy(bg(), "p1", "ping", {{"n", 1}});
  ASSERT_TRUE(proxied) << proxied.error().Text();
  // 201 differs from the usual 200, so a fixed or default code would be noticed.
  EXPECT_EQ(proxied->Code, 201);
  // The headers stay the JSON text the platform sent and are not parsed on the way.
  EXPECT_EQ(proxied->Headers, R"({"Content-Type":["text/plain"]})");
  EXPECT_EQ(proxied->Body, "pong");

  struct Case {
    std::string label, method;
    // Returns the Result itself, as the bytes are needed here and errorOf would drop them.
    std::function<Result<std::string>(DataAquisitionClient&, json&)> call;
  };
  // One operation by kind and two direct ones. They have in common that the record comes back
  // twice, as bytes and in the destination.
  const Case cases[] = {
      {"Get flow", "/flow.FlowService/Get", [](auto& d, json& r) { return d.Get(bg(), "flow", "p1", "f1", &r); }},
      {"GetData", "/core.TableDataService/Get", [](auto& d, json& r) { return d.GetData(bg(), "p1", "t1", "r1", &r); }},
      {"GetWarn", "/warning.WarnService/Get", [](auto& d, json& r) { return d.GetWarn(bg(), "p1", "", "w1", &r); }},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(platform_->Script(c.method, Reply::Ok({{"id", "x"}, {"n", 2}}), 1)) << c.label;
    // Fresh for each case, so a record left by the case before cannot pass for this one's.
    json result;
    auto bytes = c.call(*data_, result);
    ASSERT_TRUE(bytes) << c.label << ": " << bytes.error().Text();
    // Parsed before comparing, so that the order of keys and the spacing in the bytes do not
    // matter.
    EXPECT_EQ(json::parse(*bytes), json({{"id", "x"}, {"n", 2}})) << c.label;
    // The destination must hold the same record as the bytes, because a caller may use either.
    EXPECT_EQ(result, json({{"id", "x"}, {"n", 2}})) << c.label;
  }
}
}  // namespace
}  // namespace kestrune::interfaces
