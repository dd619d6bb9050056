// Discovery records, the instance filter, settings text, failure shapes and
// the per-call credential's decisions that need no platform.
#include <gtest/gtest.h>

#include <future>

#include "src/apiclient/auth.h"
#include "src/apiclient/centre.h"
#include "src/apiclient/errors.h"
#include "src/apiclient/filter.h"
#include "src/apiclient/no_token.h"
#include "src/apiclient/settings.h"
#include "src/apiclient/token_flight.h"

namespace kestrune::apiclient {
namespace {
using Meta = std::map<std::string, std::string>;

// Pins the direction of the match: the instance's pairs must be found in the filter, not the other
// way round. An instance with {env: prod, zone: a} fails a filter of {env: prod}, while one with
// just {env: prod} passes a filter that also names a zone. An instance without metadata fails a
// non-empty filter, and an empty filter accepts either kind.
TEST(ApiFilterTest, AcceptsByMetadata) {
  struct Case {
    const char* name;
    Meta want;
    Meta instance;
    bool accepted;
  };
  const Case cases[] = {
      {"equal", {{"env", "prod"}}, {{"env", "prod"}}, true},
      {"instance has more keys", {{"env", "prod"}}, {{"env", "prod"}, {"zone", "a"}}, false},
      {"instance without metadata", {{"env", "prod"}}, {}, false},
      {"other value", {{"env", "prod"}}, {{"env", "test"}}, false},
      {"filter has more keys", {{"env", "prod"}, {"zone", "a"}}, {{"env", "prod"}}, true},
      {"empty filter, no metadata", {}, {}, true},
      {"empty filter, metadata", {}, {{"env", "x"}}, true},
  };
  for (const auto& c : cases) {
    ServiceInstance instance{
        .ID = "i", .Name = "core", .Version = "v1", .Metadata = c.instance, .Endpoints = {"grpc://h:1"}};
    auto out = Metadata(c.want)(Context::Background(), {instance});
    EXPECT_EQ(out.size(), c.accepted ? 1u : 0u) << c.name;
  }
}

// A service's own metadata wins over the settings-wide one, which remains the fallback both for an
// entry with empty metadata (flow) and for no entry at all (spm).
TEST(ApiFilterTest, ServiceEntryReplacesSettingsMetadata) {
  Config cfg;
  cfg.Metadata = {{"env", "prod"}};
  cfg.Services["core"].Metadata = {{"env", "test"}};
  cfg.Services["flow"];  // an entry without metadata does not replace
  EXPECT_EQ(FilterOf(cfg, "core"), (Meta{{"env", "test"}}));
  EXPECT_EQ(FilterOf(cfg, "flow"), (Meta{{"env", "prod"}}));
  EXPECT_EQ(FilterOf(cfg, "spm"), (Meta{{"env", "prod"}}));
}

TEST(ApiRegistryTest, ParsesRecordsAndPicksEndpoints) {
  auto instance = ParseInstance(
      R"({"id":"a","name":"core","version":"v1","metadata":{"env":"prod"},
          "endpoints":["http://h:80","grpc://h:9000?isSecure=false","grpc://h:9001"]})");
  ASSERT_TRUE(instance) << instance.error().Text();
  EXPECT_EQ(instance->Name, "core");
  EXPECT_EQ(instance->Metadata, (Meta{{"env", "prod"}}));
  // Two grpc endpoints are listed; the first in order is taken, and both its scheme and its query
  // are cut off, which leaves a plain host and port.
  EXPECT_EQ(EndpointOf(*instance, "grpc"), "h:9000");
  EXPECT_EQ(EndpointOf(*instance, "http"), "h:80");
  instance->Endpoints = {"http://h:80"};
  // A missing scheme yields an empty string instead of an error, so a caller has to test for it.
  EXPECT_EQ(EndpointOf(*instance, "grpc"), "");
  EXPECT_FALSE(ParseInstance("{not json"));
}

TEST(ApiSettingsTest, SecretIsMaskedInLogText) {
  Config cfg;
  cfg.AK = "ak1";
  cfg.SK = "very-secret";
  cfg.Metadata = {{"env", "prod"}};
  const auto text = MaskedConfig(cfg);
  // Searches for the whole secret rather than for a particular mask, so the way SK is masked may
  // change; AK and the metadata must stay readable.
  EXPECT_EQ(text.find("very-secret"), std::string::npos) << text;
  EXPECT_NE(text.find("AK:ak1"), std::string::npos) << text;
  EXPECT_NE(text.find("Metadata:map[env:prod]"), std::string::npos) << text;
}

// Both shapes put the reply's detail into the text. In the record, shape A's message is checked
// against the info, shape B's codes against the reply's code and a fixed 400. Info and detail hold
// different letters so that a swap shows up.
TEST(ApiErrorsTest, FailureShapes) {
  api::Response reply;
  reply.set_code(7);
  reply.set_info("I");
  reply.set_detail("D");
  auto a = ShapeA(&reply);
  EXPECT_EQ(a.Text(), "响应不成功, D");
  ASSERT_NE(a.AsResponse(), nullptr);
  EXPECT_EQ(a.AsResponse()->Message, "I");

  auto b = ShapeB(&reply);
  EXPECT_EQ(b.Text(), "响应不成功, D");
  ASSERT_NE(b.AsResponse(), nullptr);
  EXPECT_EQ(b.AsResponse()->Code, 7);
  EXPECT_EQ(b.AsResponse()->StatusCode, 400);
  EXPECT_FALSE(b.AsResponse()->ERR);

  // A null reply is allowed: the text keeps its prefix and separator with an empty detail, and the
  // code falls to 0.
  auto missing = ShapeB(nullptr);
  EXPECT_EQ(missing.Text(), "响应不成功, ");
  EXPECT_EQ(missing.AsResponse()->Code, 0);
}

// Key case is ignored, and a body that does not decode as a whole becomes the message verbatim
// with code 0. A code of the wrong type, "x", discards the message "m" too; [1] is valid JSON but
// no object, so it ends the same way.
TEST(ApiErrorsTest, HttpErrorBodies) {
  struct Case {
    const char* body;
    int code;
    const char* message;
  };
  const Case cases[] = {
      {R"({"code": 40001, "message": "bad"})", 40001, "bad"},
      {R"({"Code": 7, "MESSAGE": "upper"})", 7, "upper"},
      {"not json", 0, "not json"},
      {R"({"code": "x", "message": "m"})", 0, R"({"code": "x", "message": "m"})"},
      {"[1]", 0, "[1]"},
  };
  for (const auto& c : cases) {
    auto err = ParseBody(400, c.body);
    ASSERT_NE(err.AsResponse(), nullptr) << c.body;
    EXPECT_EQ(err.AsResponse()->Code, c.code) << c.body;
    EXPECT_EQ(err.AsResponse()->Message, c.message) << c.body;
    EXPECT_EQ(err.AsResponse()->StatusCode, 400) << c.body;
    EXPECT_EQ(err.Text(), c.message) << c.body;
  }
}

// An empty string, a zero and an empty object count as gaps; a non-empty value stays. Keys are
// compared exactly, so projectId and projectid end up side by side. Objects are merged at depth:
// core keeps env a and gains zone z, and flow is added whole.
TEST(ApiCentreTest, FillGapsTakesOnlyEmptyOrMissingValues) {
  using nlohmann::json;
  struct Case {
    json into, section, want;
  };
  const Case cases[] = {
      {{{"ak", "mine"}}, {{"ak", "theirs"}}, {{"ak", "mine"}}},
      {{{"ak", ""}}, {{"ak", "theirs"}}, {{"ak", "theirs"}}},
      {{{"timeout", 0}}, {{"timeout", 30}}, {{"timeout", 30}}},
      {{{"projectId", "p1"}}, {{"projectid", "p2"}}, {{"projectId", "p1"}, {"projectid", "p2"}}},
      {{{"metadata", json::object()}}, {{"metadata", {{"env", "prod"}}}}, {{"metadata", {{"env", "prod"}}}}},
      {{{"services", {{"core", {{"metadata", {{"env", "a"}}}}}}}},
       {{"services", {{"core", {{"metadata", {{"env", "b"}, {"zone", "z"}}}}}, {"flow", 1}}}},
       {{"services", {{"core", {{"metadata", {{"env", "a"}, {"zone", "z"}}}}}, {"flow", 1}}}}},
  };
  for (const auto& c : cases) {
    json into = c.into;
    FillGaps(into, c.section);
    EXPECT_EQ(into, c.want) << c.into.dump();
  }
}

// Paths ignore case (app.zone finds App.Zone), a number is written as text, and text after a colon
// is the default. In b, Port gives 8, the first Nope its default d and the second nothing, hence
// x-8-d- with a trailing dash.
TEST(ApiCentreTest, Placeholders) {
  nlohmann::json tree = {{"App",
                          {{"Zone", "z1"},
                           {"Port", 8},
                           {"API", {{"a", "${app.zone}"}, {"b", "x-${App.Port}-${App.Nope:d}-${App.Nope}"}}}}}};
  ResolvePlaceholders(tree);
  EXPECT_EQ(tree["App"]["API"]["a"], "z1");
  EXPECT_EQ(tree["App"]["API"]["b"], "x-8-d-");
}

// A token client whose key type is unknown: any fetch fails at once, so a
// result without error proves no token was asked for.
TEST(ApiCredentialTest, WhenATokenIsNeeded) {
  Config cfg;
  // fetchToken compares the type with lower-case "tenant" and "project" exactly, so the capital T
  // makes it fail before it looks at a client; none is set here.
  cfg.Type = "Tenant";
  auto tokens = std::make_shared<TokenClient>(cfg, base::ProcessExecutor());
  CustomCredential credential([tokens] { return tokens; });
  struct Case {
    const char* method;
    MD outgoing;  // empty: none set
    bool fetches;
  };
  const Case cases[] = {
      {"/spm.UserService/GetToken", {}, false},
      {"/core.AppService/GetToken", {}, false},
      {"/grpc.health.v1.Health/Watch", {}, false},
      {"/spm.ProjectService/Query", {{"Authorization", "own"}}, false},
      {"/spm.ProjectService/Query", {{"authorization", ""}}, true},
      {"/spm.ProjectService/Query", {{"x-request-project", "p1"}}, true},
      {"/engine.EngineService/Run", {}, true},
  };
  for (const auto& c : cases) {
    // GetGrpcContext lower-cases the names, which is how the "Authorization" case is found by the
    // lookup of "authorization". With an empty value the header does not count and a token is
    // fetched.
    auto ctx = c.outgoing.empty() ? Context::Background() : GetGrpcContext(Context::Background(), c.outgoing);
    auto md = credential.GetRequestMetadata(ctx, c.method);
    // Token takes in the failed flight before it returns, so the next fetching case starts a new
    // fetch instead of reading the old failure.
    if (c.fetches) {
      ASSERT_FALSE(md) << c.method;
      EXPECT_EQ(md.error().Text(), "未知ak、sk类型") << c.method;
    } else {
      ASSERT_TRUE(md) << c.method << ": " << md.error().Text();
      EXPECT_TRUE(md->empty()) << c.method;
    }
  }
  EXPECT_EQ(credential.GetRequestMetadata(Context::Background(), "").error().Text(), "客户端上下文错误");
  EXPECT_FALSE(credential.RequireTransportSecurity());
}

// The asynchronous credential decides as the blocking one, and a failed fetch
// is marked as a call without a token, its text unchanged.
TEST(ApiCredentialTest, TheAsynchronousCredentialDecidesAlike) {
  Config cfg;
  cfg.Type = "Tenant";
  auto tokens = std::make_shared<TokenClient>(cfg, base::ProcessExecutor());
  CustomCredential credential([tokens] { return tokens; });
  const auto metadata = [&](const std::string& method) {
    std::promise<Result<MD>> got;
    credential.GetRequestMetadataAsync(Context::Background(), method, [&](Result<MD> md) { got.set_value(md); });
    return got.get_future().get();
  };
  auto none = metadata("/spm.UserService/GetToken");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto failed = metadata("/engine.EngineService/Run");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "未知ak、sk类型");
  EXPECT_TRUE(failed.error().Is(ErrNoToken()));
  EXPECT_EQ(metadata("").error().Text(), "客户端上下文错误");
}

// A caller called back by a flight gets one answer: the outcome once the fetch
// has ended, nothing once its own context has; the fetch's end hands it over.
TEST(TokenFlightTest, EachJoinedCallerIsAnsweredOnce) {
  base::Executor watch(2);
  struct Case {
    const char* name;
    bool finished_first;
    bool context_ended;
    bool want_outcome;
  };
  const Case cases[] = {
      {"finished before the join", true, false, true},
      {"finished, the context ended too", true, true, true},
      {"context ended before the join", false, true, false},
      {"joined, then finished", false, false, true},
  };
  for (const Case& c : cases) {
    auto flight = std::make_shared<TokenFlight>(false, watch);
    // The two token texts tell which Finish counted: t1 if the flight ended before the join, t2 if
    // the join came first.
    if (c.finished_first) flight->Finish(Token{.AccessToken = "t1"});
    auto ctx = base::WithCancel(Context::Background());
    if (c.context_ended) ctx.cancel();
    int answers = 0;
    std::string token;
    flight->Join(ctx.ctx, [&](const Result<Token>* outcome) {
      ++answers;
      if (outcome != nullptr && *outcome) token = (*outcome)->AccessToken;
    });
    flight->Finish(Token{.AccessToken = "t2"});  // a second Finish changes nothing
    // Read without any waiting, so the callback must have run by the time Finish returns.
    EXPECT_EQ(answers, 1) << c.name;
    EXPECT_EQ(token, c.want_outcome ? (c.finished_first ? "t1" : "t2") : "") << c.name;
  }
}
}  // namespace
}  // namespace kestrune::apiclient
