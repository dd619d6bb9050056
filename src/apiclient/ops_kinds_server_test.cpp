// One member per kind end to end against the simulated platform: what each
// kind returns and decodes on success.
#include "tests/support/ops_stack.h"

namespace kestrune::apiclient {
namespace {
using nlohmann::json;
using platformsim::Reply;

// Exercises successful operations against the simulated platform and checks what each kind gives
// back: decoded values, raw bytes, counts or a proxied reply. Calls with no scripted reply are
// answered from the platform's own records, such as table t1 or flow f1; the others take replies
// queued with Script, in order. Some tests then read the recorded calls to see what was sent, so
// adding or moving a call shifts the indexes they use. The fixture adds nothing to OpsTest.
class OpsKindsTest : public OpsTest {};

TEST_F(OpsKindsTest, QueriesDecodeTheResultAndCountedQueriesReturnTheCount) {
  json tables;
  ASSERT_TRUE(client().QueryTableSchema(ctx(), "p1", json::object(), &tables));
  ASSERT_TRUE(tables.is_array());
  EXPECT_EQ(tables.at(0).value("id", ""), "t1");

  // The destination may be a typed container as well as a plain json value; the reply's array
  // becomes its elements.
  std::vector<json> records;
  ASSERT_TRUE(client().QueryTableData(ctx(), "p1", "t1", json::object(), &records));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].value("name", ""), "泵");

  // 37 goes with an empty array on purpose: the count comes from the reply and is not the number
  // of rows returned.
  ASSERT_TRUE(platform().Script("/flow.FlowService/Query", Reply::Ok(json::array(), 37), 1));
  // Starts with one element so that finding it empty afterwards proves that the reply's [] was
  // decoded over it.
  std::vector<json> flows = {json::object()};
  auto count = client().QueryFlow(ctx(), "p1", json::object(), &flows);
  ASSERT_TRUE(count) << count.error().Text();
  EXPECT_EQ(*count, 37);
  EXPECT_TRUE(flows.empty());

  // The reply has a count but no result bytes, and the count must come through all the same.
  ASSERT_TRUE(platform().Script("/dataService.DataGroupService/DeleteMany", Reply::Ok(nullptr, 4), 1));
  auto deleted = client().DeleteManyDataGroups(ctx(), "p1", {{"filter", {{"name", "g"}}}});
  ASSERT_TRUE(deleted) << deleted.error().Text();
  EXPECT_EQ(*deleted, 4);
}

TEST_F(OpsKindsTest, GetsReturnTheResultBytesAndDecodeThem) {
  json flow;
  auto bytes = client().GetFlow(ctx(), "p1", "f1", &flow);
  ASSERT_TRUE(bytes) << bytes.error().Text();
  EXPECT_EQ(flow.value("name", ""), "日报");
  // Compared after parsing, because the spacing and key order of the raw bytes are not part of the
  // contract.
  EXPECT_EQ(json::parse(*bytes), flow);

  json record;
  bytes = client().GetTableData(ctx(), "p1", "t1", "r1", &record);
  ASSERT_TRUE(bytes) << bytes.error().Text();
  EXPECT_EQ(record.value("id", ""), "r1");

  json project;
  // This member takes one id, the project's own, and no separate project argument.
  bytes = client().GetProject(ctx(), "p1", &project);
  ASSERT_TRUE(bytes) << bytes.error().Text();
  EXPECT_EQ(project.value("name", ""), "一号");
}

TEST_F(OpsKindsTest, UpdatesChangeTheRecordAndCreatesDeletesSendTheirData) {
  // Not scripted, so the simulated platform changes its own record; the GetFlow that follows reads
  // the change back.
  ASSERT_TRUE(client().UpdateFlow(ctx(), "p1", "f2", {{"status", "invalid"}}, nullptr));
  json flow;
  ASSERT_TRUE(client().GetFlow(ctx(), "p1", "f2", &flow));
  EXPECT_EQ(flow.value("status", ""), "invalid");

  ASSERT_TRUE(platform().Script("/core.UserService/Create", Reply::Ok({{"id", "u9"}}), 1));
  json created;
  ASSERT_TRUE(client().CreateUser(ctx(), "p1", {{"name", "张三"}}, &created));
  EXPECT_EQ(created, json({{"id", "u9"}}));

  // A reply without result bytes leaves the destination as it was.
  ASSERT_TRUE(platform().Script("/core.TableDataService/Delete", Reply::Ok(nullptr), 1));
  // Seeded with a value so that an unwanted write would show.
  json untouched = "before";
  ASSERT_TRUE(client().DeleteTableData(ctx(), "p1", "t1", "r1", &untouched));
  EXPECT_EQ(untouched, "before");

  ASSERT_TRUE(platform().Script("/core.TableDataService/Create", Reply::Ok({{"id", "r2"}}), 1));
  ASSERT_TRUE(client().CreateTableData(ctx(), "p1", "t1", {{"name", "阀"}}, nullptr));
  ASSERT_TRUE(platform().Script("/core.TableDataService/Update", Reply::Ok(nullptr), 1));
  ASSERT_TRUE(client().UpdateTableData(ctx(), "p1", "t1", "r1", {{"name", "新泵"}}, nullptr));
  const auto calls = OperationCalls();
  // The six are UpdateFlow, GetFlow, CreateUser, DeleteTableData, CreateTableData and
  // UpdateTableData, so indexes 4 and 5 below are the last two.
  ASSERT_EQ(calls.size(), 6u);
  // A create sends table and data but no id; the update after it adds "r1".
  EXPECT_EQ(calls[4].request, json({{"table", "t1"}, {"data", {{"name", "阀"}}}}));
  EXPECT_EQ(calls[5].request, json({{"table", "t1"}, {"id", "r1"}, {"data", {{"name", "新泵"}}}}));
}

TEST_F(OpsKindsTest, TextAndCountMembersReturnTheReplyUndecoded) {
  // Text that would fail to parse, so success shows that nothing tried to decode it.
  ASSERT_TRUE(platform().Script("/core.BackupService/Export", Reply::Ok("backup text, not JSON"), 1));
  auto text = client().ExportBackup(ctx(), "p1", json::object());
  ASSERT_TRUE(text) << text.error().Text();
  EXPECT_EQ(*text, "backup text, not JSON");

  // Two replies queued on one path are used in order: the first RtspPull gets the address, the
  // second a reply without result bytes.
  ASSERT_TRUE(platform().Script("/live.LiveService/Create", Reply::Ok("live/stream/1"), 1));
  ASSERT_TRUE(platform().Script("/live.LiveService/Create", Reply::Ok(nullptr), 1));
  EXPECT_EQ(client().RtspPull(ctx(), "p1", {{"url", "rtsp://cam"}}).value_or("?"), "live/stream/1");
  // "?" would mean failure. A reply without bytes is a success with an empty string.
  EXPECT_EQ(client().RtspPull(ctx(), "p1", {{"url", "rtsp://cam"}}).value_or("?"), "");

  // The result is broken JSON on purpose: only the count of 2 is read.
  ASSERT_TRUE(platform().Script("/dataService.DataInterfaceService/CreateMany", Reply::Ok("not JSON [", 2), 1));
  auto created = client().CreateDataInterfaces(ctx(), "p1", json::array({{{"name", "a"}}, {{"name", "b"}}}));
  ASSERT_TRUE(created) << created.error().Text();
  EXPECT_EQ(*created, 2);

  ASSERT_TRUE(platform().Script("/dataService.DataGroupService/Update", Reply::Ok(nullptr), 1));
  EXPECT_TRUE(client().UpdateDataGroup(ctx(), "p1", "", {{"name", "g"}}));  // no id check here
}

TEST_F(OpsKindsTest, ProxyReturnsTheProxiedReply) {
  ASSERT_TRUE(platform().Script(
      "/dataService.DataService/Proxy",
      Reply::Message({{"status", true}, {"http_code", 201}, {"headers", R"({"X-A":["1"]})"}, {"result", "plain body"}}),
      1));
  // The scripted status is true, since false would turn the reply into an error. The 201 is only
  // handed on and plays no part in that decision.
  auto proxied = client().DataInterfaceProxy(ctx(), "p1", "iface", {{"a", 1}});
  ASSERT_TRUE(proxied) << proxied.error().Text();
  EXPECT_EQ(proxied->Code, 201);
  EXPECT_EQ(proxied->Headers, R"({"X-A":["1"]})");
  EXPECT_EQ(proxied->Body, "plain body");
  // As JSON, headers and body are written in base64, so "plain body" becomes "cGxhaW4gYm9keQ==";
  // reading it back below restores the text.
  const json j = *proxied;
  EXPECT_EQ(j, json({{"code", 201}, {"headers", "eyJYLUEiOlsiMSJdfQ=="}, {"body", "cGxhaW4gYm9keQ=="}}));
  EXPECT_EQ(j.get<ProxyResult>().Body, "plain body");
}

TEST_F(OpsKindsTest, EngineMembersSendTheProjectAsGiven) {
  auto run = client().Run(ctx(), "p1", R"({"id":"f1"})", R"({"id":"e1"})", json::object());
  ASSERT_TRUE(run) << run.error().Text();
  // The job id comes from Run's result, so Resume and Fail address a job the platform knows.
  ASSERT_TRUE(client().Resume(ctx(), "p1", run->Job, "e2", {{"x", 1}}));
  ASSERT_TRUE(client().Fail(ctx(), "p1", run->Job, "e3", "超时"));
  auto resumed = platform().Calls("/engine.EngineService/Resume");
  auto failed = platform().Calls("/engine.EngineService/Fail");
  ASSERT_EQ(resumed.size(), 1u);
  ASSERT_EQ(failed.size(), 1u);
  // The project is in the request body here, and the variables arrive as a JSON object, not as a
  // string.
  EXPECT_EQ(resumed[0].request,
            json({{"projectId", "p1"}, {"jobId", run->Job}, {"elementId", "e2"}, {"variables", {{"x", 1}}}}));
  EXPECT_EQ(failed[0].request,
            json({{"projectId", "p1"}, {"jobId", run->Job}, {"elementId", "e3"}, {"errorMessage", "超时"}}));
  EXPECT_EQ(failed[0].Header("x-request-project"), "p1");

  // An empty project stays empty; this platform refuses the call.
  platform().ClearCalls();
  // The calls were cleared just before, so entry 0 below is this one and not the earlier Fail for
  // p1.
  auto refused = client().Fail(ctx(), "", "j1", "e1", "x");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(StartsWith(refused.error().Text(), "流程执行错误,rpc error: code = InvalidArgument"))
      << refused.error().Text();
  // The header arrives empty, where GetTableSchema would send "default". The call is recorded
  // although it was refused.
  EXPECT_EQ(platform().Calls("/engine.EngineService/Fail").at(0).Header("x-request-project"), "");
}
}  // namespace
}  // namespace kestrune::apiclient
