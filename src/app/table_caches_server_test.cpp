// The schema and record caches on the service's road: a real redis-server,
// the simulated platform over gRPC, the data client behind the wiring's
// adapter. Hit, miss, "null", Redis down, platform down.
#include "src/app/table_records_adapter.h"
#include "src/cache/table_cache.h"
#include "src/cache/table_data_cache.h"
#include "tests/support/data_client_fixture.h"
#include "tests/support/redis_server.h"

namespace kestrune::app {
namespace {
using nlohmann::json;
using platformsim::Reply;

// Record r1 carries "secret", which the schema does not name, and the second record has a numeric
// id and no "temp"; the list check below relies on both.
const char* const kSeed = R"({"data": {"p1": {
  "table": [{"id": "t1", "title": "设备", "function": ["temp"],
             "schema": {"properties": {"name": {"type": "string"}, "dept": {"type": "array"}}}}],
  "records": {"t1": [{"id": "r1", "name": "泵1", "temp": 3, "secret": "x"}, {"id": 7, "name": "泵2"}]}}}})";

constexpr const char* kSchemaGet = "/core.TableSchemaService/Get";
constexpr const char* kRecordGet = "/core.TableDataService/Get";
constexpr const char* kRecordQuery = "/core.TableDataService/Query";

class TableCachesServerTest : public interfaces::DataClientFixture {
 protected:
  json Seed() const override { return json::parse(kSeed); }
  // The base set-up runs before data_ is handed to the adapter. A failed ASSERT here ends only
  // SetUp, and gtest still calls TearDown.
  void SetUp() override {
    DataClientFixture::SetUp();
    config::RedisSection section;
    section.Addrs = {redis_server_.addr()};
    auto db = redisdb::NewRedisDB(section);
    ASSERT_TRUE(db) << db.error().Text();
    redis_ = db->client;
    redis_cleanup_ = db->cleanup;
    records_ = std::make_unique<TableRecordsAdapter>(data_);
  }
  void TearDown() override {
    // Empty when SetUp stopped before the client was made, and calling an empty std::function
    // throws.
    if (redis_cleanup_) redis_cleanup_();
    DataClientFixture::TearDown();
  }
  size_t calls(const char* method) const { return platform_->Calls(method).size(); }
  Context bg() const { return Context::Background(); }

  // Declared first and so destroyed last, after the client and the adapter.
  testing::RedisServer redis_server_;
  std::shared_ptr<redisdb::Client> redis_;
  base::Cleanup redis_cleanup_;
  std::unique_ptr<TableRecordsAdapter> records_;
};

TEST_F(TableCachesServerTest, ASchemaIsFetchedOnceWrittenBackAndNullCountsAsMissing) {
  cache::TableCache schemas;
  cache::TableSchema schema;
  ASSERT_TRUE(schemas.Get(bg(), *redis_, *records_, "p1", "t1", schema));
  EXPECT_EQ(schema.Title, "设备");
  // Schemas of a project share one hash: key "p1:table", field the table id, value the JSON text.
  EXPECT_EQ(json::parse(redis_server_.Cli({"HGET", "p1:table", "t1"}))["title"], "设备");
  ASSERT_TRUE(schemas.Get(bg(), *redis_, *records_, "p1", "t1", schema));              // memory
  ASSERT_TRUE(cache::TableCache().Get(bg(), *redis_, *records_, "p1", "t1", schema));  // Redis
  // Three lookups, one platform call: the second reuses the same cache object, the third a new one
  // whose memory is empty, so only Redis can have answered it.
  EXPECT_EQ(calls(kSchemaGet), 1u);
  EXPECT_EQ(platform_->Calls(kSchemaGet)[0].Header("x-request-project"), "p1");

  // A new cache object is needed here, since `schemas` would answer from memory and never see the
  // overwritten field. The count going from 1 to 2 shows that "null" sent the lookup on to the
  // platform.
  redis_server_.Cli({"HSET", "p1:table", "t1", "null"});
  ASSERT_TRUE(cache::TableCache().Get(bg(), *redis_, *records_, "p1", "t1", schema));
  EXPECT_EQ(calls(kSchemaGet), 2u);
  EXPECT_EQ(schema.Function, std::vector<std::string>{"temp"});

  // Missing on the platform: the platform's refusal, Redis unchanged.
  auto missing = cache::TableCache().Get(bg(), *redis_, *records_, "p1", "t404", schema);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Text().starts_with("查询接口错误,调用工作表详情grpc错误,")) << missing.error().Text();
  // A failed lookup leaves no field behind, not even a "null" one.
  EXPECT_EQ(redis_server_.Cli({"HEXISTS", "p1:table", "t404"}), "0");
}

TEST_F(TableCachesServerTest, RecordsComeFromRedisOrThePlatformAndListsFromThePlatformOnly) {
  cache::TableDataCache records;
  // The id goes in as the number 7 and is stored under the field "7" of "p1:t1", so the lookup by
  // the string "7" below finds the same entry without a second platform call.
  auto seven = records.Get(bg(), *redis_, *records_, "p1", "t1", 7);
  ASSERT_TRUE(seven) << seven.error().Text();
  EXPECT_EQ((*seven)["name"], "泵2");
  EXPECT_EQ(json::parse(redis_server_.Cli({"HGET", "p1:t1", "7"}))["name"], "泵2");
  ASSERT_TRUE(cache::TableDataCache().Get(bg(), *redis_, *records_, "p1", "t1", "7"));
  EXPECT_EQ(calls(kRecordGet), 1u);

  // Unlike a schema, a record stored as "null" is a hit: the result is an empty object and the
  // platform count stays at 1.
  redis_server_.Cli({"HSET", "p1:t1", "r9", "null"});
  auto empty = records.Get(bg(), *redis_, *records_, "p1", "t1", "r9");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, json::object());
  EXPECT_EQ(calls(kRecordGet), 1u);

  cache::TableSchema schema;
  ASSERT_TRUE(cache::TableCache().Get(bg(), *redis_, *records_, "p1", "t1", schema));
  // Three rounds on one cache object make one Query call. GetByTable is given no Redis client, so
  // the repeats come from neither Redis nor the platform.
  for (int i = 0; i < 3; ++i) {
    auto list = records.GetByTable(*records_, "p1", schema);
    ASSERT_TRUE(list) << list.error().Text();
    EXPECT_EQ(json(*list), json::parse(R"([{"id": "r1", "name": "泵1", "temp": 3}, {"id": 7, "name": "泵2"}])"));
  }
  ASSERT_EQ(calls(kRecordQuery), 1u);
  // The projection joins the schema's property names (name, dept) with its function list (temp).
  // That is why "secret" is absent from the list above, while "id" comes back without being asked
  // for.
  EXPECT_EQ(platform_->Calls(kRecordQuery)[0].request["query"],
            json::parse(R"({"project": {"dept": 1, "name": 1, "temp": 1}})"));
}

TEST_F(TableCachesServerTest, RedisDownAsksNobodyAndPlatformDownIsReported) {
  // The list failure is checked while Redis still runs, so the error can come only from the
  // platform.
  ASSERT_TRUE(platform_->Script(kRecordQuery, Reply::Fail(500, "I", "D"), 1));
  cache::TableSchema schema;
  schema.ID = "t1";
  auto list = cache::TableDataCache().GetByTable(*records_, "p1", schema);
  ASSERT_FALSE(list);
  // The text reads from the outside in: the cache's own prefix, then the client's.
  EXPECT_TRUE(list.error().Text().starts_with("按类型查询事件错误,查询接口错误,调用工作表记录grpc错误,"))
      << list.error().Text();

  // Both lookups below use new cache objects, so memory cannot hide the outage. Table t1 and
  // record r1 exist on the platform, so falling back to it would succeed and show up in the
  // counts.
  redis_server_.Stop();
  auto down = cache::TableCache().Get(bg(), *redis_, *records_, "p1", "t1", schema);
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().Text().starts_with("查询内存数据库错误,")) << down.error().Text();
  auto record = cache::TableDataCache().Get(bg(), *redis_, *records_, "p1", "t1", "r1");
  ASSERT_FALSE(record);
  EXPECT_TRUE(record.error().Text().starts_with("查询内存数据库错误,")) << record.error().Text();
  EXPECT_EQ(calls(kSchemaGet) + calls(kRecordGet), 0u);
  redis_server_.Start();
}
}  // namespace
}  // namespace kestrune::app
