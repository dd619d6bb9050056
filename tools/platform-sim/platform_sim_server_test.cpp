// The simulated platform over a real gRPC channel on loopback, called through
// the generated stubs, as the service's client will call it.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "api/api.pb.h"
#include "core/core.grpc.pb.h"
#include "engine/engine.grpc.pb.h"
#include "flow/flow.grpc.pb.h"
#include "live/live.grpc.pb.h"
#include "spm/spm.grpc.pb.h"
#include "tools/platform-sim/platform.h"
#include "tools/platform-sim/server.h"

namespace kestrune::platformsim {
namespace {
using nlohmann::json;
using Headers = std::vector<std::pair<std::string, std::string>>;

// The simulated clock starts at this fixed second, so a token issued at the start expires at
// exactly 1'800'000'600.
constexpr int64_t kStart = 1'800'000'000;
constexpr auto kTtl = std::chrono::seconds(600);

// Only p1 has data, so a query for p2 shows that projects are kept apart. Record ids are both text
// ("r1") and number (7), the two flows differ in type for the filter tests, and "owner" is there
// to be left out by a projection.
const char* const kSeed = R"({
  "credentials": [{"ak": "ak1", "sk": "sk1"}],
  "projects": [{"id": "p1", "name": "一号", "status": true, "hasSSO": false, "owner": "x"},
               {"id": "p2", "name": "二号", "status": false}],
  "data": {"p1": {
    "flow": [{"id": "f1", "name": "日报", "type": "计划事件", "settings": {"type": "day"}},
             {"id": "f2", "name": "超时", "type": "报警事件", "settings": {"warningType": "timeout"}}],
    "table": [{"id": "t1", "title": "设备", "schema": {"properties": {"name": {"type": "string"}}}}],
    "records": {"t1": [{"id": "r1", "name": "泵1"}, {"id": 7, "name": "泵2"}]},
    "dataLatest": [{"tableId": "t1", "id": "r1", "tagId": "temp", "time": 1700000000, "value": 3.5, "off": true},
                   {"tableId": "t1", "id": 7, "tagId": "temp", "time": 1700000000, "value": 1, "off": false}],
    "user": [{"id": "u1", "name": "张三"}],
    "dept": [{"id": "d1", "name": "一车间"}],
    "systemVariable": [{"id": "v1", "value": "x"}]
  }}
})";

// Each test gets its own Platform behind a real server on loopback, with the clock and the printed
// run lines under the test's control. Tests drive it through stubs and then inspect the same
// Platform directly.
class PlatformSimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = Store::FromJson(json::parse(kSeed));
    ASSERT_TRUE(store) << store.error().Text();
    PlatformOptions options;
    options.token_ttl = kTtl;
    // Server threads read the clock while a test moves it, so now_ is atomic.
    options.now = [this] { return now_.load(); };
    options.print_run = [this](const std::string& line) {
      // Lines are printed from whichever server thread handles the run, so the vector needs the
      // lock.
      std::lock_guard lock(mu_);
      lines_.push_back(line);
    };
    platform_ = std::make_unique<Platform>(std::move(*store), std::move(options));
    // The server works on this Platform and does not own it, so the Platform has to outlive the
    // server.
    auto server = SimServer::Start(*platform_, {.id = "sim-a", .metadata = {{"env", "test"}}});
    ASSERT_TRUE(server) << server.error().Text();
    server_ = std::move(*server);
    channel_ = grpc::CreateChannel(server_->address(), grpc::InsecureChannelCredentials());
  }

  // One unary call through the generated stub of Service, with the given metadata.
  template <class Service, class Req, class Resp>
  grpc::Status Invoke(grpc::Status (Service::Stub::*method)(grpc::ClientContext*, const Req&, Resp*),
                      const Req& request, Resp* reply, const Headers& headers,
                      const std::shared_ptr<grpc::Channel>& channel = nullptr) {
    // Service cannot be deduced from the member pointer, so callers name it, while Req and Resp
    // follow from the arguments. Without a channel the fixture's own server is called.
    auto stub = Service::NewStub(channel ? channel : channel_);
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    for (const auto& [key, value] : headers) context.AddMetadata(key, value);
    // The returned status covers the RPC alone. A refusal by a simulated service can arrive with
    // an OK status and show in the reply's own status field, so tests check both.
    return ((*stub).*method)(&context, request, reply);
  }

  // This is a real call and lands in the call log, so tests that count all calls clear the log
  // after getting their token.
  json GetToken(const std::string& ak = "ak1", const std::string& sk = "sk1") {
    api::TokenRequest request;
    request.set_ak(ak);
    request.set_sk(sk);
    api::Response reply;
    grpc::Status status = Invoke<spm::UserService>(&spm::UserService::Stub::GetToken, request, &reply, {});
    EXPECT_TRUE(status.ok()) << status.error_message();
    return json::parse(reply.result());
  }

  // Asks for a new token each time. The authorization pair comes first, which lets a test pass
  // element [0] to send a token without a project.
  Headers Authorized(const std::string& project = "p1") {
    return {{"authorization", GetToken()["accessToken"].get<std::string>()}, {"x-request-project", project}};
  }

  // Expects an OK gRPC status but does not judge the reply's own status, so a scripted failure can
  // still be examined by the caller. Calls that should fail at the RPC level use Invoke instead.
  api::Response QueryFlows(const json& query, const Headers& headers) {
    api::QueryRequest request;
    request.set_query(query.dump());
    api::Response reply;
    grpc::Status status = Invoke<flow::FlowService>(&flow::FlowService::Stub::Query, request, &reply, headers);
    EXPECT_TRUE(status.ok()) << status.error_message();
    return reply;
  }

  // Returns a copy, so the comparison runs without the lock.
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

  // Members are destroyed in reverse order: the server goes before the Platform it serves, and the
  // Platform before the clock, mutex and lines its callbacks use. Keep this order when adding
  // members.
  std::atomic<int64_t> now_{kStart};
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::unique_ptr<Platform> platform_;
  std::unique_ptr<SimServer> server_;
  std::shared_ptr<grpc::Channel> channel_;
};

// A bad key pair is answered with an OK gRPC status and a failed reply, whereas a missing project
// header stops the call at the RPC level.
TEST_F(PlatformSimTest, IssuesTokensForTheConfiguredKeyPairOnly) {
  struct Case {
    const char* name;
    bool core;  // "/core.AppService/GetToken" instead of "/spm.UserService/GetToken"
    std::string ak, sk;
    Headers headers;
    grpc::StatusCode want_status;
    bool want_ok;
    std::string want_detail;
  };
  const Case cases[] = {
      {"tenant token", false, "ak1", "sk1", {}, grpc::StatusCode::OK, true, ""},
      {"project token", true, "ak1", "sk1", {{"x-request-project", "p1"}}, grpc::StatusCode::OK, true, ""},
      {"wrong secret", false, "ak1", "nope", {}, grpc::StatusCode::OK, false, "unknown ak/sk pair"},
      {"no key", true, "", "", {{"x-request-project", "p1"}}, grpc::StatusCode::OK, false, "ak and sk are required"},
      {"project token without project", true, "ak1", "sk1", {}, grpc::StatusCode::INVALID_ARGUMENT, false, ""},
  };
  for (const Case& c : cases) {
    api::TokenRequest request;
    request.set_ak(c.ak);
    request.set_sk(c.sk);
    api::Response reply;
    grpc::Status status = c.core
                              ? Invoke<core::AppService>(&core::AppService::Stub::GetToken, request, &reply, c.headers)
                              : Invoke<spm::UserService>(&spm::UserService::Stub::GetToken, request, &reply, c.headers);
    // When the RPC itself fails, the reply keeps its defaults. That is why the last case expects a
    // false status and an empty detail.
    EXPECT_EQ(status.error_code(), c.want_status) << c.name << ": " << status.error_message();
    EXPECT_EQ(reply.status(), c.want_ok) << c.name;
    EXPECT_EQ(reply.detail(), c.want_detail) << c.name;
    // Refused cases carry no token to parse.
    if (!c.want_ok) continue;
    json token = json::parse(reply.result());
    EXPECT_EQ(token["tokenType"], "Bearer") << c.name;
    // The issuer uses the injected clock, so the expiry is exactly 1'800'000'000 + 600.
    EXPECT_EQ(token["expiresAt"], kStart + kTtl.count()) << c.name;
    EXPECT_EQ(token["accessToken"].get<std::string>().size(), 32u) << c.name;
  }
}

// The expiry is exclusive: a token that expires at 1'800'000'600 is accepted at second ...599 and
// refused at ...600.
TEST_F(PlatformSimTest, RefusesCallsWithoutAValidToken) {
  const json token = GetToken();
  const std::string access = token["accessToken"];
  const int64_t expires_at = token["expiresAt"];
  struct Case {
    const char* name;
    Headers headers;
    int64_t now;
    grpc::StatusCode want;
    std::string want_message;
  };
  const Case cases[] = {
      {"no token",
       {{"x-request-project", "p1"}},
       kStart,
       grpc::StatusCode::UNAUTHENTICATED,
       "missing authorization token"},
      {"unknown token",
       {{"authorization", "forged"}, {"x-request-project", "p1"}},
       kStart,
       grpc::StatusCode::UNAUTHENTICATED,
       "invalid or expired token"},
      {"last valid second",
       {{"authorization", access}, {"x-request-project", "p1"}},
       expires_at - 1,
       grpc::StatusCode::OK,
       ""},
      {"expiry second",
       {{"authorization", access}, {"x-request-project", "p1"}},
       expires_at,
       grpc::StatusCode::UNAUTHENTICATED,
       "invalid or expired token"},
      {"bearer form",
       {{"authorization", "Bearer " + access}, {"x-request-project", "p1"}},
       kStart,
       grpc::StatusCode::OK,
       ""},
      {"caller's own token", {{"authorization", "own"}, {"x-request-project", "p1"}}, kStart, grpc::StatusCode::OK, ""},
  };
  // Registers a token without a GetToken call. It expires one second after kStart, so it is valid
  // at the time its case uses.
  platform_->tokens().Grant("own", kStart + 1);
  for (const Case& c : cases) {
    // The clock also moves back: the bearer case returns to kStart after the expiry case and
    // expects the same token to work, so a refusal for age must not discard the token.
    now_ = c.now;
    api::QueryRequest request;
    api::Response reply;
    grpc::Status status = Invoke<flow::FlowService>(&flow::FlowService::Stub::Query, request, &reply, c.headers);
    EXPECT_EQ(status.error_code(), c.want) << c.name;
    EXPECT_EQ(status.error_message(), c.want_message) << c.name;
  }
}

TEST_F(PlatformSimTest, ChecksTheProjectHeaderWhereThePlatformNeedsIt) {
  const std::string token = GetToken()["accessToken"];
  // An empty query is enough, because the header checks answer before any behaviour looks at the
  // request.
  api::QueryRequest query;
  api::Response reply;
  // Flow service: the header must name a project.
  EXPECT_EQ(Invoke<flow::FlowService>(&flow::FlowService::Stub::Query, query, &reply, {{"authorization", token}})
                .error_message(),
            "missing x-request-project metadata");
  // An empty metadata value still arrives as present, so this call reaches the second project
  // check and gets a different message from the one above.
  EXPECT_EQ(Invoke<flow::FlowService>(&flow::FlowService::Stub::Query, query, &reply,
                                      {{"authorization", token}, {"x-request-project", ""}})
                .error_message(),
            "empty x-request-project metadata");
  // spm: no header at all.
  EXPECT_TRUE(
      Invoke<spm::ProjectService>(&spm::ProjectService::Stub::Query, query, &reply, {{"authorization", token}}).ok());
  // Flow engine: present, empty allowed.
  engine::RunRequest run;
  // The run has to be valid, since the last call expects success. The project in the body is
  // separate from the header, which is why the run passes with an empty header.
  run.set_projectid("p1");
  run.set_config("[]");
  run.set_element(R"({"id": "f1"})");
  run.set_variables("{}");
  engine::RunResponse started;
  EXPECT_EQ(Invoke<engine::EngineService>(&engine::EngineService::Stub::Run, run, &started, {{"authorization", token}})
                .error_code(),
            grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_TRUE(Invoke<engine::EngineService>(&engine::EngineService::Stub::Run, run, &started,
                                            {{"authorization", token}, {"x-request-project", ""}})
                  .ok());
}

// Goes through the read services one after another with a single reply object; each received
// message replaces the previous content.
TEST_F(PlatformSimTest, AnswersFromTheSeed) {
  const Headers p1 = Authorized("p1");
  api::Response reply;

  api::QueryRequest projects;
  // The projection lists the wanted fields with 1. "owner" is not listed and disappears, and p2,
  // which has no hasSSO in the seed, comes back without it instead of with a default.
  projects.set_query(R"({"project": {"id": 1, "name": 1, "status": 1, "hasSSO": 1}})");
  // spm wants no project header, but a token like every other service.
  ASSERT_FALSE(Invoke<spm::ProjectService>(&spm::ProjectService::Stub::Query, projects, &reply, {}).ok());
  // Element [0] is the authorization header alone, so this call carries no project.
  ASSERT_TRUE(Invoke<spm::ProjectService>(&spm::ProjectService::Stub::Query, projects, &reply, {p1[0]}).ok());
  EXPECT_TRUE(reply.status());
  EXPECT_EQ(json::parse(reply.result()), json::parse(R"([
      {"id": "p1", "name": "一号", "status": true, "hasSSO": false},
      {"id": "p2", "name": "二号", "status": false}])"));

  // Of the two flows only f1 has this type, so the filter leaves one and count follows the
  // filtered result.
  reply = QueryFlows({{"filter", {{"type", "计划事件"}}}, {"project", {{"id", 1}, {"name", 1}}}}, p1);
  EXPECT_EQ(json::parse(reply.result()), json::parse(R"([{"id": "f1", "name": "日报"}])"));
  EXPECT_EQ(reply.count(), 1);
  reply = QueryFlows({{"filter", {{"type", "计划事件"}}}}, Authorized("p2"));
  EXPECT_EQ(json::parse(reply.result()), json::array());  // another project's flows stay apart

  api::GetOrDeleteRequest schema;
  schema.set_id("t1");
  ASSERT_TRUE(Invoke<core::TableSchemaService>(&core::TableSchemaService::Stub::Get, schema, &reply, p1).ok());
  EXPECT_EQ(json::parse(reply.result())["title"], "设备");
  // A missing table is reported inside the reply with code 404, while the gRPC status stays OK.
  schema.set_id("t9");
  ASSERT_TRUE(Invoke<core::TableSchemaService>(&core::TableSchemaService::Stub::Get, schema, &reply, p1).ok());
  EXPECT_FALSE(reply.status());
  EXPECT_EQ(reply.code(), 404);
  EXPECT_EQ(reply.detail(), "table t9 not found");

  core::GetOrDeleteDataRequest record;
  record.set_table("t1");
  record.set_id("7");  // a numeric id is found by its text
  ASSERT_TRUE(Invoke<core::TableDataService>(&core::TableDataService::Stub::Get, record, &reply, p1).ok());
  EXPECT_EQ(json::parse(reply.result()), json::parse(R"({"id": 7, "name": "泵2"})"));

  core::QueryDataRequest records;
  records.set_table("t1");
  // The projection names only "name", yet the id comes back with each record.
  records.set_query(R"({"project": {"name": 1}})");
  ASSERT_TRUE(Invoke<core::TableDataService>(&core::TableDataService::Stub::Query, records, &reply, p1).ok());
  EXPECT_EQ(json::parse(reply.result()), json::parse(R"([{"id": "r1", "name": "泵1"}, {"id": 7, "name": "泵2"}])"));

  api::CreateRequest latest;
  // The request lists 7 before r1, the reverse of the seed, and adds r9, which has no stored
  // value.
  latest.set_data(R"([{"tableId": "t1", "id": 7, "tagId": "temp"},
                      {"tableId": "t1", "id": "r1", "tagId": "temp"},
                      {"tableId": "t1", "id": "r9", "tagId": "temp"}])");
  ASSERT_TRUE(Invoke<core::DataQueryService>(&core::DataQueryService::Stub::PostLatest, latest, &reply, p1).ok());
  json points = json::parse(reply.result());
  // The points follow the order of the request and the unknown r9 is left out without an error, so
  // index 0 is record 7 and index 1 is r1.
  ASSERT_EQ(points.size(), 2u);
  EXPECT_EQ(points[0]["off"], false);
  EXPECT_EQ(points[1]["off"], true);
  EXPECT_EQ(points[1]["value"], 3.5);

  // The user, department and system variable services share this request type, so changing the id
  // is enough to go on to the next one.
  api::GetOrDeleteRequest one;
  one.set_id("u1");
  ASSERT_TRUE(Invoke<core::UserService>(&core::UserService::Stub::Get, one, &reply, p1).ok());
  EXPECT_EQ(json::parse(reply.result())["name"], "张三");
  one.set_id("d1");
  ASSERT_TRUE(Invoke<core::DeptService>(&core::DeptService::Stub::Get, one, &reply, p1).ok());
  EXPECT_EQ(json::parse(reply.result())["name"], "一车间");
  one.set_id("v1");
  ASSERT_TRUE(Invoke<core::SystemVariableService>(&core::SystemVariableService::Stub::Get, one, &reply, p1).ok());
  EXPECT_EQ(json::parse(reply.result())["value"], "x");
}

TEST_F(PlatformSimTest, UpdatesFlowsAndRefusesIncompleteUpdates) {
  const Headers p1 = Authorized("p1");
  struct Case {
    std::string id, data;
    bool want_ok;
    std::string want_detail;
  };
  // Four updates are refused, for a missing id, empty data, an object without changes and an
  // unknown flow; the last one succeeds and sets up the checks after the loop.
  const Case cases[] = {
      {"", R"({"invalid": true})", false, "id is required"},
      {"f1", "", false, "data must be an object of changes"},
      {"f1", "{}", false, "data must be an object of changes"},
      {"f9", R"({"invalid": true})", false, "flow f9 not found"},
      {"f1", R"({"invalid": true})", true, ""},
  };
  for (const Case& c : cases) {
    api::UpdateRequest update;
    update.set_id(c.id);
    update.set_data(c.data);
    api::Response reply;
    // Refused updates are still OK at the RPC level; the outcome is in the reply.
    ASSERT_TRUE(Invoke<flow::FlowService>(&flow::FlowService::Stub::Update, update, &reply, p1).ok());
    EXPECT_EQ(reply.status(), c.want_ok) << c.id << " " << c.data;
    EXPECT_EQ(reply.detail(), c.want_detail) << c.id << " " << c.data;
  }
  // f1 has no "invalid" field in the seed, so finding it through this filter proves that the
  // change was merged into the flow.
  api::Response reply = QueryFlows({{"filter", {{"invalid", true}}}}, p1);
  EXPECT_EQ(json::parse(reply.result())[0]["id"], "f1");
  // Looks into the store directly as well. The default of false makes an absent field fail the
  // check.
  EXPECT_EQ(platform_->store().Find("flow", "p1", "f1")->value("invalid", false), true);
}

TEST_F(PlatformSimTest, ScriptedRepliesComeBeforeTheBuiltInAnswers) {
  const Headers p1 = Authorized("p1");
  // Two single-use scripts for one method are consumed in the order given: the failure answers the
  // first query and the RPC error the second.
  ASSERT_TRUE(platform_->Script("/flow.FlowService/Query", Reply::Fail(500, "I", "D"), 1));
  ASSERT_TRUE(platform_->Script("/flow.FlowService/Query", Reply::RpcError(grpc::StatusCode::UNAVAILABLE, "down"), 1));
  ASSERT_TRUE(platform_->Script("/live.LiveService/Create", Reply::Ok("live/cam-1")));

  // A scripted Fail is an ordinary reply message with a false status, so the RPC itself succeeds.
  api::Response reply = QueryFlows(json::object(), p1);
  EXPECT_FALSE(reply.status());
  EXPECT_EQ(reply.code(), 500);
  EXPECT_EQ(reply.info(), "I");
  EXPECT_EQ(reply.detail(), "D");

  api::QueryRequest query;
  // Invoke is used because QueryFlows would report the expected RPC error as a test failure.
  grpc::Status down = Invoke<flow::FlowService>(&flow::FlowService::Stub::Query, query, &reply, p1);
  EXPECT_EQ(down.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(down.error_message(), "down");

  reply = QueryFlows(json::object(), p1);  // scripts used up: the seed answers again
  // Without a filter both flows of p1 are counted, which shows that the answer comes from the seed
  // and not from a script.
  EXPECT_EQ(reply.count(), 2);

  api::CreateRequest pull;
  for (int i = 0; i < 2; ++i) {  // a script without a count stays
    ASSERT_TRUE(Invoke<live::LiveService>(&live::LiveService::Stub::Create, pull, &reply, p1).ok());
    EXPECT_EQ(reply.result(), "live/cam-1");
  }
  platform_->ClearScripts();
  // With the script gone this method has nothing left to answer it, so the call ends in
  // UNIMPLEMENTED with this message.
  EXPECT_EQ(Invoke<live::LiveService>(&live::LiveService::Stub::Create, pull, &reply, p1).error_message(),
            "no built-in answer for /live.LiveService/Create; script one");

  // Scripts that could never be sent are refused when given.
  auto unknown = platform_->Script("/live.LiveService/Delete", Reply::Ok(nullptr));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Text(), "script: unknown method /live.LiveService/Delete");
  // Reply::Ok produces a message with a code field, which engine.RunResponse lacks. The trial
  // encoding in Script() finds the mismatch before any call is made.
  auto misfit = platform_->Script("/engine.EngineService/Run", Reply::Ok(nullptr));
  ASSERT_FALSE(misfit);
  EXPECT_EQ(misfit.error().Text(), "script /engine.EngineService/Run: engine.RunResponse has no field code");
}

TEST_F(PlatformSimTest, RecordsEveryCallWithMetadataRequestAndReply) {
  const Headers p1 = Authorized("p1");
  // Getting the token was itself a recorded call, so the log is emptied to make the counts below
  // exact.
  platform_->ClearCalls();
  api::UpdateRequest update;
  update.set_id("f1");
  update.set_data(R"({"invalid": true})");
  api::Response reply;
  ASSERT_TRUE(Invoke<flow::FlowService>(&flow::FlowService::Stub::Update, update, &reply, p1).ok());
  // Sends the same update without a token; the refused call must show up in the log too.
  ASSERT_FALSE(
      Invoke<flow::FlowService>(&flow::FlowService::Stub::Update, update, &reply, {{"x-request-project", "p1"}}).ok());

  auto calls = platform_->Calls("/flow.FlowService/Update");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].instance, "sim-a");
  EXPECT_EQ(calls[0].Header("x-request-project"), "p1");
  EXPECT_EQ(calls[0].Header("authorization"), p1[0].second);
  // On the wire "data" is a string of JSON text, but the recorded request holds it as a nested
  // object, so tests can compare fields and not text.
  EXPECT_EQ(calls[0].request, json::parse(R"({"id": "f1", "data": {"invalid": true}})"));
  EXPECT_TRUE(calls[0].reply.message["status"]);
  EXPECT_EQ(calls[1].Header("authorization"), std::nullopt);
  EXPECT_EQ(calls[1].reply.code, grpc::StatusCode::UNAUTHENTICATED);
  // Counts the calls of every method: the two updates and nothing else.
  EXPECT_EQ(platform_->Calls().size(), 2u);
}

// The engine answers bad input with an RPC error, unlike the services above, which report it
// inside the reply.
TEST_F(PlatformSimTest, RecordsAndPrintsEachFlowRun) {
  const Headers p1 = Authorized("p1");
  engine::RunRequest run;
  run.set_projectid("p1");
  run.set_config(R"([{"id": "n1"}])");
  run.set_element(R"({"id": "f1", "type": "schedule", "_config": {"type": "day"}})");
  run.set_variables(R"({"#project": "p1", "#startTimestamp": "2027-01-15T08:00:00.1+08:00",
      "f1": {"time": "2027-01-15 08:00:00", "interval": "每1天", "flowName": "日报"}})");
  engine::RunResponse started;
  ASSERT_TRUE(Invoke<engine::EngineService>(&engine::EngineService::Stub::Run, run, &started, p1).ok());
  // Job ids are numbered per Platform, and each test has a new one, so the first run is job-1.
  EXPECT_EQ(started.job(), "job-1");

  auto runs = platform_->Runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].project, "p1");
  EXPECT_EQ(runs[0].flow, "f1");
  // The config is kept as the text that was sent, while element and variables are stored parsed.
  EXPECT_EQ(runs[0].config, R"([{"id": "n1"}])");
  EXPECT_EQ(runs[0].element["type"], "schedule");
  EXPECT_EQ(runs[0].variables["f1"]["flowName"], "日报");
  // The flow name, time and interval come from the entry in the variables stored under the flow's
  // id, here "f1".
  EXPECT_EQ(Lines(),
            (std::vector<std::string>{"flow run started: project p1, flow f1 (日报), time 2027-01-15 08:00:00, "
                                      "interval 每1天, job job-1"}));

  struct Case {
    std::string project, config, element, variables, want;
  };
  // Each case spoils one field and keeps the others valid, so the message can be traced to that
  // field. The header still names p1, so the empty project is refused by the engine's own check
  // and not by the header check.
  const Case refused[] = {
      {"", "[]", R"({"id": "f1"})", "{}", "projectId is required"},
      {"p1", "", R"({"id": "f1"})", "{}", "config is required"},
      {"p1", "not json", R"({"id": "f1"})", "{}", "config is not JSON"},
      {"p1", "[]", R"({"type": "schedule"})", "{}", "element must be a JSON object with an id"},
      {"p1", "[]", R"({"id": "f1"})", "[]", "variables must be a JSON object"},
  };
  for (const Case& c : refused) {
    run.set_projectid(c.project);
    run.set_config(c.config);
    run.set_element(c.element);
    run.set_variables(c.variables);
    grpc::Status status = Invoke<engine::EngineService>(&engine::EngineService::Stub::Run, run, &started, p1);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << c.want;
    EXPECT_EQ(status.error_message(), c.want);
  }
  // Refused runs leave neither a run record nor a printed line behind; both counts stay at the one
  // good run.
  EXPECT_EQ(platform_->Runs().size(), 1u);
  EXPECT_EQ(Lines().size(), 1u);
}

// Four threads with 25 calls each make 100 runs, and the call log, the run log and the printed
// lines must each hold all of them.
TEST_F(PlatformSimTest, ServesConcurrentCallersAndRecordsEveryCall) {
  const Headers p1 = Authorized("p1");
  platform_->ClearCalls();
  constexpr int kThreads = 4, kCalls = 25;
  // Failures are counted in an atomic and checked once after the threads have ended.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while threads are starting. The other
    // captures are references, which stay valid because the threads are joined before the test
    // returns.
    threads.emplace_back([&, t] {
      engine::RunRequest run;
      run.set_projectid("p1");
      run.set_config("[]");
      // Each thread runs its own flow, f0 to f3, so different flows are being recorded at the same
      // time.
      run.set_element(json{{"id", "f" + std::to_string(t)}}.dump());
      run.set_variables("{}");
      for (int i = 0; i < kCalls; ++i) {
        engine::RunResponse started;
        if (!Invoke<engine::EngineService>(&engine::EngineService::Stub::Run, run, &started, p1).ok()) {
          ++failures;
        }
      }
    });
  }
  // All threads must be finished before the counts are read, or calls could still be on their way.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(platform_->Calls().size(), size_t{kThreads * kCalls});
  std::set<std::string> jobs;
  // A set drops duplicates, so it reaches 100 only if no two runs share a job id.
  for (const FlowRun& run : platform_->Runs()) jobs.insert(run.job);
  EXPECT_EQ(jobs.size(), size_t{kThreads * kCalls});  // every run got its own job id
  EXPECT_EQ(Lines().size(), size_t{kThreads * kCalls});
}

TEST_F(PlatformSimTest, SeveralInstancesShareOnePlatform) {
  // Starts another server on the same Platform. Id, port and metadata belong to the server, while
  // tokens, seed data and the call log belong to the Platform.
  auto second = SimServer::Start(*platform_, {.id = "sim-b", .metadata = {{"env", "prod"}}});
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_NE((*second)->port(), server_->port());
  EXPECT_EQ((*second)->metadata().at("env"), "prod");

  const Headers p1 = Authorized("p1");  // a token from the first instance
  auto channel = grpc::CreateChannel((*second)->address(), grpc::InsecureChannelCredentials());
  api::Response reply;
  api::QueryRequest query;
  // The token was issued through the first server and is accepted by the second, since both ask
  // the same token issuer.
  ASSERT_TRUE(Invoke<flow::FlowService>(&flow::FlowService::Stub::Query, query, &reply, p1, channel).ok());
  auto calls = platform_->Calls("/flow.FlowService/Query");
  // The token request is logged under its own method, so this list holds just the one query.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].instance, "sim-b");

  // The fixture's server is still listening on this port, so Start has to return an error that
  // names the address.
  ServerOptions same_port;
  same_port.port = server_->port();
  auto taken = SimServer::Start(*platform_, same_port);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().Text(), "platform-sim cannot listen on 127.0.0.1:" + std::to_string(server_->port()));
}
}  // namespace
}  // namespace kestrune::platformsim
