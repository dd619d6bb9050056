/*
 * Checks the number helpers with tables of inputs and expected results, mostly at the borders
 * where acceptance turns into refusal. Refusals are checked by what the caller sees: the exact
 * error text for GetFloatNumber and Atoi, an empty optional for Truncated, an empty string for
 * HasNumberExp. Results are asserted to hold a value before a table loop reads them, so a failed
 * row ends its test instead of reading an absent value.
 */
#include "src/util/numberx/number.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>

namespace kestrune::numberx {
namespace {

TEST(HasNumberExpTest, TakesTheLeadingNumberOnly) {
  struct Case {
    std::string_view text, want;
  };
  const Case cases[] = {
      {"5minute", "5"}, {"12.5hour", "12.5"}, {"3.day", "3."}, {"007x", "007"},
      {"1.2.3", "1.2"}, {"minute5", ""},      {"", ""},        {".5", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(HasNumberExp(c.text), c.want) << "text: \"" << c.text << "\"";
}

TEST(GetFloatNumberTest, EveryJsonNumberIsANumber) {
  struct Case {
    const char* json;
    double want;
  };
  // The parser stores these as unsigned, signed, floating and unsigned again. The last is 2^64-1,
  // too large for a signed 64-bit integer; as a double it rounds to 2^64, as does the literal
  // beside it.
  const Case cases[] = {{"5", 5}, {"-3", -3}, {"2.5", 2.5}, {"18446744073709551615", 18446744073709551615.0}};
  for (const Case& c : cases) {
    auto got = GetFloatNumber(nlohmann::json::parse(c.json));
    ASSERT_TRUE(got.has_value()) << c.json;
    EXPECT_EQ(*got, c.want) << c.json;
  }
  // Native values take the template overloads, and the pointer is followed to its target. 2.5 has
  // an exact binary form, so float to double compares equal.
  EXPECT_EQ(*GetFloatNumber(int8_t{-3}), -3);
  EXPECT_EQ(*GetFloatNumber(2.5f), 2.5);
  const int64_t big = 7;
  EXPECT_EQ(*GetFloatNumber(&big), 7);
}

TEST(GetFloatNumberTest, RefusesWhatIsNotANumber) {
  struct Case {
    const char* json;
    const char* want;
  };
  // The quoted "12" is a JSON string: its digits do not make it a number.
  const Case cases[] = {
      {"null", "该字段值为空"},  {"\"12\"", "该字段不是数字"}, {"true", "该字段不是数字"},
      {"[1]", "该字段不是数字"}, {"{}", "该字段不是数字"},
  };
  for (const Case& c : cases) {
    auto got = GetFloatNumber(nlohmann::json::parse(c.json));
    ASSERT_FALSE(got.has_value()) << c.json;
    EXPECT_EQ(got.error().Text(), c.want) << c.json;
  }
  // The typed null pointer selects the pointer overload, which must answer with the same text as a
  // JSON null.
  const double* nowhere = nullptr;
  EXPECT_EQ(GetFloatNumber(nowhere).error().Text(), "该字段值为空");
}

TEST(TruncatedTest, OnlyFiniteValuesWithinTheLimit) {
  struct Case {
    double value;
    std::optional<int64_t> want;
  };
  // Truncation goes toward zero, so -2.5 gives -2, and it comes before the limit check, so 1000.5
  // is accepted while 1001 is not.
  const Case cases[] = {
      {120.9, 120},
      {-2.5, -2},
      {0, 0},
      {1000, 1000},
      {1000.5, 1000},
      {1001, std::nullopt},
      {-1001, std::nullopt},
      {1e300, std::nullopt},
      {-1e300, std::nullopt},
      {NAN, std::nullopt},
      {INFINITY, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(Truncated(c.value, 1000), c.want) << c.value;
}

TEST(AtoiTest, WholeDecimalIntegersOnly) {
  struct Case {
    std::string_view text;
    std::optional<int> want;  // nullopt: refused
  };
  // "08" is read as decimal, not octal. 2147483647 is the largest 32-bit int, and one more is
  // refused rather than wrapped.
  const Case cases[] = {
      {"08", 8},
      {"+5", 5},
      {"-5", -5},
      {"0", 0},
      {"2147483647", 2147483647},
      {"2147483648", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"+-5", std::nullopt},
      {"--5", std::nullopt},
      {"xx", std::nullopt},
      {"1.5", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = Atoi(c.text);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << "text: \"" << c.text << "\"";
      EXPECT_EQ(*got, *c.want) << "text: \"" << c.text << "\"";
    } else {
      ASSERT_FALSE(got.has_value()) << "text: \"" << c.text << "\"";
      // The message quotes the text as given, so a plus sign stripped before parsing still shows.
      EXPECT_EQ(got.error().Text(), "strconv.Atoi: parsing \"" + std::string(c.text) + "\": invalid syntax");
    }
  }
}
}  // namespace
}  // namespace kestrune::numberx
