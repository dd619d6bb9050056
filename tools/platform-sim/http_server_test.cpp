// The HTTP side's answers, in the order it checks, and its call records.
// ServeHttp is called directly: no network.
#include <gtest/gtest.h>

#include "tools/platform-sim/http_server.h"

namespace kestrune::platformsim {
namespace {
using nlohmann::json;

// Sends GET calls that fail one check after another, then two that succeed, all against one
// platform with one issued token.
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
  // Bodies are compared as exact text. The JSON library keeps object keys sorted, so "message"
  // comes before "reason" although errorJson names them the other way round. The second row sends
  // a valid token without the "Bearer " prefix, which still counts as missing.
  const Case cases[] = {
      {"/spm/project",
       {},
       std::nullopt,
       401,
       R"({"code":401,"message":"missing bearer token","reason":"UNAUTHORIZED"})"},
      {"/spm/project",
       {{"authorization", (*token)["accessToken"]}},
       std::nullopt,
       401,
       R"({"code":401,"message":"missing bearer token","reason":"UNAUTHORIZED"})"},
      {"/spm/project",
       {{"authorization", "Bearer nope"}},
       std::nullopt,
       401,
       R"({"code":401,"message":"invalid or expired token","reason":"UNAUTHORIZED"})"},
      {"/core/t/schema",
       {{"authorization", bearer}},
       std::nullopt,
       400,
       R"({"code":400,"message":"missing x-request-project header","reason":"BAD_REQUEST"})"},
      {"/spm/project", {{"authorization", bearer}}, "{", 400, "query is not JSON"},
      {"/spm/project", {{"authorization", bearer}}, R"({"filter": {"id": "p2"}})", 200, R"([{"id":"p2"}])"},
      {"/core/t/schema",
       {{"authorization", bearer}, {"x-request-project", "p1"}},
       std::nullopt,
       200,
       R"([{"id":"t1"}])"},
  };
  for (const auto& c : cases) {
    // Cleared for each row because several rows share a path; the count of one below would
    // otherwise grow.
    platform.ClearCalls();
    HttpAnswer a = ServeHttp(platform, {"GET", c.path, c.headers, c.query, ""}, "i1");
    EXPECT_EQ(a.status, c.status) << c.path << " " << a.body;
    EXPECT_EQ(a.body, c.body) << c.path;
    auto calls = platform.Calls("GET " + c.path);
    ASSERT_EQ(calls.size(), 1u) << c.path;
    EXPECT_EQ(calls[0].instance, "i1");
    // The log keeps the query as the text that was sent, even when it is not valid JSON such as
    // "{", and null when there was none.
    EXPECT_EQ(calls[0].request["query"], c.query ? json(*c.query) : json());
    EXPECT_EQ(calls[0].reply.message["status"], c.status);
  }
}
// The rows run in order on one store, so each starts from what the rows before it left behind.
TEST(SimHttpTest, TheLatestControlSwitchesAPointOffAndOn) {
  auto store = Store::FromJson(json::parse(R"({"data": {"p1": {"dataLatest": [
    {"tableId": "t1", "id": 7, "tagId": "temp", "value": 1, "off": false}]}}})"));
  ASSERT_TRUE(store) << store.error().Text();
  Platform platform(std::move(*store));
  struct Case {
    std::string body;
    int status;
    json latest;  // the project's latest values afterwards
  };
  // The seeded point after the first row: "off" has changed, while the value 1 and the numeric id
  // 7 are kept, although that row names the id as the text "7".
  const json off_seven = {{"tableId", "t1"}, {"id", 7}, {"tagId", "temp"}, {"value", 1}, {"off", true}};
  // In order: switch the seeded point off, set a point that does not exist yet and is therefore
  // appended, and switch the first on again. The last three are refused for an incomplete point, a
  // missing project and malformed JSON. A null in the last column skips the comparison of the
  // stored values.
  const Case cases[] = {
      {R"({"project": "p1", "tableId": "t1", "id": "7", "tagId": "temp", "off": true})", 200, json::array({off_seven})},
      {R"({"project": "p1", "tableId": "t1", "id": "r2", "tagId": "temp", "off": true, "value": 2.5})", 200,
       json::array({off_seven, {{"tableId", "t1"}, {"id", "r2"}, {"tagId", "temp"}, {"off", true}, {"value", 2.5}}})},
      {R"({"project": "p1", "tableId": "t1", "id": 7, "tagId": "temp", "off": false})", 200, nullptr},
      {R"({"project": "p1", "id": 7, "off": true})", 400, nullptr},
      {R"({"tableId": "t1", "id": 7, "tagId": "temp"})", 400, nullptr},
      {"[", 400, nullptr},
  };
  for (const auto& c : cases) {
    HttpAnswer a = ServeHttp(platform, {"POST", "/sim/latest", {}, std::nullopt, c.body}, "i1");
    EXPECT_EQ(a.status, c.status) << c.body << " " << a.body;
    if (!c.latest.is_null()) {
      EXPECT_EQ(platform.store().Latest("p1"), c.latest) << c.body;
    }
  }
  // The fourth row asked for "off": true on id 7 without its table and tag; the value is still
  // false from the third row, so the refused call changed nothing.
  EXPECT_EQ(platform.store().Latest("p1")[0]["off"], false);
  // Refused control calls are logged as well, so the count equals the number of rows.
  EXPECT_EQ(platform.Calls("POST /sim/latest").size(), std::size(cases));
}
}  // namespace
}  // namespace kestrune::platformsim
