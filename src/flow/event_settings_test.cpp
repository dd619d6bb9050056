/*
 * Runs NormaliseSettings over a table of JSON inputs, each paired with either the settings it must
 * produce or the exact error text it must return.
 */
#include "src/flow/event_settings.h"

#include <gtest/gtest.h>

#include "tests/support/local_zone.h"

namespace kestrune::flow {
namespace {

// The expected date-times carry +08:00, the offset of this zone; under another local zone the
// written offset would differ and the date cases would fail.
KESTRUNE_PIN_ZONE("Asia/Shanghai");

TEST(NormaliseSettingsTest, AcceptedAndRefusedForms) {
  struct Case {
    const char* in;
    const char* want;  // normalised settings, or the error text
  };
  const Case cases[] = {
      {R"({"startTime":{"hms":"08:30:15"}})", R"({"startTime":{"hms":"08:30:15","hour":8,"minute":30,"second":15}})"},
      {R"({"startTime":{"hms":"30:15","hour":3}})",
       R"({"startTime":{"hms":"30:15","hour":3,"minute":30,"second":15}})"},
      {R"({"startTime":{"hms":"8"}})", R"({"startTime":{"hms":"8","hour":8}})"},
      {R"({"startTime":{"hms":"1:2:3:4"}})", R"({"startTime":{"hms":"1:2:3:4","hour":1,"minute":2,"second":3}})"},
      {R"({"startTime":{"hms":"08:xx"}})", R"(时分秒字符串转数字失败:strconv.Atoi: parsing "xx": invalid syntax)"},
      {R"({"startValidTime":"2024-05-01 08:00:00"})", R"({"startValidTime":"2024-05-01T08:00:00+08:00"})"},
      {R"({"startValidTime":"2024-05-01T08:00:00+08:00"})", R"({"startValidTime":"2024-05-01T08:00:00+08:00"})"},
      {R"({"startValidTime":"2024-05-01T08:00:00Z"})",
       R"(startValidTime时间范围字段格式错误:parsing time "2024-05-01T08:00:00Z" as "YYYY-MM-DDThh:mm:ss+08:00": cannot parse "Z" as "+")"},
      {R"({"endTime":"2024-05-01T08:00:00+08:00"})", R"({"endTime":"2024-05-01T08:00:00+08:00"})"},
      {R"({"endTime":"2024-05-01 08:00:00"})",
       R"(时间范围字段格式错误:parsing time "2024-05-01 08:00:00" as "YYYY-MM-DDThh:mm:ss+08:00": cannot parse " 08:00:00" as "T")"},
      {R"({"endTime":5,"startTime":"x"})", R"({"endTime":5,"startTime":"x"})"},
  };
  for (const Case& c : cases) {
    auto settings = nlohmann::json::parse(c.in);
    auto got = NormaliseSettings(settings);
    // The first character tells the two kinds of expectation apart, so an expected error text must
    // not begin with "{".
    if (c.want[0] == '{') {
      ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().Text();
      // Both sides are compared as parsed JSON, so key order and spacing in `want` do not matter.
      EXPECT_EQ(settings, nlohmann::json::parse(c.want)) << c.in;
    } else {
      // An ASSERT, because error() is read next; it also ends the test, leaving later cases unrun.
      // The settings are not checked after a failure, since they may be half changed.
      ASSERT_FALSE(got.has_value()) << c.in;
      EXPECT_EQ(got.error().Text(), c.want) << c.in;
    }
  }
}
}  // namespace
}  // namespace kestrune::flow
