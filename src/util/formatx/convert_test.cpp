/*
 * Checks the text forms of parsed JSON values, native values and list elements against literal
 * expectations. The JSON cases go in as source text, so the parser picks the stored type that the
 * conversion switches on. The native cases select an overload or template by their C++ type
 * instead.
 */
#include "src/util/formatx/convert.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace kestrune::formatx {
namespace {

TEST(InterfaceTypeToStringTest, JsonValues) {
  struct Case {
    const char* json;
    std::string want;
  };
  // Spelling decides the stored type: "3" parses as an integer and "3.0" as a floating number, yet
  // both give "3". "1e21" is floating too and must come out without an exponent.
  const Case cases[] = {
      {"null", ""},
      {"3", "3"},
      {"3.0", "3"},
      {"-0.5", "-0.5"},
      {"-7", "-7"},
      {"2.5", "2.5"},
      {"1e21", "1000000000000000000000"},
      {"1e-7", "0.0000001"},
      {"18446744073709551615", "18446744073709551615"},
      {"\"ab c\"", "ab c"},
      {"true", "true"},
      {"false", "false"},
      {"[1,2]", ""},
      {"{\"a\":1}", ""},
      {"0.1", "0.1"},
      {"123456789.125", "123456789.125"},
  };
  for (const Case& c : cases) EXPECT_EQ(InterfaceTypeToString(nlohmann::json::parse(c.json)), c.want) << c.json;
}

TEST(InterfaceTypeToStringTest, NativeValues) {
  EXPECT_EQ(InterfaceTypeToString(0.1f), "0.10000000149011612");
  EXPECT_EQ(InterfaceTypeToString(int8_t{-3}), "-3");
  EXPECT_EQ(InterfaceTypeToString(uint16_t{65535}), "65535");
  EXPECT_EQ(InterfaceTypeToString(std::nan("")), "NaN");
  EXPECT_EQ(InterfaceTypeToString(std::numeric_limits<double>::infinity()), "+Inf");
  EXPECT_EQ(InterfaceTypeToString(-std::numeric_limits<double>::infinity()), "-Inf");
  EXPECT_EQ(InterfaceTypeToString(5.0), "5");
  EXPECT_EQ(InterfaceTypeToString(true), "true");
}

TEST(InterfaceListToStringListTest, KeepsEmptyTextsDropsValuesWithoutText) {
  // Eight elements go in and five texts come out: null, {} and [1] have no text, while "" stays
  // because it is a string.
  const auto list = nlohmann::json::parse(R"(["a", "", null, 7, true, {}, [1], 2.5])");
  EXPECT_EQ(InterfaceListToStringList(list), (std::vector<std::string>{"a", "", "7", "true", "2.5"}));
  EXPECT_TRUE(InterfaceListToStringList(nlohmann::json::array()).empty());
  EXPECT_TRUE(InterfaceListToStringList(nlohmann::json::parse("[null, {}]")).empty());
  EXPECT_TRUE(InterfaceListToStringList(nlohmann::json("a")).empty());
}
}  // namespace
}  // namespace kestrune::formatx
