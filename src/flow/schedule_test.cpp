/*
 * Follows a schedule from its settings to its run: the derived expression, the send and year
 * rules, and then the firing with its gate, ledger, engine and retirement. The derivations are
 * tables of cases under a pinned clock. The firing tests put fakes behind FireFixture and read the
 * result from the engine's runs, the platform calls, the counters and the entry's last record.
 * Counters are compared as differences where the metrics are shared by the process, while tests
 * with a registry of their own also read them directly.
 */
#include <gtest/gtest.h>

#include "src/base/json.h"
#include "src/base/service_metrics.h"
#include "src/cache/fake_flow_records.h"
#include "src/flow/cron_task_map.h"
#include "src/flow/fake_ledger_for_test.h"
#include "src/flow/recording_engine_for_test.h"
#include "src/flow/schedule_cron.h"
#include "src/flow/schedule_entry.h"
#include "src/flow/schedule_send.h"
#include "src/flow/test_clock.h"
#include "src/util/formatx/translate.h"
#include "src/util/numberx/number.h"
#include "tests/support/local_zone.h"

namespace kestrune::flow {
namespace {

// Years, last days and formatted times depend on the local zone. The expected "+08:00" and the
// Unix second in the ledger key below hold only in this one.
KESTRUNE_PIN_ZONE("Asia/Shanghai");

// `settings` is pasted into the record as raw text, so it must be valid JSON by itself. The record
// is then filled by CopyByJson, not field by field.
FlowSchema flowWith(const char* settings) {
  FlowSchema f;
  const auto j = nlohmann::json::parse(std::string(R"({"id":"f1","name":"n1","settings":)") + settings + "}");
  EXPECT_TRUE(base::CopyByJson(&f, &j).has_value());
  return f;
}

TEST(GetScheduleCronTest, ExpressionsAndRules) {
  struct Case {
    const char* settings;
    const char* cron;
    std::vector<int> years;
    bool last, dot, dash;
    const char* interval;
  };
  // "5minute" with second 30 gives "30 0/5 * * * ?" and keeps "5" as the interval. The one-time
  // moment becomes "9 7 8 5 3 ?" (second, minute, hour, day, month); its year appears neither
  // there nor in the year list, so the send rules have to test it.
  const Case cases[] = {
      {R"({"type":"5minute","startTime":{"second":30}})", "30 0/5 * * * ?", {}, false, false, false, "5"},
      {R"({"cronExpression":"0 0 12 L * ? 2024-2026"})", "0 0 12 * * ?", {2024, 2026}, true, false, true, ""},
      {R"({"cronExpression":"0 0 12 L * ?"})", "0 0 12 * * ?", {}, true, false, false, ""},
      {R"({"cronExpression":"0 0 8 * * ? 2024,2025,20x6"})", "0 0 8 * * ?", {2024, 2025}, false, true, false, ""},
      {R"({"cronExpression":"0 0 8 * * ? 2025"})", "0 0 8 * * ?", {2025}, false, true, false, ""},
      {R"({"cronExpression":"0 0 8 * * ? *"})", "0 0 8 * * ?", {}, false, false, false, ""},
      {R"({"cronExpression":"0 0 8 * *"})", "0 0 8 * *", {}, false, false, false, ""},
      {R"({"selectType":"once","startValidTime":"2024-03-05 08:07:09"})", "9 7 8 5 3 ?", {}, false, false, false, ""},
      // A ready expression is not held to the settings' end time at registration.
      {R"({"cronExpression":"0 0 8 * * ?","endTime":"2000-01-01 00:00:00"})",
       "0 0 8 * * ?",
       {},
       false,
       false,
       false,
       ""},
  };
  for (const Case& c : cases) {
    cache::FakeFlowRecords data;
    FlowSchema flow = flowWith(c.settings);
    auto got = GetScheduleCron(Context::Background(), data, "p1", flow, pinned("2024-05-01 08:00:00"));
    ASSERT_TRUE(got.has_value()) << c.settings << ": " << got.error().Text();
    EXPECT_EQ(got->cron, c.cron) << c.settings;
    EXPECT_EQ(got->yearCronList, c.years) << c.settings;
    EXPECT_EQ(got->isLastDay, c.last) << c.settings;
    EXPECT_EQ(got->isDotRange, c.dot) << c.settings;
    EXPECT_EQ(got->isDashRange, c.dash) << c.settings;
    EXPECT_EQ(got->interval, c.interval) << c.settings;
    // Holds for the last case too: its end passed in 2000, yet a ready expression neither fails
    // nor marks the flow invalid.
    EXPECT_TRUE(data.Calls().empty());
  }
}

TEST(GetScheduleCronTest, Refusals) {
  struct Case {
    const char* flow;
    const char* want;
    bool marks_invalid;
  };
  // The clock stands at 08:00:00, exactly the end time of one case, which shows that the end
  // second itself is already refused. Only that case marks the flow invalid: an unreadable end is
  // an error but proves nothing about the flow having ended.
  const Case cases[] = {
      {R"({"name":"n"})", "流程id为空", false},
      {R"({"id":"f1"})", "流程 f1 名称为空", false},
      {R"({"id":"f1","name":"n","settings":{"selectType":"fixed"}})", "流程 f1 的定时表达式为空", false},
      {R"({"id":"f1","name":"n","settings":{"type":"day"}})", "流程 f1 的定时表达式为空", false},
      {R"({"id":"f1","name":"n","settings":{"selectType":"once","startValidTime":"x"}})",
       "流程 f1 配置中开始时间转换失败,parsing time \"x\" as \"YYYY-MM-DD hh:mm:ss\": cannot parse \"x\" as \"YYYY\"",
       false},
      {R"({"id":"f1","name":"n","settings":{"type":"day","startTime":{},"endTime":"2024-05-01 08:00:00"}})",
       "流程 f1 配置中的结束时间已到,不执行", true},
      {R"({"id":"f1","name":"n","settings":{"type":"day","startTime":{},"endTime":"soon"}})",
       "流程 f1 配置中结束时间转换失败,parsing time \"soon\" as \"YYYY\": cannot parse \"soon\" as \"YYYY\"", false},
  };
  for (const Case& c : cases) {
    cache::FakeFlowRecords data;
    FlowSchema flow;
    const auto j = nlohmann::json::parse(c.flow);
    ASSERT_TRUE(base::CopyByJson(&flow, &j).has_value());
    auto got = GetScheduleCron(Context::Background(), data, "p1", flow, pinned("2024-05-01 08:00:00"));
    ASSERT_FALSE(got.has_value()) << c.flow;
    EXPECT_EQ(got.error().Text(), c.want) << c.flow;
    EXPECT_EQ(data.Calls().size(), c.marks_invalid ? 1u : 0u) << c.flow;
  }
  // When marking the flow invalid fails, that failure is reported in place of the message that the
  // end has come.
  cache::FakeFlowRecords failing;
  failing.FailWith(Error::New("连接失败"));
  FlowSchema ended = flowWith(R"({"type":"day","startTime":{},"endTime":"2024-01-01"})");
  EXPECT_EQ(GetScheduleCron(Context::Background(), failing, "p1", ended, pinned("2024-05-01 08:00:00")).error().Text(),
            "失效流程 f1 失败,连接失败");
}

TEST(GetScheduleSendTest, RulesAndDescriptions) {
  struct Case {
    const char* settings;
    const char* now;
    const char* want;  // the interval text, or the error
    bool ok;
    bool once;
  };
  // The time cases sit one second apart on purpose: a start at 08:00:01 is refused at 08:00:00, an
  // end at 08:00:00 is refused, and one at 08:00:01 still runs. The year "2" as text is an error
  // without "selectType" and ignored with "other". `once` is compared only in the cases that
  // succeed.
  const Case cases[] = {
      {R"({"type":"5minute"})", "2024-05-01 08:00:00", "每5分钟", true, false},
      {R"({"type":"day"})", "2024-05-01 08:00:00", "每天", true, false},
      {R"({"selectType":"once","startValidTime":"2024-05-01 08:00:00"})", "2024-05-01 08:00:00", "仅一次", true, true},
      {R"({"cronInterval":"自定义","type":"day"})", "2024-05-01 08:00:00", "自定义", true, false},
      {R"({"selectType":"fixed","startValidTime":"2023-05-01 08:00:00"})", "2024-05-01 08:00:00",
       "流程 f1 定时任务开始时间未到或已经超过,不执行", false, false},
      {R"({"selectType":"once","startValidTime":{"year":"2023"}})", "2024-05-01 08:00:00",
       "流程 f1 定时任务开始时间未到或已经超过,不执行", false, true},
      {R"({"type":"year","startTime":{"year":2}})", "2024-05-01 08:00:00", "每年", true, false},
      {R"({"type":"year","startTime":{"year":2}})", "2025-05-01 08:00:00",
       "流程 f1 的定时任务开始时间未到或已经超过,不执行", false, false},
      {R"({"type":"year","startTime":{"year":"2"}})", "2024-05-01 08:00:00", "流程 f1 年份转数字失败,该字段不是数字",
       false, false},
      {R"({"selectType":"other","type":"year","startTime":{"year":"2"}})", "2025-05-01 08:00:00", "每年", true, false},
      // Intervals no cast can hold: no year is a multiple of them.
      {R"({"type":"year","startTime":{"year":1e300}})", "2024-05-01 08:00:00",
       "流程 f1 的定时任务开始时间未到或已经超过,不执行", false, false},
      {R"({"type":"year","startTime":{"year":-1e300}})", "2024-05-01 08:00:00",
       "流程 f1 的定时任务开始时间未到或已经超过,不执行", false, false},
      {R"({"type":"day","startValidTime":"2024-05-01 08:00:01"})", "2024-05-01 08:00:00",
       "流程 f1 定时任务开始时间未到", false, false},
      {R"({"type":"day","endTime":"2024-05-01 08:00:00"})", "2024-05-01 08:00:00",
       "流程 f1 定时任务结束流程已到,不再执行", false, false},
      {R"({"type":"day","endTime":"2024-05-01 08:00:01"})", "2024-05-01 08:00:00", "每天", true, false},
  };
  for (const Case& c : cases) {
    cache::FakeFlowRecords data;
    const auto settings = nlohmann::json::parse(c.settings);
    // The interval number as registration derives it from the period kind.
    const std::string interval = numberx::HasNumberExp(settings.value("type", ""));
    // The interval is handed in separately because GetScheduleSend strips the number from the kind
    // but fills the description from this argument.
    auto got = GetScheduleSend(Context::Background(), data, "p1", "f1", "n1", "0 0 8 * * ?", interval, settings,
                               pinned(c.now));
    if (c.ok) {
      ASSERT_TRUE(got.has_value()) << c.settings << ": " << got.error().Text();
      EXPECT_EQ(got->sendMap["interval"], c.want) << c.settings;
      EXPECT_EQ(got->sendMap["time"], c.now) << c.settings;
      EXPECT_EQ(got->sendMap["flowName"], "n1");
      EXPECT_EQ(got->isOnce, c.once) << c.settings;
    } else {
      ASSERT_FALSE(got.has_value()) << c.settings;
      EXPECT_EQ(got.error().Text(), c.want) << c.settings;
    }
  }
}

TEST(GetScheduleSendTest, KindsWithoutADescriptionAreTranslated) {
  // The expected text comes from the translator itself, so the test fixes which route is taken and
  // not the wording. The check for emptiness keeps two empty texts from passing as equal.
  const std::string translated = formatx::TranslateToChinese("0 0 8 * * ?", formatx::CRON_TIME_CN);
  ASSERT_FALSE(translated.empty());
  for (const char* settings :
       {R"({"cronExpression":"0 0 8 * * ?"})", R"({"selectType":"fixed","startValidTime":{"year":2024}})"}) {
    // The first settings have no "type" and so an empty kind; the second have the kind "fixed".
    // Neither is in scheduleTypeMap, so both reach the translation.
    cache::FakeFlowRecords data;
    auto got = GetScheduleSend(Context::Background(), data, "p1", "f1", "n1", "0 0 8 * * ?", "",
                               nlohmann::json::parse(settings), pinned("2024-05-01 08:00:00"));
    ASSERT_TRUE(got.has_value()) << settings;
    EXPECT_EQ(got->sendMap["interval"], translated) << settings;
  }
}

TEST(YearAllowsTest, RangesAndLists) {
  struct Case {
    std::vector<int> years;
    bool dot, dash;
    int year;
    bool want;
  };
  // The range includes both ends. A range with a single year, an empty list, and a list with
  // neither flag set restrict nothing, which is why 1999 passes against {2024}.
  const Case cases[] = {
      {{2024, 2026}, false, true, 2025, true}, {{2024, 2026}, false, true, 2027, false},
      {{2024, 2026}, false, true, 2024, true}, {{2024}, false, true, 1999, true},
      {{2025}, true, false, 2025, true},       {{2025}, true, false, 2026, false},
      {{2024, 2025}, true, false, 2025, true}, {{2024, 2025}, true, false, 2023, false},
      {{}, true, false, 2023, true},           {{2024}, false, false, 2023, true},
  };
  for (const Case& c : cases) {
    ScheduleCron cron;
    cron.yearCronList = c.years;
    cron.isDotRange = c.dot;
    cron.isDashRange = c.dash;
    EXPECT_EQ(YearAllows(cron, c.year), c.want) << c.year;
  }
}

// The default initializers have built `data` and `engine` before the constructor's body runs, so
// the services and the test share the same fakes. Members of `services` can be swapped until the
// firing starts.
struct FireFixture {
  explicit FireFixture(const char* now) {
    services.data = data;
    services.engine = engine;
    services.now = pinned(now);
  }
  // A firing due at the fixture's now, as the scheduler hands it over.
  Firing live() const { return {std::chrono::floor<std::chrono::seconds>(services.now())}; }
  std::shared_ptr<cache::FakeFlowRecords> data = std::make_shared<cache::FakeFlowRecords>();
  std::shared_ptr<RecordingEngine> engine = std::make_shared<RecordingEngine>();
  FiringServices services;
};

// The expression is split directly and not derived from the settings, so a case may pair settings
// and cron freely. The drawing is set because an entry without a published configuration starts no
// run.
ScheduleEntry changeEntry(const char* settings, const char* cron = "0 0 12 * * ?") {
  FlowSchema record = flowWith(settings);
  record.PublishFlow = nlohmann::json::parse(R"([{"id":"node"}])");
  return NewScheduleEntry(ScheduleEntry::Path::kChange, "p1", std::move(record), SplitYearAndLastDay(cron));
}

TEST(FireTest, LastDayRuleRunsOnlyOnTheMonthsLastDay) {
  struct Case {
    const char* now;
    size_t runs;
  };
  // February has 29 days in 2024 and 28 in 2023, so the 28th runs only in 2023. The 30th is the
  // last day of April but not of May.
  const Case cases[] = {{"2024-02-28 12:00:00", 0}, {"2024-02-29 12:00:00", 1}, {"2023-02-28 12:00:00", 1},
                        {"2024-04-30 12:00:00", 1}, {"2024-05-30 12:00:00", 0}, {"2024-05-31 12:00:00", 1}};
  for (const Case& c : cases) {
    FireFixture f(c.now);
    // Fire returns only once the firing has ended, so the engine's runs can be read straight away.
    Fire(changeEntry(R"({"type":"day"})", "0 0 12 L * ?"), f.services, f.live());
    EXPECT_EQ(f.engine->runs.size(), c.runs) << c.now;
  }
}

TEST(FireTest, OneTimeFlowIsRetiredOnlyAfterItStarted) {
  const char* once = R"({"selectType":"once","startValidTime":"2024-05-01 08:00:00"})";
  FireFixture started("2024-05-01 08:00:00");
  Fire(changeEntry(once), started.services, started.live());
  ASSERT_EQ(started.engine->runs.size(), 1u);
  const auto run = started.engine->runs[0];
  EXPECT_EQ(run.element,
            R"({"id":"f1","type":"schedule","_config":{"selectType":"once","startValidTime":"2024-05-01 08:00:00"}})");
  EXPECT_EQ(run.variables["f1"]["interval"], "仅一次");
  // The retirement is the single platform call: it marks the flow invalid and sets its end time,
  // written with the zone offset.
  ASSERT_EQ(started.data->Calls().size(), 1u);
  EXPECT_EQ(started.data->Calls()[0].data,
            nlohmann::json::parse(R"({"invalid":true,"endTime":"2024-05-01T08:00:00+08:00"})"));

  FireFixture refused("2024-05-01 08:00:00");
  refused.engine->refuse = true;
  Fire(changeEntry(once), refused.services, refused.live());
  // The fake engine lists the refused run as well, so a size of 1 shows that the request left.
  // That the flow was not retired shows in the empty calls.
  EXPECT_EQ(refused.engine->runs.size(), 1u);
  EXPECT_TRUE(refused.data->Calls().empty()) << "a flow that did not start is not retired";
}

TEST(FireTest, AddPathTakesTheEventsConfigurationAndSettingsAndWaitsForTheStartTime) {
  FireFixture f("2024-05-01 08:00:00");
  // The extra "derived" key plays the part of what the cron derivation adds to a record's
  // settings. It must not turn up in the element of the run below.
  FlowSchema record = flowWith(R"({"type":"day","derived":"1"})");
  ScheduleEntry e = NewScheduleEntry(ScheduleEntry::Path::kAdd, "p1", record, SplitYearAndLastDay("0 0 12 * * ?"),
                                     nlohmann::json::parse(R"({"type":"day"})"));
  Fire(e, f.services, f.live());
  // The record has no drawing, so the entry's `publishFlow` is empty and the firing stops before
  // the engine.
  EXPECT_TRUE(f.engine->runs.empty()) << "no publishFlow in the event";

  e.publishFlow = R"([{"id":"from-event"}])";
  // One second ahead of the clock is too early. The same second, set further down, is enough, so
  // the start time is inclusive.
  e.startTime = "2024-05-01 08:00:01";
  Fire(e, f.services, f.live());
  EXPECT_TRUE(f.engine->runs.empty()) << "start time still to come";

  e.startTime = "2024-05-01 08:00:00";
  Fire(e, f.services, f.live());
  ASSERT_EQ(f.engine->runs.size(), 1u);
  EXPECT_EQ(f.engine->runs[0].config, R"([{"id":"from-event"}])");
  EXPECT_EQ(f.engine->runs[0].element, R"({"id":"f1","type":"schedule","_config":{"type":"day"}})")
      << "an added flow's run carries the event's settings, not the derived ones";
}

TEST(FireTest, RecordsHowTheFiringEndedAndCountsIt) {
  auto& m = base::metrics::Service();
  // Each case pairs the outcome left in the entry's record with the counter that tells its cause,
  // since four different causes share kRefused.
  struct Case {
    const char* settings;
    const char* cron;
    const char* startTime;
    bool engineRefuses;
    FiringOutcome outcome;
    base::metrics::Counter& counter;
  };
  // 30 May is not the month's last day, and 2999 is not this year. The year interval of 7 fails
  // because 2024 leaves a remainder of 1; it counts as a send refusal, while a start still to come
  // counts under validity, whether it stands in the entry or in the settings.
  const Case cases[] = {
      {R"({"type":"day"})", "0 0 12 * * ?", "", false, FiringOutcome::kStarted, m.started},
      {R"({"type":"day"})", "0 0 12 * * ?", "", true, FiringOutcome::kFailed, m.failed},
      {R"({"type":"day"})", "0 0 12 L * ?", "", false, FiringOutcome::kRefused, m.refusedLastDay},
      {R"({"type":"day"})", "0 0 12 * * ? 2999", "", false, FiringOutcome::kRefused, m.refusedYear},
      {R"({"type":"day"})", "0 0 12 * * ?", "2099-01-01 00:00:00", false, FiringOutcome::kRefused, m.refusedValidity},
      {R"({"startValidTime":"2099-01-01 00:00:00"})", "0 0 12 * * ?", "", false, FiringOutcome::kRefused,
       m.refusedValidity},
      {R"({"startTime":{"year":7}})", "0 0 12 * * ?", "", false, FiringOutcome::kRefused, m.refusedSend},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.settings) + " " + c.cron + " " + c.startTime);
    FireFixture f("2024-05-30 12:00:00");
    f.engine->refuse = c.engineRefuses;
    ScheduleEntry e = changeEntry(c.settings, c.cron);
    e.startTime = c.startTime;
    // A new entry has never fired, so there is no due second to read yet.
    EXPECT_FALSE(e.last->Read().due.has_value());
    // These counters belong to the whole process and may already hold counts from other tests, so
    // only the difference says something.
    const uint64_t before = c.counter.Value();
    Fire(e, f.services, f.live());
    EXPECT_EQ(c.counter.Value(), before + 1);
    const auto last = e.last->Read();
    ASSERT_TRUE(last.due.has_value());
    EXPECT_EQ(*last.due, f.live().due);
    EXPECT_EQ(OutcomeName(last.outcome), OutcomeName(c.outcome));
  }
}

TEST(FireTest, AClosedGateTouchesNothingAndIsAskedAgainBeforeTheRunLeaves) {
  const char* once = R"({"selectType":"once","startValidTime":"2024-05-01 08:00:00"})";
  auto& fenced = base::metrics::Service().fenced;
  struct Case {
    std::vector<bool> answers;  // the gate's, in the order it is asked
    size_t runs;
  };
  // The gate is asked when the firing begins and again just before the run leaves. {true, false}
  // is a gate that closes in between: asked twice, no run.
  const Case cases[] = {{{false}, 0}, {{true, false}, 0}, {{true, true}, 1}};
  for (const Case& c : cases) {
    FireFixture f("2024-05-01 08:00:00");
    std::vector<base::TimePoint> asked;
    f.services.mayFire = [&](std::string_view, base::TimePoint due) {
      asked.push_back(due);
      // `at` throws when the gate is asked more often than the case has answers, so a surplus
      // question cannot pass unnoticed.
      return c.answers.at(asked.size() - 1);
    };
    const uint64_t before = fenced.Value();
    ScheduleEntry e = changeEntry(once);
    Fire(e, f.services, f.live());
    EXPECT_EQ(asked.size(), c.answers.size());
    EXPECT_EQ(f.engine->runs.size(), c.runs);
    EXPECT_EQ(fenced.Value() - before, c.runs == 0 ? 1u : 0u);
    if (c.runs == 0) {
      EXPECT_TRUE(f.data->Calls().empty()) << "a fenced once flow is not retired";
      // A fenced firing leaves no trace in the entry's record either: the entry still reads as
      // never fired.
      EXPECT_FALSE(e.last->Read().due.has_value());
    }
    // The gate is asked about the due second. Here it equals the pinned clock, which stands on a
    // whole second.
    for (auto due : asked) EXPECT_EQ(due, f.services.now());
  }
}

TEST(FireTest, ALateFiringIsJudgedAndLabelledByItsDueSecond) {
  // Due on the last day of February, fired a day later: the last-day rule and
  // the run's time take the due second.
  FireFixture f("2024-03-01 00:00:05");
  // The clock already reads 1 March, when the last-day rule would refuse. Only judging by the due
  // second, 29 February, lets this firing run.
  const Firing late{std::chrono::floor<std::chrono::seconds>(pinned("2024-02-29 12:00:00")()), true};
  ScheduleEntry e = changeEntry(R"({"type":"day"})", "0 0 12 L * ?");
  Fire(e, f.services, late);
  ASSERT_EQ(f.engine->runs.size(), 1u);
  EXPECT_EQ(f.engine->runs[0].variables["f1"]["time"], "2024-02-29 12:00:00");
  const auto last = e.last->Read();
  EXPECT_EQ(last.due, late.due);
  EXPECT_TRUE(last.caughtUp);
  // Live, the same entry at the fixture's now is refused by the rule.
  Fire(e, f.services, f.live());
  // Still the one run from before: 1 March is not a last day. The refusal nevertheless overwrites
  // the record, which is why `caughtUp` is false again.
  EXPECT_EQ(f.engine->runs.size(), 1u);
  EXPECT_FALSE(e.last->Read().caughtUp);
}

TEST(FireTest, TheLedgerLetsEachSecondRunOnceAndIsSkippedOnlyWhenLive) {
  // A registry of its own keeps these counts apart from those of the process-wide metrics.
  base::metrics::Registry registry;
  base::metrics::ServiceMetrics m(registry);
  struct Case {
    const char* name;
    bool caughtUp, down, claimedBefore;
    size_t runs;
    base::metrics::Counter* counter;
    size_t lostReplies = 0, unanswered = 0;
  };
  // A ledger that is down is treated by the kind of firing: a live one runs on the word of the
  // fence, while a caught-up one is given up as missed, since it may have run before. For a
  // caught-up firing a missing answer is not final, and a second look settles whether the claim
  // was taken.
  const Case cases[] = {
      {"claimed: runs", false, false, false, 1, &m.started},
      {"run before (another replica, a restart): not again", false, false, true, 0, &m.deduplicated},
      {"caught up, run before: not again", true, false, true, 0, &m.deduplicated},
      {"ledger down, live: the fence alone", false, true, false, 1, &m.withoutLedger},
      {"ledger down, caught up: nothing can tell, not run", true, true, false, 0, &m.missedLedger},
      {"caught up, claim taken but its answer lost: a second look finds it", true, false, false, 1, &m.started, 1},
      {"caught up, unanswered and not taken: a second look claims it again", true, false, false, 1, &m.started, 0, 1},
  };
  for (const Case& c : cases) {
    FireFixture f("2024-05-01 12:00:00");
    auto ledger = std::make_shared<FakeLedger>();
    f.services.ledger = ledger;
    f.services.metrics = &m;
    Firing firing = f.live();
    firing.caughtUp = c.caughtUp;
    // Putting the key in beforehand stands for a claim that somebody else took. It is built by
    // RedisLedger::Key, so the test does not repeat the format here.
    if (c.claimedBefore) ledger->held.insert(RedisLedger::Key("p1", "f1", firing.due));
    ledger->down = c.down;
    ledger->lostReplies = c.lostReplies;
    ledger->unanswered = c.unanswered;
    const uint64_t before = c.counter->Value();
    Fire(changeEntry(R"({"type":"day"})"), f.services, firing);
    EXPECT_EQ(f.engine->runs.size(), c.runs) << c.name;
    EXPECT_EQ(c.counter->Value(), before + 1) << c.name;
    // An unanswered claim is asked for once more, making two requests with the same key. A lost
    // reply adds none, because the look finds the claim held. The key ends in the due second as
    // Unix time: 12:00:00 at +08:00 is 1714536000.
    EXPECT_EQ(ledger->asked, std::vector<std::string>(c.unanswered + 1, "kestrune:fired:p1|f1|1714536000")) << c.name;
  }
}

// A ledger that lets the test act while a claim is on its way, and may answer
// for the ledger (a claim it did not send).
class HookedLedger final : public FiringLedger {
 public:
  // The hook runs before the answer is worked out, so whatever it changes, such as the clock or
  // the gate, happens between the firing's request and its reply. With `answer` set, `held` is not
  // asked, and its list of requests stays empty. `done` is called on the caller's thread before
  // this returns.
  void TakeAsync(std::string_view project, std::string_view flow, cron::Seconds due, ClaimDone done) override {
    if (onTheWay) onTheWay();
    done(answer ? *answer : held.claim(project, flow, due));
  }
  void Answered(std::string_view project, std::string_view flow, cron::Seconds due) override {
    held.Answered(project, flow, due);
  }
  // Looking, taking over and `Answered` go straight to the fake; only the taking of a claim can be
  // steered.
  Result<std::vector<Held>> Look(const Context& ctx, const std::vector<std::string>& keys) override {
    return held.Look(ctx, keys);
  }
  Result<bool> TakeOver(const Context& ctx, const std::string& key, const std::string& seen) override {
    return held.TakeOver(ctx, key, seen);
  }
  FakeLedger held;
  std::function<void()> onTheWay;
  std::optional<Claim> answer;
};

// The misfire bound and the gate are tested again after the claim's round trip, because both can
// change while it is under way.
TEST(FireTest, AFiringPastTheMisfireBoundOrFencedAtAnyStepDoesNotRun) {
  base::metrics::Registry registry;
  base::metrics::ServiceMetrics m(registry);
  struct Case {
    const char* name;
    int begunLate;   // seconds after its due second the firing begins
    int claimTakes;  // seconds the claim's round trip takes
    bool fenceClosesMeanwhile;
    std::optional<FiringLedger::Claim> answer;
    size_t runs, claims;
    base::metrics::Counter* counter;
  };
  // The bound is 60 seconds: 59 late still runs, 61 does not. Begun too late, a firing asks for no
  // claim; when the answer comes too late, the claim has already been made. In the last case the
  // claim was kept back and is also late, and lateness decides the count: missed, not fenced.
  const Case cases[] = {
      {"on time", 0, 0, false, {}, 1, 1, &m.started},
      {"begun past the bound: nothing claimed", 61, 0, false, {}, 0, 0, &m.missedLate},
      {"within the bound", 59, 0, false, {}, 1, 1, &m.started},
      {"its claim answered past the bound", 0, 61, false, {}, 0, 1, &m.missedLate},
      {"the fence closed while its claim was on its way", 0, 0, true, {}, 0, 1, &m.fenced},
      {"the ledger kept its claim back", 0, 0, false, FiringLedger::Claim::kNotSent, 0, 0, &m.fenced},
      {"the ledger kept back a claim past the bound", 0, 61, false, FiringLedger::Claim::kNotSent, 0, 0, &m.missedLate},
  };
  for (const Case& c : cases) {
    FireFixture f("2024-05-01 12:00:00");
    // The firing is made before the clock is moved on, so its due second stays 12:00:00 while the
    // clock begins `begunLate` seconds later.
    const Firing firing = f.live();
    base::TestClock clock(f.services.now() + std::chrono::seconds(c.begunLate));
    f.services.now = clock.AsNow();
    f.services.metrics = &m;
    f.services.misfire = std::chrono::seconds(60);
    bool open = true;
    f.services.mayFire = [&](std::string_view project, base::TimePoint) {
      EXPECT_EQ(project, "p1");
      return open;
    };
    auto ledger = std::make_shared<HookedLedger>();
    ledger->answer = c.answer;
    // Runs while the claim is on its way: the clock moves on by the round trip, and the gate may
    // close. The lambda refers to locals of this loop turn, which works because Fire returns only
    // after the firing has ended.
    ledger->onTheWay = [&] {
      clock.Advance(std::chrono::seconds(c.claimTakes));
      open = !c.fenceClosesMeanwhile;
    };
    f.services.ledger = ledger;
    const uint64_t before = c.counter->Value();
    ScheduleEntry e = changeEntry(R"({"type":"day"})");
    Fire(e, f.services, firing);
    EXPECT_EQ(f.engine->runs.size(), c.runs) << c.name;
    // Counts the claims that reached the fake ledger. An answer given in its place leaves this at
    // 0.
    EXPECT_EQ(ledger->held.asked.size(), c.claims) << c.name;
    EXPECT_EQ(c.counter->Value(), before + 1) << c.name;
    // Unlike a fenced firing, a missed one is written to the entry's record.
    if (c.counter == &m.missedLate) EXPECT_EQ(OutcomeName(e.last->Read().outcome), "missed") << c.name;
  }
}

// An engine that keeps each run's answer until the test gives it.
class ParkedEngine final : public FlowEngine {
 public:
  // Fails on purpose: a firing that took the blocking way would be recorded as failed, and the
  // test would notice.
  Result<void> Run(const Context&, std::string_view, std::string_view, std::string_view,
                   const nlohmann::json&) override {
    return Unexpected(Error::New("only asynchronous runs"));
  }
  void RunAsync(const Context&, std::string_view, std::string_view, std::string_view element, const nlohmann::json&,
                RunDone done) override {
    elements.emplace_back(element);
    // Keeping the callback keeps the firing open: nothing after the start happens until the test
    // calls it.
    parked.push_back(std::move(done));
  }
  std::vector<std::string> elements;
  std::vector<RunDone> parked;
};

TEST(FireTest, AFiringInFlightHoldsNoThreadAndEndsWithItsRetirement) {
  base::metrics::Registry registry;
  base::metrics::ServiceMetrics m(registry);
  FireFixture f("2024-05-01 08:00:00");
  auto engine = std::make_shared<ParkedEngine>();
  std::vector<std::function<void()>> blocking;  // the retirement's task, run when the test says
  f.services.engine = engine;
  f.services.metrics = &m;
  // Only collects the retirement's task, so the test can look at the state between the engine's
  // answer and the retirement.
  f.services.blocking = [&](std::function<void()> task) { blocking.push_back(std::move(task)); };
  auto entry = std::make_shared<const ScheduleEntry>(
      changeEntry(R"({"selectType":"once","startValidTime":"2024-05-01 08:00:00"})"));
  bool ended = false;
  // The hold owns no object; its deleter sets `ended` once the last copy is let go, which makes
  // the end of the firing visible to the test.
  FireAsync(entry, std::make_shared<const FiringServices>(f.services), f.live(),
            cron::Hold(nullptr, [&](void*) { ended = true; }));
  ASSERT_EQ(engine->parked.size(), 1u) << "the request left and FireAsync returned";
  EXPECT_FALSE(ended) << "in flight until the engine answers";
  // Neither the record nor the counter is written when the request leaves. Both wait for the
  // engine's answer, since a start can still be refused.
  EXPECT_FALSE(entry->last->Read().due.has_value());
  EXPECT_EQ(m.started.Value(), 0u);

  // The exchange empties the list and leaves the callback in a temporary that dies at the end of
  // the statement, so nothing it holds outlives the call. `{}` is the successful answer.
  std::exchange(engine->parked, {})[0]({});
  EXPECT_EQ(m.started.Value(), 1u);
  EXPECT_EQ(entry->last->Read().outcome, FiringOutcome::kStarted);
  ASSERT_EQ(blocking.size(), 1u) << "a one-time flow's retirement waits off the answering thread";
  // The start is already counted and recorded here, but the platform has not been called: the
  // retirement is still waiting in `blocking`.
  EXPECT_TRUE(f.data->Calls().empty());
  EXPECT_FALSE(ended) << "the firing ends with its retirement";
  // Taken out the same way: the task is destroyed right after it ran, so a hold it carries is
  // released before `ended` is checked.
  std::exchange(blocking, {})[0]();
  ASSERT_EQ(f.data->Calls().size(), 1u);
  EXPECT_TRUE(ended);

  // A refused start ends the firing at its answer, counted as failed.
  ended = false;
  FireAsync(std::make_shared<const ScheduleEntry>(changeEntry(R"({"type":"day"})", "0 0 8 * * ?")),
            std::make_shared<const FiringServices>(f.services), f.live(),
            cron::Hold(nullptr, [&](void*) { ended = true; }));
  // The list was emptied by the first firing, so the single callback here belongs to the second
  // one.
  ASSERT_EQ(engine->parked.size(), 1u);
  std::exchange(engine->parked, {})[0](Unexpected(Error::New("连接失败")));
  EXPECT_TRUE(ended);
  EXPECT_EQ(m.failed.Value(), 1u);
  EXPECT_TRUE(blocking.empty());
}

TEST(ScheduleEntryTest, KeepsWhatAFiringReadsWithItsJsonAsText) {
  FlowSchema record = flowWith(R"({"type":"day"})");
  record.StartTime = "2024-05-01 08:00:00";
  // A fraction and a non-ASCII text are in the drawing because they would show a change in how the
  // JSON is written out, such as escaping.
  record.PublishFlow = nlohmann::json::parse(R"([{"id":"node","n":1.5,"text":"巡检"}])");
  const ScheduleEntry e =
      NewScheduleEntry(ScheduleEntry::Path::kChange, "p1", record, SplitYearAndLastDay("0 0 12 * * ?"));
  EXPECT_EQ(e.project_id + "|" + e.id + "|" + e.name + "|" + e.startTime, "p1|f1|n1|2024-05-01 08:00:00");
  EXPECT_EQ(nlohmann::json::parse(e.settings), record.Settings);
  EXPECT_EQ(e.eventSettings, "") << "none given";
  // Compared as text and not as a parsed tree: the entry's dump must equal the default one byte
  // for byte.
  EXPECT_EQ(e.publishFlow, record.PublishFlow.dump()) << "a run sends the same text";
  EXPECT_EQ(e.cron.cron, "0 0 12 * * ?");

  // A null tree would dump as the text "null". The entry has to keep "" instead, which is its sign
  // for an absent value.
  record.PublishFlow = nullptr;
  EXPECT_EQ(NewScheduleEntry(ScheduleEntry::Path::kAdd, "p1", record, {}).publishFlow, "");
}

TEST(CronTaskMapTest, OneProjectAtATime) {
  CronTaskMap map;
  EXPECT_FALSE(map.Get("p1").has_value());
  {
    // The inner scope gives both locks back before p1 is read again below.
    auto locked = map.Lock("p1");
    locked.ids() = EntryIDs{1, 2};
    // Taken while p1 is still locked on the same thread. If the projects shared one plain lock,
    // the test would hang here.
    auto other = map.Lock("p2");  // another project does not wait
    EXPECT_FALSE(other.ids().has_value());
  }
  // What was written through `ids()` under the lock stays in the map after the lock is gone.
  EXPECT_EQ(map.Get("p1"), (EntryIDs{1, 2}));
}
}  // namespace
}  // namespace kestrune::flow
