// The kestrune program under faults that once ended it: events whose project
// id no transport can carry, and stops while a thousand entries fire every
// second. Real etcd, redis-server, mosquitto and the simulated platform.
#include <gtest/gtest.h>

#include <csignal>

#include "tests/e2e/service.h"
#include "tests/e2e/stack.h"
#include "tests/support/eventually.h"
#include "tests/support/local_zone.h"

namespace kestrune::e2e {
namespace {
using nlohmann::json;
using testing::Eventually;
using namespace std::chrono_literals;

KESTRUNE_PIN_ZONE("Asia/Shanghai");
constexpr int kBusyFlows = 1000;

// "busy": a thousand entries firing every second; "calm": one, for events.
json seed() {
  json busy = json::array();
  for (int i = 0; i < kBusyFlows; ++i) busy.push_back(EverySecondFlow("b" + std::to_string(i)));
  return {{"projects", {{{"id", "busy"}, {"name", "忙"}}, {{"id", "calm"}, {"name", "静"}}}},
          {"data", {{"busy", {{"flow", busy}}}, {"calm", {{"flow", {EverySecondFlow("c0")}}}}}}};
}

Stack& stack() {
  static Stack shared(seed());
  return shared;
}

size_t runsOf(const std::string& project, const std::string& flow = "") {
  size_t n = 0;
  for (const auto& run : stack().platform().Runs()) n += run.project == project && (flow.empty() || run.flow == flow);
  return n;
}

TEST(StopTest, AStopWhileAThousandEntriesFireAlwaysEndsWithStatusZero) {
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const size_t before = runsOf("busy");
    auto service = Service::WithConfig(stack().ServiceConfig());
    // A whole second of firings, so the stop lands among running ones.
    ASSERT_TRUE(Eventually([&] { return runsOf("busy") >= before + kBusyFlows; }, 60s))
        << service->process().LogTail(3000);
    ASSERT_TRUE(service->process().Signal(SIGTERM));
    EXPECT_EQ(service->WaitForExit(30s), 0) << service->process().LogTail(3000);
    EXPECT_TRUE(service->LogHas("服务退出"));
  }
}

TEST(HostileEventTest, ProjectIdsNoTransportCanCarryLeaveTheServiceRunning) {
  // Runs of the services before this one count for nothing: until this one
  // fires, it may not have subscribed yet, and an event published then is lost.
  const size_t before = runsOf("calm", "c0");
  auto service = Service::WithConfig(stack().ServiceConfig());
  ASSERT_TRUE(Eventually([&] { return runsOf("calm", "c0") > before; }, 30s)) << service->process().LogTail(3000);

  const std::string ids[] = {"é", "项目", std::string(60000, 'p')};
  for (const std::string& id : ids) {
    ASSERT_TRUE(stack().Publish("scheduleFlow/" + id + "/change", "")) << id.size();
    ASSERT_TRUE(stack().Publish("scheduleFlow/" + id + "/add", EverySecondFlow("x").dump())) << id.size();
  }
  EXPECT_TRUE(service->WaitForLog(
      "忽略主题 scheduleFlow/é/change 的事件: 请求头 x-request-project 的值含有不可发送的字节 0xc3", 30s))
      << service->process().LogTail(3000);
  // The 60,000-byte topic is logged by its head and its length.
  EXPECT_TRUE(service->WaitForLog("...(共 60020 字节) 的事件: 请求头 x-request-project 的值过长", 30s));
  EXPECT_FALSE(service->LogHas(std::string(200, 'p')));
  // A later event is still handled: the flow it announces fires.
  ASSERT_TRUE(stack().platform().store().Insert("flow", "calm", EverySecondFlow("c1")));
  ASSERT_TRUE(stack().Publish("scheduleFlow/calm/change", ""));
  EXPECT_TRUE(Eventually([] { return runsOf("calm", "c1") > 0; }, 30s)) << service->process().LogTail(3000);
  EXPECT_TRUE(service->process().Running());

  ASSERT_TRUE(service->process().Signal(SIGTERM));
  EXPECT_EQ(service->WaitForExit(30s), 0);
}
TEST(HostileEventTest, DeeplyNestedFlowsAreRefusedAndTheOthersRegister) {
  const size_t before = runsOf("calm", "c0");
  auto service = Service::WithConfig(stack().ServiceConfig());
  ASSERT_TRUE(Eventually([&] { return runsOf("calm", "c0") > before; }, 30s)) << service->process().LogTail(3000);

  // Nested 200,000 levels deep, an added flow once ended the process without a line.
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  json added = EverySecondFlow("d0");
  const std::string event = added.dump();
  ASSERT_TRUE(
      stack().Publish("scheduleFlow/calm/add", event.substr(0, event.size() - 1) + R"(,"extra":{"x":)" + deep + "}}"));
  EXPECT_TRUE(service->WaitForLog("event scheduleFlow/calm/add: JSON nested deeper than 256 levels", 30s))
      << service->process().LogTail(3000);

  // The platform's list with one flow too deep: the others still register, at
  // every rebuild and so at every start. (The simulator writes its replies
  // recursively: a few hundred levels past the limit show the refusal.)
  json tooDeep = EverySecondFlow("d1");
  json value = json::array();
  for (int i = 0; i < 300; ++i) value = json::array({std::move(value)});
  tooDeep["publishFlow"][0]["deep"] = std::move(value);
  ASSERT_TRUE(stack().platform().store().Insert("flow", "calm", tooDeep));
  ASSERT_TRUE(stack().platform().store().Insert("flow", "calm", EverySecondFlow("c2")));
  ASSERT_TRUE(stack().Publish("scheduleFlow/calm/change", ""));
  EXPECT_TRUE(Eventually([] { return runsOf("calm", "c2") > 0; }, 30s)) << service->process().LogTail(3000);
  EXPECT_TRUE(service->LogHas("flow d1 in the list of project calm: JSON nested deeper than 256 levels, left out"));
  EXPECT_EQ(runsOf("calm", "d0") + runsOf("calm", "d1"), 0u);
  EXPECT_TRUE(service->process().Running());

  ASSERT_TRUE(stack().platform().store().Remove("flow", "calm", "d1"));
  ASSERT_TRUE(stack().platform().store().Remove("flow", "calm", "c2"));
  ASSERT_TRUE(service->process().Signal(SIGTERM));
  EXPECT_EQ(service->WaitForExit(30s), 0);
}

TEST(CommandLineTest, AMistakeIsReportedAndEndsWithTheStatusNotRestarted) {
  struct Case {
    std::vector<std::string> args;
    std::string said;
  };
  const Case cases[] = {{{"--bogus"}, "The following argument was not expected: --bogus"},
                        {{"-c"}, "--conf: 1 required TEXT missing"}};
  for (const Case& c : cases) {
    auto service = Service::WithArgs(c.args);
    EXPECT_EQ(service->WaitForExit(30s), 2) << service->Log();
    EXPECT_TRUE(service->LogHas(c.said)) << service->Log();
    EXPECT_TRUE(service->LogHas("命令行参数错误: " + c.said)) << service->Log();
  }
}
}  // namespace
}  // namespace kestrune::e2e
