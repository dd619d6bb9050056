/*
 * Sends one Query and one Update through the adapter to a fake data client, then reads the fake's
 * recorded calls to see which table, project, id and body arrived. A second round makes the fake
 * fail and expects its error text to come back unaltered from both methods.
 */
#include "src/app/flow_records_adapter.h"

#include <gtest/gtest.h>

#include "src/interfaces/fake_data.h"

namespace kestrune::app {
namespace {

TEST(FlowRecordsAdapterTest, ReachesTableFlowOfTheDataClient) {
  auto data = std::make_shared<interfaces::FakeDataClient>();
  data->SetQueryReply("flow", nlohmann::json::parse(R"([{"id":"f1"}])"));
  FlowRecordsAdapter records(data);
  const nlohmann::json query = {{"filter", {{"type", "计划事件"}}}};
  nlohmann::json got;
  ASSERT_TRUE(records.Query(Context::Background(), "p1", query, &got).has_value());
  EXPECT_EQ(got, nlohmann::json::parse(R"([{"id":"f1"}])"));
  ASSERT_TRUE(records.Update(Context::Background(), "p1", "f1", {{"invalid", true}}, nullptr).has_value());

  // Taken before the failing round below, so the count of two covers just the successful Query and
  // Update.
  const auto calls = data->Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].op + " " + calls[0].table + " " + calls[0].project, "Query flow p1");
  EXPECT_EQ(calls[0].data, query);
  EXPECT_EQ(calls[1].op + " " + calls[1].table + " " + calls[1].project + " " + calls[1].id, "Update flow p1 f1");
  EXPECT_EQ(calls[1].data, nlohmann::json({{"invalid", true}}));

  data->FailWith(Error::New("连接失败"));
  EXPECT_EQ(records.Query(Context::Background(), "p1", query, &got).error().Text(), "连接失败");
  EXPECT_EQ(records.Update(Context::Background(), "p1", "f1", {}, nullptr).error().Text(), "连接失败");
}
}  // namespace
}  // namespace kestrune::app
