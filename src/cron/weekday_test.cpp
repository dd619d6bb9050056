// The day of week in the platform's dialect (1 = Sunday ... 7 = Saturday, "xL",
// tolerant lists) beside the standard reading (0 = Sunday ... 6 = Saturday).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/base/printf.h"
#include "src/cron/schedule.h"
#include "src/cron/time_for_test.h"

namespace kestrune::cron {
namespace {
using testing::At;
using testing::Chain;
using testing::Show;

class WeekdayTest : public ::testing::Test {
 protected:
  // weekdayOf counts days in UTC, so its answer agrees with the printed dates only while the local
  // zone is UTC too.
  void SetUp() override { testing::UseZone("UTC"); }
};

// `want` needs at least one entry here: expectChains asks for exactly as many firings as it lists,
// and with none the comparison would hold for any schedule.
struct Case {
  std::string_view spec, from;
  std::vector<std::string> want;
};

// Each spec, read in the platform's dialect, fires at `want` after `from`.
void expectChains(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    const auto s = ParseSchedule(c.spec, kPlatformDialect);
    // A fatal failure returns from this helper only. The remaining cases of the table are skipped,
    // but the calling test goes on.
    ASSERT_TRUE(s) << c.spec << ": " << s.error().Text();
    EXPECT_EQ(Chain(*s, At(c.from), c.want.size()), c.want) << "spec \"" << c.spec << "\" from " << c.from;
  }
}

// 0 = Sunday .. 6 = Saturday of a firing.
int weekdayOf(Seconds t) {
  // Dividing the seconds since the epoch by the length of a day gives a day number, from which the
  // weekday follows without using the parser's own numbering.
  return civil::Weekday(civil::FloorDiv(t.time_since_epoch().count(), civil::kSecondsPerDay));
}

TEST_F(WeekdayTest, PlatformNumbersOneToSevenFromSundayAndZeroIsSundayToo) {
  // Indexed by weekday with 0 = Sunday. The letter case is mixed on purpose of the comparison
  // below, since names are accepted in any case.
  const char* const names[] = {"SUN", "mon", "Tue", "WED", "thu", "Fri", "SAT"};
  for (int number = 0; number <= 7; ++number) {
    // Undoes the platform numbering: 2 becomes 1, Monday, and 7 becomes 6, Saturday. 0 and 1 both
    // end up at 0, Sunday.
    const int weekday = number == 0 ? 0 : number - 1;
    const std::string by_number = "0 0 8 ? * " + std::to_string(number);
    const std::string by_name = std::string("0 0 8 ? * ") + names[weekday];
    const auto s = ParseSchedule(by_number, kPlatformDialect);
    const auto named = ParseSchedule(by_name, kPlatformDialect);
    ASSERT_TRUE(s && named) << by_number;
    // Equality covers all the masks and flags of a Schedule, so the number and the name must give
    // the same stored value and not just the same next firing.
    EXPECT_EQ(*s, *named) << by_number << " vs " << by_name;
    // 2024-01-01 was a Monday.
    const auto first = s->Next(At("2024-01-01 00:00:00 +0000"));
    ASSERT_TRUE(first);
    // The search starts at midnight, so 08:00 on that Monday is still ahead: weekday 1 gives
    // 2024-01-01, weekday 6 gives 2024-01-06, and Sunday, being 0, comes last on 2024-01-07.
    EXPECT_EQ(Show(*first), base::Sprintf("2024-01-0%d 08:00:00 +0000", weekday == 0 ? 7 : weekday)) << by_number;
    // Walks three months of firings, 29 February included. Next can be dereferenced because a
    // weekly expression has a further firing within seven days.
    for (Seconds t = *first; t < At("2024-04-01 00:00:00 +0000"); t = *s->Next(t)) {
      EXPECT_EQ(weekdayOf(t), weekday) << by_number << " fired " << Show(t);
    }
  }
}

TEST_F(WeekdayTest, RangesListsAndStepsFollowTheNumbering) {
  // Numbers are one higher than the stored weekday, so "2-6" is kept as 1 to 5. In "0-2" the 0 is
  // read as 1, which leaves Sunday and Monday. "3/3" runs from 3 to the end at 7 and gives 3 and
  // 6, Tuesday and Friday.
  expectChains({
      // Monday to Friday, as the description 每周的星期一到星期五 says.
      {"0 30 8 ? * 2-6",
       "2024-01-05 09:00:00 +0000",
       {"2024-01-08 08:30:00 +0000", "2024-01-09 08:30:00 +0000", "2024-01-10 08:30:00 +0000",
        "2024-01-11 08:30:00 +0000", "2024-01-12 08:30:00 +0000", "2024-01-15 08:30:00 +0000"}},
      {"0 30 8 ? * MON-fri",
       "2024-01-05 09:00:00 +0000",
       {"2024-01-08 08:30:00 +0000", "2024-01-09 08:30:00 +0000", "2024-01-10 08:30:00 +0000",
        "2024-01-11 08:30:00 +0000", "2024-01-12 08:30:00 +0000", "2024-01-15 08:30:00 +0000"}},
      {"0 0 8 ? * 1,7",
       "2024-01-01 00:00:00 +0000",
       {"2024-01-06 08:00:00 +0000", "2024-01-07 08:00:00 +0000", "2024-01-13 08:00:00 +0000"}},
      {"0 0 8 ? * 0-2", "2024-01-01 09:00:00 +0000", {"2024-01-07 08:00:00 +0000", "2024-01-08 08:00:00 +0000"}},
      // Every other day from Sunday: Sunday, Tuesday, Thursday, Saturday; "0/2" starts at Sunday too.
      {"0 0 8 ? * */2",
       "2024-01-01 00:00:00 +0000",
       {"2024-01-02 08:00:00 +0000", "2024-01-04 08:00:00 +0000", "2024-01-06 08:00:00 +0000",
        "2024-01-07 08:00:00 +0000"}},
      {"0 0 8 ? * 0/2",
       "2024-01-01 00:00:00 +0000",
       {"2024-01-02 08:00:00 +0000", "2024-01-04 08:00:00 +0000", "2024-01-06 08:00:00 +0000",
        "2024-01-07 08:00:00 +0000"}},
      {"0 0 8 ? * 3/3", "2024-01-01 00:00:00 +0000", {"2024-01-02 08:00:00 +0000", "2024-01-05 08:00:00 +0000"}},
      // Both day fields restricted: either matches.
      {"0 0 12 1 * 2", "2024-01-01 12:00:00 +0000", {"2024-01-08 12:00:00 +0000", "2024-01-15 12:00:00 +0000"}},
      {"@weekly", "2024-05-05 10:00:00 +0000", {"2024-05-12 00:00:00 +0000"}},
  });
}

TEST_F(WeekdayTest, LastWeekdayOfTheMonthAcrossMonthLengthsAndTheYearEnd) {
  // The "1L" row starts on 30 December 2024, one day after that month's last Sunday, so the first
  // firing falls in January. In the "2,6L" row, Friday 1 March 2024 is absent because only the
  // last Friday counts, while the Mondays 26 February and 4 March both appear.
  expectChains({
      // Last Fridays: 28 days (February 2023), 31, 29 (February 2024), 31, 30.
      {"0 0 8 ? * 6L", "2023-02-01 00:00:00 +0000", {"2023-02-24 08:00:00 +0000", "2023-03-31 08:00:00 +0000"}},
      {"0 0 8 ? * 6L",
       "2024-01-01 00:00:00 +0000",
       {"2024-01-26 08:00:00 +0000", "2024-02-23 08:00:00 +0000", "2024-03-29 08:00:00 +0000",
        "2024-04-26 08:00:00 +0000"}},
      {"0 0 8 ? * FRIL", "2024-01-26 08:00:00 +0000", {"2024-02-23 08:00:00 +0000"}},
      // The last day of the month itself: Saturday 31 August 2024, Wednesday 31 January 2024.
      {"0 0 8 ? * 7L", "2024-08-01 00:00:00 +0000", {"2024-08-31 08:00:00 +0000", "2024-09-28 08:00:00 +0000"}},
      {"0 0 8 ? * 4L", "2024-01-01 00:00:00 +0000", {"2024-01-31 08:00:00 +0000", "2024-02-28 08:00:00 +0000"}},
      // Across the year end; "0L" and "1L" are both Sunday.
      {"0 0 8 ? * 4L", "2024-12-20 00:00:00 +0000", {"2024-12-25 08:00:00 +0000", "2025-01-29 08:00:00 +0000"}},
      {"0 0 8 ? * 1L", "2024-12-30 00:00:00 +0000", {"2025-01-26 08:00:00 +0000", "2025-02-23 08:00:00 +0000"}},
      {"0 0 8 ? * 0L", "2024-12-30 00:00:00 +0000", {"2025-01-26 08:00:00 +0000"}},
      // In a list beside plain weekdays, and with a restricted day of month (either matches).
      {"0 0 8 ? * 2,6L",
       "2024-02-20 00:00:00 +0000",
       {"2024-02-23 08:00:00 +0000", "2024-02-26 08:00:00 +0000", "2024-03-04 08:00:00 +0000"}},
      {"0 0 8 1 * 6L", "2024-01-02 00:00:00 +0000", {"2024-01-26 08:00:00 +0000", "2024-02-01 08:00:00 +0000"}},
      // Only in the months chosen.
      {"0 0 8 ? 2 6L", "2024-03-01 00:00:00 +0000", {"2025-02-28 08:00:00 +0000", "2026-02-27 08:00:00 +0000"}},
  });
}

TEST_F(WeekdayTest, EmptyListItemsAreAbsentInThePlatformDialect) {
  struct Same {
    std::string_view spec, same_as;
  };
  // The gaps stand at the start, in the middle and at the end of a list. The last row also checks
  // that a skipped item does not disturb an "xL" item beside a plain weekday.
  const Same cases[] = {
      {"0 0 8 1,,15 * ?", "0 0 8 1,15 * ?"}, {"0 0 8 ,1 * ?", "0 0 8 1 * ?"},       {"0 0 8 1, * ?", "0 0 8 1 * ?"},
      {"0,,30 * * * * ?", "0,30 * * * * ?"}, {"0 0 8 ? * 2,,6L", "0 0 8 ? * 2,6L"},
  };
  for (const Same& c : cases) {
    const auto s = ParseSchedule(c.spec, kPlatformDialect);
    const auto same = ParseSchedule(c.same_as, kPlatformDialect);
    ASSERT_TRUE(s && same) << c.spec;
    // Compares the stored schedules directly, so no starting time has to be chosen.
    EXPECT_EQ(*s, *same) << c.spec;
  }
}

TEST_F(WeekdayTest, ThePlatformDialectRefusesNamingTheField) {
  struct Refusal {
    std::string_view spec, error;
  };
  // How an item ends decides the way it is read. "2-6L" ends in "L", so the letter is cut off and
  // "2-6" must be a single value, which it is not. "6L/2" ends in a digit, so it is read as a
  // stepped item whose start is "6L". A lone "L" is too short for the "xL" form. The lists made up
  // of commas alone fail because all their items were skipped.
  const Refusal cases[] = {
      {"0 0 8 ? * 8", "day-of-week field \"8\": 8 is out of range 1-7"},
      {"0 0 8 ? * 1-8", "day-of-week field \"1-8\": 8 is out of range 1-7"},
      {"0 0 8 ? * L", "day-of-week field \"L\": \"L\" is not a valid value"},
      {"0 0 8 ? * 8L", "day-of-week field \"8L\": 8 is out of range 1-7"},
      {"0 0 8 ? * 2-6L", "day-of-week field \"2-6L\": \"2-6\" is not a valid value"},
      {"0 0 8 ? * 6L/2", "day-of-week field \"6L/2\": \"6L\" is not a valid value"},
      {"0 0 12 L * ?", "day-of-month field \"L\": \"L\" is not a valid value"},
      {"0 0 8 6L * ?", "day-of-month field \"6L\": \"6L\" is not a valid value"},
      {", * * * * ?", "second field \",\": no list item"},
      {"0 0 8 ,, * ?", "day-of-month field \",,\": no list item"},
      {"0 0 8 ? * ,", "day-of-week field \",\": no list item"},
  };
  for (const Refusal& c : cases) {
    const auto s = ParseSchedule(c.spec, kPlatformDialect);
    ASSERT_FALSE(s) << "spec \"" << c.spec << "\" was accepted";
    EXPECT_EQ(s.error().Text(), c.error) << "spec \"" << c.spec << "\"";
  }
  // The expression itself would be valid; the base is checked before the text is looked at.
  const auto bad_base = ParseSchedule("0 0 8 ? * 2", ParseOptions{.weekday_base = 2});
  ASSERT_FALSE(bad_base);
  EXPECT_EQ(bad_base.error().Text(), "weekday base 2 is neither 0 nor 1");
}

TEST_F(WeekdayTest, TheStandardReadingStaysAvailable) {
  const Seconds monday = At("2024-01-01 00:00:00 +0000");
  struct Reading {
    std::string_view spec;
    std::string standard, platform;
  };
  // 2 is Tuesday in the standard reading and Monday in the platform's. 0 is Sunday in both, and
  // names such as MON do not depend on the numbering.
  const Reading cases[] = {
      {"0 0 8 ? * 2", "2024-01-02 08:00:00 +0000", "2024-01-01 08:00:00 +0000"},
      {"0 0 8 ? * 0", "2024-01-07 08:00:00 +0000", "2024-01-07 08:00:00 +0000"},
      {"0 0 8 ? * 6", "2024-01-06 08:00:00 +0000", "2024-01-05 08:00:00 +0000"},
      {"0 0 8 ? * MON", "2024-01-01 08:00:00 +0000", "2024-01-01 08:00:00 +0000"},
  };
  for (const Reading& c : cases) {
    // A count of 1 compares just the first firing after Monday midnight, which is enough to tell
    // the weekdays apart.
    EXPECT_EQ(Chain(ParseSchedule(c.spec).value(), monday, 1), std::vector{c.standard}) << c.spec;
    EXPECT_EQ(Chain(ParseSchedule(c.spec, kPlatformDialect).value(), monday, 1), std::vector{c.platform}) << c.spec;
  }
  // The standard numbering with the platform's other rules, as `kestrune-cron --weekday-base 0` reads.
  ParseOptions base0 = kPlatformDialect;
  base0.weekday_base = 0;
  // With base 0, 5 is Friday, and 26 January is the last Friday of January 2024. Base 1 would make
  // "5L" the last Thursday, the 25th.
  EXPECT_EQ(Chain(ParseSchedule("0 0 8 ? * 5L", base0).value(), monday, 1),
            std::vector<std::string>{"2024-01-26 08:00:00 +0000"});
  // Each is valid in the platform's dialect and fails under the defaults for a different reason: 7
  // is above the range 0-6, "xL" is switched off, and empty list items are refused.
  for (std::string_view refused : {"0 0 8 ? * 7", "0 0 8 ? * 6L", "1,,2 * * * * *"}) {
    EXPECT_FALSE(ParseSchedule(refused)) << refused;
  }
}
}  // namespace
}  // namespace kestrune::cron
