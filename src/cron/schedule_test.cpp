/*
 * Checks expressions read with the default options, both by when they fire and by how they are
 * refused. Accepted ones go through ParseSchedule and then Chain, which feeds each firing back
 * into Next, and the resulting times are compared as text. Refused ones are compared by their
 * complete error message, so rewording a message in the parser means changing the tables here. The
 * fixture puts the local zone at UTC before each test, and the expected texts rely on that.
 */
#include "src/cron/schedule.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/cron/time_for_test.h"

namespace kestrune::cron {
namespace {
using testing::At;
using testing::Chain;
using testing::Show;

class ScheduleTest : public ::testing::Test {
 protected:
  // Chain prints in the local zone, so with another zone set the "+0000" texts would no longer
  // match.
  void SetUp() override { testing::UseZone("UTC"); }
};

TEST_F(ScheduleTest, NextFollowsTheFields) {
  // `want` lists the firings that follow `from`, in order. An empty list means that the expression
  // is valid but never fires.
  struct Case {
    std::string_view spec, from;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"* * * * * *", "2024-01-01 00:00:00 +0000", {"2024-01-01 00:00:01 +0000", "2024-01-01 00:00:02 +0000"}},
      {"*/15 * * * * *", "2024-01-01 00:00:50 +0000", {"2024-01-01 00:01:00 +0000", "2024-01-01 00:01:15 +0000"}},
      {"5-10/2 * * * * *",
       "2024-01-01 00:00:00 +0000",
       {"2024-01-01 00:00:05 +0000", "2024-01-01 00:00:07 +0000", "2024-01-01 00:00:09 +0000",
        "2024-01-01 00:01:05 +0000"}},
      {"55/10 * * * * *", "2024-01-01 00:00:00 +0000", {"2024-01-01 00:00:55 +0000", "2024-01-01 00:01:55 +0000"}},
      {"0 0 */6 * * *", "2024-01-01 05:00:00 +0000", {"2024-01-01 06:00:00 +0000", "2024-01-01 12:00:00 +0000"}},
      {"1,2 0 0 1 1 *", "2024-06-01 00:00:00 +0000", {"2025-01-01 00:00:01 +0000", "2025-01-01 00:00:02 +0000"}},
      {"0 30 8 * JAN,jul *", "2024-01-31 09:00:00 +0000", {"2024-07-01 08:30:00 +0000", "2024-07-02 08:30:00 +0000"}},
      {"15 0/2 * * * ?", "2024-01-01 00:00:15 +0000", {"2024-01-01 00:02:15 +0000", "2024-01-01 00:04:15 +0000"}},
      // Month ends and leap years.
      {"0 0 0 31 * *",
       "2024-01-31 00:00:00 +0000",
       {"2024-03-31 00:00:00 +0000", "2024-05-31 00:00:00 +0000", "2024-07-31 00:00:00 +0000"}},
      {"0 0 0 29 2 *", "2024-03-01 00:00:00 +0000", {"2028-02-29 00:00:00 +0000", "2032-02-29 00:00:00 +0000"}},
      {"0 0 0 29 2 *", "2096-03-01 00:00:00 +0000", {"2104-02-29 00:00:00 +0000"}},
      {"59 59 23 31 12 *", "2024-12-31 23:59:59 +0000", {"2025-12-31 23:59:59 +0000"}},
      {"0 0 0 1 * *", "2023-12-15 00:00:00 +0000", {"2024-01-01 00:00:00 +0000", "2024-02-01 00:00:00 +0000"}},
      // Day of month and day of week: either when both are restricted, both when one is "*" or "?".
      {"0 0 12 1 * MON",
       "2024-01-01 12:00:00 +0000",
       {"2024-01-08 12:00:00 +0000", "2024-01-15 12:00:00 +0000", "2024-01-22 12:00:00 +0000",
        "2024-01-29 12:00:00 +0000", "2024-02-01 12:00:00 +0000"}},
      {"0 0 12 * * MON", "2024-01-01 12:00:00 +0000", {"2024-01-08 12:00:00 +0000"}},
      {"0 0 12 ? * mon-fri", "2024-01-05 12:00:00 +0000", {"2024-01-08 12:00:00 +0000"}},
      {"0 0 12 */1 * 1", "2024-01-01 12:00:00 +0000", {"2024-01-08 12:00:00 +0000"}},
      {"0 0 12 */2 * 1",
       "2024-01-01 12:00:00 +0000",
       {"2024-01-03 12:00:00 +0000", "2024-01-05 12:00:00 +0000", "2024-01-07 12:00:00 +0000",
        "2024-01-08 12:00:00 +0000"}},
      {"0 0 12 15 * ?", "2024-01-01 00:00:00 +0000", {"2024-01-15 12:00:00 +0000"}},
      {"0 0 0 31 4,6 SUN", "2024-04-01 00:00:00 +0000", {"2024-04-07 00:00:00 +0000"}},
      // Never: a day that no chosen month has.
      {"0 0 0 30 2 *", "2024-01-01 00:00:00 +0000", {}},
      {"0 0 0 31 4,6,9,11 ?", "2024-01-01 00:00:00 +0000", {}},
      // Descriptors.
      {"@yearly", "2024-05-05 10:00:00 +0000", {"2025-01-01 00:00:00 +0000"}},
      {"@annually", "2024-05-05 10:00:00 +0000", {"2025-01-01 00:00:00 +0000"}},
      {"@monthly", "2024-05-05 10:00:00 +0000", {"2024-06-01 00:00:00 +0000"}},
      {"@weekly", "2024-05-05 10:00:00 +0000", {"2024-05-12 00:00:00 +0000"}},
      {"@daily", "2024-05-05 10:00:00 +0000", {"2024-05-06 00:00:00 +0000"}},
      {"@midnight", "2024-05-05 10:00:00 +0000", {"2024-05-06 00:00:00 +0000"}},
      {"@hourly", "2024-05-05 10:00:00 +0000", {"2024-05-05 11:00:00 +0000"}},
      {"@every 1h30m", "2024-05-05 10:00:00 +0000", {"2024-05-05 11:30:00 +0000", "2024-05-05 13:00:00 +0000"}},
      {"@every 1.5h", "2024-05-05 10:00:00 +0000", {"2024-05-05 11:30:00 +0000"}},
      {"@every 90s", "2024-05-05 10:00:00 +0000", {"2024-05-05 10:01:30 +0000"}},
      {"@every 2.9s", "2024-05-05 10:00:00 +0000", {"2024-05-05 10:00:02 +0000"}},
      {"@every 500ms", "2024-05-05 10:00:00 +0000", {"2024-05-05 10:00:01 +0000"}},
      {"@every 0s", "2024-05-05 10:00:00 +0000", {"2024-05-05 10:00:01 +0000"}},
  };
  for (const Case& c : cases) {
    auto s = ParseSchedule(c.spec);
    // Stops the test here on a failed parse, since the next statement dereferences the result.
    ASSERT_TRUE(s) << c.spec << ": " << s.error().Text();
    // For an empty `want` one firing is still asked for. A count of 0 would make Chain return an
    // empty list for any schedule, and the "never" rows would prove nothing.
    EXPECT_EQ(Chain(*s, At(c.from), c.want.size() + (c.want.empty() ? 1 : 0)), c.want)
        << "spec \"" << c.spec << "\" from " << c.from;
  }
}

TEST_F(ScheduleTest, RefusesBadExpressionsNamingTheField) {
  struct Case {
    std::string_view spec, error;
  };
  // The message quotes the whole field first and then the part at fault, as the row "1,60" shows.
  // "-1" complains about "" because the text is split at the dash and nothing stands before it.
  // "6L" is refused since the default options leave last_weekday off. "@every 5" fails for want of
  // a unit, and in "1h 5m" the blank splits the duration into two words.
  const Case cases[] = {
      {"", "empty cron expression"},
      {"   ", "empty cron expression"},
      {"* * * * *", "expected 6 fields (second minute hour day-of-month month day-of-week), found 5: \"* * * * *\""},
      {"0 0 12 * * ? 2024",
       "expected 6 fields (second minute hour day-of-month month day-of-week), found 7: "
       "\"0 0 12 * * ? 2024\""},
      {"0 0 12 L * ?", "day-of-month field \"L\": \"L\" is not a valid value"},
      {"0 0 8 ? * 6L", "day-of-week field \"6L\": \"6L\" is not a valid value"},
      {"60 * * * * *", "second field \"60\": 60 is out of range 0-59"},
      {"* 1,60 * * * *", "minute field \"1,60\": 60 is out of range 0-59"},
      {"* * 24 * * *", "hour field \"24\": 24 is out of range 0-23"},
      {"* * * 0 * *", "day-of-month field \"0\": 0 is out of range 1-31"},
      {"* * * 32 * *", "day-of-month field \"32\": 32 is out of range 1-31"},
      {"* * * * 13 *", "month field \"13\": 13 is out of range 1-12"},
      {"* * * * * 7", "day-of-week field \"7\": 7 is out of range 0-6"},
      {"1,,2 * * * * *", "second field \"1,,2\": empty list item"},
      {"1, * * * * *", "second field \"1,\": empty list item"},
      {"*/0 * * * * *", "second field \"*/0\": step \"0\" is not a positive number"},
      {"*/ * * * * *", "second field \"*/\": step \"\" is not a positive number"},
      {"1/2/3 * * * * *", "second field \"1/2/3\": more than one \"/\""},
      {"5-1 * * * * *", "second field \"5-1\": range start 5 is after its end 1"},
      {"1-2-3 * * * * *", "second field \"1-2-3\": more than one \"-\""},
      {"-1 * * * * *", "second field \"-1\": \"\" is not a valid value"},
      {"a * * * * *", "second field \"a\": \"a\" is not a valid value"},
      {"JAN * * * * *", "second field \"JAN\": \"JAN\" is not a valid value"},
      {"* * * * FOO *", "month field \"FOO\": \"FOO\" is not a valid value"},
      {"* * * * * MONDAY", "day-of-week field \"MONDAY\": \"MONDAY\" is not a valid value"},
      {"0 0/1.5 * * * ?", "minute field \"0/1.5\": step \"1.5\" is not a positive number"},
      {"@every", "@every: \"\" is not a duration such as 90s, 1h30m or 1.5h"},
      {"@every 5", "@every: \"5\" is not a duration such as 90s, 1h30m or 1.5h"},
      {"@every 5x", "@every: \"5x\" is not a duration such as 90s, 1h30m or 1.5h"},
      {"@every 1h 5m", "@every: \"1h 5m\" is not a duration such as 90s, 1h30m or 1.5h"},
      {"@fortnightly", "unknown descriptor \"@fortnightly\""},
      {"@daily 5", "unknown descriptor \"@daily 5\""},
  };
  for (const Case& c : cases) {
    auto s = ParseSchedule(c.spec);
    // error() is read next, so an expression that was accepted by mistake has to end the test
    // first.
    ASSERT_FALSE(s) << "spec \"" << c.spec << "\" was accepted";
    EXPECT_EQ(s.error().Text(), c.error) << "spec \"" << c.spec << "\"";
  }
}

TEST_F(ScheduleTest, AcceptsBlankRunsAndLetterCase) {
  // Blanks at both ends, a double blank and mixed letter case, all in one expression; the plain
  // form below must give the same firings.
  const auto a = ParseSchedule("  0  30 8 ? jan-Mar Mon-fri ");
  const auto b = ParseSchedule("0 30 8 ? 1-3 1-5");
  ASSERT_TRUE(a && b);
  const Seconds from = At("2024-01-01 00:00:00 +0000");
  // 70 firings reach past the 65 of one year's January to March, so the jump over the nine
  // unchosen months is compared as well.
  EXPECT_EQ(Chain(*a, from, 70), Chain(*b, from, 70));
  const auto got = Chain(*a, from, 70);
  // The 65 working days of January to March 2024, then the next January.
  EXPECT_EQ(got[64], "2024-03-29 08:30:00 +0000");
  // Index 65 is the 66th firing. 1 January 2025 is a Wednesday, so the first day of the month
  // already qualifies.
  EXPECT_EQ(got[65], "2025-01-01 08:30:00 +0000");
}
}  // namespace
}  // namespace kestrune::cron
