// Platform::Serve without a network: what is refused before any answer, and
// how much is kept, answers held back; the store's record changes.
#include "tools/platform-sim/platform.h"

#include <gtest/gtest.h>

#include <thread>

#include "api/api.pb.h"
#include "engine/engine.pb.h"

namespace kestrune::platformsim {
namespace {
using nlohmann::json;

// Builds a platform over an empty store whose clock stands still at 1'800'000'000, so no result
// depends on when the tests run. The one credential pair is the pair the token request further
// down sends.
Platform newPlatform(size_t max_kept = 0) {
  PlatformOptions options;
  options.credentials = {{"ak1", "sk1"}};
  options.now = [] { return int64_t{1'800'000'000}; };
  options.max_kept = max_kept;
  auto store = Store::FromJson(json::object());
  return Platform(std::move(*store), std::move(options));
}

// Starts a run of `flow` in project p1 on the engine, with a token granted for it.
Platform::Outcome startRun(Platform& platform, const std::string& flow, const json& variables) {
  // The number granted lies beyond the fixed clock of newPlatform, 1'900'000'000 against
  // 1'800'000'000. The token text has to equal the authorization value passed to Serve below.
  platform.tokens().Grant("own", 1'900'000'000);
  engine::RunRequest run;
  run.set_projectid("p1");
  // config, element and variables are string fields that carry JSON text, hence the dump() calls.
  // The recorded call shows element as parsed JSON again, which the bounded test reads.
  run.set_config("[]");
  run.set_element(json{{"id", flow}}.dump());
  run.set_variables(variables.dump());
  return platform.Serve("/engine.EngineService/Run", {{"authorization", "own"}, {"x-request-project", "p1"}},
                        run.SerializeAsString(), "sim");
}

// One platform serves all the cases, yet each must leave exactly one call under its method. That
// works because the method names differ; a second case for the same method would need another
// expected count.
TEST(PlatformServeTest, RefusesWhatCannotBeServedAndRecordsIt) {
  struct Case {
    std::string method, request;
    grpc::StatusCode want;
    std::string want_message;
  };
  const Case cases[] = {
      {"/x.Y/Z", "", grpc::StatusCode::UNIMPLEMENTED, "unknown method /x.Y/Z"},
      {"spm.UserService.GetToken", "", grpc::StatusCode::UNIMPLEMENTED, "unknown method spm.UserService.GetToken"},
      {"/core.BackupService/Upload", "", grpc::StatusCode::UNIMPLEMENTED, "streaming methods are not simulated"},
      {"/spm.UserService/GetToken", "\xff\xff", grpc::StatusCode::INVALID_ARGUMENT,
       "request does not decode as api.TokenRequest"},
  };
  Platform platform = newPlatform();
  for (const Case& c : cases) {
    auto outcome = platform.Serve(c.method, {}, c.request, "sim");
    EXPECT_EQ(outcome.status.error_code(), c.want) << c.method;
    EXPECT_EQ(outcome.status.error_message(), c.want_message) << c.method;
    auto calls = platform.Calls(c.method);
    ASSERT_EQ(calls.size(), 1u) << c.method;
    // Comparing with nullptr tests for JSON null: the refused call is recorded without a decoded
    // request, even in the last case, where bytes were sent.
    EXPECT_EQ(calls[0].request, nullptr) << c.method;
    EXPECT_EQ(calls[0].reply.code, c.want) << c.method;
  }
}

// Three runs against a bound of 2 push out the oldest one, from the calls and from the runs alike.
// Both lists come back oldest first.
TEST(PlatformServeTest, KeepsOnlyTheNewestCallsAndRunsWhenBounded) {
  Platform platform = newPlatform(2);
  for (const char* flow : {"f1", "f2", "f3"}) {
    auto outcome = startRun(platform, flow, json::object());
    ASSERT_TRUE(outcome.status.ok()) << outcome.status.error_message();
  }
  auto calls = platform.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].request["element"]["id"], "f2");
  EXPECT_EQ(calls[1].request["element"]["id"], "f3");
  auto runs = platform.Runs();
  ASSERT_EQ(runs.size(), 2u);
  // Dropping a run does not renumber the others: the first one left is still job-2.
  EXPECT_EQ(runs[0].job, "job-2");
  EXPECT_EQ(runs[1].job, "job-3");
}

TEST(PlatformServeTest, CountsTheRunsOfEachFlowAndTimeAndTheRepeats) {
  Platform platform = newPlatform();
  for (const char* flow : {"f1", "f2", "f1"}) {
    // The time sits under the flow's own id in the variables, as in {"f1": {"time": ...}}, and it
    // is part of what the run log counts by.
    ASSERT_TRUE(startRun(platform, flow, {{flow, {{"time", "2024-05-01 12:00:00"}}}}).status.ok());
  }
  const RunLog& runs = platform.runs();
  EXPECT_EQ(runs.RunsOf("p1", "f1", "2024-05-01 12:00:00"), 2);
  EXPECT_EQ(runs.RunsOf("p1", "f2", "2024-05-01 12:00:00"), 1);
  EXPECT_EQ(runs.RunsOf("p1", "f2", "2024-05-01 12:00:01"), 0);
  EXPECT_EQ(runs.RunsOf("p2", "f1", "2024-05-01 12:00:00"), 0);
  // Three runs cover two different combinations of project, flow and time, so one of them is a
  // repeat.
  EXPECT_EQ(runs.Repeats(), 1);
}

TEST(PlatformServeTest, AHeldMethodIsAnsweredOnlyAfterTheRelease) {
  Platform platform = newPlatform();
  const std::string held = "/spm.UserService/GetToken";
  api::TokenRequest request;
  request.set_ak("ak1");
  request.set_sk("sk1");
  // The hold must be in place before the thread starts, or the call could be answered before the
  // test looks.
  platform.gate().Hold(held);
  Platform::Outcome late;
  std::thread caller([&] { late = platform.Serve(held, {}, request.SerializeAsString(), "sim"); });
  // Blocks until one call is waiting at the gate, for at most ten seconds, so the checks below do
  // not race with the start of the thread.
  ASSERT_TRUE(platform.gate().AwaitWaiting(held, 1, std::chrono::seconds(10)));
  // Other methods are answered meanwhile; the held call is not answered yet.
  auto other =
      platform.Serve("/core.AppService/GetToken", {{"x-request-project", "p1"}}, request.SerializeAsString(), "sim");
  EXPECT_TRUE(other.status.ok()) << other.status.error_message();
  // A call is recorded once it gets past the gate, so the waiting one shows up in Waiting but not
  // yet in Calls.
  EXPECT_TRUE(platform.Calls(held).empty());
  EXPECT_EQ(platform.gate().Waiting(held), 1u);
  platform.gate().Release();
  // The thread writes `late`, so it may be read only after the join.
  caller.join();
  EXPECT_TRUE(late.status.ok()) << late.status.error_message();
  EXPECT_EQ(platform.gate().Waiting(held), 0u);
  // Released means no longer held.
  EXPECT_TRUE(platform.Serve(held, {}, request.SerializeAsString(), "sim").status.ok());
  // The call that was held and the one made after the release; the AppService call belongs to
  // another method.
  EXPECT_EQ(platform.Calls(held).size(), 2u);
}

TEST(StoreTest, InsertsAndRemovesRecordsById) {
  auto store = Store::FromJson(json::object());
  ASSERT_TRUE(store.has_value());
  EXPECT_TRUE(store->Insert("flow", "p1", {{"id", "f1"}}));
  EXPECT_FALSE(store->Insert("flow", "p1", {{"id", "f1"}})) << "the id is taken";
  EXPECT_TRUE(store->Insert("flow", "p1", {{"id", 7}}));
  // The id was inserted as the number 7 and is removed by its text, so ids are matched in text
  // form.
  EXPECT_TRUE(store->Remove("flow", "p1", "7"));
  EXPECT_FALSE(store->Remove("flow", "p1", "7"));
  // Records belong to a project: f1 exists in p1 only, and this attempt must leave it there, as
  // the next check confirms.
  EXPECT_FALSE(store->Remove("flow", "p2", "f1"));
  EXPECT_EQ(store->Collection("flow", "p1"), json::array({{{"id", "f1"}}}));
}
}  // namespace
}  // namespace kestrune::platformsim
