/*
 * Runs datacall::Run against an in-memory fake client, so no platform is needed. The tests show
 * that a refused request makes no client call, that accepted requests arrive with their arguments
 * in the right places and the query reply comes back wrapped in JSON, and that a client error is
 * passed on. The fake is primed first, then Run is called, then the recorded calls are read.
 */
#include "tools/data-call/commands.h"

#include <gtest/gtest.h>

#include "src/interfaces/fake_data.h"

namespace kestrune::datacall {
namespace {
using nlohmann::json;

TEST(DataCallTest, RefusesBeforeSendingAnything) {
  struct Case {
    Request req;
    std::string want;
  };
  // Each request lists operation, kind, project, id and JSON text. "Flow" is refused because kinds
  // match with case.
  const Case cases[] = {
      {{"replace", "flow", "p1", "f1", "{}"}, "unknown operation \"replace\""},
      {{"update", "table", "p1", "t1", R"({"a": 1})"},
       "update does not serve the kind \"table\"; it serves: flow, systemVariable"},
      {{"delete", "Flow", "p1", "f1", ""}, "delete does not serve the kind \"Flow\"; it serves: table, systemVariable"},
      {{"query", "flow", "p1", "", "{filter: 1}"}, "query: the argument is not JSON: {filter: 1}"},
  };
  for (const Case& c : cases) {
    interfaces::FakeDataClient data;
    auto answer = datacall::Run(Context::Background(), data, c.req);
    ASSERT_FALSE(answer) << c.want;
    EXPECT_EQ(answer.error().Text(), c.want);
    EXPECT_TRUE(data.Calls().empty()) << c.want;
  }
}

TEST(DataCallTest, ForwardsTheRequestAndPrintsTheAnswer) {
  interfaces::FakeDataClient data;
  // The total 37 differs from the single record, which proves that "count" is taken from the reply
  // and not from the list's length.
  data.SetQueryReply("flow", json::parse(R"([{"id": "f1"}])"), 37);
  auto answer =
      datacall::Run(Context::Background(), data, {"query", "flow", "p1", "", R"({"filter": {"type": "计划事件"}})"});
  ASSERT_TRUE(answer) << answer.error().Text();
  EXPECT_EQ(*answer, json::parse(R"({"result": [{"id": "f1"}], "count": 37})"));

  answer = datacall::Run(Context::Background(), data, {"update", "flow", "p1", "f1", R"({"invalid": true})"});
  ASSERT_TRUE(answer) << answer.error().Text();
  // Here the kind position carries the table id, so "t1" must arrive as the table and "r1" as the
  // record id.
  answer = datacall::Run(Context::Background(), data, {"get-data", "t1", "", "r1", ""});
  ASSERT_TRUE(answer) << answer.error().Text();

  // The fake lists calls in the order made, so index 0 is the query above.
  auto calls = data.Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].data, json::parse(R"({"filter": {"type": "计划事件"}})"));
  EXPECT_EQ(calls[1].op, "Update");
  EXPECT_EQ(calls[1].id, "f1");
  EXPECT_EQ(calls[1].data, json({{"invalid", true}}));
  EXPECT_EQ(calls[2].op, "GetData");
  EXPECT_EQ(calls[2].table, "t1");
  EXPECT_EQ(calls[2].id, "r1");
}

TEST(DataCallTest, AFailureComesBackAsTheClientReportedIt) {
  interfaces::FakeDataClient data;
  const Error down = Error::New("调用流程grpc错误,请求错误, down");
  data.FailWith(down);
  auto answer = datacall::Run(Context::Background(), data, {"query", "flow", "p1", "", ""});
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().Is(down));
}
}  // namespace
}  // namespace kestrune::datacall
