// The client against a real etcd (discovery) and the simulated platform over
// real gRPC on loopback. One etcd serves every case of this binary.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "api/api.pb.h"
#include "src/apiclient/client.h"
#include "src/apiclient/no_token.h"
#include "src/base/response_error.h"
#include "tests/support/api_config.h"
#include "tests/support/eventually.h"
#include "tests/support/log_capture.h"
#include "tests/support/platform_stack.h"
#include "tests/support/shared_etcd.h"

namespace kestrune::apiclient {
namespace {
using nlohmann::json;
using platformsim::Platform;
using platformsim::SimServer;
using testing::ConfigFrom;
using testing::Eventually;
using namespace std::chrono_literals;
using Meta = std::map<std::string, std::string>;

// Seconds, the starting value of now_. Time in these cases moves only when a case assigns now_, so
// a slow machine cannot expire a token by itself.
constexpr int64_t kStart = 1'800'000'000;
// Seconds a granted token lives. One fetched at kStart ends at kStart + 600: the cases below
// expect no new fetch at +299, a refresh in the background at +599 and a wait for the new token at
// +600.
constexpr int64_t kTtl = 600;

// The one valid key pair is also the default of NewTestClient. p2 is disabled but still counts in
// query results, so QueryProject without a filter yields two projects.
const char* const kSeed = R"({
  "credentials": [{"ak": "ak1", "sk": "sk1"}],
  "projects": [{"id": "p1", "name": "一号", "status": true, "hasSSO": false},
               {"id": "p2", "name": "二号", "status": false}]
})";

// Holds one platform stack and the latest client built on it. Both read the same fake clock, so
// platform and client agree on the second a token expires. Cases add their own instances and build
// their own clients; TearDown closes what is left.
class ApiClientTest : public ::testing::Test {
 protected:
  // Runs before each case, so calls, runs and tokens recorded by the platform start afresh, while
  // etcd is shared with the other cases.
  void SetUp() override {
    testing::PlatformStackOptions options;
    options.seed = json::parse(kSeed);
    options.platform.token_ttl = std::chrono::seconds(kTtl);
    // Reads now_ at every call rather than copying it, so a later assignment in a case takes
    // effect on the platform at once.
    options.platform.now = [this] { return now_.load(); };  // the client's clock
    // The stack starts with no instance. The discovery case needs an empty list at first, and
    // EveryServiceDownThenUp needs calls to find nobody.
    options.instances = {};
    options.etcd = &testing::SharedEtcd();
    stack_ = std::make_unique<testing::PlatformStack>(std::move(options));
    etcd_ = stack_->etcd();
    // This pointer and platform_ point into the stack and are valid only until TearDown resets it.
    registrar_ = &stack_->registrar();
    platform_ = &stack_->platform();
  }

  // The client closes first, while the etcd and platform it talks to still exist. A case that
  // already ran the cleanup has set cleanup_ to null, so it does not run twice.
  void TearDown() override {
    if (cleanup_) cleanup_();
    stack_.reset();
  }

  // Starts one simulated instance and registers it for every service.
  SimServer& AddInstance(const std::string& id, std::map<std::string, std::string> metadata = {}) {
    // The discovery case uses the returned reference after adding a second instance, so it has to
    // stay valid while the stack grows.
    return stack_->AddInstance({.id = id, .metadata = std::move(metadata)});
  }

  // Fills in only what the case left out, then stores the client in client_. A second call
  // replaces it, so a reference from an earlier call must not be used afterwards.
  Client& NewTestClient(Config cfg) {
    if (cfg.Type.empty()) cfg.Type = "tenant";
    // Key and secret are defaulted as a pair, and only when AK is empty. A case that wants a wrong
    // secret must therefore give the AK too, or its SK is overwritten.
    if (cfg.AK.empty()) {
      cfg.AK = "ak1";
      cfg.SK = "sk1";
    }
    // The lambda captures this, so the cleanup has to run before the fixture goes away.
    auto built =
        BuildClient(etcd_, std::move(cfg), [this] { return base::TimePoint(std::chrono::seconds(now_.load())); });
    client_ = built.client;
    cleanup_ = built.cleanup;
    return *client_;
  }

  // A set drops repeats: it tells which instances were reached since the last ClearCalls, not how
  // often.
  std::set<std::string> InstancesCalled(const std::string& method) const {
    std::set<std::string> out;
    for (const auto& call : platform_->Calls(method)) out.insert(call.instance);
    return out;
  }

  std::unique_ptr<testing::PlatformStack> stack_;
  std::shared_ptr<etcd::Client> etcd_;
  platformsim::EtcdRegistrar* registrar_ = nullptr;
  Platform* platform_ = nullptr;
  std::shared_ptr<Client> client_;
  // Null when no client is open. A case that runs it must reset it, or TearDown would run it a
  // second time.
  base::Cleanup cleanup_;
  // Atomic because the case writes it while threads of the platform and the client may be reading
  // it.
  std::atomic<int64_t> now_{kStart};
};

TEST_F(ApiClientTest, DiscoveryFollowsInstancesWhileRunning) {
  // The prefix has to be the one the registrar writes under, or the watcher would see none of the
  // instances added here.
  Registry registry(etcd_, "/microservices");
  auto watcher = registry.Watch("core");
  // A service without instances must become ready too. Waiting first makes the empty list below a
  // real answer and not one that has yet to load.
  ASSERT_TRUE(watcher->WaitReady(std::chrono::seconds(10)));
  EXPECT_TRUE(watcher->Instances().empty());

  auto& a = AddInstance("a");
  // A record under the prefix that names another service is not an instance of this one.
  ASSERT_TRUE(registrar_->Put("/microservices/core-x/z", R"({"id":"z","name":"core-x","endpoints":["grpc://h:1"]})"));
  ASSERT_TRUE(Eventually([&] { return watcher->Instances().size() == 1; }));
  EXPECT_EQ(watcher->Instances()[0].ID, "a");
  EXPECT_EQ(EndpointOf(watcher->Instances()[0], "grpc"), a.address());

  AddInstance("b");
  ASSERT_TRUE(Eventually([&] { return watcher->Instances().size() == 2; }));
  // Withdraws only the registry records of a. The list has to shrink because of that, not because
  // a server stopped answering.
  ASSERT_TRUE(platformsim::Deregister(*registrar_, platformsim::InstanceRecords(a.Info())));
  // This also settles the core-x record: had it been counted, z and b would remain and the size
  // would be two, never one.
  ASSERT_TRUE(Eventually([&] { return watcher->Instances().size() == 1; }));
  EXPECT_EQ(watcher->Instances()[0].ID, "b");
}

TEST_F(ApiClientTest, CallsGoOnlyToInstancesTheFilterAccepts) {
  AddInstance("prod", {{"env", "prod"}});
  AddInstance("prod-a", {{"env", "prod"}, {"zone", "a"}});
  AddInstance("bare");
  AddInstance("test", {{"env", "test"}});
  // An instance without a gRPC endpoint is never called.
  ASSERT_TRUE(registrar_->Put("/microservices/spm/http-only",
                              R"({"id":"http-only","name":"spm","endpoints":["http://127.0.0.1:1"]})"));
  // One client configuration and the exact set of instances its calls may reach. An instance
  // missing from the calls fails the case as much as an extra one.
  struct Case {
    const char* name;
    Meta metadata;
    Meta spm;  // Services.spm.Metadata
    std::set<std::string> called;
  };
  // The match is on the whole metadata, not a subset: the filter env=prod accepts prod but refuses
  // prod-a, which carries zone=a as well. An entry under the service replaces the general filter,
  // so the second row reaches test and not prod.
  const Case cases[] = {
      {"settings filter", {{"env", "prod"}}, {}, {"prod"}},
      {"service entry wins", {{"env", "prod"}}, {{"env", "test"}}, {"test"}},
      {"no filter: every instance", {}, {}, {"prod", "prod-a", "bare", "test"}},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.Metadata = c.metadata;
    // Guarded because operator[] would create an entry for spm, and the rows without one must
    // leave the general filter in charge.
    if (!c.spm.empty()) cfg.Services["spm"].Metadata = c.spm;
    auto& client = NewTestClient(cfg);
    // Drops the calls of the previous row, which would otherwise count towards this one.
    platform_->ClearCalls();
    // The last row expects all four instances to be reached, so the client must spread its calls;
    // taken in turn, eight calls visit each instance twice.
    for (int i = 0; i < 8; ++i) {
      json projects;
      ASSERT_TRUE(client.QueryProject(Context::Background(), json::object(), &projects)) << c.name;
    }
    EXPECT_EQ(InstancesCalled("/spm.ProjectService/Query"), c.called) << c.name;
    cleanup_();
    cleanup_ = nullptr;
  }
}

// Walks one token through its life with the fake clock and counts fetches at three points: no
// token yet, less than half its life gone, and the expiry second.
TEST_F(ApiClientTest, OneTokenFetchForConcurrentCallersUntilItsExpirySecond) {
  AddInstance("a");
  auto& client = NewTestClient({});
  std::vector<std::thread> callers;
  for (int i = 0; i < 4; ++i) {
    // A null result pointer is allowed: the caller learns only whether the query succeeded.
    callers.emplace_back([&] { EXPECT_TRUE(client.QueryProject(Context::Background(), json::object(), nullptr)); });
  }
  for (auto& t : callers) t.join();
  // The callers began without a token, yet they share one fetch instead of making four.
  EXPECT_EQ(platform_->Calls("/spm.UserService/GetToken").size(), 1u);

  // kStart + 299, one second short of half the lifetime: the token is used as it is and the fetch
  // count stays at one.
  now_ = kStart + kTtl / 2 - 1;  // before the refresh ahead of expiry is due
  ASSERT_TRUE(client.QueryProject(Context::Background(), json::object(), nullptr));
  EXPECT_EQ(platform_->Calls("/spm.UserService/GetToken").size(), 1u);
  now_ = kStart + kTtl;  // the expiry second itself: refreshed before use
  ASSERT_TRUE(client.QueryProject(Context::Background(), json::object(), nullptr));
  EXPECT_EQ(platform_->Calls("/spm.UserService/GetToken").size(), 2u);
  // Six queries were made, four at once and two later; none may have left before its token was
  // there.
  for (const auto& call : platform_->Calls("/spm.ProjectService/Query")) {
    EXPECT_TRUE(call.Header("authorization").has_value() && !call.Header("authorization")->empty());
  }
}

// The token service answers only when the test lets it: callers that hold a
// valid token go on with it, the others wait no longer than they chose to,
// and the one fetch serves them all.
TEST_F(ApiClientTest, ASlowTokenServiceHoldsNoCallLongerThanItsOwnDeadline) {
  const std::string kGetToken = "/spm.UserService/GetToken";
  AddInstance("a");
  auto& client = NewTestClient({});
  ASSERT_TRUE(client.QueryProject(Context::Background(), json::object(), nullptr));
  // The token in use before the outage. Later checks compare against it to tell the old token from
  // the new one.
  const auto first = platform_->Calls("/spm.ProjectService/Query").at(0).Header("authorization");
  ASSERT_TRUE(first.has_value());
  // From here on GetToken requests reach the platform and stay there unanswered until Release.
  platform_->gate().Hold(kGetToken);

  // Close to the expiry: one refresh starts, and every call goes on with the old token meanwhile.
  now_ = kStart + kTtl - 1;
  // One second of life is left, so the token is still good. Were the refresh done inside the call,
  // the first of these would hang at the gate.
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(client.QueryProject(Context::Background(), json::object(), nullptr)) << i;
  ASSERT_TRUE(platform_->gate().AwaitWaiting(kGetToken, 1, std::chrono::seconds(10)));
  // Covers nine queries, the one before the hold and the eight after it.
  for (const auto& call : platform_->Calls("/spm.ProjectService/Query")) EXPECT_EQ(call.Header("authorization"), first);

  // Expired: callers wait for the refresh, each until its own deadline.
  now_ = kStart + kTtl;
  constexpr int kCallers = 4;
  std::atomic<int> ended = 0;
  // Sized before the threads start, so each writes its own slot without a lock. The slots are read
  // only after the joins.
  std::vector<std::string> errors(kCallers);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      // Deadlines of 200, 400, 600 and 800 ms. None of these callers can be saved by the token,
      // since the gate stays shut until they have ended.
      auto ctx = base::WithTimeout(Context::Background(), std::chrono::milliseconds(200 * (i + 1)));
      auto ok = client.QueryProject(ctx.ctx, json::object(), nullptr);
      errors[i] = ok ? "succeeded" : ok.error().Text();
      ++ended;
    });
  }
  // Kept in a variable and not asserted here: a failed ASSERT would leave the case with threads
  // still joinable, which terminates the process. The gate is also opened before the joins, so a
  // caller that is stuck can finish.
  const bool ended_before_the_answer = Eventually([&] { return ended == kCallers; });
  EXPECT_EQ(platform_->gate().Waiting(kGetToken), 1u) << "one fetch in flight, none repeated";
  platform_->gate().Release();
  for (auto& t : callers) t.join();
  EXPECT_TRUE(ended_before_the_answer);
  for (const auto& error : errors) {
    EXPECT_NE(error.find("请求错误, context deadline exceeded"), std::string::npos) << error;
  }

  // The answer, once there, serves the next calls.
  ASSERT_TRUE(Eventually(
      [&] { return static_cast<bool>(client.QueryProject(Context::Background(), json::object(), nullptr)); }));
  // The first fetch and the one held at the gate. The four expired callers joined the latter and
  // added none, nor did their giving up end it.
  EXPECT_EQ(platform_->Calls(kGetToken).size(), 2u);
  EXPECT_NE(platform_->Calls("/spm.ProjectService/Query").back().Header("authorization"), first);
}

// Answers of RunAsync as they come, from any thread.
struct RunAnswers {
  // Guards got. Where a case reads got without it, it has first seen through Size() the last
  // answer it expects, so nothing is being added.
  std::mutex mu;
  // In order of arrival, not of start.
  std::vector<Result<RunResponse>> got;
  void Add(Result<RunResponse> r) {
    std::lock_guard lock(mu);
    got.push_back(std::move(r));
  }
  size_t Size() {
    std::lock_guard lock(mu);
    return got.size();
  }
};

// Runs whose caller has no token wait for it without a thread and no longer
// than their deadline; they fail marked as wanting a token, told once in the
// log; the one that may wait longer leaves with the token as soon as it comes.
TEST_F(ApiClientTest, ARunWaitsForItsTokenWithoutAThreadUntilItsDeadline) {
  const std::string kGetToken = "/spm.UserService/GetToken";
  AddInstance("a");
  auto& client = NewTestClient({});
  ASSERT_TRUE(client.QueryProject(Context::Background(), json::object(), nullptr));
  // Created after the first successful query, so the counts below concern only the outage that
  // follows.
  testing::LogCapture log;
  // Held before the clock moves, so no refresh can slip through between the two steps.
  platform_->gate().Hold(kGetToken);
  now_ = kStart + kTtl;  // expired: no token to go on with

  // Shared with the callbacks, so an answer that comes after a failed assertion has left the case
  // still has a place to go.
  auto answers = std::make_shared<RunAnswers>();
  const auto start = [&](const Context& ctx) {
    client.RunAsync(ctx, "p1", "{}", R"({"id":"e1"})", json::object(),
                    [answers](Result<RunResponse> r) { answers->Add(std::move(r)); });
  };
  constexpr int kBounded = 8;
  // The contexts are made before the first start and kept here while their runs wait.
  std::vector<base::CancelableContext> deadlines;
  for (int i = 0; i < kBounded; ++i) deadlines.push_back(base::WithTimeout(Context::Background(), 1s));
  for (const auto& d : deadlines) start(d.ctx);
  // Each call returned at once, though each waits a second for its token.
  EXPECT_EQ(answers->Size(), 0u);
  // The ninth run waits for the same fetch, but its deadline lies far beyond that of the other
  // eight, so it is the one still waiting when the gate opens.
  const auto patient = base::WithTimeout(Context::Background(), 60s);
  start(patient.ctx);
  ASSERT_TRUE(platform_->gate().AwaitWaiting(kGetToken, 1, 10s));

  ASSERT_TRUE(Eventually([&] { return answers->Size() == kBounded; }, 10s));
  EXPECT_EQ(platform_->gate().Waiting(kGetToken), 1u) << "one fetch in flight, none repeated";
  {
    // Needed although eight answers are in: the ninth run is pending and its callback could add to
    // the vector during the loop.
    std::lock_guard lock(answers->mu);
    for (const auto& r : answers->got) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), "流程执行错误,请求错误, context deadline exceeded");
      // Besides its text the error carries a mark, so a caller can tell a run that lacked a token
      // from one the engine refused.
      EXPECT_TRUE(r.error().Is(ErrNoToken()));
    }
  }
  // Runs that gave up waiting must not have reached the engine, or reporting them as failed would
  // be wrong.
  EXPECT_TRUE(platform_->Runs().empty());
  // Eight runs failed for the same reason, but the log has one line for the outage, not eight.
  EXPECT_EQ(testing::Occurrences(log.Text(), "取不到访问令牌"), 1u) << log.Text();

  platform_->gate().Release();
  ASSERT_TRUE(Eventually([&] { return answers->Size() == kBounded + 1; }, 10s));
  {
    std::lock_guard lock(answers->mu);
    // Eight answers were counted before the release, so the last one belongs to the patient run.
    const auto& last = answers->got.back();
    EXPECT_TRUE(last) << last.error().Text();
  }
  ASSERT_EQ(platform_->Runs().size(), 1u);
  // The recovery is logged once as well, and the line about the outage is still the only one.
  EXPECT_EQ(testing::Occurrences(log.Text(), "访问令牌已重新取得"), 1u) << log.Text();
  EXPECT_EQ(testing::Occurrences(log.Text(), "取不到访问令牌"), 1u) << log.Text();
}

// A close ends a run waiting for its token, as it cancels one on its way.
TEST_F(ApiClientTest, AStopEndsARunWaitingForItsToken) {
  const std::string kGetToken = "/spm.UserService/GetToken";
  AddInstance("a");
  auto& client = NewTestClient({});
  // No query came before, so this client has never had a token and the run below has to wait for
  // its first fetch.
  platform_->gate().Hold(kGetToken);
  auto answers = std::make_shared<RunAnswers>();
  client.RunAsync(Context::Background(), "p1", "{}", R"({"id":"e1"})", json::object(),
                  [answers](Result<RunResponse> r) { answers->Add(std::move(r)); });
  // Makes sure the fetch is under way before the close; otherwise the close might come before the
  // run has begun to wait.
  ASSERT_TRUE(platform_->gate().AwaitWaiting(kGetToken, 1, 10s));
  EXPECT_EQ(answers->Size(), 0u);
  // The gate is still shut, so the answer expected below can come only from the close, not from a
  // token.
  cleanup_();
  cleanup_ = nullptr;
  ASSERT_TRUE(Eventually([&] { return answers->Size() == 1; }, 10s));
  // There is no rpc code in the text because the run never left; compare the end of the RunAsync
  // case, where the request was already with the engine.
  EXPECT_EQ(answers->got[0].error().Text(), "流程执行错误,请求错误, context canceled");
  // Lets a request still held at the gate finish before TearDown takes the platform down.
  platform_->gate().Release();
}

TEST_F(ApiClientTest, ATokenThePlatformEndedEarlyIsFetchedAgainByTheNextCall) {
  AddInstance("a");
  auto& client = NewTestClient({});
  ASSERT_TRUE(client.QueryProject(Context::Background(), json::object(), nullptr));
  platform_->tokens().RevokeAll();  // as a platform restart does, long before expiresAt
  // The client still believes its token valid, as the clock has not moved. The refusal is passed
  // on to this caller rather than retried with a new token.
  auto refused = client.QueryProject(Context::Background(), json::object(), nullptr);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Text().find("code = Unauthenticated"), std::string::npos) << refused.error().Text();
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(client.QueryProject(Context::Background(), json::object(), nullptr));
  // One fetch at the start and one after the refusal; the second call of the loop reuses the new
  // token.
  EXPECT_EQ(platform_->Calls("/spm.UserService/GetToken").size(), 2u);
}

TEST_F(ApiClientTest, KeyTypeChoosesWhereTheTokenComesFrom) {
  AddInstance("a");
  struct Case {
    std::string type;
    std::string method;  // "" = no fetch, the call fails
    // Header expected on the token fetch itself, where nullopt means it must be absent.
    std::optional<std::string> project_header;
  };
  // The type is compared with its case: Project is not project and counts as unknown. ProjectId is
  // set in every row, yet the tenant fetch must not send it.
  const Case cases[] = {
      {"tenant", "/spm.UserService/GetToken", std::nullopt},
      {"project", "/core.AppService/GetToken", "p9"},
      {"Project", "", std::nullopt},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.Type = c.type;
    cfg.ProjectId = "p9";
    auto& client = NewTestClient(cfg);
    platform_->ClearCalls();
    auto ok = client.QueryProject(Context::Background(), json::object(), nullptr);
    if (c.method.empty()) {
      ASSERT_FALSE(ok) << c.type;
      EXPECT_EQ(ok.error().Text(), ", 未知ak、sk类型") << c.type;
      // An unknown type fails inside the client, before anything is sent.
      EXPECT_TRUE(platform_->Calls().empty()) << c.type;
    } else {
      ASSERT_TRUE(ok) << c.type << ": " << ok.error().Text();
      auto fetches = platform_->Calls(c.method);
      ASSERT_EQ(fetches.size(), 1u) << c.type;
      EXPECT_EQ(fetches[0].Header("x-request-project"), c.project_header) << c.type;
      EXPECT_EQ(fetches[0].request.value("ak", ""), "ak1");
    }
    cleanup_();
    cleanup_ = nullptr;
  }
}

TEST_F(ApiClientTest, TokenFailuresFailTheCall) {
  AddInstance("a");
  auto& client = NewTestClient(ConfigFrom(R"({"ak": "ak1", "sk": "wrong"})"));
  auto ok = client.QueryProject(Context::Background(), json::object(), nullptr);
  ASSERT_FALSE(ok);
  // rfind with position 0 looks only at the start, so this is a prefix check; the rest of the text
  // comes from the platform.
  EXPECT_EQ(ok.error().Text().rfind(", 响应不成功, ", 0), 0u) << ok.error().Text();

  // The reply reports success but its data cannot be read as a token. The final 1 limits the
  // script to one call, which lets the last query of this case succeed.
  ASSERT_TRUE(platform_->Script("/spm.UserService/GetToken", platformsim::Reply::Ok("not a token"), 1));
  // A new client with the valid key pair; the one above would go on failing on its secret.
  auto& other = NewTestClient({});
  ok = other.QueryProject(Context::Background(), json::object(), nullptr);
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error().Text().rfind(", 解析 token 请求结果错误, ", 0), 0u) << ok.error().Text();
  // The next call fetches again.
  EXPECT_TRUE(other.QueryProject(Context::Background(), json::object(), nullptr));
}

TEST_F(ApiClientTest, CallersOwnAuthorizationIsSentWithoutFetch) {
  AddInstance("a");
  // The platform has to know the token, or it would refuse the query whatever the client sent.
  platform_->tokens().Grant("own-token", kStart + 100);
  auto& client = NewTestClient({});
  auto conn = client.SpmClient->Stub();
  ASSERT_TRUE(conn) << conn.error().Text();
  api::QueryRequest request;
  request.set_query("{}");
  api::Response reply;
  auto ctx = GetGrpcContext(Context::Background(), {{"Authorization", "own-token"}});
  ASSERT_TRUE((*conn)->Invoke(ctx, "/spm.ProjectService/Query", request, &reply));
  EXPECT_TRUE(reply.status());
  // This client had no token of its own, so an empty list shows that the caller's header spared
  // the fetch altogether.
  EXPECT_TRUE(platform_->Calls("/spm.UserService/GetToken").empty());
  EXPECT_EQ(platform_->Calls("/spm.ProjectService/Query").at(0).Header("authorization"), "own-token");
}

// Starts without an instance, so both kinds of call must fail with an error and not wait for one
// to appear. The same client then has to recover.
TEST_F(ApiClientTest, EveryServiceDownThenUp) {
  auto& client = NewTestClient(ConfigFrom(R"({"timeout": 5})"));
  auto ok = client.QueryProject(Context::Background(), json::object(), nullptr);
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error().Text().rfind(", rpc error: code = Unavailable", 0), 0u) << ok.error().Text();
  auto run = client.Run(Context::Background(), "p1", "{}", "{}", json::object());
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().Text().rfind("流程执行错误,rpc error: code = Unavailable", 0), 0u) << run.error().Text();

  AddInstance("late");  // found through the watch, no restart
  EXPECT_TRUE(Eventually(
      [&] { return static_cast<bool>(client.QueryProject(Context::Background(), json::object(), nullptr)); }));
}

TEST_F(ApiClientTest, QueryProjectDecodesAndReportsShapeB) {
  AddInstance("a");
  auto& client = NewTestClient({});
  json projects;
  auto ctx = GetGrpcContext(Context::Background(), {{"x-request-project", "p1"}});
  ASSERT_TRUE(client.QueryProject(ctx, {{"project", {{"id", 1}, {"name", 1}}}}, &projects));
  ASSERT_TRUE(projects.is_array());
  EXPECT_EQ(projects.size(), 2u);
  EXPECT_EQ(projects[0].value("id", ""), "p1");
  auto calls = platform_->Calls("/spm.ProjectService/Query");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Header("x-request-project"), "p1");  // the caller's context goes on unchanged

  // The platform answers but reports failure. The error text takes the detail D, while the code 7
  // is kept in the response error next to status 400.
  ASSERT_TRUE(platform_->Script("/spm.ProjectService/Query", platformsim::Reply::Fail(7, "I", "D"), 1));
  auto ok = client.QueryProject(Context::Background(), json::object(), &projects);
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error().Text(), "响应不成功, D");
  EXPECT_EQ(ok.error().AsResponse()->Code, 7);
  EXPECT_EQ(ok.error().AsResponse()->StatusCode, 400);

  // A successful reply whose JSON is cut off: the error must come from decoding and have its own
  // text.
  ASSERT_TRUE(platform_->Script("/spm.ProjectService/Query", platformsim::Reply::Ok("[1,"), 1));
  ok = client.QueryProject(Context::Background(), json::object(), &projects);
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error().Text().rfind("解析请求结果错误, ", 0), 0u) << ok.error().Text();

  // The byte 0xff is not valid UTF-8, so the JSON library refuses to serialise the query and the
  // call fails before it is sent.
  ok = client.QueryProject(Context::Background(), json::object({{"bad", "\xff"}}), &projects);
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error().Text().rfind("序列化查询参数为空, ", 0), 0u) << ok.error().Text();
}

TEST_F(ApiClientTest, RunSendsTheProjectAsGiven) {
  AddInstance("a");
  auto& client = NewTestClient({});
  const json variables = {{"time", "2027-01-15 08:00:00"}, {"flowName", "日报"}};
  // The empty project is sent as it is; this platform refuses a run without one.
  for (const std::string project : {"p1", ""}) {
    // Leaves one Run call per pass, so calls[0] below belongs to this project.
    platform_->ClearCalls();
    auto run = client.Run(Context::Background(), project, R"({"id":"f1"})", R"({"id":"e1"})", variables);
    if (project.empty()) {
      ASSERT_FALSE(run);
      EXPECT_EQ(run.error().Text().rfind("流程执行错误,rpc error: code = InvalidArgument", 0), 0u)
          << run.error().Text();
    } else {
      ASSERT_TRUE(run) << run.error().Text();
      EXPECT_FALSE(run->Job.empty());
    }
    auto calls = platform_->Calls("/engine.EngineService/Run");
    ASSERT_EQ(calls.size(), 1u);
    // For the empty project the header must be present with an empty value; a header left out
    // would compare unequal to the empty string.
    EXPECT_EQ(calls[0].Header("x-request-project"), project);
    EXPECT_EQ(calls[0].request.value("projectId", ""), project);
    EXPECT_EQ(calls[0].request["variables"], variables) << calls[0].request.dump();
  }
  // The run of p1 still counts although the second pass cleared the calls: runs are recorded apart
  // from calls. The refused run is not among them.
  EXPECT_EQ(platform_->Runs().size(), 1u);
  platform_->ClearCalls();
  auto run = client.Run(Context::Background(), "p1", "{}", "{}", json{{"bad", "\xff"}});
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().Text().rfind("序列化变量错误,", 0), 0u) << run.error().Text();
  // The variables are serialised before anything is sent, so the engine sees nothing of this run.
  EXPECT_TRUE(platform_->Calls().empty());

  ASSERT_TRUE(platform_->Script("/engine.EngineService/Run",
                                platformsim::Reply::RpcError(grpc::StatusCode::INTERNAL, "boom"), 1));
  run = client.Run(Context::Background(), "p1", "{}", "{}", variables);
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().Text(), "流程执行错误,rpc error: code = Internal desc = boom");
}

TEST_F(ApiClientTest, RunAsyncWaitsWithoutAThreadAndAStopCancelsWhatIsOnItsWay) {
  AddInstance("a");
  auto& client = NewTestClient({});
  auto answers = std::make_shared<RunAnswers>();
  const auto start = [&](const std::string& element, const json& variables) {
    client.RunAsync(Context::Background(), "p1", "{}", element, variables,
                    [answers](Result<RunResponse> r) { answers->Add(std::move(r)); });
  };
  // Fifty runs of a busy engine: the requests have all left before any answer comes.
  platform_->DelayRunAnswers("slow", 2s);
  for (int i = 0; i < 50; ++i) start(R"({"id":"slow"})", json::object());
  // The engine holds each answer for two seconds, so a count of zero shows that starting the runs
  // did not wait for them.
  EXPECT_EQ(answers->Size(), 0u);
  EXPECT_TRUE(Eventually([&] { return platform_->Runs().size() == 50; }));
  // One after the other, fifty runs of two seconds would take 100 seconds; ten are enough only if
  // they wait side by side.
  ASSERT_TRUE(Eventually([&] { return answers->Size() == 50; }, 10s));
  for (const auto& r : answers->got) EXPECT_TRUE(r && !r->Job.empty()) << (r ? "" : r.error().Text());

  // Failures keep Run's texts: one that cannot leave is answered at once.
  answers->got.clear();
  start(R"({"id":"e1"})", json{{"bad", "\xff"}});
  // Checked without waiting: the callback has already run by the time RunAsync returns, so a
  // caller must not hold a lock that its callback takes.
  ASSERT_EQ(answers->Size(), 1u);
  EXPECT_EQ(answers->got[0].error().Text().rfind("序列化变量错误,", 0), 0u) << answers->got[0].error().Text();
  ASSERT_TRUE(platform_->Script("/engine.EngineService/Run",
                                platformsim::Reply::RpcError(grpc::StatusCode::INTERNAL, "boom"), 1));
  start(R"({"id":"e1"})", json::object());
  ASSERT_TRUE(Eventually([&] { return answers->Size() == 2; }));
  EXPECT_EQ(answers->got[1].error().Text(), "流程执行错误,rpc error: code = Internal desc = boom");

  // A run the engine sits on is cancelled by the client's close, not waited for until its deadline.
  platform_->DelayRunAnswers("stuck", 60s);
  start(R"({"id":"stuck"})", json::object());
  // Fifty slow runs and this one. Neither the run that could not be serialised nor the one
  // answered by the script is recorded as a run.
  ASSERT_TRUE(Eventually([&] { return platform_->Runs().size() == 51; }));
  cleanup_();
  cleanup_ = nullptr;
  // Ten seconds is well short of the 60 the engine would take, so the answer has to come from the
  // close.
  ASSERT_TRUE(Eventually([&] { return answers->Size() == 3; }, 10s));
  EXPECT_EQ(answers->got[2].error().Text().rfind("流程执行错误,rpc error: code = Canceled", 0), 0u)
      << answers->got[2].error().Text();
}
}  // namespace
}  // namespace kestrune::apiclient
