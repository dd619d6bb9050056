// The HTTP road's pure parts: form encoding, the HTTP credential, the
// weighted round robin. No network: the credential's token client is never
// reached, or fails before it would connect.
#include <gtest/gtest.h>

#include "src/apiclient/balancer.h"
#include "src/apiclient/http_token.h"

namespace kestrune::apiclient {
namespace {

TEST(RestFormTest, EncodesAsHtmlFormsDo) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> params;
    std::string want;
  };
  // A blank becomes "+" in keys as well as values, and other bytes outside the unreserved set
  // become %XX: "一" is the three UTF-8 bytes E4 B8 80. Pairs keep their given order, and no pairs
  // give an empty string.
  const Case cases[] = {
      {{{"query", R"({"a":"b c"})"}}, "query=%7B%22a%22%3A%22b+c%22%7D"},
      {{{"query", "一"}}, "query=%E4%B8%80"},
      {{{"k", "A-z_0.9~"}, {"x y", "&="}}, "k=A-z_0.9~&x+y=%26%3D"},
      {{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(FormEncode(c.params), c.want) << c.want;
}

TEST(RestCredentialTest, HeadersAndWhenATokenIsNeeded) {
  // A token client whose fetch fails at once: an unknown key type.
  Config odd;
  // Key types are matched exactly, so the capital T alone makes this one unknown and produces the
  // fetch error expected below.
  odd.Type = "Tenant";
  auto tokens = std::make_shared<TokenClient>(odd, base::ProcessExecutor());
  struct Case {
    const char* name;
    bool client_transport;
    std::map<std::string, std::string> req_header;  // the operation's Transport
    HttpHeader given;                               // on the request already
    std::string error;                              // "" = sent
    HttpHeader want;
  };
  // The first case is refused although it carries a token, so the context check does not depend on
  // the credential. Header names match without regard to case: "authorization" counts as a token,
  // and a "Request-Type" of "user" gives way to "service".
  const Case cases[] = {
      {"outside the HTTP client", false, {}, {{"Authorization", "Bearer own"}}, "客户端上下文错误", {}},
      {"own token, headers copied, type forced",
       true,
       {{"x-request-project", "p1"}, {"Request-Type", "user"}},
       {{"authorization", "Bearer own"}},
       "",
       {{"authorization", "Bearer own"}, {"Request-Type", "service"}, {"x-request-project", "p1"}}},
      {"token from the operation's headers",
       true,
       {{"Authorization", "Bearer op"}},
       {},
       "",
       {{"Authorization", "Bearer op"}, {"Request-Type", "service"}}},
      {"empty counts as none: fetch fails", true, {}, {{"Authorization", ""}}, "未知ak、sk类型", {}},
      {"no token: fetch fails", true, {}, {}, "未知ak、sk类型", {}},
  };
  for (const auto& c : cases) {
    bool sent = false;
    HttpRequest seen;
    // Takes the place of the network at the end of the chain and keeps a copy of the request as
    // the credential left it.
    HttpHandler next = [&](const Context&, HttpRequest& request) -> Result<HttpResponse> {
      sent = true;
      seen = request;
      return HttpResponse{200, {}, "{}"};
    };
    auto handler = HttpToken([tokens] { return tokens; })(next);
    Context ctx = Context::Background();
    if (c.client_transport) ctx = WithClientTransport(ctx, {"core", "/core/t/schema"});
    if (!c.req_header.empty()) ctx = WithTransport(ctx, Transport{c.req_header});
    HttpRequest request;
    request.header = c.given;
    auto reply = handler(ctx, request);
    if (!c.error.empty()) {
      ASSERT_FALSE(reply) << c.name;
      EXPECT_EQ(reply.error().Text(), c.error) << c.name;
      // A refusal has to come before the next handler runs, or a request without a valid
      // credential would go out.
      EXPECT_FALSE(sent) << c.name;
      continue;
    }
    ASSERT_TRUE(reply) << c.name << ": " << reply.error().Text();
    // The whole header map is compared, so a header too many fails the case just as a missing one
    // does.
    EXPECT_EQ(seen.header, c.want) << c.name;
  }
}

TEST(RestBalancerTest, WeightedTurnsOverTheSchemesEndpoints) {
  auto instance = [](std::string id, std::string weight) {
    ServiceInstance i;
    i.ID = id;
    if (!weight.empty()) i.Metadata["weight"] = weight;
    // Port 1 is offered for gRPC and port 2 for HTTP, so a pick ending in ":1" would mean the
    // scheme was ignored.
    i.Endpoints = {"grpc://" + id + ":1", "http://" + id + ":2"};
    return i;
  };
  Balancer balancer("http");
  const std::vector<ServiceInstance> accepted = {instance("a", "1"), instance("b", "3"), instance("c", "x")};
  std::map<std::string, int> picks;
  // 104 is the sum of the weights 1 + 3 + 100, one full round, after which each address has been
  // picked exactly as often as its weight.
  for (int i = 0; i < 104; ++i) ++picks[balancer.Pick(accepted)];
  // Weights 1, 3 and the default 100 for a weight that is not a number.
  EXPECT_EQ(picks, (std::map<std::string, int>{{"a:2", 1}, {"b:2", 3}, {"c:2", 100}}));
  EXPECT_EQ(balancer.Pick({}), "");
}

TEST(RestBalancerTest, ForgetsAddressesNoLongerOffered) {
  auto instance = [](int port) {
    ServiceInstance i;
    i.ID = std::to_string(port);
    i.Endpoints = {"http://127.0.0.1:" + std::to_string(port)};
    return i;
  };
  Balancer balancer("http");
  std::map<std::string, int> picks;
  // Instance 1 is paired with 100 different ports and each pair is picked from twice, once for
  // each side. That gives 101 addresses in all, with 100 picks for port 1, while the balancer
  // tracks just the two on offer.
  for (int port = 2000; port < 2100; ++port) {
    for (int i = 0; i < 2; ++i) ++picks[balancer.Pick({instance(1), instance(port)})];
    EXPECT_EQ(balancer.Tracked(), 2u) << port;
  }
  // Each pair was taken in turn all along.
  EXPECT_EQ(picks.size(), 101u);
  EXPECT_EQ(picks["127.0.0.1:1"], 100);
  EXPECT_EQ(balancer.Pick({instance(1)}), "127.0.0.1:1");
  EXPECT_EQ(balancer.Tracked(), 1u);
}
}  // namespace
}  // namespace kestrune::apiclient
