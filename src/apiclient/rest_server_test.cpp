// The HTTP road of the client against a real etcd (discovery) and the
// simulated platform's HTTP side on loopback. One etcd serves every case.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "src/apiclient/client.h"
#include "src/base/response_error.h"
#include "tests/support/api_config.h"
#include "tests/support/eventually.h"
#include "tests/support/log_capture.h"
#include "tests/support/platform_stack.h"
#include "tests/support/shared_etcd.h"

namespace kestrune::apiclient {
namespace {
using nlohmann::json;
using platformsim::Call;
using testing::ConfigFrom;
using testing::Eventually;
using Meta = std::map<std::string, std::string>;

// The rows under "default" answer a schema query made with an empty project id, so the ids t1, t2
// and t9 tell which project a reply was read from.
const char* const kSeed = R"({
  "credentials": [{"ak": "ak1", "sk": "sk1"}],
  "projects": [{"id": "p1", "name": "一号 车间"}, {"id": "p2", "name": "二号"}],
  "data": {"p1": {"table": [{"id": "t1", "title": "水泵"}, {"id": "t2", "title": "风机"}]},
           "default": {"table": [{"id": "t9", "title": "默认"}]}}
})";

class RestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::PlatformStackOptions options;
    options.seed = json::parse(kSeed);
    // The stack starts with no instance; each test adds its own and so decides how many there are,
    // their metadata and whether they offer HTTP.
    options.instances = {};
    options.etcd = &testing::SharedEtcd();
    stack_ = std::make_unique<testing::PlatformStack>(std::move(options));
    etcd_ = stack_->etcd();
    platform_ = &stack_->platform();
  }

  void TearDown() override {
    // The client is cleaned up while the platform it talks to still runs, and only then does the
    // stack go. The check covers a test that built no client.
    if (cleanup_) cleanup_();
    stack_.reset();
  }

  // Starts one simulated instance; `http` false registers only its gRPC endpoint.
  platformsim::SimServer& AddInstance(const std::string& id, Meta metadata = {}, bool http = true) {
    return stack_->AddInstance({.id = id, .metadata = std::move(metadata)}, http);
  }

  // Type and key pair are overwritten whatever `cfg` holds, and the pair matches the credentials
  // in kSeed, so token fetches are accepted. The reference stays good only until the next call,
  // which replaces client_.
  Client& NewTestClient(Config cfg = {}) {
    cfg.Type = "tenant";
    cfg.AK = "ak1";
    cfg.SK = "sk1";
    auto built = BuildClient(etcd_, std::move(cfg));
    client_ = built.client;
    cleanup_ = built.cleanup;
    return *client_;
  }

  std::vector<Call> HttpCalls() const {
    std::vector<Call> out;
    for (auto& call : platform_->Calls()) {
      // The platform records gRPC calls in the same list, under names such as
      // "/spm.UserService/GetToken"; the "GET " prefix keeps token fetches out of the counts.
      if (call.method.starts_with("GET ")) out.push_back(std::move(call));
    }
    return out;
  }

  std::unique_ptr<testing::PlatformStack> stack_;
  std::shared_ptr<etcd::Client> etcd_;
  platformsim::Platform* platform_ = nullptr;
  std::shared_ptr<Client> client_;
  base::Cleanup cleanup_;
};

TEST_F(RestTest, TableSchemaQuerySendsQueryTokenAndProject) {
  AddInstance("a");
  auto& client = NewTestClient();
  struct Case {
    std::string project, header;
    json query;
    json want;  // ids returned
  };
  // The filter on the title leaves t2 alone, a null query leaves both rows of p1, and an empty
  // project id travels as the header value "default" and reads t9.
  const Case cases[] = {
      {"p1", "p1", {{"filter", {{"title", "风机"}}}}, {"t2"}},
      {"p1", "p1", nullptr, {"t1", "t2"}},
      {"", "default", nullptr, {"t9"}},
  };
  for (const auto& c : cases) {
    // Without this the calls of earlier cases would add up and the check for exactly one HTTP call
    // would fail from the second case on.
    platform_->ClearCalls();
    json tables;
    auto ok = client.RestQueryTableSchema(Context::Background(), c.project, c.query, &tables);
    ASSERT_TRUE(ok) << c.project << ": " << ok.error().Text();
    json ids = json::array();
    for (const auto& t : tables) ids.push_back(t["id"]);
    EXPECT_EQ(ids, c.want) << c.query;

    auto calls = HttpCalls();
    ASSERT_EQ(calls.size(), 1u);
    const Call& call = calls[0];
    EXPECT_EQ(call.method, "GET /core/t/schema");
    EXPECT_EQ(call.Header("x-request-project"), c.header);
    EXPECT_EQ(call.Header("request-type"), "service");
    EXPECT_EQ(call.Header("content-type"), "application/json");
    const auto auth = call.Header("authorization").value_or("");
    ASSERT_TRUE(auth.starts_with("Bearer ")) << auth;
    // "Bearer " has 7 characters, so the rest is the bare token, which is looked up in the
    // platform's own token store.
    EXPECT_TRUE(platform_->tokens().Valid(auth.substr(7)));
    // The query travels as JSON text inside a parameter, so a string is expected here and not an
    // object; a null query is expected to show as null.
    EXPECT_EQ(call.request["query"], c.query.is_null() ? json() : json(c.query.dump()));
    EXPECT_EQ(call.Header("content-length"), "2");  // the body "{}"
  }
}

TEST_F(RestTest, ProjectQueryIsFormEncodedAndCarriesNoProjectHeader) {
  AddInstance("a");
  auto& client = NewTestClient();
  std::vector<json> projects;
  // The blank and the Chinese travel form-encoded and arrive intact.
  const json query = {{"filter", {{"name", "一号 车间"}}}};
  ASSERT_TRUE(client.RestQueryProject(Context::Background(), query, &projects));
  ASSERT_EQ(projects.size(), 1u);
  EXPECT_EQ(projects[0]["id"], "p1");
  ASSERT_TRUE(client.RestQueryProject(Context::Background(), nullptr, &projects));
  EXPECT_EQ(projects.size(), 2u);

  auto calls = HttpCalls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].method, "GET /spm/project");
  EXPECT_EQ(calls[0].request["query"], query.dump());
  EXPECT_EQ(calls[1].request["query"], json());
  EXPECT_FALSE(calls[0].Header("x-request-project").has_value());
  EXPECT_EQ(calls[0].Header("request-type"), "service");
  // Two HTTP calls but one fetch: the second call reuses the token obtained for the first.
  EXPECT_EQ(platform_->Calls("/spm.UserService/GetToken").size(), 1u);
}

TEST_F(RestTest, ErrorRepliesAreDecoded) {
  AddInstance("a");
  auto& client = NewTestClient();
  ASSERT_TRUE(client.RestQueryProject(Context::Background(), nullptr, nullptr));  // caches a token
  struct Case {
    const char* name;
    json query;
    bool revoke;  // the platform forgets the cached token
    int status, code;
    std::string message;
  };
  // A plain text body becomes the message as it is, with Code 0 beside HTTP status 400; a JSON
  // body brings its own code, 401. The revoking case stands last because the check after the loop
  // needs a client whose token has just been refused.
  const Case cases[] = {
      {"plain body", {{"filter", {{"id", {{"$gt", 1}}}}}}, false, 400, 0, "bad query: unsupported filter operator $gt"},
      {"JSON body", nullptr, true, 401, 401, "invalid or expired token"},
  };
  for (const auto& c : cases) {
    // Only the platform forgets the token; the client still holds it and sends it, which is what
    // brings the 401.
    if (c.revoke) platform_->tokens().RevokeAll();
    json projects;
    auto ok = client.RestQueryProject(Context::Background(), c.query, &projects);
    ASSERT_FALSE(ok) << c.name;
    const base::ResponseError* r = ok.error().AsResponse();
    ASSERT_NE(r, nullptr) << c.name;
    EXPECT_EQ(r->StatusCode, c.status) << c.name;
    EXPECT_EQ(r->Code, c.code) << c.name;
    EXPECT_EQ(r->Message, c.message) << c.name;
  }
  // The refused token is forgotten: the next call fetches a new one and succeeds.
  const size_t fetches = platform_->Calls("/spm.UserService/GetToken").size();
  EXPECT_TRUE(client.RestQueryProject(Context::Background(), nullptr, nullptr));
  EXPECT_EQ(platform_->Calls("/spm.UserService/GetToken").size(), fetches + 1);
}

TEST_F(RestTest, LocalFailuresSendNothing) {
  AddInstance("a");
  auto& client = NewTestClient();
  json tables;
  // The byte 0xff is not valid UTF-8, so the JSON library refuses to serialize the query.
  // restQuery returns at that point, before it asks for the HTTP client, hence no recorded call
  // and no token fetch.
  auto ok = client.RestQueryTableSchema(Context::Background(), "p1", {{"bad", "\xff"}}, &tables);
  ASSERT_FALSE(ok);
  EXPECT_TRUE(ok.error().Text().starts_with("序列化查询参数为空, [json.exception.type_error.316]"))
      << ok.error().Text();
  EXPECT_TRUE(platform_->Calls().empty());

  // Here the reply does arrive and only decoding it fails: an array of row objects does not fit a
  // vector of int.
  std::vector<int> wrong_type;
  ok = client.RestQueryTableSchema(Context::Background(), "p1", nullptr, &wrong_type);
  ASSERT_FALSE(ok);
  EXPECT_TRUE(ok.error().Text().starts_with("解析请求结果错误, ")) << ok.error().Text();
}

TEST_F(RestTest, NoHttpInstanceFailsUntilOneRegisters) {
  AddInstance("grpc-only", {}, /*http=*/false);
  auto& client = NewTestClient();
  json tables;
  for (int i = 0; i < 2; ++i) {  // each call tries to connect again
    auto ok = client.RestQueryTableSchema(Context::Background(), "p1", nullptr, &tables);
    ASSERT_FALSE(ok);
    // GetRestClient adds the "rest error: " prefix and leaves its slot empty on failure. That is
    // why the second pass gets the same text, and why the same client can succeed once an instance
    // with HTTP is there.
    EXPECT_EQ(ok.error().Text(), "rest error: discovery:///core: no instance with an http endpoint");
  }
  EXPECT_TRUE(platform_->Calls().empty());  // not even a token fetch

  AddInstance("b");
  // Discovery learns of "b" with a delay, so the first tries may still fail; `tables` then holds
  // the reply of the try that succeeded.
  ASSERT_TRUE(Eventually(
      [&] { return static_cast<bool>(client.RestQueryTableSchema(Context::Background(), "p1", nullptr, &tables)); }));
  EXPECT_EQ(tables.size(), 2u);
}

TEST_F(RestTest, InstancesAreFilteredAndTakenInTurn) {
  AddInstance("prod-1", {{"env", "prod"}});
  AddInstance("prod-2", {{"env", "prod"}});
  AddInstance("test", {{"env", "test"}});
  auto& client = NewTestClient(ConfigFrom(R"({"metadata": {"env": "prod"}})"));
  // Neither prod instance has a weight, so they count the same and six calls split into 3 and 3;
  // the one with env "test" must not show up in the map at all.
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(client.RestQueryProject(Context::Background(), nullptr, nullptr));
  std::map<std::string, int> per_instance;
  for (const auto& call : HttpCalls()) ++per_instance[call.instance];
  EXPECT_EQ(per_instance, (std::map<std::string, int>{{"prod-1", 3}, {"prod-2", 3}}));

  // A filter that leaves no instance does not fail the connect; the call fails unsent.
  platform_->ClearCalls();
  // Run by hand, because the next NewTestClient overwrites cleanup_ and the first client's cleanup
  // would be lost.
  cleanup_();
  auto& none = NewTestClient(ConfigFrom(R"({"metadata": {"env": "none"}})"));
  // The caller's own token: the token fetch (filtered too) would fail first.
  auto own = WithTransport(Context::Background(), Transport{{{"Authorization", "Bearer own"}}});
  auto ok = none.RestQueryProject(own, nullptr, nullptr);
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error().Text(), "GET \"discovery:///spm/spm/project\": no instance available");
  EXPECT_TRUE(platform_->Calls().empty());
}

TEST_F(RestTest, OneHttpClientForConcurrentFirstCallsAndTheSecretIsMasked) {
  AddInstance("a");
  auto& client = NewTestClient();
  // One slot per thread in a vector that is not resized, so the threads write without a lock; the
  // slots are read only after the joins.
  std::vector<std::shared_ptr<RestClient>> got(8);
  std::string log;
  {
    testing::LogCapture captured;
    std::vector<std::thread> callers;
    for (auto& slot : got) {
      callers.emplace_back([&client, &slot] {
        auto rest = client.CoreClient->GetRestClient();
        if (rest) slot = *rest;
      });
    }
    // All callers end before the log is read, so a second creation would already have left its
    // line in it.
    for (auto& t : callers) t.join();
    log = captured.Text();
  }
  // GetRestClient logs this line inside its creation step, so the number of lines is the number of
  // times a client was being made.
  size_t made = 0;
  for (size_t at = log.find("core http client createConn, {"); at != std::string::npos;
       at = log.find("core http client createConn, {", at + 1)) {
    ++made;
  }
  EXPECT_EQ(made, 1u) << log;
  // Checked first, since eight empty slots would also be equal to one another.
  ASSERT_NE(got[0], nullptr);
  for (const auto& rest : got) EXPECT_EQ(rest, got[0]);
  EXPECT_NE(log.find("http create conn,serviceName: core config: {"), std::string::npos) << log;
  EXPECT_NE(log.find("SK:******"), std::string::npos) << log;
  // "sk1" is the secret NewTestClient sets; it must not appear anywhere in the captured text, not
  // just in the SK field.
  EXPECT_EQ(log.find("sk1"), std::string::npos) << log;
}

TEST_F(RestTest, IdleConnectionsOnlyForTheInstancesAnnouncedNow) {
  AddInstance("stays");
  auto& client = NewTestClient();
  auto call = [&] { return static_cast<bool>(client.RestQueryProject(Context::Background(), nullptr, nullptr)); };
  ASSERT_TRUE(call());
  auto rest = client.SpmClient->GetRestClient();
  ASSERT_TRUE(rest) << rest.error().Text();
  // Looks through the calls recorded so far, so it stays true for an instance that has since gone.
  auto reached = [&](const std::string& id) {
    const auto calls = HttpCalls();
    return std::any_of(calls.begin(), calls.end(), [&](const Call& c) { return c.instance == id; });
  };
  // Instances come and go one after the other, each called while announced.
  for (int i = 0; i < 8; ++i) {
    const std::string id = "passing-" + std::to_string(i);
    AddInstance(id);
    // Each poll makes a request before it looks: instances are taken in turn, so the new one is
    // reached soon after discovery announces it.
    ASSERT_TRUE(Eventually([&] { return call() && reached(id); })) << id;
    // "stays" was added first, so 1 is the passing instance; removing it leaves "stays" alone
    // before the next round.
    stack_->RemoveInstance(1);
  }
  // Once discovery has seen the last one go, only the instance announced keeps connections.
  EXPECT_TRUE(Eventually([&] { return call() && (*rest)->IdleAddresses() == 1; })) << (*rest)->IdleAddresses();
}
}  // namespace
}  // namespace kestrune::apiclient
