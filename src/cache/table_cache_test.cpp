// The schema and record caches over an in-memory Redis and platform: which
// step answers, what is written back, what each failure says.
#include <gtest/gtest.h>

#include "src/cache/fake_table_records.h"
#include "src/cache/table_cache.h"
#include "src/cache/table_data_cache.h"
#include "src/redisdb/fake_client.h"

namespace kestrune::cache {
namespace {
using nlohmann::json;

// Two properties and one function: the whole-table test expects all three names in its projection.
const json kSchema = json::parse(R"({"id": "t1", "title": "水泵", "function": ["fn"],
  "schema": {"properties": {"name": {"type": "string"}, "dept": {"type": "array", "relateTo": "Department"}}}})");

Context bg() { return Context::Background(); }

// Both caches share one clock, one Redis and one platform, so a test can move time for both and
// count calls in one place. The clock is declared before the caches because their initializers use
// it.
class TableCachesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_.SetSchema("p1", kSchema);
    // One id is a string and one a number, so that lookups by either type can be tried.
    data_.SetRecords("p1", "t1", json::parse(R"([{"id": "r1", "name": "一号"}, {"id": 5, "name": "五号"}])"));
  }
  base::TestClock clock_{base::TimePoint(std::chrono::seconds(1'714'521'600))};
  FakeTableRecords data_;
  redisdb::FakeClient redis_;
  TableCache schemas_{clock_.AsNow()};
  TableDataCache records_{clock_.AsNow()};
};

TEST_F(TableCachesTest, SchemaComesFromMemoryThenRedisThenThePlatformAndIsWrittenBack) {
  TableSchema got;
  ASSERT_TRUE(schemas_.Get(bg(), redis_, data_, "p1", "t1", got));
  EXPECT_EQ(json(got), kSchema);
  EXPECT_EQ(data_.Count("GetSchema"), 1u);
  // Compared as parsed JSON, so the spacing and key order of the stored text do not matter.
  EXPECT_EQ(json::parse(*redis_.HGet(bg(), "p1:table", "t1")), kSchema);

  // Within 60 s: memory only. Then Redis, which now holds it; the platform is not asked again.
  const int hgets = redis_.Calls("HGET");
  for (int advance : {0, 59}) {
    clock_.Advance(std::chrono::seconds(advance));
    TableSchema again;
    ASSERT_TRUE(schemas_.Get(bg(), redis_, data_, "p1", "t1", again));
    EXPECT_EQ(again.ID, "t1");
  }
  // The starting count includes the HGET this test made itself, so only the difference tells
  // whether the cache asked Redis.
  EXPECT_EQ(redis_.Calls("HGET"), hgets);
  // 59 + 1 makes 60 s, when the memory entry has expired: one more HGET, and still a single
  // platform read.
  clock_.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(schemas_.Get(bg(), redis_, data_, "p1", "t1", got));
  EXPECT_EQ(redis_.Calls("HGET"), hgets + 1);
  EXPECT_EQ(data_.Count("GetSchema"), 1u);

  // Another project's table of the same id is its own key.
  data_.SetSchema("p2", json{{"id", "t1"}, {"title", "风机"}});
  ASSERT_TRUE(schemas_.Get(bg(), redis_, data_, "p2", "t1", got));
  EXPECT_EQ(got.Title, "风机");
}

TEST_F(TableCachesTest, SchemaNullInRedisIsFetchedAgainAndFailuresSayWhere) {
  // Fields and values alternate: "t1" holds the text null, and "bad" holds valid JSON whose id has
  // the wrong type.
  ASSERT_TRUE(redis_.HMSet(bg(), "p1:table", {"t1", "null", "bad", "{\"id\": 3}"}));
  TableSchema got;
  ASSERT_TRUE(schemas_.Get(bg(), redis_, data_, "p1", "t1", got));
  EXPECT_EQ(got.Title, "水泵");
  // The fetched schema has replaced the stored "null", so later readers find it in Redis.
  EXPECT_EQ(json::parse(*redis_.HGet(bg(), "p1:table", "t1")), kSchema);

  struct Case {
    const char* name;
    const char* table;
    // Runs just before its own case, and its effect stays. The Redis failure therefore belongs to
    // the last case; earlier, it would also decide the cases after it.
    std::function<void()> arrange;
    std::string want;
  };
  const Case cases[] = {
      {"missing on the platform", "t9", [] {}, "查询接口错误,not found"},
      {"stored value is no schema", "bad", [] {},
       "解序列化工作表详情错误,[json.exception.type_error.302] cannot unmarshal number into field TableSchema.id of "
       "type string"},
      {"redis down", "t9", [this] { redis_.FailWith(Error::New("connection refused")); },
       "查询内存数据库错误,connection refused"},
  };
  for (const Case& c : cases) {
    c.arrange();
    const size_t asked = data_.Count("GetSchema");
    auto failed = schemas_.Get(bg(), redis_, data_, "p1", c.table, got);
    ASSERT_FALSE(failed) << c.name;
    EXPECT_EQ(failed.error().Text(), c.want) << c.name;
    // Only a missing field leads to the platform. A value that does not decode and a failing Redis
    // both end the lookup before that.
    if (std::string(c.name) != "missing on the platform") {
      EXPECT_EQ(data_.Count("GetSchema"), asked) << c.name;
    }
  }
  // An empty error ends the failure. Without this the next check would pass because Redis is down,
  // not because the field is missing.
  redis_.FailWith(Error());
  EXPECT_FALSE(redis_.HGet(bg(), "p1:table", "t9"));  // a failed read leaves Redis unchanged
}

TEST_F(TableCachesTest, RecordIdsOfEitherTypeShareOneEntryAndNullIsAnEmptyRecord) {
  // The number 5 becomes the text "5" for the memory key, the Redis field and the platform
  // request.
  auto five = records_.Get(bg(), redis_, data_, "p1", "t1", 5);
  ASSERT_TRUE(five) << five.error().Text();
  EXPECT_EQ((*five)["name"], "五号");
  EXPECT_EQ(json::parse(*redis_.HGet(bg(), "p1:t1", "5"))["name"], "五号");
  // The string "5" gives the same key as the number, so this is a memory hit and the platform
  // count stays at 1.
  ASSERT_TRUE(records_.Get(bg(), redis_, data_, "p1", "t1", "5"));
  EXPECT_EQ(data_.Count("GetRecord"), 1u);

  // Unlike a schema, a record stored as "null" does not count as missing: it is read as an empty
  // object and the platform is not asked.
  ASSERT_TRUE(redis_.HMSet(bg(), "p1:t1", {"r9", "null"}));
  auto empty = records_.Get(bg(), redis_, data_, "p1", "t1", "r9");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, json::object());
  EXPECT_EQ(data_.Count("GetRecord"), 1u);
}

TEST_F(TableCachesTest, AListStopsAtItsFirstUnreadableRecord) {
  const std::vector<DataIDTableName> refs = {{"r1", "t1"}, {"r404", "t1"}, {5, "t1"}};
  auto list = records_.GetByList(bg(), redis_, data_, "p1", refs);
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().Text(), "查询接口错误,not found");
  const auto calls = data_.Calls();
  // r1 and r404 were asked for; the failure at r404 ended the loop before the third reference.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].id, "r404");
  // String and number ids print alike, without quotes.
  EXPECT_EQ(FormatRefs(refs), "[{ID:r1 TableID:t1} {ID:r404 TableID:t1} {ID:5 TableID:t1}]");

  auto good = records_.GetByList(bg(), redis_, data_, "p1", {{5, "t1"}, {"r1", "t1"}});
  ASSERT_TRUE(good);
  ASSERT_EQ(good->size(), 2u);
  // Results follow the order of the references, not that of the table, where r1 comes first.
  EXPECT_EQ((*good)[0]["name"], "五号");

  redis_.FailWith(Error::New("down"));
  // r7 has not been read yet, so the lookup must reach Redis. r1 or 5 would still be answered from
  // memory here.
  EXPECT_EQ(records_.Get(bg(), redis_, data_, "p1", "t1", "r7").error().Text(), "查询内存数据库错误,down");
}

TEST_F(TableCachesTest, AWholeTableIsQueriedOncePerMinuteWithItsProjection) {
  TableSchema schema;
  ASSERT_TRUE(schemas_.Get(bg(), redis_, data_, "p1", "t1", schema));
  for (int advance : {0, 59, 1}) {
    clock_.Advance(std::chrono::seconds(advance));
    auto list = records_.GetByTable(data_, "p1", schema);
    ASSERT_TRUE(list);
    EXPECT_EQ(list->size(), 2u);
  }
  // The reads fall at 0, 59 and 60 s: miss, hit, miss.
  ASSERT_EQ(data_.Count("QueryRecords"), 2u);
  // Property names and function names end up in one projection, and no filter is sent.
  EXPECT_EQ(data_.Calls().back().data, json::parse(R"({"project": {"name": 1, "dept": 1, "fn": 1}})"));

  TableSchema bare;
  bare.ID = "t2";
  ASSERT_TRUE(records_.GetByTable(data_, "p1", bare));
  // With no properties and no functions there is nothing to project, so the key "project" is left
  // out altogether.
  EXPECT_EQ(data_.Calls().back().data, json::object());

  data_.FailWith("QueryRecords", Error::New("unavailable"));
  // A new id, because t2's list is now in memory and would hide the failure.
  bare.ID = "t3";
  EXPECT_EQ(records_.GetByTable(data_, "p1", bare).error().Text(), "按类型查询事件错误,查询接口错误,unavailable");
  data_.FailWith("QueryRecords", Error());
  // The same id can be used again since the failure was not cached. The 7 is no record, and one
  // such element rejects the whole list.
  data_.SetRecords("p1", "t3", json::parse(R"([{"id": 1}, 7])"));
  EXPECT_FALSE(records_.GetByTable(data_, "p1", bare));
}
}  // namespace
}  // namespace kestrune::cache
