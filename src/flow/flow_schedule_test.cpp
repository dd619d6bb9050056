#include "src/flow/flow_schedule.h"

#include <gtest/gtest.h>

#include "src/base/service_metrics.h"
#include "src/flow/registration_fixture.h"
#include "tests/support/local_zone.h"

namespace kestrune::flow {
namespace {

// The times given to fireAt and the schedule expressions are wall-clock times, so the zone is
// fixed to make the results the same on any host.
KESTRUNE_PIN_ZONE("Asia/Shanghai");

// Follows one project through four rebuilds: first registration, no change, a mixed change, and a
// shrunken list.
TEST_F(RegistrationTest, RebuildRegistersTheAcceptedFlowsAndReplacesOldEntries) {
  data->SetQueryReply(nlohmann::json::array({
      flow("f1", R"({"type":"minute","startTime":{"second":0}})"),
      flow("f2", R"({"type":"day"})"),  // no startTime: no expression
      nlohmann::json::parse(R"({"id":"f3","settings":{"a":1},"publishFlow":[{}]})"),
      flow("f4", R"({"cronExpression":"30 * * * * ?"})"),
  }));
  ASSERT_TRUE(TriggerEditOrDeleteScheduleFlow(Context::Background(), services, "p1").has_value());
  // f2 and f3 are skipped before they reach the scheduler, so they use up no id: f1 gets 1 and f4
  // gets 2.
  ASSERT_EQ(services.tasks->Get("p1"), (EntryIDs{1, 2}));
  EXPECT_EQ(services.cron->Size(), 2u);
  // f4 fires at second 30 and f1 at second 0 of the next minute, which fixes the order of the two
  // elements checked below.
  fireAt("2024-05-01 08:00:30");
  fireAt("2024-05-01 08:01:00");
  ASSERT_EQ(engine->elements.size(), 2u);
  EXPECT_TRUE(engine->elements[0].starts_with(R"({"id":"f4","type":"schedule")"));
  EXPECT_TRUE(engine->elements[1].starts_with(R"({"id":"f1","type":"schedule")"));
  // A rebuild drops the cached flow list before it reads, or the later replies set here could be
  // hidden by the cached one.
  EXPECT_EQ(redis->Calls("DEL"), 1);

  // Unchanged flows keep their entries; a changed one is swapped, a dropped one removed.
  ASSERT_TRUE(TriggerEditOrDeleteScheduleFlow(Context::Background(), services, "p1").has_value());
  EXPECT_EQ(services.tasks->Get("p1"), (EntryIDs{1, 2}));
  data->SetQueryReply(nlohmann::json::array({
      flow("f1", R"({"type":"minute","startTime":{"second":0}})"),
      flow("f4", R"({"cronExpression":"45 * * * * ?"})"),
      flow("f5", R"({"cronExpression":"15 * * * * ?"})"),
  }));
  ASSERT_TRUE(TriggerEditOrDeleteScheduleFlow(Context::Background(), services, "p1").has_value());
  // f1 is unchanged and keeps 1, f4's new expression costs it entry 2 and gives it 3, and f5 is
  // new and gets 4. The ids follow the order of the flow list.
  EXPECT_EQ(services.tasks->Get("p1"), (EntryIDs{1, 3, 4}));
  EXPECT_EQ(services.cron->Size(), 3u);
  data->SetQueryReply(nlohmann::json::array({flow("f5", R"({"cronExpression":"15 * * * * ?"})")}));
  ASSERT_TRUE(TriggerEditOrDeleteScheduleFlow(Context::Background(), services, "p1").has_value());
  EXPECT_EQ(services.tasks->Get("p1"), (EntryIDs{4}));
  EXPECT_EQ(services.cron->Size(), 1u);
}

// A change event lands just after an every-second flow came due, while its
// firing waits for a thread: the rebuild must neither drop that firing nor
// add a second one for the same second.
TEST_F(RegistrationTest, ARebuildDoesNotDropAFiringThatIsQueued) {
  std::vector<std::function<void()>> queued;
  // This scheduler's executor stores jobs instead of running them, so a firing stays queued until
  // the loop below runs it, with a rebuild in between.
  services.cron = std::make_shared<cron::Scheduler>([&queued](std::function<void()> job) { queued.push_back(job); },
                                                    [this] { return now(); }, cron::kPlatformDialect);
  data->SetQueryReply(nlohmann::json::array({flow("f1", R"({"cronExpression":"* * * * * ?"})")}));
  ASSERT_TRUE(TriggerEditOrDeleteScheduleFlow(Context::Background(), services, "p1").has_value());
  fireAt("2024-05-01 08:00:01");
  ASSERT_EQ(queued.size(), 1u);
  ASSERT_TRUE(TriggerEditOrDeleteScheduleFlow(Context::Background(), services, "p1").has_value());
  for (auto& job : queued) job();
  queued.clear();
  EXPECT_EQ(engine->elements.size(), 1u);
  // Runs the second 08:00:01 once more: an entry registered anew by the rebuild could come due in
  // it again, while the kept entry has already moved on.
  services.cron->RunDue(std::chrono::floor<std::chrono::seconds>(now()));
  EXPECT_TRUE(queued.empty()) << "the second was fired already";
}

// An empty list counts as success and an unreadable one as an error, yet both return before any
// entry is touched.
TEST_F(RegistrationTest, EmptyOrUnreadableListKeepsTheEntries) {
  // The counter belongs to the whole process and other tests may have raised it, so the checks
  // compare with its value at the start.
  const base::metrics::Counter& rebuildsFailed = base::metrics::Service().rebuildFailed;
  const uint64_t failedBefore = rebuildsFailed.Value();
  data->SetQueryReply(nlohmann::json::array({flow("f1", R"({"cronExpression":"0 * * * * ?"})")}));
  ASSERT_TRUE(TriggerEditOrDeleteScheduleFlow(Context::Background(), services, "p1").has_value());
  data->SetQueryReply(nlohmann::json::array());
  ASSERT_TRUE(TriggerEditOrDeleteScheduleFlow(Context::Background(), services, "p1").has_value());
  EXPECT_EQ(services.tasks->Get("p1"), (EntryIDs{1}));
  EXPECT_EQ(rebuildsFailed.Value(), failedBefore) << "an empty list is no failure";
  data->FailWith(Error::New("连接失败"));
  auto failed = TriggerEditOrDeleteScheduleFlow(Context::Background(), services, "p1");
  EXPECT_EQ(failed.error().Text(), "获取所有计划流程失败:按类型查询流程错误,查询接口错误,连接失败");
  EXPECT_EQ(services.cron->Size(), 1u);
  EXPECT_EQ(rebuildsFailed.Value(), failedBefore + 1);
}

// Two entries for one flow would run it twice per due second, so an add and a rebuild must each
// find what the other registered.
TEST_F(RegistrationTest, AFlowHoldsOneEntryWhateverAddsAndRebuildsCome) {
  const auto added = flow("f1", R"({"cronExpression":"0 * * * * ?"})");
  ASSERT_TRUE(TriggerAddScheduleFlow(Context::Background(), services, "p1", added).has_value());
  ASSERT_TRUE(TriggerAddScheduleFlow(Context::Background(), services, "p1", added).has_value());
  EXPECT_EQ(services.tasks->Get("p1"), (EntryIDs{1}));  // the same add again keeps the entry
  fireAt("2024-05-01 08:01:00");
  EXPECT_EQ(engine->elements.size(), 1u);

  data->SetQueryReply(nlohmann::json::array({added}));
  ASSERT_TRUE(TriggerEditOrDeleteScheduleFlow(Context::Background(), services, "p1").has_value());
  // The flow is the same but the id moves from 1 to 2: an add builds its entry with Path::kAdd and
  // passes the settings along, a rebuild uses Path::kChange without them, so the two do not
  // compare equal.
  EXPECT_EQ(services.tasks->Get("p1"), (EntryIDs{2}));
  // An add of a flow the rebuild has read replaces its entry.
  const auto changed = flow("f1", R"({"cronExpression":"30 * * * * ?"})");
  ASSERT_TRUE(TriggerAddScheduleFlow(Context::Background(), services, "p1", changed).has_value());
  EXPECT_EQ(services.tasks->Get("p1"), (EntryIDs{3}));
  EXPECT_EQ(services.cron->Size(), 1u);
  fireAt("2024-05-01 08:02:30");
  // The total includes the firing of 08:01:00, so the replacing entry added exactly one.
  EXPECT_EQ(engine->elements.size(), 2u);
}

TEST_F(RegistrationTest, AddRefusals) {
  struct Case {
    nlohmann::json flow;
    const char* want;
  };
  // The cases fail at successive steps: an id that is not a string cannot be copied, empty
  // settings fail the flow check, and settings without an expression yield no schedule.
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
  // A refused expression gives no entry, and the scheduler's reason for the caller to log.
  auto refused =
      TriggerAddScheduleFlow(Context::Background(), services, "p1", flow("f1", R"({"cronExpression":"bad"})"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(),
            "expected 6 fields (second minute hour day-of-month month day-of-week), found 1: \"bad\"");
  // The project's id list is created after the scheduler has accepted the entry, so a refusal
  // leaves no empty list behind.
  EXPECT_FALSE(services.tasks->Get("p1").has_value());
}

// 08:01:00 matches the expression but lies before the start time, so nothing runs; 08:02:00 is the
// start time itself and does run, so the bound is inclusive.
TEST_F(RegistrationTest, FutureStartTimeRegistersAndWaits) {
  const auto later = flow("f1", R"({"cronExpression":"0 * * * * ?"})", R"(,"startTime":"2024-05-01 08:02:00")");
  ASSERT_TRUE(TriggerAddScheduleFlow(Context::Background(), services, "p1", later).has_value());
  fireAt("2024-05-01 08:01:00");
  EXPECT_TRUE(engine->elements.empty());
  fireAt("2024-05-01 08:02:00");
  EXPECT_EQ(engine->elements.size(), 1u);
}

// The same flow data is registered for p1 by a rebuild and for p2 by an add; both entries must
// fire at 08:05:00 without sharing state.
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
