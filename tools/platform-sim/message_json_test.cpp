/*
 * Checks both conversions on two generated messages: an api response with a bytes field among
 * plain ones, and a health check with an enum and repeated nested errors. The first two tests go
 * from message to JSON, the last two from JSON to message, including the exact text of refusals.
 */
#include "tools/platform-sim/message_json.h"

#include <gtest/gtest.h>

#include "api/api.pb.h"
#include "engine/engine.pb.h"

namespace kestrune::platformsim {
namespace {
using nlohmann::json;

// Sets only `result` in each row, then compares the whole object, so a default field that went
// missing or an extra key would fail too.
TEST(MessageToJsonTest, EmbedsJsonBytesAndKeepsEveryField) {
  struct Case {
    std::string result;
    json want;
  };
  // The second row's bytes include the quotes, which makes them a JSON string, so they come out as
  // plain p. In the last row each of the two invalid bytes becomes its own replacement character.
  const Case cases[] = {
      {R"({"a":[1,2]})", json{{"a", {1, 2}}}},
      {"\"p\"", "p"},
      {"rtsp://cam/1", "rtsp://cam/1"},          // not JSON: kept as text
      {"", nullptr},                             // empty and absent bytes are the same
      {"\xff\xfe", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // invalid UTF-8 is replaced, never thrown on
  };
  for (const Case& c : cases) {
    api::Response response;
    response.set_result(c.result);
    json got = MessageToJson(response);
    EXPECT_EQ(got["result"], c.want) << "result: " << c.result;
    EXPECT_EQ(got,
              (json{{"status", false}, {"code", 0}, {"info", ""}, {"detail", ""}, {"result", c.want}, {"count", 0}}));
  }
}

TEST(MessageToJsonTest, WritesEnumsByNameAndRepeatedMessagesAsLists) {
  engine::HealthCheckResponse health;
  health.set_status(engine::HealthCheckResponse::SERVING);
  auto* error = health.add_errors();
  error->set_code(engine::Error::Run);
  error->set_message("boom");
  // The extra braces around the error make it a list with one object in it.
  EXPECT_EQ(MessageToJson(health), (json{{"status", "SERVING"}, {"errors", {{{"code", "Run"}, {"message", "boom"}}}}}));
}

TEST(JsonToMessageTest, FillsNamedFields) {
  api::Response response;
  ASSERT_TRUE(JsonToMessage(
      json{{"status", true}, {"code", 200}, {"info", "ok"}, {"result", {{"id", "p1"}}}, {"count", 3}}, response));
  EXPECT_TRUE(response.status());
  EXPECT_EQ(response.code(), 200);
  EXPECT_EQ(response.info(), "ok");
  // An object given to a bytes field is stored as compact JSON, without spaces.
  EXPECT_EQ(response.result(), R"({"id":"p1"})");
  EXPECT_EQ(response.count(), 3);

  // A JSON string goes into bytes as its text; null leaves them empty.
  ASSERT_TRUE(JsonToMessage(json{{"result", "live/stream/1"}}, response));
  EXPECT_EQ(response.result(), "live/stream/1");
  // The same response is used again and still holds the stream text, so this shows that null
  // overwrites a value instead of leaving it alone.
  ASSERT_TRUE(JsonToMessage(json{{"result", nullptr}}, response));
  EXPECT_EQ(response.result(), "");

  engine::HealthCheckResponse health;
  // Covers both ways to name an enum value: the status by number, the nested error's code by name.
  ASSERT_TRUE(JsonToMessage(json{{"status", 2}, {"errors", {{{"code", "Write"}, {"message", "disk"}}}}}, health));
  EXPECT_EQ(health.status(), engine::HealthCheckResponse::NOT_SERVING);
  ASSERT_EQ(health.errors_size(), 1);
  EXPECT_EQ(health.errors(0).code(), engine::Error::Write);
}

// The first row is refused before any field is looked at, so its error names the message type; the
// others get as far as a key and name that.
TEST(JsonToMessageTest, RefusesWhatDoesNotFitNamingTheField) {
  struct Case {
    json fields;
    std::string want;
  };
  const Case cases[] = {
      {json::array(), "api.Response: want an object of fields, got []"},
      {{{"job", "j"}}, "api.Response has no field job"},
      {{{"status", "yes"}}, "field status: want a truth value, got \"yes\""},
      {{{"code", 1.5}}, "field code: want an integer, got 1.5"},
      {{{"info", 7}}, "field info: want a text, got 7"},
  };
  for (const Case& c : cases) {
    api::Response response;
    auto ok = JsonToMessage(c.fields, response);
    ASSERT_FALSE(ok) << c.fields.dump();
    EXPECT_EQ(ok.error().Text(), c.want);
  }
  engine::HealthCheckResponse health;
  // Kept out of the table because its rows all fill an api response, and this case needs an enum
  // field.
  auto ok = JsonToMessage(json{{"status", "ALIVE"}}, health);
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error().Text(), "field status: want a value of the enum, got \"ALIVE\"");
}

}  // namespace
}  // namespace kestrune::platformsim
