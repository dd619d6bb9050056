/*
 * Checks that copies of a TestClock move together and that TtlCache ends each entry at its own
 * lifetime. The cache reads its time through AsNow, so setting the test's clock is what ages its
 * entries.
 */
#include "src/base/clock.h"

#include <gtest/gtest.h>

#include <string>

#include "src/base/ttl_cache.h"

namespace kestrune::base {
namespace {

using std::chrono::seconds;

TEST(TestClockTest, CopiesShareOneTime) {
  TestClock clock(TimePoint(seconds(1000)));
  const Now now = clock.AsNow();
  TestClock copy = clock;
  // Advanced through the copy, yet `now`, made earlier from the original, reads 1000 + 5 = 1005.
  copy.Advance(seconds(5));
  EXPECT_EQ(now(), TimePoint(seconds(1005)));
  clock.Set(TimePoint(seconds(7)));
  EXPECT_EQ(copy.Read(), TimePoint(seconds(7)));
}

// Lifetimes on a clock the test moves: one second before, at and after expiry.
TEST(TtlCacheTest, EntriesLiveExactlyTheirLifetime) {
  TestClock clock(TimePoint(seconds(1'700'000'000)));
  TtlCache<std::string, int> cache(seconds(300), seconds(0), clock.AsNow());
  cache.SetFor("list", 1, seconds(60));
  cache.Set("default", 2);
  cache.SetFor("forever", 3, TtlCache<std::string, int>::kNoExpiration);

  struct Case {
    int after;  // seconds since the entries were set
    std::optional<int> list, by_default;
    size_t swept;
  };
  const Case cases[] = {
      {59, 1, 2, 0},
      {60, std::nullopt, 2, 1},
      {61, std::nullopt, 2, 0},
      {299, std::nullopt, 2, 0},
      {300, std::nullopt, std::nullopt, 1},
  };
  const TimePoint start = clock.Read();
  for (const Case& c : cases) {
    // Offsets count from `start`, not from the row before. Rows must stay in rising order, because
    // Sweep removes entries for good: "list" counts once at 60 and no more at 61.
    clock.Set(start + seconds(c.after));
    EXPECT_EQ(cache.Get("list"), c.list) << "after " << c.after << " s";
    EXPECT_EQ(cache.Get("default"), c.by_default) << "after " << c.after << " s";
    EXPECT_EQ(cache.Get("forever"), 3) << "after " << c.after << " s";
    EXPECT_EQ(cache.Sweep(), c.swept) << "after " << c.after << " s";
  }
  EXPECT_EQ(cache.Size(), 1u);
}
}  // namespace
}  // namespace kestrune::base
