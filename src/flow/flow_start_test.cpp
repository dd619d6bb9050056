/*
 * Pins down the flow checks, the end time rule, the run parameters and the start stamps, mostly by
 * exact error texts. Tables of cases drive most tests. A fake record store lists the calls made to
 * it and can be told to fail, and a recording engine keeps what each run was given. The checks
 * take their time from pinned clocks, so their results do not depend on the day the tests run; the
 * start stamps in the run and GetTime tests are not pinned.
 */
#include "src/flow/flow_start.h"

#include <gtest/gtest.h>

#include "src/base/json.h"
#include "src/cache/fake_flow_records.h"
#include "src/flow/recording_engine_for_test.h"
#include "src/flow/test_clock.h"
#include "src/flow/uu_time.h"
#include "tests/support/local_zone.h"

namespace kestrune::flow {
namespace {

// The expected stamps below end in +08:00, so the local zone must not depend on the machine.
KESTRUNE_PIN_ZONE("Asia/Shanghai");

// Keys left out of the JSON keep the schema's defaults, so a case lists only the fields it is
// about. EXPECT is used because ASSERT works only in functions returning void.
FlowSchema flowFrom(const char* json) {
  FlowSchema f;
  const auto j = nlohmann::json::parse(json);
  EXPECT_TRUE(base::CopyByJson(&f, &j).has_value());
  return f;
}

TEST(CheckFlowTest, ChecksRunInOrder) {
  struct Case {
    const char* flow;
    const char* want;  // "" = accepted
  };
  // Several cases break two rules at once to show which is checked first: invalid with disable
  // reports invalid, and a recycled flow without a published configuration reports the missing
  // publication. A case for a later check must satisfy the earlier ones, hence the repeated
  // settings and publishFlow.
  const Case cases[] = {
      {R"({"settings":{"a":1}})", "流程id为空"},
      {R"({"id":"f1","settings":{}})", "流程 f1 配置不存在"},
      {R"({"id":"f1"})", "流程 f1 配置不存在"},
      {R"({"id":"f1","settings":{"a":1},"status":"draft","hasNoPublish":true})", "流程 f1 未发版"},
      {R"({"id":"f1","settings":{"a":1},"invalid":true,"disable":true})", "流程 f1 已经失效"},
      {R"({"id":"f1","settings":{"a":1},"disable":true})", "流程 f1 已经被禁用"},
      {R"({"id":"f1","settings":{"a":1},"isDelete":true})", "流程 f1 未发布"},
      {R"({"id":"f1","settings":{"a":1},"publishFlow":[],"isDelete":true})", "流程 f1 未发布"},
      {R"({"id":"f1","settings":{"a":1},"publishFlow":[{}],"isDelete":true})", "流程 f1 已经被回收"},
      {R"({"id":"f1","settings":{"a":1},"publishFlow":[{}],"startTime":"2024-05-01 08:00:01"})",
       "流程 f1 的定时任务开始时间未到,不执行"},
      {R"({"id":"f1","settings":{"a":1},"publishFlow":[{}],"startTime":"soon"})",
       "流程 f1 开始时间范围字段值格式错误,parsing time \"soon\" as \"YYYY\": cannot parse \"soon\" as \"YYYY\""},
      {R"({"id":"f1","settings":{"a":1},"publishFlow":[{}],"endTime":"later"})",
       "流程 f1 时间范围字段值格式错误,parsing time \"later\" as \"YYYY-MM-DD hh:mm:ss\": cannot parse \"later\" as "
       "\"YYYY\""},
      {R"({"id":"f1","settings":{"a":1},"publishFlow":[{}],"status":"published","hasNoPublish":true,)"
       R"("startTime":"2024-05-01 08:00:00","endTime":"2024-05-01T08:00:01Z"})",
       ""},
  };
  for (const Case& c : cases) {
    // A new fake for each case, so the call list checked at the end belongs to that case alone.
    cache::FakeFlowRecords data;
    // The pinned second lies on the boundary: a start of 08:00:01 is refused as one second ahead,
    // while the accepted case starts at exactly 08:00:00.
    auto checked = CheckFlow(Context::Background(), data, "p1", flowFrom(c.flow), pinned("2024-05-01 08:00:00"));
    if (*c.want == '\0') {
      EXPECT_TRUE(checked.has_value()) << c.flow << ": " << checked.error().Text();
    } else {
      // ASSERT leaves the test here, since reading error() on an accepted flow would be
      // meaningless.
      ASSERT_FALSE(checked.has_value()) << c.flow;
      EXPECT_EQ(checked.error().Text(), c.want) << c.flow;
    }
    EXPECT_TRUE(data.Calls().empty()) << "only a passed end time talks to the platform";
  }
}

TEST(RefusePassedEndTest, MarksAndRefusesFromTheEndSecondOn) {
  // Texts unlike those of CheckFlow show that the wording comes from the caller, with the flow id
  // filled in first and the cause second.
  const EndTimeTexts texts = {"unreadable %s,%w", "mark failed %s,%w", "passed %s"};
  struct Case {
    const char* now;
    bool fail_update;
    const char* want;  // empty: no refusal
    size_t updates;
  };
  // One second before the end, the end itself and one second after. The failing update still
  // counts as one call, which shows that marking was attempted before the refusal text was chosen.
  const Case cases[] = {
      {"2024-05-01 07:59:59", false, "", 0},
      {"2024-05-01 08:00:00", false, "passed f1", 1},
      {"2024-05-01 08:00:01", false, "passed f1", 1},
      {"2024-05-01 08:00:00", true, "mark failed f1,连接失败", 1},
  };
  for (const Case& c : cases) {
    cache::FakeFlowRecords data;
    if (c.fail_update) data.FailWith(Error::New("连接失败"));
    auto got = RefusePassedEnd(Context::Background(), data, "p1", "f1", "2024-05-01 08:00:00", pinned(c.now)(), texts);
    EXPECT_EQ(got ? "" : got.error().Text(), c.want) << c.now;
    EXPECT_EQ(data.Count("Update"), c.updates) << c.now;
  }
  cache::FakeFlowRecords data;
  // An end time that cannot be read is refused before any update, so the call list stays empty.
  auto unreadable =
      RefusePassedEnd(Context::Background(), data, "p1", "f1", "later", pinned("2024-05-01 08:00:00")(), texts);
  EXPECT_EQ(unreadable.error().Text(),
            "unreadable f1,parsing time \"later\" as \"YYYY-MM-DD hh:mm:ss\": cannot parse \"later\" as \"YYYY\"");
  EXPECT_TRUE(data.Calls().empty());
}

TEST(CheckFlowTest, PassedEndTimeMarksTheFlowInvalid) {
  const FlowSchema flow =
      flowFrom(R"({"id":"f1","settings":{"a":1},"publishFlow":[{}],"endTime":"2024-05-01 08:00:00"})");
  cache::FakeFlowRecords data;
  auto at_end = CheckFlow(Context::Background(), data, "p1", flow, pinned("2024-05-01 08:00:00"));
  EXPECT_EQ(at_end.error().Text(), "流程 f1 的结束时间已到,不执行");
  ASSERT_EQ(data.Calls().size(), 1u);
  const auto call = data.Calls()[0];
  // Joining operation, project and flow id checks all three at once.
  EXPECT_EQ(call.op + call.project + call.id, "Updatep1f1");
  // Only the changed field is sent, not the whole flow record.
  EXPECT_EQ(call.data, nlohmann::json({{"invalid", true}}));

  // The same flow an hour past its end, now with a failing store: the refusal changes from "end
  // passed" to "update failed" with the store's error as cause.
  data.FailWith(Error::New("更新数据为空"));
  auto failed = CheckFlow(Context::Background(), data, "p1", flow, pinned("2024-05-01 09:00:00"));
  EXPECT_EQ(failed.error().Text(), "失效流程 f1 更新失败,更新数据为空");

  // A separate fake, so the failure set above plays no part; one second before the end the flow is
  // accepted.
  cache::FakeFlowRecords untouched;
  EXPECT_TRUE(CheckFlow(Context::Background(), untouched, "p1", flow, pinned("2024-05-01 07:59:59")).has_value());
}

TEST(StartFlowTest, ScheduleRunCarriesElementAndVariables) {
  RecordingEngine engine;
  nlohmann::json send = {{"time", "2024-05-01 08:00:00"}, {"interval", "每5分钟"}, {"flowName", "n1"}};
  const nlohmann::json settings = {{"type", "5minute"}, {"b", 1}};
  const nlohmann::json config = nlohmann::json::parse(R"([{"id":"node1"}])");
  ASSERT_TRUE(StartFlow(Context::Background(), engine, config, "p1", "schedule", "f1", "", "", send, settings));
  ASSERT_EQ(engine.runs.size(), 1u);
  const auto& run = engine.runs[0];
  EXPECT_EQ(run.project, "p1");
  EXPECT_EQ(run.config, R"([{"id":"node1"}])");
  // The outer members keep the order id, type, _config because they are joined by hand, while
  // inside _config "b" comes before "type" because nlohmann::json sorts keys.
  EXPECT_EQ(run.element, R"({"id":"f1","type":"schedule","_config":{"b":1,"type":"5minute"}})");
  EXPECT_EQ(run.variables["#project"], "p1");
  // An empty trigger type and user are still written as empty strings, not left out.
  EXPECT_EQ(run.variables["f1"], nlohmann::json::parse(R"({"time":"2024-05-01 08:00:00","interval":"每5分钟",
      "flowName":"n1","__triggerType__":"","__user__":""})"));
  // The stamp comes from GetTime, not from a pinned clock, so only its zone offset can be
  // compared.
  EXPECT_TRUE(run.variables["#startTimestamp"].get<std::string>().ends_with("+08:00"));
  EXPECT_EQ(send["__user__"], "");  // the caller's map is changed

  engine.refuse = true;
  // `send` already holds both marks from the first start; they are simply written again.
  auto refused = StartFlow(Context::Background(), engine, config, "p1", "schedule", "f1", "", "", send, settings);
  EXPECT_EQ(refused.error().Text(), "流程触发失败:连接失败");
}

TEST(GetParamsTest, Refusals) {
  // Shared by all cases, which works because each is refused before run_data is touched.
  nlohmann::json run_data = nlohmann::json::object();
  struct Case {
    nlohmann::json config, settings;
    std::string want;
  };
  // Each case gets one step further: no configuration, one that cannot be serialised because a
  // lone 0xff byte is not UTF-8, null settings, settings of the wrong type. An empty array is an
  // acceptable configuration, as its text "[]" is not empty.
  const Case cases[] = {
      {nullptr, nlohmann::json::object(), "流程配置为空"},
      {nlohmann::json(std::string("\xff")), nlohmann::json::object(), "流程配置序列化错误,"},
      {nlohmann::json::array(), nullptr, "src cannot be nil"},
      {nlohmann::json::array(), "text", "unable to unmarshal into dst: "},
  };
  for (const Case& c : cases) {
    auto got = GetParams("p1", c.config, "schedule", "f1", run_data, "", "", c.settings);
    ASSERT_FALSE(got.has_value()) << c.want;
    // Only the beginning is compared, since the rest can be the JSON library's own wording.
    EXPECT_TRUE(got.error().Text().starts_with(c.want)) << got.error().Text();
  }
}

TEST(GetTimeTest, StampsOfOneMillisecondDifferInTheirLastDigits) {
  const int64_t a = GetTime();
  const int64_t b = GetTime();
  EXPECT_NE(a, b);
  // Dividing drops the last four digits and the remainder keeps the two above them: 7'654'321
  // gives 765, then 65. That pair must match between calls although the stamps differ.
  EXPECT_EQ((a / 10'000) % 100, (b / 10'000) % 100) << "same process digits";
  EXPECT_LT((a / 10'000) % 100, 99);
}

TEST(FormatStartTimestampTest, LocalRfc3339WithTrimmedFraction) {
  struct Case {
    int64_t nanos;
    const char* want;
  };
  // 1714521600 is midnight UTC, so 08:00 at +08:00. A zero fraction is left out, 120000000 ns
  // shortens to .12, and a single nanosecond needs all nine digits.
  const Case cases[] = {
      {1714521600'000000000, "2024-05-01T08:00:00+08:00"},
      {1714521600'120000000, "2024-05-01T08:00:00.12+08:00"},
      {1714521600'000000001, "2024-05-01T08:00:00.000000001+08:00"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatStartTimestamp(c.nanos), c.want);
}
}  // namespace
}  // namespace kestrune::flow
