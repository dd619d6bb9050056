#include "src/flow/flow_schedule.h"

#include <gtest/gtest.h>

#include "src/cache/fake_flow_records.h"
#include "src/flow/test_clock.h"
#include "src/redisdb/fake_client.h"
#include "tests/support/local_zone.h"

namespace kestrune::flow {
namespace {

const auto* const kZone = testing::PinZone("Asia/Shanghai");

class CountingEngine final : public FlowEngine {
 public:
  Result<void> Run(const Context&, std::string_view, std::string_view, std::string_view element,
                   const nlohmann::json&) override {
    std::lock_guard lock(mu);
    elements.emplace_back(element);
    return {};
  }
  std::mutex mu;
  std::vector<std::string> elements;
};

// A scheduler driven by the test (RunDue), firings inline, the platform in memory.
class RegistrationTest : public ::testing::Test {
 protected:
  RegistrationTest() {
    services.redis = redis;
    services.cron =
        std::make_shared<cron::Scheduler>([](std::function<void()> job) { job(); }, [this] { return now(); });
    services.flows = std::make_shared<cache::FlowCache>();
    services.tasks = std::make_shared<CronTaskMap>();
    services.firing.data = data;
    services.firing.engine = engine;
    services.firing.now = [this] { return now(); };
  }
  timex::TimePoint now() const { return *timex::ConvertStringToTime(now_text); }
  void fireAt(const char* local) {
    now_text = local;
    services.cron->RunDue(std::chrono::floor<std::chrono::seconds>(now()));
  }
  static nlohmann::json flow(const char* id, const char* settings, const char* extra = "") {
    return nlohmann::json::parse(std::string(R"({"id":")") + id + R"(","name":"n-)" + id +
                                 R"(","type":"计划事件","publishFlow":[{"id":"node"}],"settings":)" + settings + extra +
                                 "}");
  }

  std::string now_text = "2024-05-01 08:00:00";
  std::shared_ptr<redisdb::FakeClient> redis = std::make_shared<redisdb::FakeClient>();
  std::shared_ptr<cache::FakeFlowRecords> data = std::make_shared<cache::FakeFlowRecords>();
  std::shared_ptr<CountingEngine> engine = std::make_shared<CountingEngine>();
  ScheduleServices services;
};

TEST_F(RegistrationTest, RebuildRegistersTheAcceptedFlowsAndReplacesOldEntries) {
  data->SetQueryReply(nlohmann::json::array({
      flow("f1", R"({"type":"minute","startTime":{"second":0}})"),
      flow("f2", R"({"type":"day"})"),  // no startTime: no expression
      nlohmann::json::parse(R"({"id":"f3","settings":{"a":1},"publishFlow":[{}]})"),
      flow("f4", R"({"cronExpression":"30 * * * * ?"})"),
  }));
  ASSERT_TRUE(TriggerEditOrDeleteScheduleFlow(Context::Background(), services, "p1").has_value());
  ASSERT_EQ(services.tasks->Get("p1"), (EntryIDs{1, 2}));
  EXPECT_EQ(services.cron->Size(), 2u);
  fireAt("2024-05-01 08:00:30");
  fireAt("2024-05-01 08:01:00");
  ASSERT_EQ(engine->elements.size(), 2u);
  EXPECT_TRUE(engine->elements[0].starts_with(R"({"id":"f4","type":"schedule")"));
  EXPECT_TRUE(engine->elements[1].starts_with(R"({"id":"f1","type":"schedule")"));
  EXPECT_EQ(redis->Calls("DEL"), 1);

  ASSERT_TRUE(TriggerEditOrDeleteScheduleFlow(Context::Background(), services, "p1").has_value());
  EXPECT_EQ(services.tasks->Get("p1"), (EntryIDs{3, 4}));
  EXPECT_EQ(services.cron->Size(), 2u);
}

TEST_F(RegistrationTest, EmptyOrUnreadableListKeepsTheEntries) {
  data->SetQueryReply(nlohmann::json::array({flow("f1", R"({"cronExpression":"0 * * * * ?"})")}));
  ASSERT_TRUE(TriggerEditOrDeleteScheduleFlow(Context::Background(), services, "p1").has_value());
  data->SetQueryReply(nlohmann::json::array());
  ASSERT_TRUE(TriggerEditOrDeleteScheduleFlow(Context::Background(), services, "p1").has_value());
  EXPECT_EQ(services.tasks->Get("p1"), (EntryIDs{1}));
  data->FailWith(Error::New("连接失败"));
  auto failed = TriggerEditOrDeleteScheduleFlow(Context::Background(), services, "p1");
  EXPECT_EQ(failed.error().Text(), "获取所有计划流程失败:按类型查询流程错误,查询接口错误,连接失败");
  EXPECT_EQ(services.cron->Size(), 1u);
}

TEST_F(RegistrationTest, AddsAppendAndTheNextRebuildRegistersTheFlowOnce) {
  const auto added = flow("f1", R"({"cronExpression":"0 * * * * ?"})");
  ASSERT_TRUE(TriggerAddScheduleFlow(Context::Background(), services, "p1", added).has_value());
  ASSERT_TRUE(TriggerAddScheduleFlow(Context::Background(), services, "p1", added).has_value());
  EXPECT_EQ(services.tasks->Get("p1"), (EntryIDs{1, 2}));
  fireAt("2024-05-01 08:01:00");
  EXPECT_EQ(engine->elements.size(), 2u);

  data->SetQueryReply(nlohmann::json::array({added}));
  ASSERT_TRUE(TriggerEditOrDeleteScheduleFlow(Context::Background(), services, "p1").has_value());
  EXPECT_EQ(services.tasks->Get("p1"), (EntryIDs{3}));
  EXPECT_EQ(services.cron->Size(), 1u);
}

TEST_F(RegistrationTest, AddRefusals) {
  struct Case {
    nlohmann::json flow;
    const char* want;
  };
  const Case cases[] = {
      {nlohmann::json::parse(R"({"id":5})"), "复制流程错误,"},
      {flow("f1", "{}"), "流程 f1 配置不存在"},
      {flow("f1", R"({"selectType":"fixed"})"), "流程 f1 的定时表达式为空"},
  };
  for (const Case& c : cases) {
    auto got = TriggerAddScheduleFlow(Context::Background(), services, "p1", c.flow);
    ASSERT_FALSE(got.has_value()) << c.flow;
    EXPECT_TRUE(got.error().Text().starts_with(c.want)) << got.error().Text();
  }
  // A refused expression gives no entry and no error.
  ASSERT_TRUE(TriggerAddScheduleFlow(Context::Background(), services, "p1", flow("f1", R"({"cronExpression":"bad"})")));
  EXPECT_FALSE(services.tasks->Get("p1").has_value());
}

TEST_F(RegistrationTest, FutureStartTimeRegistersAndWaits) {
  const auto later = flow("f1", R"({"cronExpression":"0 * * * * ?"})", R"(,"startTime":"2024-05-01 08:02:00")");
  ASSERT_TRUE(TriggerAddScheduleFlow(Context::Background(), services, "p1", later).has_value());
  fireAt("2024-05-01 08:01:00");
  EXPECT_TRUE(engine->elements.empty());
  fireAt("2024-05-01 08:02:00");
  EXPECT_EQ(engine->elements.size(), 1u);
}

TEST_F(RegistrationTest, EntriesKeepTheirOwnSettings) {
  const auto added = flow("f1", R"({"type":"5minute","startTime":{"second":0}})");
  data->SetQueryReply(nlohmann::json::array({added}));
  ASSERT_TRUE(TriggerEditOrDeleteScheduleFlow(Context::Background(), services, "p1").has_value());
  ASSERT_TRUE(TriggerAddScheduleFlow(Context::Background(), services, "p2", added).has_value());
  fireAt("2024-05-01 08:05:00");
  ASSERT_EQ(engine->elements.size(), 2u);
  // The builder wrote the interval into each entry's own copy, never into the caller's data.
  EXPECT_FALSE(added["settings"]["startTime"].contains("minute"));
}
}  // namespace
}  // namespace kestrune::flow
