// The service's own road through the data client against the simulated
// platform: the flow cache's query, a flow marked invalid when its time is
// over, and the reads of the timeout check. The domain reaches the client
// through the wiring's adapter, as the service does.

#include "src/app/flow_records_adapter.h"
#include "src/cache/flow_cache.h"
#include "src/flow/flow_start.h"
#include "tests/support/api_config.h"
#include "tests/support/data_client_fixture.h"
#include "tests/support/silent_listener.h"

namespace kestrune::app {
namespace {
using nlohmann::json;

// The odd values serve the checks: f3 is of another type, so the type filter has something to
// leave out; owner and secret must not pass a projection; f2 ended in 2020, so its time is over at
// any run; one record id is text and the other the number 7.
const char* const kRoadSeed = R"({"data": {"p1": {
  "flow": [
    {"id": "f1", "name": "日报", "type": "计划事件", "settings": {"type": "day", "hour": 8}, "status": "published",
     "publishFlow": [{"id": "n1"}], "disable": false, "owner": "u1"},
    {"id": "f2", "name": "过期", "type": "计划事件", "settings": {"type": "once"}, "status": "published",
     "publishFlow": [{"id": "n1"}], "endTime": "2020-01-01 00:00:00"},
    {"id": "f3", "name": "超时", "type": "报警事件", "settings": {"warningType": "timeout"}}],
  "table": [{"id": "t1", "title": "设备",
             "schema": {"properties": {"name": {"type": "string"}, "dept": {"type": "array"}}},
             "function": ["temp"]}],
  "records": {"t1": [{"id": "r1", "name": "泵1", "temp": 3, "secret": "x"}, {"id": 7, "name": "泵2"}]},
  "dataLatest": [{"tableId": "t1", "id": "r1", "tagId": "temp", "time": 1700000000, "value": 3.5, "off": true},
                 {"tableId": "t1", "id": 7, "tagId": "temp", "time": 1700000000, "value": 1, "off": false}]
}}})";

class DataRoadTest : public interfaces::DataClientFixture {
 protected:
  json Seed() const override { return json::parse(kRoadSeed); }

  // Reads the platform's own store, past client and cache, so a test sees what was really saved.
  // The id must be a stored one, since the result of Find is dereferenced at once.
  json storedFlow(const std::string& id) { return *platform_->store().Find("flow", "p1", id); }
  app::FlowRecordsAdapter& records() {
    if (!records_) records_ = std::make_unique<app::FlowRecordsAdapter>(data_);
    return *records_;
  }

  std::unique_ptr<app::FlowRecordsAdapter> records_;
};

// Checks the query from both ends: the flows as the cache returns them, then the recorded call
// behind them, with the project in a header and the type as the filter.
TEST_F(DataRoadTest, TheFlowCacheReadsOneKindWithItsColumns) {
  cache::FlowCache flows;
  auto list = flows.GetByType(records(), "p1", "计划事件");
  ASSERT_TRUE(list) << list.error().Text();
  // f1 and f2 match the type; f3 does not.
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].ID, "f1");
  EXPECT_EQ((*list)[0].Settings, json({{"type", "day"}, {"hour", 8}}));
  EXPECT_EQ((*list)[0].PublishFlow, json::parse(R"([{"id": "n1"}])"));
  EXPECT_EQ((*list)[1].EndTime, "2020-01-01 00:00:00");

  auto calls = platform_->Calls("/flow.FlowService/Query");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Header("x-request-project"), "p1");
  EXPECT_EQ(calls[0].request["query"]["filter"], json({{"type", "计划事件"}}));
  EXPECT_EQ(calls[0].request["query"]["project"], cache::FlowProjection());
  // Only the projected columns come back.
  EXPECT_FALSE(calls[0].reply.message["result"][0].contains("owner"));

  // The seed has no p2: such a project gives an empty list, not an error. A new cache is used, so
  // nothing read above can answer.
  auto none = cache::FlowCache().GetByType(records(), "p2", "计划事件");
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_TRUE(none->empty());
}

TEST_F(DataRoadTest, AFlowPastItsEndTimeIsMarkedInvalidOnThePlatform) {
  auto list = cache::FlowCache().GetByType(records(), "p1", "计划事件");
  ASSERT_TRUE(list) << list.error().Text();
  const auto& expired = (*list)[1];
  ASSERT_EQ(expired.ID, "f2");
  // f1 has no end time, so it passes, and the single update counted below belongs to f2 alone.
  EXPECT_TRUE(flow::CheckFlow(Context::Background(), records(), "p1", (*list)[0]));

  auto checked = flow::CheckFlow(Context::Background(), records(), "p1", expired);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().Text(), "流程 f2 的结束时间已到,不执行");
  auto updates = platform_->Calls("/flow.FlowService/Update");
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].request["id"], "f2");
  // The update carries the mark alone, not the whole flow.
  EXPECT_EQ(updates[0].request["data"], json({{"invalid", true}}));
  EXPECT_EQ(storedFlow("f2")["invalid"], true);
  EXPECT_FALSE(storedFlow("f1").contains("invalid"));

  // The next read sees the change, and the check now stops earlier.
  list = cache::FlowCache().GetByType(records(), "p1", "计划事件");
  ASSERT_TRUE(list) << list.error().Text();
  EXPECT_EQ((*list)[1].Invalid, true);
  // f2 is still past its end time, but the mark is tested first, so the text differs from the
  // first refusal.
  checked = flow::CheckFlow(Context::Background(), records(), "p1", (*list)[1]);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().Text(), "流程 f2 已经失效");
}

TEST_F(DataRoadTest, TheTimeoutCheckReadsSchemasRecordsAndLatestValues) {
  json schema;
  auto bytes = data_->Get(Context::Background(), "table", "p1", "t1", &schema);
  ASSERT_TRUE(bytes) << bytes.error().Text();
  // The call returns the raw reply and also fills the destination; both must hold the same
  // document.
  EXPECT_EQ(json::parse(*bytes), schema);
  EXPECT_EQ(schema["title"], "设备");

  json record;
  // The id is passed as text yet finds the record whose id is the number 7, and it comes back as a
  // number.
  bytes = data_->GetData(Context::Background(), "p1", "t1", "7", &record);
  ASSERT_TRUE(bytes) << bytes.error().Text();
  EXPECT_EQ(record, json({{"id", 7}, {"name", "泵2"}}));

  json records;
  // The projection names neither id nor secret, but id comes back all the same. Record 7 has no
  // temp and gets no member for it, neither null nor 0.
  const json projection = {{"project", {{"name", 1}, {"dept", 1}, {"temp", 1}}}};
  auto queried = data_->QueryData(Context::Background(), "p1", "t1", projection, &records);
  ASSERT_TRUE(queried) << queried.error().Text();
  EXPECT_EQ(records, json::parse(R"([{"id": "r1", "name": "泵1", "temp": 3}, {"id": 7, "name": "泵2"}])"));

  json latest;
  const json points = json::parse(R"([{"tableId": "t1", "id": "r1", "tagId": "temp"},
                                      {"tableId": "t1", "id": 7, "tagId": "temp"}])");
  auto posted = data_->Post(Context::Background(), "dataLatest", "p1", points, &latest);
  ASSERT_TRUE(posted) << posted.error().Text();
  // Two points asked, two values back in the same order: off is true for r1 and false for 7.
  ASSERT_EQ(latest.size(), 2u);
  EXPECT_EQ(latest[0]["off"], true);
  EXPECT_EQ(latest[0]["value"], 3.5);
  EXPECT_EQ(latest[1]["off"], false);
}

// A platform that takes connections and never answers: the flow list ends at
// the call deadline instead of holding a registration for ever.
TEST(SilentPlatformTest, TheFlowListEndsAtTheCallDeadline) {
  testing::SilentListener listener;
  ASSERT_NE(listener.port(), 0);

  testing::PlatformStackOptions options;
  // The stack gets no instance of its own, so the calls go to the silent one registered below.
  options.instances = {};
  options.etcd = &testing::SharedEtcd();
  testing::PlatformStack stack(std::move(options));
  platformsim::InstanceInfo silent{.id = "silent", .grpc_address = "127.0.0.1:" + std::to_string(listener.port())};
  ASSERT_TRUE(platformsim::Register(stack.registrar(), platformsim::InstanceRecords(silent)));

  // A timeout of 1 in place of the default 120 lets the test end soon.
  auto built = apiclient::BuildClient(stack.etcd(), testing::ConfigFrom(R"({"type": "tenant", "ak": "ak1", "sk": "sk1",
                                                                        "timeout": 1})"));
  FlowRecordsAdapter records(interfaces::NewDataAquisitionClient(built.client));
  auto list = cache::FlowCache().GetByType(records, "p1", "计划事件");
  ASSERT_FALSE(list);
  // The call's own deadline ends it: the token fetch from the silent platform
  // does not hold it longer (gRPC's status or the wait's, whichever ends first).
  const std::string text = list.error().Text();
  EXPECT_TRUE(text.find("DeadlineExceeded") != std::string::npos ||
              text.find("context deadline exceeded") != std::string::npos)
      << text;
  built.cleanup();
}
}  // namespace
}  // namespace kestrune::app
