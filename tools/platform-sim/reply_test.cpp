/*
 * Checks how Reply::FromJson reads scripts: the accepted forms must give the right code or fields,
 * and malformed ones the exact error text.
 */
#include "tools/platform-sim/reply.h"

#include <gtest/gtest.h>

namespace kestrune::platformsim {
namespace {
using nlohmann::json;

TEST(ReplyTest, ReadsTheThreeScriptForms) {
  auto error = Reply::FromJson(json{{"error", {{"code", "UNAVAILABLE"}, {"message", "down"}}}});
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(error->error_message, "down");

  // A numeric code works like a name, and the message may be left out.
  auto numeric = Reply::FromJson(json{{"error", {{"code", 16}}}});
  ASSERT_TRUE(numeric);
  EXPECT_EQ(numeric->code, grpc::StatusCode::UNAUTHENTICATED);

  auto message = Reply::FromJson(json{{"message", {{"job", "j-9"}}}});
  ASSERT_TRUE(message);
  EXPECT_FALSE(message->IsError());
  EXPECT_EQ(message->message, (json{{"job", "j-9"}}));

  // With neither "error" nor "message" present, the whole object becomes the reply's fields,
  // unchanged.
  auto response = Reply::FromJson(json{{"status", false}, {"info", "I"}, {"detail", "D"}});
  ASSERT_TRUE(response);
  EXPECT_EQ(response->message, (json{{"status", false}, {"info", "I"}, {"detail", "D"}}));
}

TEST(ReplyTest, RefusesBadScripts) {
  struct Case {
    json spec;
    std::string want;
  };
  // The cases follow the order of the checks in FromJson: not an object, an error that is no
  // object, an unknown code name, and code 0, which is OK.
  const Case cases[] = {
      {"ok", "reply: want an object, got \"ok\""},
      {{{"error", "down"}}, "reply error: want {\"code\": ..., \"message\": ...}"},
      {{{"error", {{"code", "DOWN"}}}}, "unknown gRPC status code \"DOWN\""},
      {{{"error", {{"code", 0}}}}, "reply error: code OK"},
  };
  for (const Case& c : cases) {
    auto reply = Reply::FromJson(c.spec);
    ASSERT_FALSE(reply) << c.spec.dump();
    EXPECT_EQ(reply.error().Text(), c.want);
  }
}
}  // namespace
}  // namespace kestrune::platformsim
