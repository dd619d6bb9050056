#include "src/flow/catch_up.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "src/cache/fake_flow_records.h"
#include "src/flow/fake_ledger_for_test.h"
#include "src/flow/recording_engine_for_test.h"
#include "src/flow/schedule_cron.h"
#include "src/flow/test_clock.h"
#include "tests/support/local_zone.h"

namespace kestrune::flow {
namespace {

KESTRUNE_PIN_ZONE("Asia/Shanghai");

cron::Seconds at(const char* local) { return std::chrono::floor<std::chrono::seconds>(pinned(local)()); }

class CatchUpTest : public ::testing::Test {
 protected:
  CatchUpTest() {
    firing.data = std::make_shared<cache::FakeFlowRecords>();
    firing.engine = engine;
    firing.ledger = ledger;
    firing.now = pinned("2024-05-01 12:00:30");
    firing.metrics = &metrics;
  }
  // Registers flow `id` of `project` under `cron` (six fields), as a rebuild would.
  void add(const std::string& project, const std::string& id, const char* cron, const char* modified = "") {
    FlowSchema record;
    record.ID = id;
    record.Name = "n" + id;
    record.ModifyTime = modified;
    record.Settings = {{"type", "day"}};
    record.PublishFlow = nlohmann::json::parse(R"([{"id":"node"}])");
    auto entry = std::make_shared<const ScheduleEntry>(
        NewScheduleEntry(ScheduleEntry::Path::kChange, project, std::move(record), SplitYearAndLastDay(cron)));
    book->Add(scheduler->AddFunc(entry->cron.cron, [](cron::Seconds) {}).value(), entry);
  }
  CatchUp make(int window, size_t chunkKeys = 4096) {
    return CatchUp(std::make_shared<const FiringServices>(firing), scheduler, book,
                   {.window = std::chrono::seconds(window),
                    .runAll =
                        [this](auto tasks) {
                          batches.push_back(tasks.size());
                          for (auto& task : tasks) task();
                        },
                    .mark = [this] { return mark; },
                    .refire = refire,
                    .chunkKeys = chunkKeys});
  }
  // One catch-up in a session of its own.
  CatchUpTally project(const CatchUp& c, const std::string& p) { return c.Project(p, firing.now(), *c.Open()); }
  CatchUpTally all(const CatchUp& c) { return c.All(firing.now(), *c.Open()); }
  // The runs as "flow@time", in the order they were started.
  std::vector<std::string> runs() {
    std::vector<std::string> out;
    for (const auto& r : engine->runs) {
      const std::string flow = nlohmann::json::parse(r.element)["id"];
      out.push_back(flow + "@" + r.variables[flow]["time"].get<std::string>());
    }
    return out;
  }

  base::metrics::Registry registry;
  base::metrics::ServiceMetrics metrics{registry};
  std::shared_ptr<RecordingEngine> engine = std::make_shared<RecordingEngine>();
  std::shared_ptr<FakeLedger> ledger = std::make_shared<FakeLedger>();
  std::shared_ptr<cron::Scheduler> scheduler =
      std::make_shared<cron::Scheduler>([](std::function<void()>) {}, pinned("2024-05-01 12:00:30"));
  std::shared_ptr<ScheduleBook> book = std::make_shared<ScheduleBook>();
  FiringServices firing;
  std::vector<size_t> batches;
  // The predecessor's progress mark: it settled everything up to 12:00:00.
  Result<std::optional<cron::Seconds>> mark = std::optional<cron::Seconds>(at("2024-05-01 12:00:00"));
  bool refire = false;
};

TEST_F(CatchUpTest, FiresTheWindowsSecondsOldestFirstOnceEach) {
  add("p1", "every10", "*/10 * * * * ?");
  add("p1", "at20", "20 * * * * ?");
  add("p2", "other", "* * * * * ?");
  // Seconds run before the restart are in the ledger: not run again.
  ledger->held.insert(RedisLedger::Key("p1", "every10", at("2024-05-01 12:00:10")));
  mark = std::optional<cron::Seconds>(at("2024-05-01 11:59:00"));  // older than the window
  const CatchUpTally tally = project(make(60), "p1");
  EXPECT_EQ(runs(), (std::vector<std::string>{"every10@2024-05-01 11:59:40", "every10@2024-05-01 11:59:50",
                                              "every10@2024-05-01 12:00:00", "every10@2024-05-01 12:00:20",
                                              "at20@2024-05-01 12:00:20", "every10@2024-05-01 12:00:30"}))
      << "(one order within a second is as good as another)";
  EXPECT_EQ(tally.fired, 6u);
  EXPECT_EQ(batches, (std::vector<size_t>{1, 1, 1, 2, 1})) << "the second held is left out before any firing";
  EXPECT_EQ(metrics.caughtUp.Value(), 6u);
  EXPECT_EQ(metrics.deduplicated.Value(), 1u);
  // A second catch-up finds every second held.
  batches.clear();
  all(make(60));
  EXPECT_EQ(engine->runs.size(), 6u + 60u) << "only p2's seconds were still missing";
  EXPECT_EQ(batches.size(), 60u) << "p1's seconds left out";
}

TEST_F(CatchUpTest, NothingBeforeTheFlowChangedOrBeforeTheWindowWhichIsCounted) {
  add("p1", "changed", "* * * * * ?", "2024-05-01 12:00:28");
  add("p1", "old", "0 * * * * ?");
  mark = std::optional<cron::Seconds>(at("2024-05-01 11:55:00"));  // the last second the deployment settled
  const CatchUpTally tally = project(make(10), "p1");
  EXPECT_EQ(runs(), (std::vector<std::string>{"changed@2024-05-01 12:00:28", "changed@2024-05-01 12:00:29",
                                              "changed@2024-05-01 12:00:30"}));
  // "old" missed 11:56 .. 12:00 before the 10 s window; "changed" missed
  // nothing, as it was not yet what it is.
  EXPECT_EQ(tally.missed, 5u);
  EXPECT_EQ(metrics.missedWindow.Value(), 5u);
}

TEST_F(CatchUpTest, StartsAfterTheMarkAndWalksTheWindowInChunksOfWholeSeconds) {
  add("p1", "a", "* * * * * ?");
  add("p1", "b", "* * * * * ?");
  mark = std::optional<cron::Seconds>(at("2024-05-01 12:00:26"));
  ledger->held.insert(RedisLedger::Key("p1", "a", at("2024-05-01 12:00:28")));
  const CatchUpTally tally = project(make(60, 3), "p1");
  EXPECT_EQ(tally.fired, 7u) << "27 .. 30, one of them held";
  EXPECT_EQ(batches, (std::vector<size_t>{2, 1, 2, 2})) << "oldest first, each second whole";
  EXPECT_EQ(ledger->lookups, 2u) << "two chunks of two seconds each";
}

// A predecessor killed between its claim and its run's answer leaves the
// second in doubt: counted and skipped by default, or taken over and run once.
TEST_F(CatchUpTest, ASecondInDoubtIsCountedThenSkippedOrTakenOverAndRunOnce) {
  add("p1", "f", "* * * * * ?");
  mark = std::optional<cron::Seconds>(at("2024-05-01 12:00:28"));
  const std::string doubtful = RedisLedger::Key("p1", "f", at("2024-05-01 12:00:29"));
  ledger->doubt = {{doubtful, "dead/1/ab"}};
  EXPECT_EQ(project(make(60), "p1").fired, 1u);
  EXPECT_EQ(runs(), (std::vector<std::string>{"f@2024-05-01 12:00:30"}));
  EXPECT_EQ(metrics.uncertain.Value(), 1u);
  EXPECT_EQ(ledger->answered, (std::vector<std::string>{RedisLedger::Key("p1", "f", at("2024-05-01 12:00:30"))}))
      << "the run's answer is marked on its claim";
  refire = true;
  EXPECT_EQ(project(make(60), "p1").fired, 1u);
  EXPECT_EQ(runs(), (std::vector<std::string>{"f@2024-05-01 12:00:30", "f@2024-05-01 12:00:29"}));
  EXPECT_EQ(metrics.uncertain.Value(), 2u);
  EXPECT_TRUE(ledger->doubt.empty()) << "taken over";
  EXPECT_EQ(std::count(ledger->asked.begin(), ledger->asked.end(), doubtful), 0) << "not claimed again";
  EXPECT_EQ(ledger->answered.back(), doubtful);
  EXPECT_EQ(project(make(60), "p1").fired, 0u) << "once taken over, it is held";
}

TEST_F(CatchUpTest, WithoutAMarkTheLedgerOrAsAStandbyNothingRuns) {
  add("p1", "f", "* * * * * ?");
  ledger->down = true;
  EXPECT_EQ(all(make(5)).fired, 0u);
  EXPECT_EQ(metrics.missedLedger.Value(), 5u);
  ledger->down = false;
  // A deployment's first start, or etcd not answering: any second may have run.
  mark = std::optional<cron::Seconds>();
  EXPECT_EQ(all(make(5)).fired, 0u);
  mark = Unexpected(Error::New("etcd down"));
  EXPECT_EQ(all(make(5)).fired, 0u);
  mark = std::optional<cron::Seconds>(at("2024-05-01 12:00:00"));
  firing.mayFire = [](std::string_view, base::TimePoint) { return false; };
  EXPECT_EQ(all(make(5)).fired, 0u);
  EXPECT_EQ(all(make(0)).fired, 0u);
  EXPECT_TRUE(engine->runs.empty());
}

// The mark this process writes: held at the predecessor's from the moment a
// catch-up opens (unknown until it has read it) until the catch-up ends.
TEST_F(CatchUpTest, AnOpenCatchUpHoldsTheProgressMarkAtThePredecessors) {
  add("p1", "f", "* * * * * ?");
  scheduler->RunDue(at("2024-05-01 12:00:30"));
  const CatchUp c = make(60);
  EXPECT_EQ(c.SettledThrough(), at("2024-05-01 12:00:30"));
  auto session = c.Open();
  EXPECT_FALSE(c.SettledThrough()) << "the predecessor's mark is not read yet";
  c.Project("p1", firing.now(), *session);
  EXPECT_EQ(c.SettledThrough(), at("2024-05-01 12:00:00"));
  session.reset();
  EXPECT_EQ(c.SettledThrough(), at("2024-05-01 12:00:30"));
  // Without a mark there is nothing to hold.
  mark = std::optional<cron::Seconds>();
  session = c.Open();
  c.All(firing.now(), *session);
  EXPECT_EQ(c.SettledThrough(), at("2024-05-01 12:00:30"));
}
}  // namespace
}  // namespace kestrune::flow
