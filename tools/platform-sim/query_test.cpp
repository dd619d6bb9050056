/*
 * Checks ApplyQuery and IdText against small fixed inputs, mostly as tables of cases. The queries
 * run over one shared list of three records and are judged by the ids returned, in order, together
 * with the count, or by whole records where projection matters. Refused queries are compared by
 * their exact error text, so rewording a message in ApplyQuery means changing the table here.
 */
#include "tools/platform-sim/query.h"

#include <gtest/gtest.h>

namespace kestrune::platformsim {
namespace {
using nlohmann::json;

// The order values 3, 1, 2 differ from the list order, so a sort that does nothing cannot pass.
// The type at the top level and the one under settings differ, which shows whether a dotted path
// is followed.
const json kFlows = json::parse(R"([
  {"id": "f1", "name": "a", "type": "计划事件", "settings": {"type": "day"}, "order": 3},
  {"id": "f2", "name": "b", "type": "报警事件", "settings": {"type": "5minute"}, "order": 1},
  {"id": "f3", "name": "c", "type": "计划事件", "settings": {"type": "week"}, "order": 2}
])");

std::vector<std::string> ids(const json& records) {
  std::vector<std::string> out;
  for (const json& r : records) out.push_back(r.value("id", ""));
  return out;
}

// The count stays 3 in the paged cases because it ignores skip and limit. Sorting by order -1
// gives f1 (3), f3 (2), f2 (1), and limit 2 cuts off f2.
TEST(ApplyQueryTest, FiltersSortsAndPages) {
  struct Case {
    std::string query;
    std::vector<std::string> want;
    int64_t count;
  };
  const Case cases[] = {
      {"null", {"f1", "f2", "f3"}, 3},
      {R"({"filter": {"type": "计划事件"}})", {"f1", "f3"}, 2},
      {R"({"filter": {"settings.type": "5minute"}})", {"f2"}, 1},
      {R"({"filter": {"id": {"$in": ["f3", "f9"]}}})", {"f3"}, 1},
      {R"({"filter": {"missing": null}})", {"f1", "f2", "f3"}, 3},
      {R"({"filter": {"type": "无"}})", {}, 0},
      {R"({"sort": {"order": 1}})", {"f2", "f3", "f1"}, 3},
      {R"({"sort": {"order": -1}, "limit": 2})", {"f1", "f3"}, 3},
      {R"({"skip": 1, "limit": 1})", {"f2"}, 3},
      {R"({"withCount": true, "groupBy": {}})", {"f1", "f2", "f3"}, 3},
  };
  for (const Case& c : cases) {
    auto result = ApplyQuery(kFlows, json::parse(c.query));
    ASSERT_TRUE(result) << c.query << ": " << result.error().Text();
    EXPECT_EQ(ids(result->records), c.want) << c.query;
    EXPECT_EQ(result->count, c.count) << c.query;
  }
}

TEST(ApplyQueryTest, ProjectsIncludingOrExcluding) {
  auto kept = ApplyQuery(kFlows, json{{"filter", {{"id", "f1"}}}, {"project", {{"name", 1}, {"type", 1}}}});
  ASSERT_TRUE(kept);
  // The id is expected although the projection does not name it. The extra parentheses keep the
  // commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(kept->records, (json{{{"id", "f1"}, {"name", "a"}, {"type", "计划事件"}}}));

  // With zeros only, the projection drops the named keys and leaves everything else, id included.
  auto dropped = ApplyQuery(kFlows, json{{"filter", {{"id", "f2"}}}, {"project", {{"settings", 0}, {"order", 0}}}});
  ASSERT_TRUE(dropped);
  EXPECT_EQ(dropped->records, (json{{{"id", "f2"}, {"name", "b"}, {"type", "报警事件"}}}));
}

// The first two cases fail on the shape of the query before a record is read; the operator cases
// fail while the first record is being matched.
TEST(ApplyQueryTest, RefusesWhatItCannotAnswer) {
  struct Case {
    json query;
    std::string want;
  };
  const Case cases[] = {
      {json::array(), "query is not an object: []"},
      {{{"filter", "type"}}, "filter is not an object: \"type\""},
      {{{"filter", {{"order", {{"$gt", 1}}}}}}, "unsupported filter operator $gt"},
      {{{"filter", {{"id", {{"$in", "f1"}}}}}}, "filter id: $in wants a list"},
  };
  for (const Case& c : cases) {
    auto result = ApplyQuery(kFlows, c.query);
    ASSERT_FALSE(result) << c.query.dump();
    EXPECT_EQ(result.error().Text(), c.want);
  }
}

TEST(IdTextTest, GivesTheSameTextForTheSameId) {
  struct Case {
    json id;
    std::string want;
  };
  // The integer 5 and the float 5.0 must give the same text, so an id still matches when its
  // number type changes. 2.5 and null fall through to their JSON form.
  const Case cases[] = {
      {"r1", "r1"}, {5, "5"}, {5.0, "5"}, {-7, "-7"}, {2.5, "2.5"}, {nullptr, "null"},
  };
  for (const Case& c : cases) EXPECT_EQ(IdText(c.id), c.want) << c.id.dump();
}
}  // namespace
}  // namespace kestrune::platformsim
