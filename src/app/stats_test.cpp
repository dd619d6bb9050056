#include "src/app/stats.h"

#include <gtest/gtest.h>

#include "src/flow/test_clock.h"
#include "src/interfaces/fake_data.h"
#include "src/mq/fake_mq.h"
#include "src/redisdb/fake_client.h"
#include "tests/support/local_zone.h"

namespace kestrune::bll {
namespace {

const auto* const kZone = testing::PinZone("Asia/Shanghai");

class NoEngine final : public flow::FlowEngine {
 public:
  Result<void> Run(const Context&, std::string_view, std::string_view, std::string_view,
                   const nlohmann::json&) override {
    return {};
  }
};

class Projects final : public ProjectSource {
 public:
  Result<void> QueryProject(const Context&, const nlohmann::json& query, interfaces::Destination result) override {
    queries.push_back(query);
    if (fail) return Unexpected(Error::New("spm 不可用"));
    return result.Decode(nlohmann::json::parse(R"([{"id":"p1","name":"一"},{"id":"p2"}])"));
  }
  std::vector<nlohmann::json> queries;
  bool fail = false;
};

// Stats over in-memory clients; tasks run inline so each event is handled before Deliver returns.
class StatsTest : public ::testing::Test {
 protected:
  StatsTest() {
    services.redis = std::make_shared<redisdb::FakeClient>();
    services.cron = std::make_shared<cron::Scheduler>([](std::function<void()> job) { job(); });
    services.flows = std::make_shared<cache::FlowCache>();
    services.tasks = std::make_shared<flow::CronTaskMap>();
    services.firing.data = data;
    services.firing.engine = std::make_shared<NoEngine>();
  }
  std::shared_ptr<Stats> make(std::string platform = "multi") {
    StatsOptions options;
    options.platform = std::move(platform);
    options.spawn = [](std::function<void()> task) { task(); };
    auto stats = NewStats(services, mq, projects, options);
    EXPECT_TRUE(stats.has_value());
    return stats ? *stats : nullptr;
  }
  size_t flowQueries() const {
    size_t n = 0;
    for (const auto& c : data->Calls()) n += c.op == "Query";
    return n;
  }

  std::shared_ptr<interfaces::FakeDataClient> data = std::make_shared<interfaces::FakeDataClient>();
  std::shared_ptr<mq::FakeMQ> mq = std::make_shared<mq::FakeMQ>();
  std::shared_ptr<Projects> projects = std::make_shared<Projects>();
  flow::ScheduleServices services;
};

TEST_F(StatsTest, SubscribesToEveryScheduleFlowTopic) {
  auto stats = make();
  ASSERT_EQ(mq->Subscriptions().size(), 1u);
  EXPECT_EQ(mq->Subscriptions()[0].filter, "scheduleFlow/#");
  EXPECT_EQ(mq->Subscriptions()[0].split_n, 3);
  ASSERT_TRUE(mq->Reconnect().has_value());  // a reconnection subscribes again
  EXPECT_EQ(mq->Subscriptions().size(), 2u);
  mq->fail_consume = true;
  EXPECT_EQ(mq->Reconnect().error().Text(), "再次启动实时数据订阅错误: fake: consume refused");

  auto refused = NewStats(services, mq, projects, {});
  EXPECT_EQ(refused.error().Text(), "启动实时数据订阅错误: fake: consume refused");
}

TEST_F(StatsTest, EventsRegisterOrRebuildTheirProject) {
  auto stats = make();
  mq->Deliver("scheduleFlow/p1/add",
              R"({"id":"f1","name":"n","publishFlow":[{}],"settings":{"cronExpression":"0 * * * * ?"}})");
  EXPECT_EQ(services.tasks->Get("p1"), (flow::EntryIDs{1}));

  data->SetQueryReply(
      "flow", nlohmann::json::parse(
                  R"([{"id":"f2","name":"n","publishFlow":[{}],"settings":{"cronExpression":"0 * * * * ?"}}])"));
  mq->Deliver("scheduleFlow/p1/change", "not read");
  EXPECT_EQ(services.tasks->Get("p1"), (flow::EntryIDs{2}));

  // Dropped: too few parts, a deeper topic whose last part is "f9/change", a broken payload.
  mq->Deliver("scheduleFlow/p1", "");
  mq->Deliver("scheduleFlow/p1/f9/change", "");
  mq->Deliver("scheduleFlow/p2/add", "{broken");
  mq->Deliver("scheduleFlow/p2/add", "[1]");
  EXPECT_EQ(flowQueries(), 1u);
  EXPECT_FALSE(services.tasks->Get("p2").has_value());
}

TEST_F(StatsTest, ProjectsByDeploymentKind) {
  struct Case {
    std::string platform;
    std::vector<std::string> want;
  };
  const Case cases[] = {{"single", {"default"}}, {"multi", {"p1", "p2"}}, {"", {}}, {"Multi", {}}};
  for (const Case& c : cases) {
    auto stats = make(c.platform);
    auto got = stats->GetProjects(Context::Background());
    ASSERT_TRUE(got.has_value()) << c.platform;
    std::vector<std::string> ids;
    for (const auto& p : *got) ids.push_back(p.ID);
    EXPECT_EQ(ids, c.want) << c.platform;
  }
  EXPECT_EQ(projects->queries.at(0)["project"], nlohmann::json::parse(R"({"id":1,"name":1,"status":1,"hasSSO":1})"));
  projects->fail = true;
  EXPECT_EQ(make("multi")->GetProjects(Context::Background()).error().Text(), "查询项目错误: spm 不可用");
}

TEST_F(StatsTest, StartCronRebuildsEveryProject) {
  auto stats = make("multi");
  ASSERT_TRUE(stats->StartCron().has_value());
  EXPECT_EQ(flowQueries(), 2u);
}

TEST(NormaliseSettingsTest, AcceptedAndRefusedForms) {
  struct Case {
    const char* in;
    const char* want;  // normalised settings, or the error text
  };
  const Case cases[] = {
      {R"({"startTime":{"hms":"08:30:15"}})", R"({"startTime":{"hms":"08:30:15","hour":8,"minute":30,"second":15}})"},
      {R"({"startTime":{"hms":"30:15","hour":3}})",
       R"({"startTime":{"hms":"30:15","hour":3,"minute":30,"second":15}})"},
      {R"({"startTime":{"hms":"8"}})", R"({"startTime":{"hms":"8","hour":8}})"},
      {R"({"startTime":{"hms":"1:2:3:4"}})", R"({"startTime":{"hms":"1:2:3:4","hour":1,"minute":2,"second":3}})"},
      {R"({"startTime":{"hms":"08:xx"}})", R"(时分秒字符串转数字失败:strconv.Atoi: parsing "xx": invalid syntax)"},
      {R"({"startValidTime":"2024-05-01 08:00:00"})", R"({"startValidTime":"2024-05-01T08:00:00+08:00"})"},
      {R"({"startValidTime":"2024-05-01T08:00:00+08:00"})", R"({"startValidTime":"2024-05-01T08:00:00+08:00"})"},
      {R"({"startValidTime":"2024-05-01T08:00:00Z"})",
       R"(startValidTime时间范围字段格式错误:parsing time "2024-05-01T08:00:00Z" as "YYYY-MM-DDThh:mm:ss+08:00": cannot parse "Z" as "+")"},
      {R"({"endTime":"2024-05-01T08:00:00+08:00"})", R"({"endTime":"2024-05-01T08:00:00+08:00"})"},
      {R"({"endTime":"2024-05-01 08:00:00"})",
       R"(时间范围字段格式错误:parsing time "2024-05-01 08:00:00" as "YYYY-MM-DDThh:mm:ss+08:00": cannot parse " 08:00:00" as "T")"},
      {R"({"endTime":5,"startTime":"x"})", R"({"endTime":5,"startTime":"x"})"},
  };
  for (const Case& c : cases) {
    auto settings = nlohmann::json::parse(c.in);
    auto got = NormaliseSettings(settings);
    if (c.want[0] == '{') {
      ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().Text();
      EXPECT_EQ(settings, nlohmann::json::parse(c.want)) << c.in;
    } else {
      ASSERT_FALSE(got.has_value()) << c.in;
      EXPECT_EQ(got.error().Text(), c.want) << c.in;
    }
  }
}
}  // namespace
}  // namespace kestrune::bll
