/*
 * Checks pattern choice, parsing, month ends and RFC 3339 output in one pinned time zone. Expected
 * moments are built by the local helper from calendar fields, so the tables stay readable and go
 * through the same zone rules as the code under test. Pattern choice is tested apart from parsing,
 * since a text can be given a pattern that it then fails to match.
 */
#include "src/util/timex/time.h"

#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

#include "tests/support/local_zone.h"

namespace kestrune::timex {
namespace {

// The +08:00 expected by the RFC 3339 test depends on this zone.
KESTRUNE_PIN_ZONE("Asia/Shanghai");

TEST(FormatTimeFormatTest, ChoosesThePatternFromLengthAndLetters) {
  struct Case {
    std::string_view text, want;
  };
  // Length alone separates many rows: the same date and time is 19 characters bare, 20 with Z and
  // 25 with an offset. The row ending in "0Z" is 19 long and falls back to the plain pattern.
  const Case cases[] = {
      {"2024", "YYYY"},
      {"2024-03", "YYYY-MM"},
      {"2024-03-05", "YYYY-MM-DD"},
      {"2024-03-05 08:00:00", "YYYY-MM-DD hh:mm:ss"},
      {"2024-03-05T08:00:00", "YYYY-MM-DDThh:mm:ss"},
      {"2024-03-05T08:00:00Z", "YYYY-MM-DDThh:mm:ssZ"},
      {"2024-03-05T08:00:00.1Z", "YYYY-MM-DDThh:mm:ss.FZ"},
      {"2024-03-05T08:00:0Z", "YYYY-MM-DDThh:mm:ss"},
      {"2024-03-05T08:00:00.123Z", "YYYY-MM-DDThh:mm:ss.FFFZ"},
      {"2024-03-05T08:00:00+08:00", "YYYY-MM-DDThh:mm:ss+08:00"},
      {"2024-03-05T08:00:00.123456+08:00", "YYYY-MM-DDThh:mm:ss.FFFFFF+08:00"},
      {"2024-03-05 08:00:00.5", "YYYY-MM-DD hh:mm:ss"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatTimeFormat(c.text), c.want) << c.text;
}

std::time_t local(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // Leaves daylight saving for mktime to decide, as ParseLocal does.
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

TEST(ConvertStringToTimeTest, ReadsEveryShapeInTheLocalZone) {
  struct Case {
    std::string_view text;
    std::time_t want;
  };
  // The rows with Z, +08:00 and -05:00 all expect 08:00 local, which pins that a zone suffix does
  // not shift the time.
  const Case cases[] = {
      {"2024", local(2024, 1, 1)},
      {"2024-03", local(2024, 3, 1)},
      {"2024-03-05", local(2024, 3, 5)},
      {"2024-03-05 08:00:00", local(2024, 3, 5, 8)},
      {"2024-03-05T08:00:00Z", local(2024, 3, 5, 8)},
      {"2024-03-05T08:00:00+08:00", local(2024, 3, 5, 8)},
      {"2024-03-05T08:00:00-05:00", local(2024, 3, 5, 8)},
      {"2024-03-05T08:00:00.123Z", local(2024, 3, 5, 8)},
      {"2024-02-29 23:59:59", local(2024, 2, 29, 23, 59, 59)},
  };
  for (const Case& c : cases) {
    auto got = ConvertStringToTime(c.text);
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().Text();
    // Compared in whole seconds, so the .123 row equals 08:00:00; the fraction has its own check
    // below.
    EXPECT_EQ(std::chrono::system_clock::to_time_t(*got), c.want) << c.text;
  }
  auto fraction = ConvertStringToTime("2024-03-05T08:00:00.123456+08:00");
  ASSERT_TRUE(fraction.has_value());
  // The remainder after whole seconds isolates the fraction: six digits, .123456, must come back
  // as 123456 microseconds.
  EXPECT_EQ(fraction->time_since_epoch() % std::chrono::seconds(1), std::chrono::microseconds(123456));
  // Beyond what a time point holds: the edge, so "until 2999" still means later than now.
  EXPECT_EQ(ConvertStringToTime("2999-01-01 00:00:00"), TimePoint::max());
  EXPECT_EQ(ConvertStringToTime("1000-01-01"), TimePoint::min());
}

TEST(ConvertStringToTimeTest, RefusesTextsThatDoNotFit) {
  // Some have the right shape but an impossible value, such as 29 February 2023 or hour 24. Others
  // break on a character: "abcd" is read as a year because it is four long, and the slashes fail
  // against the dashes.
  const std::string_view bad[] = {"2023-02-29",          "2024-13-01", "2024-03-05 24:00:00", "abcd",
                                  "2024-03-05X08:00:00", "",           "2024/03/05"};
  for (auto text : bad) {
    auto got = ConvertStringToTime(text);
    ASSERT_FALSE(got.has_value()) << text;
    // Only the start of the message is pinned, leaving the reason free to differ by row.
    EXPECT_TRUE(got.error().Text().starts_with("parsing time \"" + std::string(text) + "\"")) << got.error().Text();
  }
}

TEST(GetLastDayOfMonthTest, MidnightOfTheLastDay) {
  struct Case {
    std::time_t in, want;
  };
  // February covers a leap year, a common year and 2100, which divides by 100 but not by 400. The
  // December row crosses the year end inside the calculation, and a time on the last day goes back
  // to that day's own midnight.
  const Case cases[] = {
      {local(2024, 2, 10, 13), local(2024, 2, 29)},         {local(2023, 2, 1), local(2023, 2, 28)},
      {local(2023, 12, 31, 23), local(2023, 12, 31)},       {local(2024, 4, 1), local(2024, 4, 30)},
      {local(2024, 4, 30, 23, 59, 59), local(2024, 4, 30)}, {local(2100, 2, 3), local(2100, 2, 28)},
  };
  for (const Case& c : cases) {
    const auto got = GetLastDayOfMonth(std::chrono::system_clock::from_time_t(c.in));
    EXPECT_EQ(std::chrono::system_clock::to_time_t(got), c.want) << c.in;
  }
}

TEST(Rfc3339LocalTest, WritesTheLocalOffset) {
  EXPECT_EQ(Rfc3339Local(std::chrono::system_clock::from_time_t(local(2024, 3, 1, 8))), "2024-03-01T08:00:00+08:00");
}
}  // namespace
}  // namespace kestrune::timex
