/*
 * Checks the expression text, the extracted number and the changes made to the settings. Table
 * rows hold the settings as JSON source, parsed anew for each row because the call under test may
 * write into them. The single-moment test builds its time with mktime in the local zone, the same
 * zone the code reads it back in.
 */
#include "src/util/formatx/cron_expression.h"

#include <gtest/gtest.h>

#include <ctime>

namespace kestrune::formatx {
namespace {

TEST(GetCronExpressionTest, BuildsEachKindFromTheSettings) {
  struct Case {
    std::string_view type, data, want, interval;
  };
  // The row with "08" shows how JSON types enter the text: "08" stays as written, 5.0 becomes 5,
  // null falls back to 0 and true becomes the step itself. In "5Minute" the number is still
  // reported although the remaining word matches no kind.
  const Case cases[] = {
      {"second", R"({"second": 15})", "0/15 * * * * ?", ""},
      {"minute", R"({"second": 30, "minute": 5})", "30 0/5 * * * ?", ""},
      {"hour", R"({"minute": 10, "hour": 2})", "0 10 0/2 * * ?", ""},
      {"day", R"({"hour": 8, "day": 3})", "0 0 8 1/3 * ?", ""},
      {"week", R"({"hour": 8, "week": "2"})", "0 0 8 ? * 2", ""},
      {"month", R"({"hour": 9, "day": 15, "month": 2})", "0 0 9 15 1/2 ?", ""},
      {"year", R"({"day": 1, "month": 6})", "0 0 0 1 6 ?", ""},
      {"once", R"({"day": 1, "month": 6})", "0 0 0 1 6 ?", ""},
      {"5minute", R"({"minute": 10})", "0 0/5 * * * ?", "5"},
      {"5minute", R"({"second": 30})", "30 0/5 * * * ?", "5"},
      {"minute", R"({"minute": 0})", "0 0/1 * * * ?", ""},
      {"second", R"({"second": 0})", "0/1 * * * * ?", ""},
      {"second", R"({})", "0/1 * * * * ?", ""},
      {"day", R"({})", "0 0 0 1/1 * ?", ""},
      {"week", R"({})", "0 0 0 ? * 1", ""},
      {"year", R"({})", "0 0 0 1 1 ?", ""},
      {"1.5hour", R"({})", "0 0 0/1.5 * * ?", "1.5"},
      {"2week", R"({"week": 3})", "0 0 0 ? * 3", "2"},
      {"2year", R"({"day": 5})", "0 0 0 5 1 ?", "2"},
      {"minute", R"({"minute": 2.5})", "0 0/2.5 * * * ?", ""},
      {"day", R"({"hour": "08", "minute": 5.0, "second": null, "day": true})", "0 5 08 1/true * ?", ""},
      {"2day", R"({"hour": 8, "day": 9})", "0 0 8 1/2 * ?", "2"},
      {"3month", R"({"day": 15})", "0 0 0 15 1/3 ?", "3"},
      {"Minute", R"({})", "", ""},
      {"minutes", R"({})", "", ""},
      {"", R"({})", "", ""},
      {"5Minute", R"({})", "", "5"},
  };
  for (const Case& c : cases) {
    auto data = nlohmann::json::parse(c.data);
    const CronExpression got = GetCronExpression(c.type, data);
    EXPECT_EQ(got.cronExpression, c.want) << c.type << " " << c.data;
    EXPECT_EQ(got.numberInterval, c.interval) << c.type << " " << c.data;
  }
}

TEST(GetCronExpressionTest, WritesTheLeadingNumberIntoTheSettingsForIntervalKindsOnly) {
  struct Case {
    std::string_view type, data, after;
  };
  // The number is written as text, so {"minute": 10} becomes {"minute": "5"} and not 5. Rows for
  // week, year, once, an unknown kind and a kind without a number expect the settings untouched.
  const Case cases[] = {
      {"5minute", R"({"minute": 10})", R"({"minute": "5"})"},
      {"10second", R"({})", R"({"second": "10"})"},
      {"2hour", R"({"hour": 7, "minute": 1})", R"({"hour": "2", "minute": 1})"},
      {"2week", R"({"week": 3})", R"({"week": 3})"},
      {"3year", R"({"year": 2024})", R"({"year": 2024})"},
      {"4once", R"({})", R"({})"},
      {"5Minute", R"({"minute": 10})", R"({"minute": 10})"},
      {"minute", R"({"minute": 10})", R"({"minute": 10})"},
  };
  for (const Case& c : cases) {
    auto data = nlohmann::json::parse(c.data);
    GetCronExpression(c.type, data);
    EXPECT_EQ(data, nlohmann::json::parse(c.after)) << c.type << " " << c.data;
  }
}

TEST(GetCronExpressionOnceTest, TakesTheMomentsFieldsInTheLocalZone) {
  std::tm tm{};
  tm.tm_year = 2024 - 1900;
  tm.tm_mon = 2;
  tm.tm_mday = 5;
  tm.tm_hour = 8;
  tm.tm_min = 7;
  tm.tm_sec = 9;
  // A negative value lets mktime work out whether summer time applies on that date.
  tm.tm_isdst = -1;
  const auto moment = std::chrono::system_clock::from_time_t(std::mktime(&tm));
  EXPECT_EQ(GetCronExpressionOnce("once", moment), "9 7 8 5 3 ?");
  // 5 March is day 65 of the leap year 2024, so 300 days later is day 365 of 366, which is 30
  // December. The hour stays 8 provided the zone has the same offset on both dates.
  EXPECT_EQ(GetCronExpressionOnce("", moment + std::chrono::hours(24 * 300)), "9 7 8 30 12 ?");
}
}  // namespace
}  // namespace kestrune::formatx
