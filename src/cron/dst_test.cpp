// Daylight-saving changes, in America/New_York: 2024-03-10 02:00 EST becomes
// 03:00 EDT; 2024-11-03 02:00 EDT becomes 01:00 EST.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "src/cron/schedule.h"
#include "src/cron/time_for_test.h"

namespace kestrune::cron {
namespace {
using testing::At;
using testing::Show;

class DstTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::UseZone("America/New_York"); }
  // Puts the process back on UTC, so that tests run later do not depend on this one.
  void TearDown() override { testing::UseZone("UTC"); }
};

// Feeds each firing back into Next to get the following one, and stops at `count` or when there is
// none. The text shows the offset, which tells the two 01:30s of the November night apart.
std::vector<std::string> chain(const Schedule& s, Seconds from, size_t count) {
  std::vector<std::string> out;
  for (auto t = s.Next(from); t && out.size() < count; t = s.Next(*t)) out.push_back(Show(*t));
  return out;
}

TEST_F(DstTest, SkipsMissingWallTimesAndFiresRepeatedOnesOnceUnlessEveryHour) {
  struct Case {
    std::string_view spec, from;
    std::vector<std::string> want;
  };
  // Next searches one span of constant offset at a time. A time such as 02:30 on the March night
  // lies in no span, so the search goes on to the next day. After the November change, a schedule
  // that does not run in every hour jumps over the repeated hour: 01:30 fires at -0400 only, and
  // asked from 01:10 -0500 it gives the next day. One that runs in every hour takes both passes,
  // so minute 30 fires at -0400 and again at -0500.
  const Case cases[] = {
      // Clocks forward: 02:xx does not exist on 2024-03-10.
      {"0 30 2 * * *", "2024-03-09 03:00:00 -0500", {"2024-03-11 02:30:00 -0400"}},
      {"0 0 2 * * *", "2024-03-09 12:00:00 -0500", {"2024-03-11 02:00:00 -0400"}},
      {"0 0 * * * *",
       "2024-03-10 00:30:00 -0500",
       {"2024-03-10 01:00:00 -0500", "2024-03-10 03:00:00 -0400", "2024-03-10 04:00:00 -0400"}},
      {"59 59 * * * *", "2024-03-10 01:59:58 -0500", {"2024-03-10 01:59:59 -0500", "2024-03-10 03:59:59 -0400"}},
      {"* * * * * *",
       "2024-03-10 01:59:58 -0500",
       {"2024-03-10 01:59:59 -0500", "2024-03-10 03:00:00 -0400", "2024-03-10 03:00:01 -0400"}},
      {"0 0 3 * * *", "2024-03-10 00:00:00 -0500", {"2024-03-10 03:00:00 -0400", "2024-03-11 03:00:00 -0400"}},
      // Clocks back: 01:xx is shown twice on 2024-11-03.
      {"0 30 1 * * *", "2024-11-03 00:00:00 -0400", {"2024-11-03 01:30:00 -0400", "2024-11-04 01:30:00 -0500"}},
      {"0 30 1 * * *", "2024-11-03 01:10:00 -0500", {"2024-11-04 01:30:00 -0500"}},
      {"0 0 1 * * *", "2024-11-03 01:10:00 -0500", {"2024-11-04 01:00:00 -0500"}},
      {"* * 1 * * *", "2024-11-03 01:59:58 -0400", {"2024-11-03 01:59:59 -0400", "2024-11-04 01:00:00 -0500"}},
      {"0 0 2 * * *", "2024-11-02 12:00:00 -0400", {"2024-11-03 02:00:00 -0500", "2024-11-04 02:00:00 -0500"}},
      {"0 30 * * * *",
       "2024-11-03 00:45:00 -0400",
       {"2024-11-03 01:30:00 -0400", "2024-11-03 01:30:00 -0500", "2024-11-03 02:30:00 -0500"}},
      {"* * * * * *",
       "2024-11-03 01:59:58 -0400",
       {"2024-11-03 01:59:59 -0400", "2024-11-03 01:00:00 -0500", "2024-11-03 01:00:01 -0500"}},
      {"0 0 0 * * *", "2024-11-02 12:00:00 -0400", {"2024-11-03 00:00:00 -0400", "2024-11-04 00:00:00 -0500"}},
      // Constant delays run in real time.
      {"@every 1h",
       "2024-11-03 00:30:00 -0400",
       {"2024-11-03 01:30:00 -0400", "2024-11-03 01:30:00 -0500", "2024-11-03 02:30:00 -0500"}},
  };
  for (const Case& c : cases) {
    auto s = ParseSchedule(c.spec);
    ASSERT_TRUE(s) << c.spec;
    EXPECT_EQ(chain(*s, At(c.from), c.want.size()), c.want) << "spec \"" << c.spec << "\" from " << c.from;
  }
}

// Over a whole year with both changes, every firing is later than the one
// before, lies on a matching wall time, and the chain never stalls.
TEST_F(DstTest, ChainsThroughAYearStayOrderedAndMatching) {
  struct Case {
    std::string_view spec;
    std::function<bool(const std::tm&)> matches;
    size_t count;
  };
  // The first spec has nine minutes in an hour, 0 to 56, so 200000 firings take about 926 days;
  // the second has about three a day, so 1200 take about 400 days.
  const Case cases[] = {
      {"0 */7 * * * *", [](const std::tm& t) { return t.tm_sec == 0 && t.tm_min % 7 == 0; }, 200000},
      {"0 15 1,2,3 * * *", [](const std::tm& t) { return t.tm_min == 15 && t.tm_hour >= 1 && t.tm_hour <= 3; }, 1200},
  };
  for (const Case& c : cases) {
    auto s = ParseSchedule(c.spec);
    ASSERT_TRUE(s) << c.spec;
    Seconds t = At("2024-01-01 00:00:00 -0500");
    for (size_t i = 0; i < c.count; ++i) {
      const auto next = s->Next(t);
      ASSERT_TRUE(next && *next > t) << c.spec << " after " << Show(t);
      const time_t tt = next->time_since_epoch().count();
      std::tm tm{};
      // The wall time comes from the C library here, not from the civil-date arithmetic Next uses,
      // so a mistake in that arithmetic cannot hide itself.
      localtime_r(&tt, &tm);
      ASSERT_TRUE(c.matches(tm)) << c.spec << " gave " << Show(*next);
      t = *next;
    }
  }
}
}  // namespace
}  // namespace kestrune::cron
