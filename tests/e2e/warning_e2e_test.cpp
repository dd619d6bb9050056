// Timeout warnings end to end: the kestrune program over real servers and the
// simulated platform. A data point the platform reports off starts its alarm
// flow once within the flow's trigger interval; a pass whose project list
// fails leaves the program running. The pass runs every second in most cases
// here (App.CheckOffTag); the last case keeps the production cadence, second 15
// of every even minute, and so waits up to two minutes.
#include <gtest/gtest.h>

#include "tests/e2e/service.h"
#include "tests/e2e/stack.h"
#include "tests/support/eventually.h"
#include "tests/support/local_zone.h"

namespace kestrune::e2e {
namespace {
using nlohmann::json;
using namespace std::chrono_literals;
using testing::Eventually;

KESTRUNE_PIN_ZONE("Asia/Shanghai");

const json kSettings = json::parse(R"({"warningType": "timeout", "dateType": "table", "table": [{"id": "pumps"}],
                                      "dataPoint": [{"id": "temp"}], "triggerInterval": 3600})");
const json kPoint = {{"tableId", "pumps"}, {"id", "pump-2"}, {"tagId", "temp"}};

json seed() {
  json latest = json::array();
  for (const char* id : {"pump-1", "pump-2"}) {
    latest.push_back(
        {{"tableId", "pumps"}, {"id", id}, {"tagId", "temp"}, {"time", 1}, {"value", 40.5}, {"off", false}});
  }
  return {{"projects", {{{"id", "p1"}, {"name", "一号"}}}},
          {"data",
           {{"p1",
             {{"flow",
               {{{"id", "pump-timeout"},
                 {"name", "泵数据超时"},
                 {"type", "报警事件"},
                 {"status", "published"},
                 {"settings", kSettings},
                 {"publishFlow", json::parse(R"([{"id": "start", "type": "warning"}])")}}}},
              {"table",
               {{{"id", "pumps"},
                 {"title", "水泵"},
                 {"schema",
                  {{"properties",
                    {{"name", {{"type", "string"}}},
                     {"dept", {{"type", "array"}, {"key", "dept"}, {"relateTo", "Department"}}}}}}}}}},
              {"records", {{"pumps", json::parse(R"([{"id": "pump-1", "name": "一号泵"},
                                                     {"id": "pump-2", "name": "二号泵", "dept": ["d7"]}])")}}},
              {"dataLatest", latest}}}}}};
}

Stack& stack() {
  static Stack shared(seed());
  return shared;
}

std::vector<platformsim::FlowRun> alarms() {
  std::vector<platformsim::FlowRun> out;
  for (auto& run : stack().platform().Runs()) {
    if (run.flow == "pump-timeout") out.push_back(std::move(run));
  }
  return out;
}

class WarningServiceTest : public ::testing::Test {
 protected:
  static json config() {
    json config = stack().ServiceConfig();
    config["App"]["CheckOffTag"] = "* * * * * ?";
    config["App"]["Root"] = {{"UserName", "root"}};
    return config;
  }
  static void SetUpTestSuite() { service_ = Service::WithConfig(config()); }
  static void TearDownTestSuite() { service_.reset(); }
  void TearDown() override {
    if (HasFailure()) std::cerr << "kestrune log tail:\n" << service_->process().LogTail(6000) << "\n";
  }
  static size_t passes() { return count("定时判断数据点在线状态完成"); }
  static size_t count(std::string_view text) {
    const std::string log = service_->Log();
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }
  // Waits for `n` more passes than now.
  static bool waitForPasses(size_t n) {
    const size_t from = passes();
    return Eventually([&] { return passes() >= from + n; }, 20s, kPoll);
  }
  static std::unique_ptr<Service> service_;
};
std::unique_ptr<Service> WarningServiceTest::service_;

TEST_F(WarningServiceTest, NothingStartsWhilePointsReport) {
  ASSERT_TRUE(waitForPasses(3)) << "no passes";
  EXPECT_TRUE(alarms().empty());
  EXPECT_TRUE(service_->LogHas("项目 p1 流程 pump-timeout 报警无流程处理"));
}

TEST_F(WarningServiceTest, APointGoingOffStartsItsAlarmFlowOnceWithinItsInterval) {
  ASSERT_TRUE(stack().platform().store().SetLatest("p1", kPoint, {{"off", true}, {"value", 71.25}}));
  ASSERT_TRUE(Eventually([] { return !alarms().empty(); }, 20s, kPoll));
  const platformsim::FlowRun run = alarms().front();
  EXPECT_EQ(run.project, "p1");
  EXPECT_EQ(run.element, (json{{"id", "pump-timeout"}, {"type", "warning"}, {"_config", kSettings}}));
  EXPECT_EQ(run.variables.value("#project", ""), "p1");
  json data = run.variables.value("pump-timeout", json::object());
  EXPECT_EQ(data.value("__triggerType__", ""), "service");
  EXPECT_EQ(data.value("__user__", ""), "root");
  EXPECT_EQ(data.value("temp", 0.0), 71.25);
  EXPECT_EQ(data["#$table"], json({{"id", "pumps"}, {"_tableName", "table"}}));
  EXPECT_EQ(data["#$tableData"], json({{"id", "pump-2"}, {"_tableName", "pumps"}}));
  EXPECT_EQ(data["#$department"], json({{"d7", {{"id", "d7"}, {"_tableName", "dept"}}}}));
  for (const char* key : {"time", "__triggerType__", "__user__", "temp", "#$table", "#$tableData", "#$department"}) {
    data.erase(key);
  }
  EXPECT_EQ(data, json::parse(R"({"type": "数据点超时报警", "status": "未确认", "processed": "未处理",
                                  "desc": "数据点超时报警", "level": "中", "isWarning": true})"));

  // Still off, pass after pass: the hour's interval holds it back.
  ASSERT_TRUE(waitForPasses(3));
  EXPECT_EQ(alarms().size(), 1u);
  EXPECT_TRUE(service_->LogHas("流程 pump-timeout 处于触发间隔内不进行触发"));

  // So does a restart: the start time is kept in the shared Redis.
  service_.reset();
  service_ = Service::WithConfig(config());
  ASSERT_TRUE(waitForPasses(3));
  EXPECT_EQ(alarms().size(), 1u);
  EXPECT_TRUE(service_->LogHas("流程 pump-timeout 处于触发间隔内不进行触发"));
}

TEST_F(WarningServiceTest, AFailedProjectListSkipsOnePassAndTheProgramGoesOn) {
  ASSERT_TRUE(stack().platform().Script("/spm.ProjectService/Query",
                                        platformsim::Reply::RpcError(grpc::StatusCode::UNAVAILABLE, "spm down"), 1));
  ASSERT_TRUE(service_->WaitForLog("定时判断数据点在线状态失败:查询项目错误,", 20s));
  ASSERT_TRUE(waitForPasses(2));
  EXPECT_TRUE(service_->process().Running());
}

// Runs after the suite above has stopped its program: a fresh one with the
// default expression and the alarm flow's shared start time deleted, so the
// point that is off starts its alarm flow in the first pass.
TEST(WarningCadenceTest, TheDefaultPassRunsAtSecondFifteenOfAnEvenMinute) {
  ASSERT_TRUE(stack().platform().store().SetLatest("p1", kPoint, {{"off", true}}));
  stack().redis().Cli({"DEL", "kestrune:triggerTime:p1|pump-timeout"});
  json config = stack().ServiceConfig();
  config["App"]["Root"] = {{"UserName", "root"}};
  const size_t before = alarms().size();
  auto service = Service::WithConfig(config);
  ASSERT_TRUE(Eventually([&] { return alarms().size() > before; }, 150s, kPoll)) << service->process().LogTail(4000);
  // The warning data's time is the pass's clock; a slow pass may gather a second or two late.
  const std::string at = alarms().back().variables["pump-timeout"].value("time", "");
  ASSERT_EQ(at.size(), 19u) << at;
  const int minute = std::stoi(at.substr(14, 2));
  const int second = std::stoi(at.substr(17, 2));
  EXPECT_EQ(minute % 2, 0) << at;
  EXPECT_TRUE(second >= 15 && second < 20) << at;
  EXPECT_TRUE(service->process().Running());
}
}  // namespace
}  // namespace kestrune::e2e
