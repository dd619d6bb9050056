// The HTTP side's answers, in the order it checks, and its call records.
// ServeHttp is called directly: no network.
#include <gtest/gtest.h>

#include "tools/platform-sim/http_server.h"

namespace kestrune::platformsim {
namespace {
using nlohmann::json;

TEST(SimHttpTest, AnswersInOrderAndRecordsEveryCall) {
  auto store = Store::FromJson(json::parse(R"({
    "credentials": [{"ak": "ak", "sk": "sk"}],
    "projects": [{"id": "p1"}, {"id": "p2"}],
    "data": {"p1": {"table": [{"id": "t1"}]}}})"));
  ASSERT_TRUE(store) << store.error().Text();
  Platform platform(std::move(*store));
  auto token = platform.tokens().Issue("ak", "sk");
  ASSERT_TRUE(token) << token.error().Text();
  const std::string bearer = "Bearer " + (*token)["accessToken"].get<std::string>();

  struct Case {
    std::string path;
    Metadata headers;
    std::optional<std::string> query;
    int status;
    std::string body;  // JSON text for JSON answers
  };
  const Case cases[] = {
      {"/spm/project", {}, std::nullopt, 401,
       R"({"code":401,"message":"missing bearer token","reason":"UNAUTHORIZED"})"},
      {"/spm/project", {{"authorization", (*token)["accessToken"]}}, std::nullopt, 401,
       R"({"code":401,"message":"missing bearer token","reason":"UNAUTHORIZED"})"},
      {"/spm/project", {{"authorization", "Bearer nope"}}, std::nullopt, 401,
       R"({"code":401,"message":"invalid or expired token","reason":"UNAUTHORIZED"})"},
      {"/core/t/schema", {{"authorization", bearer}}, std::nullopt, 400,
       R"({"code":400,"message":"missing x-request-project header","reason":"BAD_REQUEST"})"},
      {"/spm/project", {{"authorization", bearer}}, "{", 400, "query is not JSON"},
      {"/spm/project", {{"authorization", bearer}}, R"({"filter": {"id": "p2"}})", 200, R"([{"id":"p2"}])"},
      {"/core/t/schema", {{"authorization", bearer}, {"x-request-project", "p1"}}, std::nullopt, 200,
       R"([{"id":"t1"}])"},
  };
  for (const auto& c : cases) {
    platform.ClearCalls();
    HttpAnswer a = ServeHttp(platform, {"GET", c.path, c.headers, c.query, ""}, "i1");
    EXPECT_EQ(a.status, c.status) << c.path << " " << a.body;
    EXPECT_EQ(a.body, c.body) << c.path;
    auto calls = platform.Calls("GET " + c.path);
    ASSERT_EQ(calls.size(), 1u) << c.path;
    EXPECT_EQ(calls[0].instance, "i1");
    EXPECT_EQ(calls[0].request["query"], c.query ? json(*c.query) : json());
    EXPECT_EQ(calls[0].reply.message["status"], c.status);
  }
}
}  // namespace
}  // namespace kestrune::platformsim
