// The rules of the operation family that show at its edges: argument checks
// and their order, which step comes first, the texts of serialisation
// failures, the project header, results without a destination, and an
// unreachable project service.
#include <functional>

#include "tests/support/api_config.h"
#include "tests/support/log_capture.h"
#include "tests/support/ops_stack.h"

namespace kestrune::apiclient {
namespace {
using nlohmann::json;
using platformsim::Reply;
using Attempt = std::function<Error(Client&)>;

// Present and encodable, so a row that uses it can fail only for some other reason.
const json kData = {{"k", "v"}};
// Default construction gives null, which is what the data checks look for. An empty object is not
// null and would pass them.
const json kAbsent;                           // absent data
// Building the value works; the failure comes only when it is dumped to text. That lets a row get
// past the null checks and fail at the encoding step.
const json kUnencodable = {{"bad", "\xff"}};  // not UTF-8: JSON cannot carry it

// Adds nothing to OpsTest but a suite name. The tests use two clients: a detached one that cannot
// connect, to show which step comes first, and client(), which reaches the simulated platform.
class OpsEdgesTest : public OpsTest {};

// One row of a table. The attempt receives the client as an argument, so the same kind of row runs
// against a detached client or a connected one.
struct Refusal {
  const char* name;
  Attempt attempt;
  std::string want;  // the whole text, or its beginning when it ends in "…"
};

// Runs the rows in order and compares texts. It must return void because ASSERT_TRUE leaves the
// function with a bare return. That ends only this helper: the rows after it are skipped, but the
// calling test goes on.
void expectRefusals(Client& client, const std::vector<Refusal>& cases) {
  for (const Refusal& c : cases) {
    Error err = c.attempt(client);
    // An Error is true when there is one. A row that unexpectedly succeeds has no text to compare,
    // hence ASSERT here and EXPECT for the rest.
    ASSERT_TRUE(err) << c.name;
    if (c.want.ends_with("…")) {
      // The ellipsis is one character but three bytes in UTF-8, so its length is measured, not
      // taken as 1. "获取客户端错误,…" has 25 bytes and leaves a prefix of 22.
      const std::string prefix = c.want.substr(0, c.want.size() - std::string("…").size());
      EXPECT_TRUE(StartsWith(err.Text(), prefix)) << c.name << ": " << err.Text();
    } else {
      // Without the ellipsis the whole text must match, so "id为空" does not accept "资产id为空" or a
      // cause added at the end.
      EXPECT_EQ(err.Text(), c.want) << c.name;
    }
    // Errors raised locally, before any reply exists, must still be available as a response
    // object.
    EXPECT_NE(err.AsResponse(), nullptr) << c.name;
  }
}

// On a client that cannot connect: a check that passes shows as the connect
// failure, so each row also proves its check came before the stub.
TEST_F(OpsEdgesTest, ArgumentChecksComeFirstInTheMembersOrder) {
  auto detached = Stack().Detached();
  // Ends in the ellipsis because the cause of the connect failure follows. In a row it means that
  // no argument check refused the call.
  const std::string kConnect = "获取客户端错误,…";
  // Several arguments are often bad at once, and the text tells which check ran first.
  // ReplaceTableData with no table, id or data reports the data; given data it reports the table;
  // given both, the id. UpdateTableData starts with the table, then data, then id. Reordering the
  // checks of an operation breaks these rows.
  const std::vector<Refusal> cases = {
      {"QueryTableData empty table",
       [](Client& c) { return ErrorOf(c.QueryTableData(ctx(), "p1", "", kData, nullptr)); }, "表为空"},
      {"QueryTableDataByTableId",
       [](Client& c) { return ErrorOf(c.QueryTableDataByTableId(ctx(), "p1", "", kData, nullptr)); }, "记录id为空"},
      {"GetTableData table first", [](Client& c) { return ErrorOf(c.GetTableData(ctx(), "p1", "", "", nullptr)); },
       "表为空"},
      {"GetTableData then id", [](Client& c) { return ErrorOf(c.GetTableData(ctx(), "p1", "t", "", nullptr)); },
       "id为空"},
      {"DeleteTableData", [](Client& c) { return ErrorOf(c.DeleteTableData(ctx(), "p1", "t", "", nullptr)); },
       "id为空"},
      {"UpdateTableData table",
       [](Client& c) { return ErrorOf(c.UpdateTableData(ctx(), "p1", "", "", kAbsent, nullptr)); }, "表为空"},
      {"UpdateTableData data",
       [](Client& c) { return ErrorOf(c.UpdateTableData(ctx(), "p1", "t", "", kAbsent, nullptr)); }, "更新数据为空"},
      {"UpdateTableData id", [](Client& c) { return ErrorOf(c.UpdateTableData(ctx(), "p1", "t", "", kData, nullptr)); },
       "id为空"},
      {"ReplaceTableData data",
       [](Client& c) { return ErrorOf(c.ReplaceTableData(ctx(), "p1", "", "", kAbsent, nullptr)); }, "更新数据为空"},
      {"ReplaceTableData table",
       [](Client& c) { return ErrorOf(c.ReplaceTableData(ctx(), "p1", "", "", kData, nullptr)); }, "表为空"},
      {"ReplaceTableData id",
       [](Client& c) { return ErrorOf(c.ReplaceTableData(ctx(), "p1", "t", "", kData, nullptr)); }, "id为空"},
      {"CreateTableData table", [](Client& c) { return ErrorOf(c.CreateTableData(ctx(), "p1", "", kAbsent, nullptr)); },
       "表为空"},
      {"CreateManyTableData data",
       [](Client& c) { return ErrorOf(c.CreateManyTableData(ctx(), "p1", "t", kAbsent, nullptr)); }, "插入数据为空"},
      {"DeleteManyTableData", [](Client& c) { return ErrorOf(c.DeleteManyTableData(ctx(), "p1", "", kData, nullptr)); },
       "表为空"},
      {"UpdateManyTableData",
       [](Client& c) { return ErrorOf(c.UpdateManyTableData(ctx(), "p1", "", kData, kData, nullptr)); }, "表为空"},
      {"UpdateManyTableData no data check",
       [](Client& c) { return ErrorOf(c.UpdateManyTableData(ctx(), "p1", "t", kData, kAbsent, nullptr)); }, kConnect},
      {"FindTagByID table", [](Client& c) { return ErrorOf(c.FindTagByID(ctx(), "p1", "", "", nullptr)); }, "表为空"},
      {"FindTagByID asset", [](Client& c) { return ErrorOf(c.FindTagByID(ctx(), "p1", "t", "", nullptr)); },
       "资产id为空"},
      {"UpdateFlow no changes", [](Client& c) { return ErrorOf(c.UpdateFlow(ctx(), "p1", "f1", kAbsent, nullptr)); },
       "更新数据为空"},
      {"UpdateFlow empty id", [](Client& c) { return ErrorOf(c.UpdateFlow(ctx(), "p1", "", kAbsent, nullptr)); },
       "id为空"},
      {"UpdateFlow empty id, changes", [](Client& c) { return ErrorOf(c.UpdateFlow(ctx(), "p1", "", kData, nullptr)); },
       "id为空"},
      {"GetUser", [](Client& c) { return ErrorOf(c.GetUser(ctx(), "p1", "", nullptr)); }, "id为空"},
      {"CreateUser", [](Client& c) { return ErrorOf(c.CreateUser(ctx(), "p1", kAbsent, nullptr)); }, "插入数据为空"},
      {"GetProject", [](Client& c) { return ErrorOf(c.GetProject(ctx(), "", nullptr)); }, "id为空"},
      {"ChangeCommand data first",
       [](Client& c) { return ErrorOf(c.ChangeCommand(ctx(), "p1", "", kAbsent, nullptr)); }, "更新数据为空"},
      {"ChangeCommand id", [](Client& c) { return ErrorOf(c.ChangeCommand(ctx(), "p1", "", kData, nullptr)); },
       "id为空"},
      {"UpdateDataGroup data", [](Client& c) { return ErrorOf(c.UpdateDataGroup(ctx(), "p1", "", kAbsent)); },
       "更新数据为空"},
      {"DeleteDataInterface no id check", [](Client& c) { return ErrorOf(c.DeleteDataInterface(ctx(), "p1", "")); },
       kConnect},
      {"GetWarn", [](Client& c) { return ErrorOf(c.GetWarn(ctx(), "p1", "a", "", nullptr)); }, "id为空"},
      {"GetCurrentUserInfo", [](Client& c) { return ErrorOf(c.GetCurrentUserInfo(ctx(), "p1", "", nullptr)); },
       "token is empty"},
      {"GetWarningFilterIDs", [](Client& c) { return ErrorOf(c.GetWarningFilterIDs(ctx(), "p1", "", nullptr)); },
       "无Token认证信息"},
      {"AdminRoleCheck", [](Client& c) { return ErrorOf(c.AdminRoleCheck(ctx(), "p1", "", nullptr)); },
       "无Token认证信息"},
      {"QueryWarn has no token check",
       [](Client& c) { return ErrorOf(c.QueryWarn(ctx(), "p1", "", "", kData, nullptr)); }, kConnect},
      {"device group",
       [](Client& c) { return ErrorOf(c.QueryTableSchemaDeviceByDriverAndGroup(ctx(), "p1", "d", "", nullptr)); },
       "groupId is empty"},
      {"proxy key", [](Client& c) { return ErrorOf(c.DataInterfaceProxy(ctx(), "p1", "", kAbsent)); }, "key为空"},
      {"proxy data", [](Client& c) { return ErrorOf(c.DataInterfaceProxy(ctx(), "p1", "k", kAbsent)); },
       "请求数据为空"},
      {"RtspPull", [](Client& c) { return ErrorOf(c.RtspPull(ctx(), "p1", kAbsent)); }, "插入数据为空"},
  };
  expectRefusals(*detached, cases);
}

// Queries are serialised before the stub but for five members; data after it;
// the flow engine's variables before it.
TEST_F(OpsEdgesTest, StepOrderOfSerialisationAndStub) {
  // Each row has two faults, a value that cannot be encoded and a client that cannot connect. The
  // text that comes back names the step that ran first.
  auto detached = Stack().Detached();
  const std::string kQuery = "序列化查询参数为空, …";
  // The exceptions are QueryTableData, QueryTableDataByTableId, FindTableDataDeptByDeptIDs,
  // QueryProject and QueryPmSetting. The two project queries also have a space after the comma in
  // their connect text. The prefix without the space would match both forms, so their rows spell
  // it out.
  const std::vector<Refusal> cases = {
      {"QueryUser", [](Client& c) { return ErrorOf(c.QueryUser(ctx(), "p1", kUnencodable, nullptr)); }, kQuery},
      {"DeleteManyTableData",
       [](Client& c) { return ErrorOf(c.DeleteManyTableData(ctx(), "p1", "t", kUnencodable, nullptr)); }, kQuery},
      {"QueryWarn", [](Client& c) { return ErrorOf(c.QueryWarn(ctx(), "p1", "x", "", kUnencodable, nullptr)); },
       kQuery},
      {"QueryTableData", [](Client& c) { return ErrorOf(c.QueryTableData(ctx(), "p1", "t", kUnencodable, nullptr)); },
       "获取客户端错误,…"},
      {"QueryTableDataByTableId",
       [](Client& c) { return ErrorOf(c.QueryTableDataByTableId(ctx(), "p1", "t", kUnencodable, nullptr)); },
       "获取客户端错误,…"},
      {"FindTableDataDeptByDeptIDs",
       [](Client& c) { return ErrorOf(c.FindTableDataDeptByDeptIDs(ctx(), "p1", {"\xff"}, nullptr)); },
       "获取客户端错误,…"},
      {"QueryProject", [](Client& c) { return ErrorOf(c.QueryProject(ctx(), kUnencodable, nullptr)); },
       "获取客户端错误, …"},
      {"QueryPmSetting", [](Client& c) { return ErrorOf(c.QueryPmSetting(ctx(), kUnencodable, nullptr)); },
       "获取客户端错误, …"},
      {"UpdateUser", [](Client& c) { return ErrorOf(c.UpdateUser(ctx(), "p1", "i", kUnencodable, nullptr)); },
       "获取客户端错误,…"},
      {"Run", [](Client& c) { return ErrorOf(c.Run(ctx(), "p1", "{}", "{}", kUnencodable)); }, "序列化变量错误,…"},
      {"Resume", [](Client& c) { return ErrorOf(c.Resume(ctx(), "p1", "j", "e", kUnencodable)); }, "序列化变量错误,…"},
  };
  expectRefusals(*detached, cases);
}

// Runs on a client that can connect, so members that fetch the stub first, such as UpdateUser and
// QueryTableData, now get as far as the encoding and show its text.
TEST_F(OpsEdgesTest, SerialisationFailuresUseTheMembersTextAndSendNothing) {
  // The wording differs from member to member and has to stay so: "marshal 更新数据为空" for UpdateUser,
  // "序列化更新数据为空" for UpdateFlow. Exact rows carry no cause; rows with the ellipsis have the
  // encoder's message after the comma. UpdateManyTableData gets a good query so that its data is
  // what fails.
  const std::vector<Refusal> cases = {
      {"UpdateUser", [](Client& c) { return ErrorOf(c.UpdateUser(ctx(), "p1", "i", kUnencodable, nullptr)); },
       "marshal 更新数据为空"},
      {"CreateUser", [](Client& c) { return ErrorOf(c.CreateUser(ctx(), "p1", kUnencodable, nullptr)); },
       "marshal 插入数据为空"},
      {"UpdateManyTableData",
       [](Client& c) { return ErrorOf(c.UpdateManyTableData(ctx(), "p1", "t", kData, kUnencodable, nullptr)); },
       "marshal 更新数据为空"},
      {"UpdateFlow", [](Client& c) { return ErrorOf(c.UpdateFlow(ctx(), "p1", "f1", kUnencodable, nullptr)); },
       "序列化更新数据为空"},
      {"BatchCreateFlow", [](Client& c) { return ErrorOf(c.BatchCreateFlow(ctx(), "p1", kUnencodable, nullptr)); },
       "序列化插入数据为空"},
      {"ReplaceFlow", [](Client& c) { return ErrorOf(c.ReplaceFlow(ctx(), "p1", "f1", kUnencodable, nullptr)); },
       "marshal 更新数据为空"},
      {"UpdateProject", [](Client& c) { return ErrorOf(c.UpdateProject(ctx(), "p1", kUnencodable, nullptr)); },
       "序列化更新数据为空"},
      {"RtspPull", [](Client& c) { return ErrorOf(c.RtspPull(ctx(), "p1", kUnencodable)); }, "序列化插入数据为空"},
      {"UpdateDataGroup", [](Client& c) { return ErrorOf(c.UpdateDataGroup(ctx(), "p1", "g", kUnencodable)); },
       "marshal 更新数据错误,…"},
      {"QueryTableData", [](Client& c) { return ErrorOf(c.QueryTableData(ctx(), "p1", "t", kUnencodable, nullptr)); },
       "序列化查询参数为空, …"},
      {"FindTableDataDeptByDeptIDs",
       [](Client& c) { return ErrorOf(c.FindTableDataDeptByDeptIDs(ctx(), "p1", {"\xff"}, nullptr)); },
       "序列化查询参数为空, …"},
      {"DataInterfaceProxy", [](Client& c) { return ErrorOf(c.DataInterfaceProxy(ctx(), "p1", "k", kUnencodable)); },
       "序列化请求数据错误,…"},
  };
  expectRefusals(client(), cases);
  // Checked once after the whole table: a single call from any row would make the list non-empty.
  EXPECT_TRUE(OperationCalls().empty());
}

TEST_F(OpsEdgesTest, EmptyProjectIsSentAsDefault) {
  // No record is needed for this id, since the reply is scripted; only the header that arrives
  // matters.
  ASSERT_TRUE(platform().Script("/core.TableSchemaService/Get", Reply::Ok({{"id", "t1"}}), 1));
  ASSERT_TRUE(client().GetTableSchema(ctx(), "", "t1", nullptr));
  // The caller's own metadata is replaced, not merged.
  ASSERT_TRUE(platform().Script("/core.DeptService/Get", Reply::Ok({{"id", "d1"}}), 1));
  // The context already names another project and carries an extra key, so the test can see what
  // becomes of both when GetDept adds its own header.
  auto own = GetGrpcContext(ctx(), {{"x-request-project", "other"}, {"x-extra", "1"}});
  ASSERT_TRUE(client().GetDept(own, "p1", "d1", nullptr));
  const auto calls = OperationCalls();
  // The entries are indexed below, so a wrong count must stop the test. They stand in call order:
  // GetTableSchema, then GetDept.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].Header("x-request-project"), "default");
  EXPECT_EQ(calls[1].Header("x-request-project"), "p1");
  // This line tells replacing from merging. A merge in which "p1" wins over "other" would satisfy
  // the check above and still let x-extra through.
  EXPECT_FALSE(calls[1].Header("x-extra").has_value());
}

TEST_F(OpsEdgesTest, GetWithoutDestinationReturnsBytesThatAreNotJson) {
  // Scripted for two calls, so both reads below get the same bytes and differ only in their
  // destination.
  ASSERT_TRUE(platform().Script("/core.TableDataService/Get", Reply::Ok("not JSON {"), 2));
  auto bytes = client().GetTableData(ctx(), "p1", "t1", "r1", nullptr);
  ASSERT_TRUE(bytes) << bytes.error().Text();
  EXPECT_EQ(*bytes, "not JSON {");
  json into;
  // Now there is a destination, so the same bytes are decoded and the failure takes their place in
  // the result. The parser's message follows the prefix, hence the StartsWith below.
  bytes = client().GetTableData(ctx(), "p1", "t1", "r1", &into);
  ASSERT_FALSE(bytes);
  EXPECT_TRUE(StartsWith(bytes.error().Text(), "解析请求结果错误, ")) << bytes.error().Text();
}

TEST_F(OpsEdgesTest, RefusedCallsAndCountsOnFailure) {
  ASSERT_TRUE(platform().Script("/flow.FlowService/Query", Reply::RpcError(grpc::StatusCode::INTERNAL, "boom"), 1));
  // A failed counted query yields an error, not a count of 0, so a caller can tell it from an
  // empty result.
  auto count = client().QueryFlow(ctx(), "p1", json::object(), nullptr);
  ASSERT_FALSE(count);
  // The member's prefix "请求错误, " is followed by the call error, which keeps the status name and
  // the server's message.
  EXPECT_EQ(count.error().Text(), "请求错误, rpc error: code = Internal desc = boom");

  // A missing reply and a refusal are told apart: status false with empty texts.
  ASSERT_TRUE(platform().Script("/flow.FlowService/Get", Reply::Fail(0, "", ""), 1));
  // Here the call itself succeeds and the reply says no, with code 0 and both texts empty.
  auto got = client().GetFlow(ctx(), "p1", "f1", nullptr);
  ASSERT_FALSE(got);
  // The text ends after the comma and space because the reply had nothing to add.
  EXPECT_EQ(got.error().Text(), "响应不成功, ");
  // The reply's code was 0, yet the recorded status is 400.
  EXPECT_EQ(Record(got.error()).StatusCode, 400);
}

TEST_F(OpsEdgesTest, QueryWarnSendsTheTokenEvenEmpty) {
  // The outcome is ignored on purpose: only what was sent matters. The empty string is the token
  // and "history" the archive.
  std::ignore = client().QueryWarn(ctx(), "p1", "", "history", json::object(), nullptr);
  const auto calls = platform().Calls("/warning.WarnService/Query");
  ASSERT_EQ(calls.size(), 1u);
  // The caller's empty token comes first; the service token is added after it.
  auto first = calls[0].metadata.find("authorization");
  // The member writes "Authorization", but the recorded key is lower case. The iterator is
  // dereferenced next, so a missing entry must end the test here.
  ASSERT_NE(first, calls[0].metadata.end());
  // Present but empty is the point: the entry is sent, not left out.
  EXPECT_EQ(first->second, "");
  // The request body holds only query and archive, which shows that the token travels as metadata
  // alone.
  EXPECT_EQ(calls[0].request, json({{"query", json::object()}, {"archive", "history"}}));
}

TEST_F(OpsEdgesTest, UnreachableProjectServiceFailsWithTheBareCallError) {
  Config cfg = testing::TenantConfig("ak1", "sk1");
  // Only this service's filter is changed. The client can still be built, and the failure appears
  // when a project operation is called.
  cfg.Services["spm"].Metadata = {{"zone", "nowhere"}};  // no instance passes
  auto built = BuildClient(Stack().etcd, cfg);
  auto ok = built.client->QueryProject(ctx(), json::object(), nullptr);
  ASSERT_FALSE(ok);
  // QueryProject has no words of its own before the comma, so its text starts with the comma
  // itself. GetProject below fails the same way but keeps the usual prefix.
  EXPECT_TRUE(StartsWith(ok.error().Text(), ", rpc error: code = Unavailable")) << ok.error().Text();
  auto other = built.client->GetProject(ctx(), "p1", nullptr);
  ASSERT_FALSE(other);
  EXPECT_TRUE(StartsWith(other.error().Text(), "请求错误, rpc error: code = Unavailable")) << other.error().Text();
  // Called after the last use of the client it was built with.
  built.cleanup();
}

TEST_F(OpsEdgesTest, GetBackupLogsTheRawResult) {
  // Two letters that are not JSON: the call below succeeds only because it has no destination.
  ASSERT_TRUE(platform().Script("/core.BackupService/Get", Reply::Ok("AB"), 1));
  // Must exist before the call, or the line would be written with nothing capturing it.
  testing::LogCapture log;
  auto bytes = client().GetBackup(ctx(), "p1", "b1", nullptr);
  ASSERT_TRUE(bytes) << bytes.error().Text();
  EXPECT_EQ(*bytes, "AB");
  // A is 65 and B is 66. The search is for a substring because the logger may put more around the
  // message.
  EXPECT_NE(log.Text().find("res.GetResult():[65 66]"), std::string::npos) << log.Text();
}
}  // namespace
}  // namespace kestrune::apiclient
