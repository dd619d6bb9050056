// Timeout warnings over an in-memory platform and Redis: which point a flow's
// settings pick, the warning data built from it, and the pass's rules.
#include "src/flow/flow_warning.h"

#include <gtest/gtest.h>

#include <sstream>

#include "src/cache/fake_flow_records.h"
#include "src/cache/fake_table_records.h"
#include "src/flow/recording_engine_for_test.h"
#include "src/redisdb/fake_client.h"
#include "tests/support/local_zone.h"
#include "tests/support/log_capture.h"

namespace kestrune::flow {
namespace {
using nlohmann::json;

// The zone has to be fixed because the warning's "time" is text in local time: the same second
// would read 00:00:15 in UTC and the comparison of the whole data would fail.
KESTRUNE_PIN_ZONE("Asia/Shanghai");
constexpr int64_t kStart = 1'714'521'615;  // 2024-05-01 08:00:15 in the pinned zone

// Two tables of pumps; pump "p-2" (table t2) and record 7 (table t1) carry a department column.
class WarningTest : public ::testing::Test {
 protected:
  // The default member initializers below run before this body, so the fakes already exist here.
  // services shares them by pointer, so what a test later sets on tables, engine or flowRecords
  // reaches the code under test.
  WarningTest() {
    services.flows = std::make_shared<cache::FlowCache>();
    services.flowRecords = flowRecords;
    services.tables = {redis, tables, std::make_shared<cache::TableCache>(), std::make_shared<cache::TableDataCache>()};
    services.engine = engine;
    services.intervals = std::make_shared<TriggerIntervalMap>();
    services.now = clock.AsNow();
    // The column is named "owner" but its key is "dept", and record 7 keeps its departments under
    // "dept". A lookup by column name would find nothing.
    tables->SetSchema("p1", json::parse(R"({"id": "t1", "schema": {"properties": {
        "name": {"type": "string"},
        "owner": {"type": "array", "key": "dept", "relateTo": "Department"}}}})"));
    // Here the link to departments runs through the related field with key "dept". The field {"x":
    // 1} has no key and has to be tolerated.
    tables->SetSchema("p1", json::parse(R"({"id": "t2", "schema": {"properties": {
        "area": {"type": "object", "relate": {"id": "areas", "fields": [{"key": "dept"}, {"x": 1}]}}}}})"));
    // Record 7 has a numeric id and a numeric department, to show where numbers stay numbers and
    // where they become text. The last record of t2 has no id, so no point can be asked for it.
    tables->SetRecords("p1", "t1", json::parse(R"([{"id": "p-1", "name": "一号"}, {"id": 7, "dept": ["d1", 2]}])"));
    tables->SetRecords("p1", "t2", json::parse(R"([{"id": "p-2", "area": ["a9"]}, {"name": "无编号"}])"));
  }

  // Latest values: `off` names the points reported off, as "table/id/tag".
  void Off(std::initializer_list<const char*> off) {
    json reply = json::array();
    for (const char* point : off) {
      std::string p = point;
      // Splitting at the first and last slash turns "t1/7/temp" into table "t1", id "7" and tag
      // "temp".
      const auto a = p.find('/'), b = p.rfind('/');
      json id = p.substr(a + 1, b - a - 1);
      // The id goes back to a number because the stored record holds the number 7, and JSON 7 and
      // "7" are not equal.
      if (id == "7") id = 7;
      reply.push_back({{"tableId", p.substr(0, a)},
                       {"id", id},
                       {"tagId", p.substr(b + 1)},
                       {"value", 3.5},
                       {"off", true},
                       {"time", 1}});
    }
    tables->SetLatest("p1", reply);
  }

  // The two empty arguments mean that the caller supplies no department tables, so departments
  // come from the record and land in "#$department".
  Result<json> Data(const char* settings) {
    return GetTimeoutWarningData(Context::Background(), services, "p1", json::parse(settings), {}, {});
  }

  base::TestClock clock{base::TimePoint(std::chrono::seconds(kStart))};
  std::shared_ptr<cache::FakeFlowRecords> flowRecords = std::make_shared<cache::FakeFlowRecords>();
  std::shared_ptr<cache::FakeTableRecords> tables = std::make_shared<cache::FakeTableRecords>();
  std::shared_ptr<redisdb::FakeClient> redis = std::make_shared<redisdb::FakeClient>();
  std::shared_ptr<RecordingEngine> engine = std::make_shared<RecordingEngine>();
  WarningServices services;
};

// Each entry breaks one thing: the case of "timeout", a missing warningType, a dateType that is a
// number or an unknown word, a table that is no array, and "tableData" without data points. The
// last check shows that these are turned away before the platform is asked for anything.
TEST_F(WarningTest, SettingsThatAreNoTimeoutRuleHaveNothingToHandle) {
  for (const char* settings : {
           R"({"warningType": "Timeout", "dateType": "table", "table": [{"id": "t1"}]})",
           R"({"dateType": "table", "table": [{"id": "t1"}]})",
           R"({"warningType": "timeout", "dateType": 1, "table": [{"id": "t1"}]})",
           R"({"warningType": "timeout", "dateType": "tables", "table": [{"id": "t1"}]})",
           R"({"warningType": "timeout", "dateType": "table", "table": {"id": "t1"}})",
           R"({"warningType": "timeout", "dateType": "tableData", "table": [{"id": "t1"}]})",
       }) {
    auto data = Data(settings);
    ASSERT_FALSE(data) << settings;
    EXPECT_TRUE(data.error().Is(ErrWarningNotHandle())) << settings;
  }
  EXPECT_TRUE(tables->Calls().empty());
}

TEST_F(WarningTest, TheFirstOffPointOfTheWatchedOnesIsReported) {
  struct Case {
    const char* name;
    std::initializer_list<const char*> off;
    const char* settings;
    json want;  // the table, record and tag reported; null: nothing to handle
  };
  // The table entry without an id and the data point whose id is the number 5 must add nothing to
  // the queries, which leaves the tag "temp" on t1 and t2.
  const char* kTables =
      R"({"warningType": "timeout", "dateType": "table", "table": [{"id": "t1"}, {"x": 1}, {"id": "t2"}],
                           "dataPoint": [{"id": "temp"}, {"id": 5}]})";
  // The case without data points has to stay last, since the checks after the loop look for its
  // two empty queries at the end of the call log.
  const Case cases[] = {
      {"only the second table has an off point", {"t2/p-2/temp"}, kTables, {"t2", "p-2", "temp"}},
      {"two off points: the first in reply order", {"t1/7/temp", "t1/p-1/temp"}, kTables, {"t1", 7, "temp"}},
      {"an off point of no known record is passed over",
       {"t1/p-404/temp", "t1/p-1/temp"},
       kTables,
       {"t1", "p-1", "temp"}},
      {"only unknown records off", {"t9/p-404/temp"}, kTables, nullptr},
      {"nothing off", {}, kTables, nullptr},
      {"no data points: empty queries",
       {},
       R"({"warningType": "timeout", "dateType": "table",
                                               "table": [{"id": "t1"}, {"id": "t2"}]})",
       nullptr},
  };
  for (const Case& c : cases) {
    Off(c.off);
    auto data = Data(c.settings);
    if (c.want.is_null()) {
      ASSERT_FALSE(data) << c.name;
      EXPECT_TRUE(data.error().Is(ErrWarningNotHandle())) << c.name << ": " << data.error().Text();
      // An error result holds no data, so the field checks below must not be reached for these
      // cases.
      continue;
    }
    ASSERT_TRUE(data) << c.name << ": " << data.error().Text();
    EXPECT_EQ((*data)["#$table"], json({{"id", c.want[0]}, {"_tableName", "table"}})) << c.name;
    EXPECT_EQ((*data)["#$tableData"], json({{"id", c.want[1]}, {"_tableName", c.want[0]}})) << c.name;
    EXPECT_EQ((*data)[c.want[2].get<std::string>()], 3.5) << c.name;
  }
  // The last case sent one empty query per table; the others one item per record with an id and text tag.
  const auto calls = tables->Calls();
  // Stops the test before calls.size() - 2 could wrap around on a shorter log.
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[calls.size() - 1].data, json::array());
  EXPECT_EQ(calls[calls.size() - 2].data, json::array());
  for (const auto& call : calls) {
    // Two items mark a query for t1, which has two records with ids, so index 1 is record 7. A
    // query for t2 has one item because its second record has no id.
    if (call.op == "Latest" && call.data.size() == 2) {
      EXPECT_EQ(call.data[1], json({{"tableId", "t1"}, {"id", 7}, {"tagId", "temp"}}));
    }
  }
}

TEST_F(WarningTest, TheWarningDataNamesThePointItsDepartmentsAndFixedTexts) {
  Off({"t1/7/temp"});
  auto data = Data(
      R"({"warningType": "timeout", "dateType": "table", "table": [{"id": "t1"}], "dataPoint": [{"id": "temp"}]})");
  ASSERT_TRUE(data) << data.error().Text();
  // Comparing the whole object also catches extra keys. Record id 7 stays a number, while
  // department 2 becomes the text "2" both as key and as id.
  EXPECT_EQ(*data, json::parse(R"({
    "time": "2024-05-01 08:00:15", "#$table": {"id": "t1", "_tableName": "table"},
    "#$tableData": {"id": 7, "_tableName": "t1"}, "type": "数据点超时报警", "status": "未确认",
    "processed": "未处理", "desc": "数据点超时报警", "level": "中", "isWarning": true, "temp": 3.5,
    "#$department": {"d1": {"id": "d1", "_tableName": "dept"}, "2": {"id": "2", "_tableName": "dept"}}})"));

  struct Case {
    const char* off;
    json departments;
  };
  // A record without departments still gets "#$department", as an empty object, so readers of the
  // key need no check for its presence.
  const Case cases[] = {
      {"t1/p-1/temp", json::object()},                                    // no department column
      {"t2/p-2/temp", {{"a9", {{"id", "a9"}, {"_tableName", "dept"}}}}},  // related by field "dept"
  };
  for (const Case& c : cases) {
    Off({c.off});
    data = Data(R"({"warningType": "timeout", "dateType": "table", "table": [{"id": "t1"}, {"id": "t2"}],
                    "dataPoint": [{"id": "temp"}]})");
    ASSERT_TRUE(data) << c.off << ": " << data.error().Text();
    EXPECT_EQ((*data)["#$department"], c.departments) << c.off;
  }

  // Department tables given by the caller take the place of "#$department".
  Off({"t1/7/temp"});
  // The first map pairs a department table with a field name, the second gives the ids for that
  // field. "deptTable" with "owner" and "d5" thus yields "#$owner" holding d5 with _tableName
  // "deptTable", although record 7 has departments of its own.
  data = GetTimeoutWarningData(Context::Background(), services, "p1",
                               json::parse(R"({"warningType": "timeout", "dateType": "table",
                                               "table": [{"id": "t1"}], "dataPoint": [{"id": "temp"}]})"),
                               {{"deptTable", "owner"}}, {{"owner", {{"d5", true}}}});
  ASSERT_TRUE(data);
  EXPECT_FALSE(data->contains("#$department"));
  EXPECT_EQ((*data)["#$owner"], json({{"d5", {{"id", "d5"}, {"_tableName", "deptTable"}}}}));
}

TEST_F(WarningTest, SingleRecordsAreWrappedUnderTheirIdText) {
  const char* kSettings = R"({"warningType": "timeout", "dateType": "tableData", "dataPoint": [
      {"id": "temp", "tableData": {"id": 7, "table": {"id": "t1"}}},
      {"id": "temp", "tableData": {"id": "p-1"}},
      {"id": "temp", "tableData": {"id": "p-2", "table": {"id": "t2"}}}]})";
  // p-1 comes first in the reply, but its setting names no table, so it is not among the watched
  // points and record 7 is the one reported.
  Off({"t1/p-1/temp", "t1/7/temp"});
  auto data = Data(kSettings);
  ASSERT_TRUE(data) << data.error().Text();
  ASSERT_EQ(data->size(), 1u);
  ASSERT_TRUE(data->contains("7"));
  EXPECT_EQ((*data)["7"]["#$tableData"], json({{"id", 7}, {"_tableName", "t1"}}));
  EXPECT_EQ((*data)["7"]["#$department"].size(), 2u);
  // The loop keeps the last "Latest" query. It holds two items for three data points, in the order
  // of the settings, with p-1 left out.
  json query;
  for (const auto& call : tables->Calls()) {
    if (call.op == "Latest") query = call.data;
  }
  EXPECT_EQ(query, json::parse(R"([{"tableId": "t1", "id": 7, "tagId": "temp"},
                                                {"tableId": "t2", "id": "p-2", "tagId": "temp"}])"));

  tables->FailWith("GetRecord", Error::New("not here"));
  // A new data cache holds no records from the first half of the test, so the lookup has to reach
  // the failing call. The error text lists the same two records as the query did.
  services.tables.data = std::make_shared<cache::TableDataCache>();
  auto failed = GetTimeoutWarningData(Context::Background(), services, "p9", json::parse(kSettings), {}, {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "获取资产list [{ID:7 TableID:t1} {ID:p-2 TableID:t2}] 失败,查询接口错误,not here");
}

TEST_F(WarningTest, FailuresNameWhatFailedAndKeepTheirCause) {
  const char* kSettings =
      R"({"warningType": "timeout", "dateType": "table", "table": [{"id": "t1"}], "dataPoint": [{"id": "temp"}]})";
  struct Case {
    const char* op;
    std::string want;
  };
  // The outer step comes first in each text and the cause last. A failure of "Latest" passes
  // through without added words.
  const Case cases[] = {
      {"GetSchema", "获取当前表 t1 详情失败,查询接口错误,boom"},
      {"QueryRecords", "获取当前表 t1 的资产失败,按类型查询事件错误,查询接口错误,boom"},
      {"Latest", "boom"},
  };
  for (const Case& c : cases) {
    // Fresh caches for each case, since a schema or record list kept from an earlier one could
    // answer without the call that is meant to fail.
    services.tables.schemas = std::make_shared<cache::TableCache>();
    services.tables.data = std::make_shared<cache::TableDataCache>();
    const Error boom = Error::New("boom");
    tables->FailWith(c.op, boom);
    auto data = Data(kSettings);
    ASSERT_FALSE(data) << c.op;
    EXPECT_EQ(data.error().Text(), c.want) << c.op;
    EXPECT_FALSE(IsExpectedWarningOutcome(data.error())) << c.op;
    // An empty error lifts the failure again. Left in place, a failing "GetSchema" would end the
    // next case before it got to "QueryRecords".
    tables->FailWith(c.op, Error());
  }
  // Wrapping with %w keeps the identity of the cause, so the outcome is still recognised under
  // added text, whereas a new error with equal text is not.
  EXPECT_TRUE(IsExpectedWarningOutcome(Errorf("项目 %w", ErrWarningTypeZH())));
  EXPECT_FALSE(IsExpectedWarningOutcome(Error::New(ErrWarningNotHandle().Text())));  // identity, not text
}

// A pass over the flows of `settings`, one flow each, with pump 7 off.
class PassTest : public WarningTest {
 protected:
  static json Flow(const char* id, json settings) {
    return {{"id", id},
            {"name", std::string("流程") + id},
            {"type", "报警事件"},
            {"status", "published"},
            {"publishFlow", json::array({{{"id", "start"}}})},
            {"settings", std::move(settings)}};
  }
  // A discarded value stands for "no interval" and leaves the key out altogether, which differs
  // from storing a null under it.
  static json Timeout(json interval) {
    json s = json::parse(R"({"warningType": "timeout", "dateType": "table", "table": [{"id": "t1"}],
                             "dataPoint": [{"id": "temp"}]})");
    if (!interval.is_discarded()) s["triggerInterval"] = std::move(interval);
    return s;
  }
  // The flow cache is replaced along with the reply, because a list cached by an earlier pass
  // could otherwise hide the new one.
  void SetFlows(json flows) {
    flowRecords->SetQueryReply(std::move(flows));
    services.flows = std::make_shared<cache::FlowCache>();
  }
  Result<void> Pass() {
    return TriggerWarningRulesFlowTimeout(Context::Background(), services, "p1", "service", "root", {}, {});
  }
  // Counts the runs whose variables have the flow id as a key, as contains() adds 0 or 1. Refused
  // runs count too, since the engine records a run before it refuses. The lock is needed because
  // firings may add runs from other threads.
  size_t Runs(const std::string& flow) {
    std::lock_guard lock(engine->mu);
    size_t n = 0;
    for (const auto& r : engine->runs) n += r.variables.contains(flow);
    return n;
  }
  // Some of the checked lines are written at debug level and would be missing at info. TearDown
  // sets info again so that later tests don't inherit the change.
  void SetUp() override {
    Off({"t1/7/temp"});
    logger::SetLevel(logger::Level::kDebug);
  }
  void TearDown() override { logger::SetLevel(logger::Level::kInfo); }
};

TEST_F(PassTest, AStartCarriesTheWarningAsAServiceTriggeredWarningFlow) {
  SetFlows(json::array({Flow("f1", Timeout(600))}));
  testing::LogCapture log;
  ASSERT_TRUE(Pass());
  // An assertion rather than an expectation, because runs[0] below needs the run to exist.
  ASSERT_EQ(engine->runs.size(), 1u);
  const auto& run = engine->runs[0];
  EXPECT_EQ(run.project, "p1");
  EXPECT_EQ(json::parse(run.element)["type"], "warning");
  EXPECT_EQ(json::parse(run.element)["id"], "f1");
  // The start variables are keyed by flow id, and the warning data lies beneath that key beside
  // the trigger type and user that Pass() hands in.
  const json& input = run.variables["f1"];
  EXPECT_EQ(input["__triggerType__"], "service");
  EXPECT_EQ(input["__user__"], "root");
  EXPECT_EQ(input["temp"], 3.5);
  EXPECT_EQ(input["type"], "数据点超时报警");
  // The key joins project and flow with "|", and the value is the second of the start. It can
  // still be read 1000 s later, past the interval of 600 s.
  EXPECT_EQ(services.intervals->Get(Context::Background(), "p1|f1", kStart + 1000), kStart);
  EXPECT_TRUE(log.Contains("开始分析流程(流程f1)")) << log.Text();
  EXPECT_TRUE(log.Contains("项目 p1 流程 f1 推进到下一阶段成功"));
  EXPECT_TRUE(log.Contains("id: 7 res.Off: true"));
  EXPECT_EQ(log.Text().find("level=error"), std::string::npos) << log.Text();
}

TEST_F(PassTest, AFlowStartsAtMostOncePerItsInterval) {
  struct Case {
    const char* name;
    json interval;                             // discarded: none
    std::vector<std::pair<int, bool>> passes;  // seconds after the first pass, started then
  };
  // A start needs more than the interval to have gone by. With 600, second 600 is skipped and 601
  // starts and becomes the new reference, so 720 is just 119 s later and is skipped again.
  const Case cases[] = {
      {"600 s: skipped up to N = T + I", 600, {{0, true}, {120, false}, {600, false}, {601, true}, {720, false}}},
      {"90.9 acts as 90", 90.9, {{0, true}, {90, false}, {91, true}}},
      {"0: every pass", 0, {{0, true}, {120, true}, {240, true}}},
      {"none: every pass", json(json::value_t::discarded), {{0, true}, {1, true}}},
      // Values no cast can hold are logged and count as none.
      {"1e300: as none", 1e300, {{0, true}, {120, true}}},
      {"below zero: as none", -600, {{0, true}, {120, true}}},
  };
  for (const Case& c : cases) {
    // The clock goes back to kStart for each case, so start times from the case before would lie
    // in the future. A new map drops them.
    services.intervals = std::make_shared<TriggerIntervalMap>();
    SetFlows(json::array({Flow("f1", Timeout(c.interval))}));
    for (const auto& [at, started] : c.passes) {
      clock.Set(base::TimePoint(std::chrono::seconds(kStart + at)));
      // The engine keeps its runs across passes and cases, so a start shows as the difference to
      // the count before the pass.
      const size_t before = Runs("f1");
      ASSERT_TRUE(Pass());
      EXPECT_EQ(Runs("f1") - before, started ? 1u : 0u) << c.name << " at " << at;
    }
  }
}

TEST_F(PassTest, ValuesThatWouldMuteAFlowAreLoggedAndCountAsNone) {
  SetFlows(json::array({Flow("f1", Timeout(1e300)), Flow("f2", Timeout(600))}));
  // A start time a day ahead, as a wrong clock or a hand in Redis would leave it.
  services.intervals->Set(Context::Background(), "p1|f2", kStart + 86400, 600);
  testing::LogCapture log;
  ASSERT_TRUE(Pass());
  EXPECT_EQ(Runs("f1"), 1u);
  EXPECT_EQ(Runs("f2"), 1u);
  EXPECT_TRUE(log.Contains("项目 p1 流程 f1 的触发间隔 1e+300 无效, 按无间隔处理")) << log.Text();
  EXPECT_TRUE(log.Contains("本地中流程 p1|f2 的触发时间 1714608015 晚于现在 1714521615, 不予采用")) << log.Text();
}

TEST_F(PassTest, EachFlowsOutcomeIsLoggedAtItsLevelAndNoneStopsThePass) {
  // One flow per outcome: an interval given as text, which stops the flow instead of counting as
  // none, an empty table list, a flow without publishFlow, and one that started 10 s ago with an
  // interval of 600 s.
  SetFlows(json::array({
      Flow("f1", Timeout("90")),
      Flow("f2", json::parse(R"({"warningType": "timeout", "dateType": "table", "table": []})")),
      json{{"id", "f3"}, {"settings", {{"a", 1}}}},
      Flow("f4", Timeout(600)),
  }));
  services.intervals->Set(Context::Background(), "p1|f4", kStart - 10, 600);
  testing::LogCapture log;
  ASSERT_TRUE(Pass());
  EXPECT_TRUE(engine->runs.empty());
  const std::string text = log.Text();
  const std::pair<const char*, const char*> lines[] = {
      {"转换流程触发间隔为数字失败:该字段不是数字", "error"},
      {"项目 p1 流程 f2 报警无流程处理", "debug"},
      {"项目 p1 流程 f3 未发布", "error"},
      {"流程 f4 处于触发间隔内不进行触发", "error"},
  };
  // Every log line with the message must carry the level, and seen makes sure that there is at
  // least one, as the inner loop would pass on an empty log.
  for (const auto& [message, level] : lines) {
    bool seen = false;
    std::istringstream each(text);
    for (std::string line; std::getline(each, line);) {
      if (line.find(message) == std::string::npos) continue;
      seen = true;
      EXPECT_NE(line.find(std::string("level=") + level), std::string::npos) << line;
    }
    EXPECT_TRUE(seen) << message << "\n" << text;
  }
}

TEST_F(PassTest, AFailedStartStoresNoTimeAndTheNextPassTriesAgain) {
  SetFlows(json::array({Flow("f1", Timeout(600))}));
  engine->refuse = true;
  testing::LogCapture log;
  ASSERT_TRUE(Pass());
  EXPECT_TRUE(log.Contains("项目 p1 流程 f1 推进到下一阶段失败,流程触发失败:连接失败")) << log.Text();
  EXPECT_FALSE(services.intervals->Get(Context::Background(), "p1|f1", kStart + 1000));
  engine->refuse = false;
  // 120 s lies well within the interval of 600 s, so the second pass can start the flow only if
  // the refused start left no time behind. Both attempts are in runs, hence two, and the stored
  // time is that of the second.
  clock.Advance(std::chrono::seconds(120));
  ASSERT_TRUE(Pass());
  EXPECT_EQ(engine->runs.size(), 2u);
  EXPECT_EQ(services.intervals->Get(Context::Background(), "p1|f1", kStart + 1000), kStart + 120);
}

TEST_F(PassTest, AnEmptyListIsSilentAndAnUnreadableOneStartsNothing) {
  SetFlows(json::array());
  {
    testing::LogCapture log;
    ASSERT_TRUE(Pass());
    // SetUp lowered the level to debug, so the empty text rules out debug lines as well.
    EXPECT_EQ(log.Text(), "");
  }
  flowRecords->FailWith(Error::New("unavailable"));
  // Without a new cache the empty list read above could be served again, and the failure would not
  // show.
  services.flows = std::make_shared<cache::FlowCache>();
  auto failed = Pass();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "获取报警流程失败:按类型查询流程错误,查询接口错误,unavailable");
  EXPECT_TRUE(engine->runs.empty());
}
}  // namespace
}  // namespace kestrune::flow
