// The kestrune program while the servers around it fail: the broker down for
// half a minute, a platform instance replaced by another, etcd and Redis
// restarted, an engine that answers late, replies that do not decode, a token the platform
// ends early, a log that can no longer be written. Each time the service keeps
// running, handles the next event, and says what failed once. Real etcd,
// redis-server, mosquitto and the simulated platform; the cases run in order.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/e2e/service.h"
#include "tests/e2e/stack.h"
#include "tests/support/eventually.h"
#include "tests/support/local_zone.h"
#include "tests/support/log_capture.h"

namespace kestrune::e2e {
namespace {
using nlohmann::json;
using testing::Eventually;
using testing::Occurrences;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

KESTRUNE_PIN_ZONE("Asia/Shanghai");
constexpr const char* kProject = "f";

// "tick" shows that firings go on; "slow" is the flow the engine may hold.
Stack& stack() {
  static Stack shared({{"projects", {{{"id", kProject}, {"name", "故障"}}}},
                       {"data", {{kProject, {{"flow", {EverySecondFlow("tick"), EverySecondFlow("slow")}}}}}}});
  return shared;
}

size_t runsOf(const std::string& flow) {
  size_t n = 0;
  for (const auto& run : stack().platform().Runs()) n += run.project == kProject && run.flow == flow;
  return n;
}

bool moreRuns(const std::string& flow, size_t more, std::chrono::milliseconds limit = 30s) {
  const size_t from = runsOf(flow);
  return Eventually([&] { return runsOf(flow) >= from + more; }, limit, kPoll);
}

// The instance that took the latest run.
std::string lastRunInstance() {
  auto calls = stack().platform().Calls("/engine.EngineService/Run");
  return calls.empty() ? "" : calls.back().instance;
}

class ServerFaultTest : public ::testing::Test {
 protected:
  void Start(json config = stack().ServiceConfig()) {
    service_ = Service::WithConfig(config);
    ASSERT_TRUE(moreRuns("tick", 1)) << service_->process().LogTail(3000);
  }
  // Stores flow `id`, announces it once, and waits for its first run: an event
  // published once the service is back must not be lost.
  bool Announce(const std::string& id) {
    if (!stack().platform().store().Insert("flow", kProject, EverySecondFlow(id))) return false;
    if (!stack().Publish(std::string("scheduleFlow/") + kProject + "/change", "")) return false;
    return moreRuns(id, 1);
  }
  void TearDown() override {
    if (HasFailure() && service_) std::cerr << "kestrune log tail:\n" << service_->process().LogTail(6000) << "\n";
    if (service_) {
      EXPECT_TRUE(service_->process().Running());
      service_->process().Signal(SIGTERM);
      EXPECT_EQ(service_->WaitForExit(30s), 0);
    }
  }
  std::unique_ptr<Service> service_;
};

TEST_F(ServerFaultTest, TheBrokerDownForHalfAMinute) {
  Start();
  const size_t subscribed = stack().Subscriptions();
  stack().broker().Stop();
  const auto down = std::chrono::steady_clock::now();
  EXPECT_TRUE(moreRuns("tick", 5)) << "firings do not need the broker";
  std::this_thread::sleep_until(down + 30s);
  stack().broker().Start();
  // Back-off between attempts grows while the broker is away.
  ASSERT_TRUE(Eventually([&] { return stack().Subscriptions() > subscribed; }, 120s, kPoll));
  EXPECT_TRUE(Announce("after-broker"));
  EXPECT_EQ(Occurrences(service_->Log(), "MQTT Lost错误"), 1u);
}

TEST_F(ServerFaultTest, APlatformInstanceGoesAwayAndANewOneAppears) {
  Start();
  auto& platform = stack().platform_stack();
  platform.AddInstance({.id = "second"});
  platform.RemoveInstance(0);
  EXPECT_TRUE(Eventually([] { return lastRunInstance() == "second"; }, 30s, kPoll));
  stack().platform().ClearCalls();
  EXPECT_TRUE(Announce("after-swap"));
  for (const auto& call : stack().platform().Calls()) EXPECT_EQ(call.instance, "second") << call.method;
}

TEST_F(ServerFaultTest, EtcdRestartedUnderTheServiceStillTellsItOfNewInstances) {
  Start();
  auto& platform = stack().platform_stack();
  platform.etcd_server().Restart();
  // Only a watch that survived the restart learns of this one.
  platform.AddInstance({.id = "third"});
  platform.RemoveInstance(0);
  EXPECT_TRUE(Eventually([] { return lastRunInstance() == "third"; }, 60s, kPoll));
  EXPECT_TRUE(Announce("after-etcd"));
}

TEST_F(ServerFaultTest, RedisRestartedUnderTheServiceIsUsedAgain) {
  Start();
  const std::string key = std::string(kProject) + ":计划事件";  // the platform's cached list of schedule flows
  stack().redis().Stop();
  EXPECT_TRUE(moreRuns("tick", 3)) << "firings do not need Redis";
  // A rebuild whose cache drop fails still registers what the platform lists.
  EXPECT_TRUE(Announce("redis-down"));
  const size_t failed = Occurrences(service_->Log(), "计划节点删除流程缓存错误");
  EXPECT_GE(failed, 1u);
  stack().redis().Start();
  // The platform caches the list again; the next change must drop it from the new server.
  ASSERT_EQ(stack().redis().Cli({"SET", key, "[]"}), "OK");
  EXPECT_TRUE(Announce("redis-back"));
  EXPECT_EQ(stack().redis().Cli({"EXISTS", key}), "0");
  EXPECT_EQ(Occurrences(service_->Log(), "计划节点删除流程缓存错误"), failed);
}

TEST_F(ServerFaultTest, AnEngineThatAnswersLateHoldsOnlyItsOwnFlow) {
  // Without a catch-up of the seconds since the case before: a caught-up
  // second of the slow flow would reach the engine while its live one waits.
  json config = stack().ServiceConfig();
  config["App"]["CatchUp"]["WindowSeconds"] = 0;
  Start(config);
  constexpr auto kLate = 15s;
  const size_t before = runsOf("slow");
  stack().platform().DelayRunAnswers("slow", kLate);
  ASSERT_TRUE(Eventually([&] { return runsOf("slow") > before; }, 10s, kPoll));
  const size_t held = runsOf("slow");
  // While the engine holds that run, the entry's firings are skipped and the others keep their second.
  EXPECT_TRUE(moreRuns("tick", 8, 60s));
  EXPECT_EQ(runsOf("slow"), held);
  stack().platform().DelayRunAnswers("slow", 0ms);
  EXPECT_TRUE(moreRuns("slow", 2, 60s)) << "firings resume once it answers";
}

TEST_F(ServerFaultTest, RepliesThatDoNotDecodeFailTheRebuildAndKeepTheEntries) {
  Start();
  struct Case {
    const char* name;
    std::string result;
  };
  const Case cases[] = {{"malformed", "not json at all"}, {"truncated", R"([{"id": "x", "name": "x", "type": "计)"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(stack().platform().Script("/flow.FlowService/Query", platformsim::Reply::Ok(c.result), 1));
    const size_t failed = Occurrences(service_->Log(), "计划流程重建失败");
    ASSERT_TRUE(stack().Publish(std::string("scheduleFlow/") + kProject + "/change", ""));
    EXPECT_TRUE(Eventually([&] { return Occurrences(service_->Log(), "计划流程重建失败") > failed; }, 20s, kPoll));
    EXPECT_TRUE(moreRuns("tick", 2)) << "the project's entries stay";
  }
  EXPECT_TRUE(Announce("after-bad-replies"));
}

TEST_F(ServerFaultTest, ATokenThePlatformEndsEarlyIsReplaced) {
  Start();
  stack().platform().tokens().RevokeAll();  // as a platform restart does
  EXPECT_TRUE(moreRuns("tick", 3));
  EXPECT_TRUE(Announce("after-token"));
  EXPECT_EQ(Occurrences(service_->Log(), "访问令牌被平台拒绝"), 1u);
}

TEST_F(ServerFaultTest, ALogThatCanNoLongerBeWrittenIsReportedOnceAndResumed) {
  json config = stack().ServiceConfig();
  // Small files: the writer opens a new one every few lines.
  config["App"]["Log"] = {{"Level", 5},           {"Format", "text"},
                          {"Output", "file"},     {"OutputFile", "logs/kestrune.log"},
                          {"RotationSize", 4096}, {"RotationCount", 4}};
  Start(config);
  const fs::path logs = fs::path(service_->dir()) / "logs";
  const fs::path other = fs::path(service_->dir()) / "not-a-folder";
  std::ofstream(other) << "a file where the log folder was\n";
  // Swapped in one step, so the writer never sees the folder missing and makes it again.
  auto swap = [&] { return ::renameat2(AT_FDCWD, logs.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE) == 0; };
  ASSERT_TRUE(swap()) << std::strerror(errno);
  EXPECT_TRUE(service_->WaitForLog("Failed to write to log, open logs/kestrune.log.", 30s));
  EXPECT_TRUE(moreRuns("tick", 3));
  ASSERT_TRUE(swap()) << std::strerror(errno);
  EXPECT_TRUE(service_->WaitForLog("Writing to log works again, ", 30s));
  EXPECT_TRUE(Announce("after-log"));
  EXPECT_EQ(Occurrences(service_->Log(), "Failed to write to log"), 1u) << service_->Log();
}
}  // namespace
}  // namespace kestrune::e2e
