/*
 * Runs the flow cache against a fake platform and a fake Redis, and tells hits from misses by how
 * many queries reach the platform. Each test builds its own fake and cache, so its counts start at
 * zero. Expiry is checked with a test clock instead of real waiting. The last test runs two reads
 * on their own threads and holds the first one open, to show the second waiting for room in the
 * byte budget.
 */
#include "src/cache/flow_cache.h"

#include <gtest/gtest.h>

#include <future>

#include "src/cache/fake_flow_records.h"
#include "src/redisdb/fake_client.h"
#include "tests/support/eventually.h"

namespace kestrune::cache {
namespace {

// Queries sent to the platform so far; a read that leaves the number unchanged was answered from
// memory.
size_t queries(const FakeFlowRecords& data) { return data.Count("Query"); }

TEST(FlowCacheTest, ReadsOncePerListUntilDropped) {
  FakeFlowRecords data;
  data.SetQueryReply(nlohmann::json::parse(R"([{"id":"f1","name":"n1"},{"id":"f2"}])"));
  redisdb::FakeClient redis;
  FlowCache cache;
  auto first = cache.GetByType(data, "p1", "计划事件");
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(first->size(), 2u);
  EXPECT_EQ((*first)[0].Name, "n1");
  ASSERT_TRUE(cache.GetByType(data, "p1", "计划事件").has_value());
  EXPECT_EQ(queries(data), 1u);

  // The first recorded call is the miss above: the kind travels as the filter's "type", next to
  // the sixteen columns.
  const auto call = data.Calls()[0];
  EXPECT_EQ(call.project, "p1");
  EXPECT_EQ(call.data["filter"], nlohmann::json({{"type", "计划事件"}}));
  EXPECT_EQ(call.data["project"].size(), 16u);

  // Project and kind are both part of the key, so changing either one misses: the count goes from
  // 1 to 3.
  ASSERT_TRUE(cache.GetByType(data, "p2", "计划事件").has_value());
  ASSERT_TRUE(cache.GetByType(data, "p1", "报警事件").has_value());
  EXPECT_EQ(queries(data), 3u);

  // Drops one key only. The next read of p1 queries again (3 to 4), and the read of p2 after it is
  // a hit.
  ASSERT_TRUE(cache.TriggerDeleteType(Context::Background(), redis, "p1", "计划事件").has_value());
  ASSERT_TRUE(cache.GetByType(data, "p1", "计划事件").has_value());
  ASSERT_TRUE(cache.GetByType(data, "p2", "计划事件").has_value());  // other projects stay cached
  EXPECT_EQ(queries(data), 4u);
}

TEST(FlowCacheTest, ListsLiveSixtySeconds) {
  FakeFlowRecords data;
  base::TestClock clock(base::TimePoint(std::chrono::seconds(1'714'521'600)));
  FlowCache cache(clock.AsNow());
  struct Case {
    int advance;  // seconds, before the read
    // running total after the read, not the queries of this step alone
    size_t queries;
  };
  // Read at 0 (miss), 59 (hit), 60 (expired: miss), then 119 and 120 from that read.
  const Case cases[] = {{0, 1}, {59, 1}, {1, 2}, {59, 2}, {1, 3}};
  int at = 0;
  for (const Case& c : cases) {
    clock.Advance(std::chrono::seconds(c.advance));
    at += c.advance;
    ASSERT_TRUE(cache.GetByType(data, "p1", "计划事件").has_value()) << "at " << at << " s";
    // The hit at 59 s does not extend the entry's life, or the read at 60 s would still be a hit.
    // The query at 60 s starts a new minute.
    EXPECT_EQ(queries(data), c.queries) << "at " << at << " s";
  }
}

TEST(FlowCacheTest, AHitGivesTheSameRecordsAndEachCallerItsOwn) {
  const auto records = nlohmann::json::parse(R"([
    {"id":"f1","name":"n1","settings":{"type":"day","startTime":{"hour":8}},"publishFlow":[{"id":"a"}],
     "flow":{"nodes":[{"id":"a"}]},"startTime":"2024-05-01 08:00:00","disable":false,"extra":{"k":1.5}},
    {"id":"f2","invalid":true}])");
  FakeFlowRecords data;
  data.SetQueryReply(records);
  FlowCache cache;
  auto fetched = cache.GetByType(data, "p1", "计划事件");
  auto hit = cache.GetByType(data, "p1", "计划事件");
  ASSERT_TRUE(fetched.has_value());
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ(queries(data), 1u);
  // Built from the full records, so the two fields that list decoding leaves out have to be
  // cleared before comparing.
  auto expected = records.get<FlowList>();
  for (auto& f : expected) f.Flow = f.Extra = nullptr;  // a list keeps neither
  EXPECT_EQ(nlohmann::json(*fetched), nlohmann::json(expected));
  // The hit is decoded from the stored reply text, not copied from the first result, so this
  // checks that both ways give the same records.
  EXPECT_EQ(nlohmann::json(*hit), nlohmann::json(*fetched));

  (*hit)[0].Settings["startTime"]["hour"] = 9;  // a caller's change stays its own
  // A third decode of the same text: the hour is 8 again, not the 9 written into the earlier
  // result.
  auto again = cache.GetByType(data, "p1", "计划事件");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ((*again)[0].Settings["startTime"]["hour"], 8);
}

TEST(FlowCacheTest, EmptyListsAreCachedFailuresAreNot) {
  FakeFlowRecords data;
  // An empty array still has text to store, so it passes the cache's check for empty text and the
  // second read is a hit.
  data.SetQueryReply(nlohmann::json::array());
  FlowCache cache;
  ASSERT_TRUE(cache.GetByType(data, "p1", "计划事件")->empty());
  ASSERT_TRUE(cache.GetByType(data, "p1", "计划事件").has_value());
  EXPECT_EQ(queries(data), 1u);

  FakeFlowRecords failing;
  failing.FailWith(Error::New("连接失败"));
  auto failed = cache.GetByType(failing, "p9", "计划事件");
  // Each layer puts its own prefix in front: the public call, then the platform read, then the
  // cause.
  EXPECT_EQ(failed.error().Text(), "按类型查询流程错误,查询接口错误,连接失败");
  EXPECT_FALSE(cache.GetByType(failing, "p9", "计划事件").has_value());
  // A failed read returns before anything is stored, so both calls reached the platform.
  EXPECT_EQ(queries(failing), 2u);
}

TEST(FlowCacheTest, RedisFailureIsReportedAfterTheMemoryDrop) {
  FakeFlowRecords data;
  data.SetQueryReply(nlohmann::json::array());
  redisdb::FakeClient redis;
  redis.FailWith(Error::New("connection refused"));
  FlowCache cache;
  ASSERT_TRUE(cache.GetByType(data, "p1", "计划事件").has_value());
  auto dropped = cache.TriggerDeleteType(Context::Background(), redis, "p1", "计划事件");
  EXPECT_EQ(dropped.error().Text(), "删除缓存数据错误, connection refused");
  ASSERT_TRUE(cache.GetByType(data, "p1", "计划事件").has_value());
  // One query filled the entry and one followed the drop: the memory entry goes first, so the
  // Redis error cannot keep it alive.
  EXPECT_EQ(queries(data), 2u);
}
// Project "held"'s query decodes its list and then waits for the gate before
// it returns, so its read goes on holding what it took; any other decodes and
// returns at once.
class GatedRecords final : public FlowRecords {
 public:
  explicit GatedRecords(nlohmann::json reply) : reply_(std::move(reply)) {}
  Result<void> Query(const Context&, std::string_view project, const nlohmann::json&,
                     apiclient::Destination dest) override {
    // Runs the cache's decode callback, which sizes the read's grant to four times the reply. The
    // grant is given back only after this query returns.
    auto decoded = dest.Decode(reply_);
    if (project == "held") {
      // A promise can be set once, so "held" may be queried only once per object.
      decodedHeld.set_value();
      gate_.wait_for(std::chrono::seconds(30));  // a failed test still ends
    }
    return decoded;
  }
  Result<void> Update(const Context&, std::string_view, std::string_view, const nlohmann::json&,
                      apiclient::Destination) override {
    return {};
  }
  void Open() { open_.set_value(); }
  std::promise<void> decodedHeld;

 private:
  const nlohmann::json reply_;
  // Has to stand before gate_, whose initializer takes its future: members are initialized in the
  // order of declaration.
  std::promise<void> open_;
  std::shared_future<void> gate_ = open_.get_future().share();
};

// Two lists that do not fit side by side in what the reads may take: the
// second waits until the first read has ended, then reads.
TEST(FlowCacheTest, ListsReadAtOnceTakeNoMoreThanTheirBudget) {
  nlohmann::json list = nlohmann::json::array();
  for (int i = 0; i < 2000; ++i) list.push_back({{"id", "f" + std::to_string(i)}, {"name", std::string(200, 'x')}});
  const size_t replyBytes = list.dump().size();
  GatedRecords data(list);
  FlowCache cache(base::SystemNow, 6 * replyBytes);  // room for one read (about 4x its reply), not two

  // On its own thread, because this call blocks at the gate. Both futures are declared after the
  // records and the cache, so an early return joins the threads while those still exist.
  auto held = std::async(std::launch::async, [&] { return cache.GetByType(data, "held", "计划事件"); });
  // The second read may start only when the first has its room, or either of them could be the one
  // that waits.
  ASSERT_EQ(data.decodedHeld.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // This key has no earlier cost, so the read takes nothing before it asks. It waits once its
  // reply has come: about 4 of the 6 shares are held, and the 2 left are too few.
  auto second = std::async(std::launch::async, [&] { return cache.GetByType(data, "second", "计划事件"); });
  EXPECT_TRUE(testing::Eventually([&] { return cache.ReadsWaiting() == 1; })) << "the second read did not wait";
  EXPECT_EQ(second.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  // Lets the held query return, which releases its grant and wakes the second read.
  data.Open();
  ASSERT_EQ(held.get().value().size(), 2000u);
  ASSERT_EQ(second.get().value().size(), 2000u);
  EXPECT_EQ(cache.ReadsWaiting(), 0u);
}
}  // namespace
}  // namespace kestrune::cache
