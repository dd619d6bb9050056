#include "src/base/json.h"

#include <gtest/gtest.h>

namespace kestrune::base {
namespace {

std::string nested(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

TEST(JsonDepthTest, CountsContainersOnlyOutsideStrings) {
  struct Case {
    std::string text;
    int want;
  };
  const Case cases[] = {
      {"1", 0},
      {R"("[[[{{{")", 0},
      {R"({"a":[1,{"b":[]}]})", 4},
      {R"(["\"[[", "\\", [[]]])",
       3},                 // an escaped quote does not end the string; an escaped backslash does not escape it
      {nested(300), 257},  // counting stops past the limit
      {"]]]][", 1},        // stray closers are the parser's concern
  };
  for (const Case& c : cases) EXPECT_EQ(JsonDepth(c.text), c.want) << c.text;
}

TEST(ParseJsonTest, RefusesDeepInputNamingItsSourceWithoutRecursion) {
  // Deep enough to overflow the stack of any recursive copy or dump.
  const std::string deep = R"({"publishFlow":)" + nested(200000) + "}";
  auto parsed = ParseJson(deep, "event scheduleFlow/p1/add");
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().Text(), "event scheduleFlow/p1/add: JSON nested deeper than 256 levels");

  auto atLimit = ParseJson(nested(kMaxJsonDepth), "x");
  ASSERT_TRUE(atLimit) << atLimit.error().Text();
  EXPECT_EQ(atLimit->dump().size(), 2u * kMaxJsonDepth);
  EXPECT_FALSE(ParseJson(nested(kMaxJsonDepth + 1), "x"));

  auto broken = ParseJson(R"({"a":)", "x");
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().Text().find("parse error"), std::string::npos) << broken.error().Text();
}
}  // namespace
}  // namespace kestrune::base
