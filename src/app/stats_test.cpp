#include "src/app/stats.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "src/cache/fake_flow_records.h"
#include "src/flow/test_clock.h"
#include "src/mq/fake_mq.h"
#include "src/redisdb/fake_client.h"
#include "tests/support/local_zone.h"
#include "tests/support/log_capture.h"

namespace kestrune::bll {
namespace {

KESTRUNE_PIN_ZONE("Asia/Shanghai");

class NoEngine final : public flow::FlowEngine {
 public:
  Result<void> Run(const Context&, std::string_view, std::string_view, std::string_view,
                   const nlohmann::json&) override {
    return {};
  }
};

class Projects final : public ProjectSource {
 public:
  Result<void> QueryProject(const Context&, const nlohmann::json& query, apiclient::Destination result) override {
    queries.push_back(query);
    if (fail) return Unexpected(Error::New("spm 不可用"));
    auto list = nlohmann::json::array();
    for (const std::string& id : listed) list.push_back({{"id", id}, {"name", "一"}});
    return result.Decode(list);
  }
  std::vector<nlohmann::json> queries;
  bool fail = false;
  std::vector<std::string> listed{"p1", "p2"};
};

// Stats over in-memory clients; tasks run inline so each event is handled before Deliver returns.
class StatsTest : public ::testing::Test {
 protected:
  StatsTest() {
    services.redis = std::make_shared<redisdb::FakeClient>();
    services.cron = std::make_shared<cron::Scheduler>([](std::function<void()> job) { job(); });
    services.flows = std::make_shared<cache::FlowCache>();
    services.tasks = std::make_shared<flow::CronTaskMap>();
    services.firing->data = data;
    services.firing->engine = std::make_shared<NoEngine>();
  }
  std::shared_ptr<Stats> make(std::string platform = "multi") {
    StatsOptions options;
    options.platform = std::move(platform);
    options.spawn = [this](std::function<void()> task) {
      ++spawned;
      if (defer) return deferred.push_back(std::move(task));
      task();
    };
    options.now = clock.AsNow();
    auto stats = NewStats(services, mq, projects, options);
    EXPECT_TRUE(stats.has_value());
    return stats ? *stats : nullptr;
  }
  size_t flowQueries() const {
    size_t n = 0;
    for (const auto& c : data->Calls()) n += c.op == "Query";
    return n;
  }

  std::shared_ptr<cache::FakeFlowRecords> data = std::make_shared<cache::FakeFlowRecords>();
  std::shared_ptr<mq::FakeMQ> mq = std::make_shared<mq::FakeMQ>();
  std::shared_ptr<Projects> projects = std::make_shared<Projects>();
  flow::ScheduleServices services;
  base::TestClock clock{base::TimePoint(std::chrono::seconds(1'714'521'600))};
  int spawned = 0;     // registration tasks started
  bool defer = false;  // queue tasks in `deferred` instead of running them inline
  std::vector<std::function<void()>> deferred;
};

nlohmann::json flowAt(int i) {
  return {{"id", "f" + std::to_string(i)},
          {"name", "n"},
          {"publishFlow", {nlohmann::json::object()}},
          {"settings", {{"cronExpression", "0 * * * * ?"}}}};
}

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

  data->SetQueryReply(nlohmann::json::parse(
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

TEST_F(StatsTest, EachEventStartsOneTaskAtMost) {
  auto stats = make();
  const char* const add = R"({"id":"f1","name":"n","publishFlow":[{}],"settings":{"cronExpression":"0 * * * * ?"}})";
  struct Case {
    const char* topic;
    const char* payload;
    int tasks;
  };
  const Case cases[] = {
      {"scheduleFlow/p1/add", add, 1}, {"scheduleFlow/p1/change", "", 1},     {"scheduleFlow/p1/other", "", 0},
      {"scheduleFlow/p1", "", 0},      {"scheduleFlow/p1/add", "{broken", 0},
  };
  for (const Case& c : cases) {
    spawned = 0;
    mq->Deliver(c.topic, c.payload);
    EXPECT_EQ(spawned, c.tasks) << c.topic << " " << c.payload;
  }
}

TEST_F(StatsTest, UnusableProjectIdsAreRefusedAtTheEvent) {
  testing::LogCapture log;
  auto stats = make();
  const char* const add = R"({"id":"f1","name":"n","publishFlow":[{}],"settings":{"cronExpression":"0 * * * * ?"}})";
  struct Case {
    std::string project_id;
    std::string why;  // the check's error, as the warning carries it
  };
  const Case cases[] = {
      {"é", "请求头 x-request-project 的值含有不可发送的字节 0xc3 (第 1 字节)"},
      {"p\r\n1", "请求头 x-request-project 的值含有不可发送的字节 0x0d (第 2 字节)"},
      {"p\x01", "请求头 x-request-project 的值含有不可发送的字节 0x01 (第 2 字节)"},
      {std::string(60'000, 'p'), "请求头 x-request-project 的值过长: 60000 字节, 上限 4096 字节"},
  };
  for (const Case& c : cases) {
    for (const char* kind : {"add", "change"}) {
      const std::string topic = "scheduleFlow/" + c.project_id + "/" + kind;
      mq->Deliver(topic, add);
      EXPECT_FALSE(services.tasks->Get(c.project_id).has_value()) << c.why;
      EXPECT_NE(log.Text().find("忽略主题 scheduleFlow/"), std::string::npos) << c.why;
      EXPECT_NE(log.Text().find(c.why), std::string::npos) << c.why;
    }
  }
  EXPECT_EQ(spawned, 0);
  EXPECT_EQ(data->Calls().size(), 0u);

  mq->Deliver("scheduleFlow/p1/add", add);  // a valid event after them is handled
  EXPECT_EQ(services.tasks->Get("p1"), (flow::EntryIDs{1}));
}

TEST_F(StatsTest, RegistrationFailuresAreLoggedOnce) {
  testing::LogCapture log;
  auto stats = make();
  mq->Deliver("scheduleFlow/p1/add", R"({"id":"f1","publishFlow":[{}],"settings":{"cronExpression":"0 * * * * ?"}})");
  data->FailWith(Error::New("连接失败"));
  mq->Deliver("scheduleFlow/p2/change", "");
  const std::string text = log.Text();
  struct Case {
    std::string line, reason;  // the reason appears in the log once: in its line
  };
  const Case cases[] = {
      {"项目 p1 流程 f1 注册失败: 流程 f1 名称为空", "流程 f1 名称为空"},
      {"项目 p2 计划流程重建失败: 获取所有计划流程失败:按类型查询流程错误,查询接口错误,连接失败", "查询接口错误"},
  };
  for (const Case& c : cases) {
    EXPECT_NE(text.find(c.line), std::string::npos) << c.line << "\n" << text;
    const size_t first = text.find(c.reason);
    EXPECT_EQ(text.find(c.reason, first + 1), std::string::npos) << "logged twice: " << c.reason;
  }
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

TEST_F(StatsTest, ABurstOfChangesCostsOneRebuildPerProject) {
  StatsOptions options;
  options.platform = "multi";
  std::vector<std::function<void()>> held;  // tasks run when the test says
  options.spawn = [&held](std::function<void()> task) { held.push_back(std::move(task)); };
  auto stats = NewStats(services, mq, projects, options);
  ASSERT_TRUE(stats.has_value());
  data->SetQueryReply(nlohmann::json::parse(
      R"([{"id":"f2","name":"n","publishFlow":[{}],"settings":{"cronExpression":"0 * * * * ?"}}])"));
  for (int i = 0; i < 50; ++i) {
    mq->Deliver("scheduleFlow/p1/change", "");
    mq->Deliver("scheduleFlow/p2/change", "");
  }
  ASSERT_EQ(held.size(), 2u);
  for (auto& task : held) task();
  EXPECT_EQ(flowQueries(), 2u);
  EXPECT_TRUE(services.tasks->Get("p1").has_value());
  EXPECT_TRUE(services.tasks->Get("p2").has_value());

  held.clear();
  mq->Deliver("scheduleFlow/p1/change", "");  // after the burst: a rebuild of its own
  ASSERT_EQ(held.size(), 1u);
  held[0]();
  EXPECT_EQ(flowQueries(), 3u);
}

TEST_F(StatsTest, ABurstOfAddsDuringARebuildHoldsOneTaskAndRegistersEachFlowOnce) {
  StatsOptions options;
  options.platform = "multi";
  std::vector<std::function<void()>> held;
  options.spawn = [&held](std::function<void()> task) { held.push_back(std::move(task)); };
  auto stats = NewStats(services, mq, projects, options);
  ASSERT_TRUE(stats.has_value());
  nlohmann::json listed = nlohmann::json::array();
  for (int i = 0; i < 10; ++i) listed.push_back(flowAt(i));
  data->SetQueryReply(listed);
  mq->Deliver("scheduleFlow/p1/change", "");
  // 2,000 adds while the rebuild waits, ten of them for flows it reads, and
  // one flow added twice.
  for (int i = 0; i < 2000; ++i) mq->Deliver("scheduleFlow/p1/add", flowAt(i).dump());
  mq->Deliver("scheduleFlow/p1/add", flowAt(1999).dump());
  ASSERT_EQ(held.size(), 2u);  // the rebuild and one task for every add
  for (auto& task : held) task();
  EXPECT_EQ(services.cron->Size(), 2000u);
  EXPECT_EQ(services.tasks->Get("p1")->size(), 2000u);

  // The same add again keeps the entry and its next firing; a changed one replaces it.
  held.clear();
  const auto before = *services.tasks->Get("p1");
  mq->Deliver("scheduleFlow/p1/add", flowAt(5).dump());
  nlohmann::json changed = flowAt(6);
  changed["settings"]["cronExpression"] = "30 * * * * ?";
  mq->Deliver("scheduleFlow/p1/add", changed.dump());
  ASSERT_EQ(held.size(), 1u);
  held[0]();
  const auto after = *services.tasks->Get("p1");
  EXPECT_EQ(services.cron->Size(), 2000u);
  EXPECT_EQ(std::count(after.begin(), after.end(), before[5]), 1);
  EXPECT_EQ(std::count(after.begin(), after.end(), before[6]), 0);
}

TEST_F(StatsTest, AQueueOfAddsPastItsBoundBecomesARebuild) {
  StatsOptions options;
  options.platform = "multi";
  options.pendingAddsPerProject = 100;
  std::vector<std::function<void()>> held;
  options.spawn = [&held](std::function<void()> task) { held.push_back(std::move(task)); };
  auto stats = NewStats(services, mq, projects, options);
  ASSERT_TRUE(stats.has_value());
  nlohmann::json listed = nlohmann::json::array();
  for (int i = 0; i < 101; ++i) listed.push_back(flowAt(i));
  data->SetQueryReply(listed);
  testing::LogCapture log;
  for (int i = 0; i < 101; ++i) mq->Deliver("scheduleFlow/p1/add", flowAt(i).dump());
  EXPECT_TRUE(log.Contains("项目 p1 待注册的新增流程已达 100 个, 改为重建该项目")) << log.Text();
  ASSERT_EQ(held.size(), 2u);
  for (auto& task : held) task();
  EXPECT_EQ(flowQueries(), 1u);
  EXPECT_EQ(services.cron->Size(), 101u);
}

TEST_F(StatsTest, EventsOfProjectsThePlatformDoesNotListCostOneListReadAndNoSlot) {
  auto stats = make("multi");
  ASSERT_TRUE(stats->StartCron().has_value());
  const size_t listReads = projects->queries.size(), flowReads = flowQueries();
  clock.Advance(std::chrono::seconds(11));
  testing::LogCapture log;
  for (int i = 0; i < 100; ++i) {
    mq->Deliver("scheduleFlow/r" + std::to_string(i) + "/change", "");
    mq->Deliver("scheduleFlow/r" + std::to_string(i) + "/add", flowAt(i).dump());
  }
  EXPECT_EQ(projects->queries.size(), listReads + 1);  // the first event's read serves the rest
  EXPECT_EQ(flowQueries(), flowReads);
  EXPECT_EQ(services.cron->Size(), 0u);
  EXPECT_EQ(services.tasks->Projects(), 2u);
  EXPECT_TRUE(log.Contains("忽略项目 r0 的事件: 平台的项目列表中没有该项目")) << log.Text();

  // A project created after the last read is read for and served.
  projects->listed.push_back("p3");
  clock.Advance(std::chrono::seconds(11));
  mq->Deliver("scheduleFlow/p3/add", flowAt(1).dump());
  EXPECT_EQ(services.cron->Size(), 1u);
  // Projects the platform no longer lists keep no empty slot; entries stay.
  projects->listed = {"p1"};
  ASSERT_TRUE(stats->GetProjects(Context::Background()).has_value());
  EXPECT_EQ(services.tasks->Projects(), 2u);  // p1 and p3, whose entry stays
  EXPECT_EQ(services.tasks->Get("p3")->size(), 1u);
}

TEST_F(StatsTest, StartCronRebuildsEveryProject) {
  auto stats = make("multi");
  ASSERT_TRUE(stats->StartCron().has_value());
  EXPECT_EQ(flowQueries(), 2u);
  EXPECT_EQ(spawned, 2);

  projects->fail = true;
  EXPECT_EQ(stats->StartCron().error().Text(), "查询项目错误,查询项目错误: spm 不可用");
  EXPECT_EQ(flowQueries(), 2u);
}

// The readiness probe waits for every listed project's first registration to
// end; one that failed has ended too (it was logged).
TEST_F(StatsTest, StartUpRegistrationEndsWithEveryListedProject) {
  defer = true;
  auto stats = make("multi");
  using Progress = flow::StartupRegistration::Progress;
  auto read = [&] { return stats->startup()->Read().value_or(Progress{99, 99}); };
  EXPECT_FALSE(stats->startup()->Read().has_value()) << "not begun before StartCron";
  ASSERT_TRUE(stats->StartCron().has_value());
  ASSERT_EQ(deferred.size(), 2u);
  EXPECT_EQ(read().pending, 2u);
  EXPECT_EQ(read().listed, 2u);
  deferred[0]();
  EXPECT_EQ(read().pending, 1u);
  data->FailWith(Error::New("连接失败"));
  deferred[1]();
  EXPECT_EQ(read().pending, 0u);
  EXPECT_EQ(read().listed, 2u);
}

// The events of an outage are gone: every reconnection rebuilds every listed
// project, keeping what did not change. The start-up's own connection, when
// the transport raises it after the subscription, rebuilds nothing.
TEST_F(StatsTest, AReconnectionRebuildsEveryListedProject) {
  testing::LogCapture log;
  data->SetQueryReply(nlohmann::json::array({flowAt(1)}));
  auto stats = make("multi");
  ASSERT_TRUE(stats->StartCron().has_value());
  ASSERT_EQ(flowQueries(), 2u);
  const auto p1 = services.tasks->Get("p1");
  const size_t listReads = projects->queries.size();

  ASSERT_TRUE(mq->Reconnect().has_value());  // the first connection
  EXPECT_EQ(flowQueries(), 2u);
  EXPECT_EQ(projects->queries.size(), listReads);
  EXPECT_FALSE(log.Contains("broker reconnected")) << log.Text();

  ASSERT_TRUE(mq->Lose().has_value());
  ASSERT_TRUE(mq->Reconnect().has_value());
  EXPECT_EQ(flowQueries(), 4u);
  EXPECT_TRUE(log.Contains("broker reconnected: rebuilding 2 projects from the platform's lists")) << log.Text();
  EXPECT_EQ(services.tasks->Get("p1"), p1) << "an unchanged flow keeps its entry";
  EXPECT_EQ(services.cron->Size(), 2u);

  ASSERT_TRUE(mq->Reconnect().has_value());  // a second Connect is a reconnection even without a Lost
  EXPECT_EQ(flowQueries(), 6u);

  // A project list that cannot be read is logged; the next reconnection reads it again.
  projects->fail = true;
  ASSERT_TRUE(mq->Reconnect().has_value());
  EXPECT_EQ(flowQueries(), 6u);
  EXPECT_TRUE(
      log.Contains("broker reconnected: project list not read, the next resync or reconnection tries again: "
                   "查询项目错误: spm 不可用"))
      << log.Text();
  projects->fail = false;
  ASSERT_TRUE(mq->Reconnect().has_value());
  EXPECT_EQ(flowQueries(), 8u);
}

// The transport raised the start-up's connection before Stats subscribed: the
// first Connect it sees follows a Lost, and is a reconnection.
TEST_F(StatsTest, AFirstConnectAfterALostIsAReconnection) {
  auto stats = make("multi");
  ASSERT_TRUE(mq->Lose().has_value());
  ASSERT_TRUE(mq->Reconnect().has_value());
  EXPECT_EQ(flowQueries(), 2u);
}

// The rebuild runs on a task, not on the transport's thread that raised Connect.
TEST_F(StatsTest, AReconnectionReadsTheListOnATask) {
  defer = true;
  auto stats = make("multi");
  ASSERT_TRUE(mq->Lose().has_value());
  const size_t listReads = projects->queries.size();
  ASSERT_TRUE(mq->Reconnect().has_value());
  EXPECT_EQ(projects->queries.size(), listReads);
  ASSERT_EQ(deferred.size(), 1u);
  deferred[0]();
  EXPECT_EQ(projects->queries.size(), listReads + 1);
  EXPECT_EQ(deferred.size(), 3u);  // one rebuild task per project
}

// The periodic resync on the scheduler, second by second: nothing during the
// first period (the start-up rebuilt everything), then the list is read once
// and each project rebuilt once, spread over the period; a failing list skips
// one period.
TEST_F(StatsTest, TheResyncRebuildsEveryProjectOncePerPeriodSpreadOverIt) {
  testing::LogCapture log;
  services.cron = std::make_shared<cron::Scheduler>([](std::function<void()> job) { job(); }, clock.AsNow(),
                                                    cron::kPlatformDialect);
  StatsOptions options;
  options.platform = "multi";
  options.spawn = [](std::function<void()> task) { task(); };
  options.now = clock.AsNow();
  options.resync = std::chrono::seconds(4);
  projects->listed = {"p1", "p2"};
  data->SetQueryReply(nlohmann::json::array({flowAt(1)}));
  auto stats = NewStats(services, mq, projects, options);
  ASSERT_TRUE(stats.has_value());
  ASSERT_TRUE((*stats)->StartCron().has_value());
  ASSERT_EQ(flowQueries(), 2u);
  const size_t entries = services.cron->Size();  // the two flows and the resync's job
  ASSERT_EQ(entries, 3u);
  const auto p1 = services.tasks->Get("p1");
  const size_t listReads = projects->queries.size();

  int at = 0;  // seconds after StartCron, each run as the scheduler's loop would
  auto runTo = [&](int to) {
    for (; at < to; ++at) {
      clock.Advance(std::chrono::seconds(1));
      services.cron->RunDue(std::chrono::floor<std::chrono::seconds>(clock.Read()));
    }
  };
  // The list read at second 4 comes back on the same task here; p1 is due at
  // once (the next second), p2 half a period later.
  struct Step {
    int at;        // seconds after StartCron
    size_t flows;  // flow lists read so far (rebuilds)
    size_t lists;  // project lists read by the resync so far
  };
  const Step steps[] = {{1, 2, 0}, {3, 2, 0}, {4, 2, 1}, {5, 3, 1},  {6, 4, 1},
                        {7, 4, 1}, {8, 4, 2}, {9, 5, 2}, {10, 6, 2}, {11, 6, 2}};
  for (const Step& step : steps) {
    runTo(step.at);
    EXPECT_EQ(flowQueries(), step.flows) << "second " << step.at;
    EXPECT_EQ(projects->queries.size() - listReads, step.lists) << "second " << step.at;
  }
  EXPECT_EQ(services.tasks->Get("p1"), p1) << "an unchanged flow keeps its entry";
  EXPECT_EQ(services.cron->Size(), entries);

  projects->fail = true;
  runTo(12);
  EXPECT_TRUE(log.Contains("periodic resync: project list not read, tried again in 4 s: 查询项目错误: spm 不可用"))
      << log.Text();
  projects->fail = false;
  runTo(16);
  EXPECT_EQ(flowQueries(), 6u) << "nothing in the period whose list failed";
  runTo(17);
  EXPECT_EQ(flowQueries(), 7u);
}

TEST_F(StatsTest, NoResyncJobWhenItIsOff) {
  auto stats = make("multi");
  ASSERT_TRUE(stats->StartCron().has_value());
  EXPECT_EQ(services.cron->Size(), 0u);
}

}  // namespace
}  // namespace kestrune::bll

namespace kestrune::bll {
namespace {

// The timeout-warning job: its cadence, its passes, and what a failing project list does to it.
class CheckOffTagTest : public StatsTest {
 protected:
  std::shared_ptr<Stats> makeWithPasses(cron::Seconds start) {
    now = start;
    services.cron = std::make_shared<cron::Scheduler>([](std::function<void()> job) { job(); },
                                                      [this] { return base::TimePoint(now); }, cron::kPlatformDialect);
    StatsOptions options;
    options.platform = "multi";
    options.spawn = [](std::function<void()> task) { task(); };
    options.warnings.flows = services.flows;
    options.warnings.flowRecords = data;
    options.warnings.intervals = std::make_shared<flow::TriggerIntervalMap>();
    options.rootUser = "root";
    options.warningSpawn = [this](std::function<void()> task) { held.push_back(std::move(task)); };
    auto stats = NewStats(services, mq, projects, options);
    EXPECT_TRUE(stats.has_value());
    return *stats;
  }
  void runHeld() {
    auto tasks = std::move(held);
    held.clear();
    for (auto& task : tasks) task();
  }
  cron::Seconds now;
  std::vector<std::function<void()>> held;  // passes, run when the test says
};

cron::Seconds localSeconds(const char* text) {
  return std::chrono::floor<std::chrono::seconds>(*timex::ConvertStringToTime(text));
}

TEST_F(CheckOffTagTest, FiresAtSecondFifteenOfEveryEvenMinuteAndStartsOnePassPerProject) {
  logger::SetLevel(logger::Level::kDebug);
  testing::LogCapture log;
  auto stats = makeWithPasses(localSeconds("2024-05-01 08:00:00"));
  ASSERT_TRUE(stats->CheckOffTag(kCheckOffTagSpec));
  ASSERT_EQ(services.cron->Size(), 1u);
  for (const char* at : {"2024-05-01 08:00:15", "2024-05-01 08:02:15", "2024-05-01 08:04:15"}) {
    ASSERT_EQ(services.cron->NextTime(1), localSeconds(at));
    now = localSeconds(at);
    services.cron->RunDue(now);
    EXPECT_EQ(held.size(), 2u) << at;  // p1 and p2
    runHeld();
  }
  EXPECT_TRUE(log.Contains("定时判断数据点在线状态完成")) << log.Text();
  logger::SetLevel(logger::Level::kInfo);

  auto refused = stats->CheckOffTag("0 0 25 * * ?");  // refused: nothing added, nothing said, the caller told
  EXPECT_EQ(services.cron->Size(), 1u);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Text().starts_with("定时判断数据点在线状态任务 0 0 25 * * ? 添加失败: "))
      << refused.error().Text();
}

TEST_F(CheckOffTagTest, AFailedProjectListSkipsOnlyThatPass) {
  testing::LogCapture log;
  auto stats = makeWithPasses(localSeconds("2024-05-01 08:00:00"));
  ASSERT_TRUE(stats->CheckOffTag(kCheckOffTagSpec));
  projects->fail = true;
  now = localSeconds("2024-05-01 08:00:15");
  services.cron->RunDue(now);
  EXPECT_TRUE(held.empty());
  EXPECT_TRUE(log.Contains("定时判断数据点在线状态失败:查询项目错误,查询项目错误: spm 不可用")) << log.Text();
  EXPECT_TRUE(log.Contains("level=error"));

  projects->fail = false;
  now = localSeconds("2024-05-01 08:02:15");
  services.cron->RunDue(now);
  EXPECT_EQ(held.size(), 2u);
}

TEST_F(CheckOffTagTest, APassOfAProjectNeverOverlapsItsPreviousOne) {
  testing::LogCapture log;
  auto stats = makeWithPasses(localSeconds("2024-05-01 08:00:00"));
  ASSERT_TRUE(stats->checkOffTag());
  ASSERT_EQ(held.size(), 2u);
  auto first = std::move(held);
  held.clear();

  ASSERT_TRUE(stats->checkOffTag());  // both still running: skipped
  EXPECT_TRUE(held.empty());
  EXPECT_TRUE(log.Contains("项目 p1 上一轮数据点超时检查仍在进行,跳过本轮")) << log.Text();
  EXPECT_TRUE(log.Contains("level=warning"));

  first[0]();  // p1's pass ends
  ASSERT_TRUE(stats->checkOffTag());
  ASSERT_EQ(held.size(), 1u);  // p1 again; p2 still running
  first[1]();
  runHeld();
  ASSERT_TRUE(stats->checkOffTag());
  EXPECT_EQ(held.size(), 2u);
}
}  // namespace
}  // namespace kestrune::bll
