// The data client's rules over real gRPC: unknown kinds, Replace, the counts
// per kind, the arguments the forwards add, and the edge cases of its callers.
#include <functional>

#include "tests/support/data_client_fixture.h"

namespace kestrune::interfaces {
namespace {
using nlohmann::json;
using platformsim::Reply;

// Runs the data client against a simulated platform that starts with the records of Seed, so a
// test can use real queries or script a reply.
class DataClientRulesTest : public DataClientFixture {
 protected:
  // Two of the three flows share the type 计划事件, which lets a filter on it be told from no filter
  // at all.
  json Seed() const override {
    return json::parse(R"({"data": {"p1": {
      "flow": [{"id": "f1", "type": "计划事件"}, {"id": "f2", "type": "计划事件"}, {"id": "f3", "type": "报警事件"}],
      "table": [{"id": "t1", "title": "设备"}, {"id": "t2", "title": "仓库"}]}}})");
  }
};

// What an operation handed back: its error and its value (bytes, count or null).
struct Outcome {
  Error err;
  json value;
};
// Brings results of different value types to one type, so that operations returning bytes, a count
// or nothing fit into one table of cases.
template <class T>
Outcome outcomeOf(const Result<T>& done) {
  if (!done) return {done.error(), nullptr};
  // Result<void> has no value to dereference, so this has to be decided at compile time. Its
  // outcome holds a json null, which the cases write as nullptr.
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return {Error(), json(*done)};
  }
}

TEST_F(DataClientRulesTest, UnknownKindsCallNothingAndLeaveTheDestinationAlone) {
  struct Case {
    std::string op;
    // The destination comes in by reference so that the loop can look at it after the call.
    std::function<Outcome(DataAquisitionClient&, const std::string&, json&)> call;
    json empty;                      // the empty value the operation hands back
    std::vector<std::string> names;  // kinds it does not know, kinds of other tables among them
  };
  // Near misses of "flow" by case and by a trailing space, the empty name and a plain stranger: a
  // lookup that trimmed or ignored case would fail here.
  const std::vector<std::string> common = {"Flow", "", "flow ", "nope"};
  const Case cases[] = {
      {"Get", [](auto& d, auto& n, json& r) { return outcomeOf(d.Get(bg(), n, "p1", "x1", &r)); }, "", {"log"}},
      {"Query",
       [](auto& d, auto& n, json& r) { return outcomeOf(d.Query(bg(), n, "p1", json::object(), &r)); },
       0,
       {"dataLatest", "role"}},
      {"Post",
       [](auto& d, auto& n, json& r) { return outcomeOf(d.Post(bg(), n, "p1", json::object(), &r)); },
       nullptr,
       {"flow", "dataLatestBatch"}},
      {"Update",
       [](auto& d, auto& n, json& r) {
         return outcomeOf(d.Update(bg(), n, "p1", "x1", {{"a", 1}}, &r));
       },
       nullptr,
       {"table"}},
      {"Delete",
       [](auto& d, auto& n, json& r) { return outcomeOf(d.Delete(bg(), n, "p1", "x1", &r)); },
       nullptr,
       {"flow"}},
      {"GetPermissionFilter",
       [](auto& d, auto& n, json& r) { return outcomeOf(d.GetPermissionFilter(bg(), n, "p1", "tk", &r)); },
       nullptr,
       {"warning", "WarningFilter"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> names = common;
    names.insert(names.end(), c.names.begin(), c.names.end());
    for (const std::string& name : names) {
      // Filled anew for each name, so a destination spoilt by one kind does not show up under the
      // next.
      json result = {{"kept", true}};
      const Outcome out = c.call(*data_, name, result);
      EXPECT_FALSE(out.err) << c.op << " \"" << name << "\": " << out.err.Text();
      // The type counts as well as the emptiness: "" for bytes, 0 for a count, null for no value.
      EXPECT_EQ(out.value, c.empty) << c.op << " \"" << name << "\"";
      EXPECT_EQ(result, json({{"kept", true}})) << c.op << " \"" << name << "\"";
    }
  }
  // Not even a token was fetched.
  EXPECT_TRUE(platform_->Calls().empty());
}

TEST_F(DataClientRulesTest, ReplaceSendsNothingAndNeverFails) {
  json result = {{"kept", true}};
  for (const char* name : {"flow", "systemVariable", "table", ""}) {
    // An empty id and null data would make an Update of "flow" fail, so success here shows that
    // the arguments are not looked at.
    EXPECT_TRUE(data_->Replace(bg(), name, "", "", nullptr, &result)) << name;
    EXPECT_TRUE(data_->Replace(bg(), name, "p1", "f1", {{"invalid", true}}, &result)) << name;
  }
  EXPECT_EQ(result, json({{"kept", true}}));
  EXPECT_TRUE(platform_->Calls().empty());
}

// A record is delivered for each kind, counted or not; what differs is whether the number in the
// reply reaches the caller.
TEST_F(DataClientRulesTest, QueryPassesTheCountOnOnlyWhereTheKindDoes) {
  struct Case {
    std::string name, method;
    bool counted;
  };
  // The kind "warning" is left out: Query sends it with an empty token, and the platform refuses
  // that before it uses a script.
  const Case cases[] = {
      {"log", "/core.LogService/Query", true},
      {"flow", "/flow.FlowService/Query", true},
      {"rule", "/warning.RuleService/Query", true},
      {"user", "/core.UserService/Query", false},
      {"table", "/core.TableSchemaService/Query", false},
      {"report", "/report.ReportService/Query", true},
      {"message", "/core.MessageService/Query", true},
      {"setting", "/core.SettingService/Query", false},
      {"flowTask", "/flow.FlowTaskService/Query", true},
      {"reportCopy", "/report.ReportCopyService/Query", true},
      {"statsQuery", "/core.TableSchemaService/StatsQuery", false},
      {"systemVariable", "/core.SystemVariableService/Query", false},
  };
  for (const Case& c : cases) {
    // The reply holds one record but a count of 37, so a client that counted the records itself
    // would give 1 and fail.
    ASSERT_TRUE(platform_->Script(c.method, Reply::Ok(json::array({{{"id", "a"}}}), 37), 1)) << c.name;
    json result;
    auto count = data_->Query(bg(), c.name, "p1", json::object(), &result);
    ASSERT_TRUE(count) << c.name << ": " << count.error().Text();
    // For "table" the scripted 37 is dropped and 0 comes back, although the record below still
    // arrives.
    EXPECT_EQ(*count, c.counted ? 37 : 0) << c.name;
    EXPECT_EQ(result, json::array({{{"id", "a"}}})) << c.name;
  }
}

TEST_F(DataClientRulesTest, QueryOfFlowsCountsAndOfTablesFillsOnly) {
  // The marker shows whether the destination was written: it must survive the unknown "Flow" and
  // be gone after the known "flow".
  json flows = json::array({"untouched"});
  auto count = data_->Query(bg(), "Flow", "p1", json::object(), &flows);
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 0);
  EXPECT_EQ(flows, json::array({"untouched"}));

  // The filter drops f3, whose type is 报警事件, and the projection keeps the id alone, so f1 and f2
  // come back without their types.
  count = data_->Query(bg(), "flow", "p1", {{"filter", {{"type", "计划事件"}}}, {"project", {{"id", 1}}}}, &flows);
  ASSERT_TRUE(count) << count.error().Text();
  EXPECT_EQ(*count, 2);
  EXPECT_EQ(flows, json::parse(R"([{"id": "f1"}, {"id": "f2"}])"));

  json tables;
  count = data_->Query(bg(), "table", "p1", json::object(), &tables);
  ASSERT_TRUE(count) << count.error().Text();
  // Two tables arrive and the count is still 0, so the size of the destination is what tells a
  // caller how many there are.
  EXPECT_EQ(*count, 0);
  EXPECT_EQ(tables.size(), 2u);
}

TEST_F(DataClientRulesTest, ArgumentFailuresAreReworded) {
  // `want` is the whole text: what was being called, then the reason the member gave.
  struct Case {
    std::string label;
    std::function<Outcome(DataAquisitionClient&)> call;
    std::string want;
  };
  // No destination is needed, since these calls fail before there is a reply. In "no changes" the
  // first nullptr becomes a null json for the data and the second is the destination.
  const Case cases[] = {
      {"Get table, empty id", [](auto& d) { return outcomeOf(d.Get(bg(), "table", "p1", "", nullptr)); },
       "调用工作表详情grpc错误,id为空"},
      {"Update flow, no changes",
       [](auto& d) { return outcomeOf(d.Update(bg(), "flow", "p1", "f1", nullptr, nullptr)); },
       "调用流程修改grpc错误,更新数据为空"},
      {"Update flow, empty id",
       [](auto& d) {
         return outcomeOf(d.Update(bg(), "flow", "p1", "", {{"invalid", true}}, nullptr));
       },
       "调用流程修改grpc错误,id为空"},
      {"GetPermissionFilter warningFilter, no token",
       [](auto& d) { return outcomeOf(d.GetPermissionFilter(bg(), "warningFilter", "p1", "", nullptr)); },
       "调用查询当前登录用户报警权限数据详情grpc错误,无Token认证信息"},
      {"GetData, no table", [](auto& d) { return outcomeOf(d.GetData(bg(), "p1", "", "r1", nullptr)); },
       "调用工作表记录详情grpc错误,表为空"},
      {"QueryData, no table", [](auto& d) { return outcomeOf(d.QueryData(bg(), "p1", "", json::object(), nullptr)); },
       "调用工作表记录grpc错误,表为空"},
  };
  for (const Case& c : cases) {
    const Outcome out = c.call(*data_);
    EXPECT_TRUE(out.err) << c.label;
    EXPECT_EQ(out.err.Text(), c.want) << c.label;
    // Null means a plain error, with no platform code or status for a caller to act on.
    EXPECT_EQ(out.err.AsResponse(), nullptr) << c.label;
  }
  // The arguments are checked before a token is fetched, so not one request was made.
  EXPECT_TRUE(platform_->Calls().empty());
}

TEST_F(DataClientRulesTest, AnUnreachableServiceIsReportedAsTheFailedRequest) {
  json tables;
  // The first call has to succeed. Otherwise the failure below could come from connecting or from
  // fetching the token instead of from the request itself.
  ASSERT_TRUE(data_->Query(bg(), "table", "p1", json::object(), &tables));  // connected, token held
  server_->Shutdown();
  json latest = {{"kept", true}};
  auto posted = data_->Post(bg(), "dataLatest", "p1", json::array(), &latest);
  ASSERT_FALSE(posted);
  // rfind from position 0 tests for a prefix. What follows is the transport's own wording, which
  // can differ between runs and is left unchecked.
  EXPECT_EQ(posted.error().Text().rfind("调用最新数据查询grpc错误,请求错误, ", 0), 0u) << posted.error().Text();
  // A failed request must not clear the destination: the caller keeps what it had.
  EXPECT_EQ(latest, json({{"kept", true}}));
}
}  // namespace
}  // namespace kestrune::interfaces
