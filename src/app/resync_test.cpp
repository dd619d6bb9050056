#include "src/app/resync.h"

#include <gtest/gtest.h>

#include <map>

namespace kestrune::bll {
namespace {
using std::chrono::seconds;

const cron::Seconds kStart{seconds(1'714'521'600)};

TEST(ResyncPeriodTest, DefaultOffAndBounds) {
  struct Case {
    int64_t setting;
    int64_t want;  // -1: refused
  };
  const Case cases[] = {{-1, 300}, {0, 0}, {1, 1}, {4, 4}, {86400, 86400}, {-2, -1}, {86401, -1}};
  for (const Case& c : cases) {
    auto got = ResyncPeriod(c.setting);
    if (c.want == -1) {
      ASSERT_FALSE(got) << c.setting;
      EXPECT_EQ(got.error().Text(), "App.ResyncSeconds 须在 -1 到 86400 之间: " + std::to_string(c.setting));
    } else {
      ASSERT_TRUE(got) << c.setting;
      EXPECT_EQ(got->count(), c.want) << c.setting;
    }
  }
}

// Second by second: the list is read one period after the start (the start-up
// rebuilt everything), then project i of 4 comes at 2*i s into an 8 s period.
TEST(ResyncPlanTest, SpreadsTheListedProjectsOverThePeriod) {
  ResyncPlan plan(seconds(8), kStart);
  for (int s = 0; s < 8; ++s) {
    auto turn = plan.Due(kStart + seconds(s));
    EXPECT_FALSE(turn.readList) << s;
    EXPECT_TRUE(turn.rebuild.empty()) << s;
  }
  const cron::Seconds begun = kStart + seconds(8);
  ASSERT_TRUE(plan.Due(begun).readList);
  EXPECT_FALSE(plan.Due(begun).readList) << "asked once until the list comes";
  plan.Listed({"p0", "p1", "p2", "p3"});
  const std::map<int, std::vector<std::string>> want = {{0, {"p0"}}, {2, {"p1"}}, {4, {"p2"}}, {6, {"p3"}}};
  for (int s = 0; s < 8; ++s) {
    auto turn = plan.Due(begun + seconds(s));
    EXPECT_FALSE(turn.readList) << s;
    auto it = want.find(s);
    EXPECT_EQ(turn.rebuild, it == want.end() ? std::vector<std::string>{} : it->second) << s;
  }
  EXPECT_TRUE(plan.Due(begun + seconds(8)).readList) << "the next period reads the list again";
}

// More projects than seconds: each is given once, all within the period.
TEST(ResyncPlanTest, GivesEveryProjectOnceAPeriodHoweverManyThereAre) {
  ResyncPlan plan(seconds(4), kStart);
  ASSERT_TRUE(plan.Due(kStart + seconds(4)).readList);
  std::vector<std::string> listed;
  for (int i = 0; i < 10; ++i) listed.push_back("p" + std::to_string(i));
  plan.Listed(listed);
  std::map<std::string, int> given;
  for (int s = 0; s < 4; ++s) {
    auto turn = plan.Due(kStart + seconds(4 + s));
    EXPECT_LE(turn.rebuild.size(), 3u) << s;
    for (const auto& p : turn.rebuild) ++given[p];
  }
  ASSERT_EQ(given.size(), 10u);
  for (const auto& [project, times] : given) EXPECT_EQ(times, 1) << project;
}

// A list that could not be read rebuilds nothing; the next period asks again.
// A list that comes late gives at once the projects whose turn has passed.
TEST(ResyncPlanTest, AFailedOrLateListWaitsForItsPeriod) {
  ResyncPlan plan(seconds(10), kStart);
  ASSERT_TRUE(plan.Due(kStart + seconds(10)).readList);
  plan.Listed({});
  for (int s = 11; s < 20; ++s) EXPECT_TRUE(plan.Due(kStart + seconds(s)).rebuild.empty()) << s;
  ASSERT_TRUE(plan.Due(kStart + seconds(20)).readList);
  EXPECT_TRUE(plan.Due(kStart + seconds(26)).rebuild.empty());
  plan.Listed({"p0", "p1", "p2", "p3", "p4"});
  EXPECT_EQ(plan.Due(kStart + seconds(26)).rebuild, (std::vector<std::string>{"p0", "p1", "p2", "p3"}));
  EXPECT_EQ(plan.Due(kStart + seconds(28)).rebuild, (std::vector<std::string>{"p4"}));
}

// A wall clock stepped forward past the period begins a new one: the projects
// not yet given wait for the new list, which holds them.
TEST(ResyncPlanTest, AStepPastThePeriodBeginsANewOne) {
  ResyncPlan plan(seconds(10), kStart);
  ASSERT_TRUE(plan.Due(kStart + seconds(10)).readList);
  plan.Listed({"p0", "p1"});
  EXPECT_EQ(plan.Due(kStart + seconds(10)).rebuild, (std::vector<std::string>{"p0"}));
  auto turn = plan.Due(kStart + seconds(3600));
  EXPECT_TRUE(turn.readList);
  EXPECT_TRUE(turn.rebuild.empty());
}
}  // namespace
}  // namespace kestrune::bll
