// The platform-sim program as the demo and the end-to-end tests start it.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "engine/engine.grpc.pb.h"
#include "live/live.grpc.pb.h"
#include "spm/spm.grpc.pb.h"
#include "tests/support/process.h"

namespace kestrune::platformsim {
namespace {
using nlohmann::json;
using testing::ChildProcess;
using testing::TempDir;

// A file that cannot be opened gives an empty string, which waitForRegistry takes as not ready
// yet.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The registry file is written right after the ports open, one record at a time.
json waitForRegistry(const std::string& path, size_t records_wanted) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    // With exceptions turned off, a missing or half-written file parses to a discarded value, and
    // the loop polls again.
    json records = json::parse(readFile(path), nullptr, false);
    if (!records.is_discarded() && records.size() == records_wanted) return records;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // A null value has size 0, so the caller's size check fails and prints the program's log.
  return nullptr;
}

// A ClientContext can be neither copied nor moved and serves a single call, hence one on the heap
// per call. The deadline keeps a silent server from hanging the test.
std::unique_ptr<grpc::ClientContext> contextWith(const std::vector<std::pair<std::string, std::string>>& headers) {
  auto context = std::make_unique<grpc::ClientContext>();
  context->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  for (const auto& [key, value] : headers) context->AddMetadata(key, value);
  return context;
}

// Runs the real program from start to stop: the registry record, a token and a flow run from the
// built-in answers, one scripted answer, then the log and the registry after shutdown.
TEST(PlatformSimProgramTest, ServesTheSeedRegistersItselfAndPrintsRuns) {
  TempDir dir;
  // The port is picked before the start because the record's id and its gRPC endpoint contain it.
  const int port = testing::FreePort();
  const std::string registry = dir.path() + "/registry.json";
  const std::string script =
      dir.WriteFile("script.json", R"({"/live.LiveService/Create": {"status": true, "result": "live/1"}})");
  ChildProcess sim({PLATFORM_SIM, "--seed", DEMO_SEED, "--port", std::to_string(port), "--instance", "env=demo,zone=a",
                    "--script", script, "--registry-out", registry},
                   dir.path() + "/sim.log");
  ASSERT_TRUE(testing::WaitForPort(port, std::chrono::seconds(10))) << sim.LogTail();

  json records = waitForRegistry(registry, 9);
  ASSERT_EQ(records.size(), 9u) << sim.LogTail();
  const std::string id = "platform-sim-" + std::to_string(port);
  json record = records["/microservices/flow-engine/" + id];
  // The HTTP side listens on a free port of its own.
  ASSERT_EQ(record["endpoints"].size(), 2u) << record;
  EXPECT_TRUE(record["endpoints"][1].get<std::string>().starts_with("http://127.0.0.1:")) << record;
  // The HTTP port is not known beforehand, so that endpoint is checked by its prefix and removed
  // before the exact comparison.
  record["endpoints"].erase(1);
  EXPECT_EQ(record, (json{{"id", id},
                          {"name", "flow-engine"},
                          {"version", "v1.0.0"},
                          {"metadata", {{"env", "demo"}, {"zone", "a"}}},
                          {"endpoints", {"grpc://127.0.0.1:" + std::to_string(port)}}}));

  auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
  api::TokenRequest key;
  key.set_ak("demo-ak");
  key.set_sk("demo-sk");
  api::Response token;
  // No headers are needed: the spm token method is exempt from both the token and the project
  // check.
  ASSERT_TRUE(spm::UserService::NewStub(channel)->GetToken(contextWith({}).get(), key, &token).ok());
  const std::vector<std::pair<std::string, std::string>> headers = {
      {"authorization", json::parse(token.result())["accessToken"]}, {"x-request-project", "default"}};

  engine::RunRequest run;
  run.set_projectid("default");
  run.set_config("[]");
  run.set_element(R"({"id": "flow-every-minute", "type": "schedule", "_config": {}})");
  run.set_variables(R"({"flow-every-minute": {"time": "2027-01-15 08:00:00", "interval": "每1分钟",
                                               "flowName": "每分钟巡检"}})");
  engine::RunResponse started;
  ASSERT_TRUE(engine::EngineService::NewStub(channel)->Run(contextWith(headers).get(), run, &started).ok());

  api::CreateRequest pull;
  api::Response pulled;
  // The request is empty because the answer comes from the --script file. Its lone reply object
  // would go on answering further calls as well.
  ASSERT_TRUE(live::LiveService::NewStub(channel)->Create(contextWith(headers).get(), pull, &pulled).ok());
  EXPECT_EQ(pulled.result(), "live/1");

  // The program must have ended before the log and the registry are read, since the last checks
  // look at what it writes on its way out.
  EXPECT_EQ(sim.Stop(), 0);
  const std::string log = readFile(sim.log_file());
  EXPECT_NE(log.find("flow run started: project default, flow flow-every-minute (每分钟巡检), "
                     "time 2027-01-15 08:00:00, interval 每1分钟, job job-1\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("platform-sim stopped"), std::string::npos) << log;
  EXPECT_EQ(json::parse(readFile(registry)), json::object());  // deregistered on the way out
}

// Each bad input must end the program with exit code 2 and exactly one line of output, so the
// whole text is compared and extra output fails the case.
TEST(PlatformSimProgramTest, RefusesBadInputWithAClearMessage) {
  TempDir dir;
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  // The cases cover a seed of the wrong shape, a seed that is not JSON, malformed instance
  // metadata, and a script whose empty reply is accepted but whose method path is unknown.
  const Case cases[] = {
      {{"--seed", dir.WriteFile("bad.json", R"({"data": []})")},
       "platform-sim: seed file " + dir.path() + "/bad.json: seed data: want an object\n"},
      {{"--seed", dir.WriteFile("text.json", "flows")}, "platform-sim: " + dir.path() + "/text.json is not JSON\n"},
      {{"--instance", "env"}, "platform-sim: instance metadata env: want key=value pairs\n"},
      {{"--script", dir.WriteFile("script.json", R"({"/x.Y/Z": {}})")},
       "platform-sim: script: unknown method /x.Y/Z\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {PLATFORM_SIM};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::string output;
    EXPECT_EQ(testing::RunCommand(argv, &output), 2) << output;
    EXPECT_EQ(output, c.want);
  }
}
}  // namespace
}  // namespace kestrune::platformsim
