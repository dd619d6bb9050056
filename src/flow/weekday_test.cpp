// What fires is what the platform shows: a weekday set in the builder or
// written in a ready expression is named by the description and fired on by the
// service's scheduler, whatever the zone.
#include <gtest/gtest.h>

#include "src/cron/zone.h"
#include "src/flow/registration_fixture.h"
#include "src/util/formatx/cron_expression.h"
#include "src/util/formatx/translate.h"
#include "tests/support/local_zone.h"
#include "tests/support/log_capture.h"

namespace kestrune::flow {
namespace {

// The dates wanted of the ready expressions below are local times in this zone.
KESTRUNE_PIN_ZONE("Asia/Shanghai");

// Drives a flow the whole way: registration gives an entry id, the scheduler gives that entry's
// next instant, and firing it shows up in the engine's list of elements.
class WeekdayRoadTest : public RegistrationTest {
 protected:
  // Without this the New York test would leave its zone to the test that runs next.
  void TearDown() override { testing::UseZone("Asia/Shanghai", cron::ResetLocalZone); }

  // Registers `flow_data` through an "add" and returns its entry id.
  cron::EntryID add(const nlohmann::json& flow_data) {
    auto added = TriggerAddScheduleFlow(Context::Background(), services, "p1", flow_data);
    EXPECT_TRUE(added.has_value()) << (added ? "" : added.error().Text());
    // The newest id stands last. The fallback list holds one element, so back() has something to
    // return when "p1" has no ids.
    return services.tasks->Get("p1").value_or(EntryIDs{0}).back();
  }
  // The entry's next `count` firings as local texts, firing all but the last.
  std::vector<std::string> firings(cron::EntryID id, size_t count) {
    std::vector<std::string> out;
    for (size_t i = 0; i < count; ++i) {
      const auto next = services.cron->NextTime(id);
      // An entry with no next firing ends the loop early, so callers compare the number of texts
      // before relying on them.
      if (!next) break;
      out.push_back(timex::FormatLocal(*next, "%Y-%m-%d %H:%M:%S %a"));
      // The next pass must find a later time, so the firing comes before it. With count 2 the
      // order is read, fire, read: two texts and one run.
      if (i + 1 < count) fireAt(timex::FormatLocal(*next));
    }
    return out;
  }
  static std::string describe(std::string_view expression) {
    return formatx::TranslateToChinese(expression, formatx::CRON_TIME_CN);
  }

  // Builder settings week "1".."7" -> expression -> description -> firing, in `zone`.
  void weeklyFlowsFireOnTheirDay(const char* zone) {
    // The zone changes before any flow is added, so that registration, firing and the local texts
    // all work in `zone`.
    testing::UseZone(zone, cron::ResetLocalZone);
    // Both lists start with Sunday because week "1" is Sunday: week "4" reads index 3, which is
    // 星期三 and Wed.
    const char* const names[] = {"星期天", "星期一", "星期二", "星期三", "星期四", "星期五", "星期六"};
    const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    // From Wednesday 2024-05-01 08:00: each flow's first firing lies within the
    // days after the one before, so firing it starts no other entry.
    for (int week = 1; week <= 7; ++week) {
      // Week 1 fires on Sunday 05-05, week 2 on Monday 05-06 and so on to week 7 on Saturday
      // 05-11. Sunday's entry is next due on 05-12, when the loop is over.
      const std::string w = std::to_string(week);
      nlohmann::json start_time = {{"hour", 8}, {"week", w}};
      const std::string expression = formatx::GetCronExpression("week", start_time).cronExpression;
      EXPECT_EQ(expression, "0 0 8 ? * " + w);
      EXPECT_EQ(describe(expression), std::string("每周的") + names[week - 1] + "8点执行");

      const std::string id = "w" + w;
      const nlohmann::json settings = {{"type", "week"}, {"startTime", start_time}};
      const size_t runs = engine->elements.size();
      const auto got = firings(add(flow(id.c_str(), settings.dump().c_str())), 2);
      ASSERT_EQ(got.size(), 2u) << zone << " week " << w;
      for (const std::string& t : got) {
        // The date is left out of the check, so the same expectation serves both zones.
        EXPECT_TRUE(t.ends_with(std::string(" 08:00:00 ") + days[week - 1])) << zone << " week " << w << ": " << t;
      }
      ASSERT_EQ(engine->elements.size(), runs + 1) << zone << " week " << w;
      // One more element is not enough: it must also carry the id of the flow just added.
      EXPECT_TRUE(engine->elements.back().starts_with(R"({"id":")" + id + "\"")) << engine->elements.back();
    }
  }
};

TEST_F(WeekdayRoadTest, AWeeklyFlowFiresOnTheDayItShowsInShanghai) { weeklyFlowsFireOnTheirDay("Asia/Shanghai"); }

TEST_F(WeekdayRoadTest, AWeeklyFlowFiresOnTheDayItShowsInNewYork) { weeklyFlowsFireOnTheirDay("America/New_York"); }

TEST_F(WeekdayRoadTest, ReadyExpressionsFireOnTheDaysTheyShow) {
  struct Case {
    const char* expression;
    const char* description;
    std::vector<std::string> want;  // from Wednesday 2024-05-01 08:00
  };
  // Days count from 1 for Sunday, so 2-6 is Monday to Friday and 6L the last Friday of the month.
  // In "2,,6" the empty item is skipped for firing, which gives Friday 05-03 and Monday 05-06,
  // while the description keeps the list as written.
  const Case cases[] = {
      {"0 30 8 ? * 2-6",
       "每周的星期一到星期五8点30分执行",
       {"2024-05-01 08:30:00 Wed", "2024-05-02 08:30:00 Thu", "2024-05-03 08:30:00 Fri", "2024-05-06 08:30:00 Mon"}},
      {"0 0 9 ? * MON-FRI",
       "每周的星期一到星期五9点执行",
       {"2024-05-01 09:00:00 Wed", "2024-05-02 09:00:00 Thu", "2024-05-03 09:00:00 Fri", "2024-05-06 09:00:00 Mon"}},
      {"0 0 9 ? * 1,7",
       "每周的第1,7天9点执行",
       {"2024-05-04 09:00:00 Sat", "2024-05-05 09:00:00 Sun", "2024-05-11 09:00:00 Sat"}},
      {"0 0 9 ? * SAT", "每周的星期六9点执行", {"2024-05-04 09:00:00 Sat", "2024-05-11 09:00:00 Sat"}},
      {"0 0 8 ? * 6L", "每月的最后一周的星期五8点执行", {"2024-05-31 08:00:00 Fri", "2024-06-28 08:00:00 Fri"}},
      {"0 0 8 ? * 2,,6", "每周的第2,,6天8点执行", {"2024-05-03 08:00:00 Fri", "2024-05-06 08:00:00 Mon"}},
  };
  for (const Case& c : cases) {
    // The case before has fired its entry at later times, so the start is set back and a new
    // scheduler built.
    now_text = "2024-05-01 08:00:00";
    newScheduler();
    EXPECT_EQ(describe(c.expression), c.description) << c.expression;
    const nlohmann::json settings = {{"cronExpression", c.expression}};
    const cron::EntryID id = add(flow("f1", settings.dump().c_str()));
    EXPECT_EQ(firings(id, c.want.size()), c.want) << c.expression;
    services.cron->Remove(id);
  }
}

TEST_F(WeekdayRoadTest, ARefusedExpressionIsLoggedWithItsReason) {
  const auto saturday_in_old_numbering = flow("f1", R"({"cronExpression":"0 0 8 ? * 8"})");
  auto added = TriggerAddScheduleFlow(Context::Background(), services, "p1", saturday_in_old_numbering);
  ASSERT_FALSE(added.has_value());
  EXPECT_EQ(added.error().Text(), "day-of-week field \"8\": 8 is out of range 1-7");

  testing::LogCapture log;
  // The refused flow stands before the good one, so the single task at the end shows that a
  // refusal does not stop the flows after it.
  data->SetQueryReply(
      nlohmann::json::array({saturday_in_old_numbering, flow("f2", R"({"cronExpression":"0 0 8 ? * 7"})")}));
  ASSERT_TRUE(TriggerEditOrDeleteScheduleFlow(Context::Background(), services, "p1").has_value());
  // The log holds the reason with its quotes escaped, so the text looked for has a backslash
  // before each quote.
  EXPECT_TRUE(log.Contains("项目 p1 流程 f1 注册失败: day-of-week field \\\"8\\\": 8 is out of range 1-7"))
      << log.Text();
  EXPECT_EQ(services.tasks->Get("p1")->size(), 1u);
}
}  // namespace
}  // namespace kestrune::flow
