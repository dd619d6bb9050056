/*
 * Checks SplitN and MatchTopic from case tables and JoinTopic by direct calls. A failed case
 * prints its inputs and the loop goes on to the next one.
 */
#include "src/mq/topic.h"

#include <gtest/gtest.h>

namespace kestrune::mq {
namespace {
using Parts = std::vector<std::string>;

TEST(SplitNTest, KeepsTheRestInTheLastPart) {
  struct Case {
    std::string text, sep;
    int n;
    Parts want;
  };
  // With n = 3 the third part keeps its separators, and a text with fewer parts is not padded.
  // Neighbouring or trailing separators give empty parts, so "a//c/" yields four.
  const Case cases[] = {
      {"scheduleFlow/p1/add", "/", 3, {"scheduleFlow", "p1", "add"}},
      {"scheduleFlow/p1/a/b/change", "/", 3, {"scheduleFlow", "p1", "a/b/change"}},
      {"scheduleFlow/p1", "/", 3, {"scheduleFlow", "p1"}},
      {"scheduleFlow.p1.a.b", ".", 3, {"scheduleFlow", "p1", "a.b"}},
      {"a/b/c", "/", 0, {}},
      {"a/b/c", "/", -1, {"a", "b", "c"}},
      {"a/b/c", "/", 1, {"a/b/c"}},
      {"a//c/", "/", -1, {"a", "", "c", ""}},
      {"", "/", 3, {""}},
      {"", "/", 0, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SplitN(c.text, c.sep, c.n), c.want) << "text \"" << c.text << "\", n " << c.n;
  }
}

// The separator goes only between parts, so one part comes back unchanged and no parts give an
// empty string.
TEST(JoinTopicTest, JoinsWithTheSeparator) {
  EXPECT_EQ(JoinTopic({"scheduleFlow", "#"}, "/"), "scheduleFlow/#");
  EXPECT_EQ(JoinTopic({"scheduleFlow", "#"}, "."), "scheduleFlow.#");
  EXPECT_EQ(JoinTopic({"a"}, "/"), "a");
  EXPECT_EQ(JoinTopic({}, "/"), "");
}

TEST(MatchTopicTest, FollowsMqttWildcards) {
  struct Case {
    std::string filter, topic;
    bool want;
  };
  // Levels are compared whole, not as text prefixes, which is why "scheduleFlow/#" rejects
  // "scheduleFlowX/p1". "a/" splits into "a" and an empty level that "+" accepts, while "a" has no
  // second level.
  const Case cases[] = {
      {"scheduleFlow/#", "scheduleFlow/p1/add", true},
      {"scheduleFlow/#", "scheduleFlow", true},  // "#" includes the parent level
      {"scheduleFlow/#", "scheduleFlowX/p1", false},
      {"#", "a/b", true},
      {"a/+/c", "a/b/c", true},
      {"a/+/c", "a/b/x/c", false},
      {"a/+", "a/", true},  // an empty level is a level
      {"a/+", "a", false},
      {"a/b", "a/b", true},
      {"a/b", "a/b/c", false},
      {"a/b/c", "a/b", false},
      {"a/#/c", "a/b/c", false},  // "#" only as the last level
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MatchTopic(c.filter, c.topic), c.want) << c.filter << " vs " << c.topic;
  }
}
}  // namespace
}  // namespace kestrune::mq
