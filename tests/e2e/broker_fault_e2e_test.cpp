// The kestrune program on RabbitMQ (MQType "rabbit") while the broker goes
// away under it: a node restarted, and every connection closed by the broker.
// After each, a change event published once is handled: the flow it announces
// fires at the simulated platform. Events that never reach the program take
// effect all the same: on MQTT, a flow deleted and one added while mosquitto
// was down, through the rebuild after the reconnection; on RabbitMQ, a change
// nobody announced, through the periodic resync. Real etcd, redis-server,
// rabbitmq-server, mosquitto.
#include <gtest/gtest.h>

#include <csignal>
#include <functional>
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

KESTRUNE_PIN_ZONE("Asia/Shanghai");

Stack& stack() {
  static Stack shared(
      {{"projects", {{{"id", "p1"}, {"name", "一号"}}}}, {"data", {{"p1", {{"flow", {EverySecondFlow("tick")}}}}}}},
      Broker::kRabbit);
  return shared;
}

Stack& mqttStack() {
  static Stack shared({{"projects", {{{"id", "p1"}, {"name", "一号"}}}},
                       {"data", {{"p1", {{"flow", {EverySecondFlow("kept"), EverySecondFlow("doomed")}}}}}}},
                      Broker::kMQTT);
  return shared;
}

size_t runsOf(Stack& on, const std::string& flow) {
  size_t n = 0;
  for (const auto& run : on.platform().Runs()) n += run.project == "p1" && run.flow == flow;
  return n;
}

bool fired(const std::string& flow) { return runsOf(stack(), flow) > 0; }

// A flow added on the platform and announced by one change event fires.
void announceAndWaitForRun(Service& service, const std::string& flow) {
  ASSERT_TRUE(stack().platform().store().Insert("flow", "p1", EverySecondFlow(flow)));
  ASSERT_TRUE(stack().Publish("scheduleFlow/p1/change", ""));
  EXPECT_TRUE(Eventually([&] { return fired(flow); }, 30s, kPoll)) << service.process().LogTail(3000);
}

TEST(RabbitBrokerFaultTest, AChangeEventAfterTheBrokerCameBackIsHandled) {
  auto service = Service::WithConfig(stack().ServiceConfig());
  ASSERT_TRUE(Eventually([] { return fired("tick"); }, 30s, kPoll)) << service->process().LogTail(3000);
  announceAndWaitForRun(*service, "before");

  struct Fault {
    std::string name;
    std::function<void()> cause;
  };
  const Fault faults[] = {
      {"node restarted",
       [] {
         stack().rabbit().Stop();
         stack().rabbit().Start();
       }},
      {"connections closed by the broker",
       [] {
         ASSERT_EQ(stack().rabbit().Ctl({"close_all_connections", "kestrune e2e"}), 0);
       }},
  };
  size_t round = 0;
  for (const Fault& fault : faults) {
    SCOPED_TRACE(fault.name);
    ++round;
    fault.cause();
    ASSERT_TRUE(Eventually([&] { return Occurrences(service->Log(), "RabbitMQ 已经重新连接") == round; }, 90s, kPoll))
        << service->process().LogTail(3000);
    announceAndWaitForRun(*service, "after" + std::to_string(round));
    // Once each, however many attempts the return took.
    const std::string log = service->Log();
    EXPECT_EQ(Occurrences(log, "RabbitMQ Lost错误: Exception (320)"), round) << log;
    EXPECT_EQ(Occurrences(log, "RabbitMQ 已经重新连接"), round) << log;
  }
  EXPECT_TRUE(service->process().Running());
  ASSERT_TRUE(service->process().Signal(SIGTERM));
  EXPECT_EQ(service->WaitForExit(30s), 0) << service->process().LogTail(3000);
}

// A flow that runs every second has stopped: none of its runs arrives for 3 s
// after a grace second for a firing already on its way.
bool stopped(Stack& on, const std::string& flow) {
  std::this_thread::sleep_for(1s);
  const size_t before = runsOf(on, flow);
  std::this_thread::sleep_for(3s);
  return runsOf(on, flow) == before;
}

// Nothing else rebuilds the project here: no event, no periodic resync.
TEST(MQTTBrokerFaultTest, WhatChangedWhileTheBrokerWasDownTakesEffectAfterTheReconnection) {
  auto config = mqttStack().ServiceConfig();
  config["App"]["ResyncSeconds"] = 0;
  auto service = Service::WithConfig(config);
  ASSERT_TRUE(
      Eventually([] { return runsOf(mqttStack(), "doomed") > 0 && runsOf(mqttStack(), "kept") > 0; }, 30s, kPoll))
      << service->process().LogTail(3000);
  ASSERT_EQ(Occurrences(service->Log(), "MQTT 已经连接"), 1u);

  mqttStack().broker().Stop();
  ASSERT_TRUE(service->WaitForLog("MQTT Lost错误", 10s)) << service->process().LogTail(3000);
  ASSERT_TRUE(mqttStack().platform().store().Remove("flow", "p1", "doomed"));
  ASSERT_TRUE(mqttStack().platform().store().Insert("flow", "p1", EverySecondFlow("added")));
  std::this_thread::sleep_for(5s);
  EXPECT_GT(runsOf(mqttStack(), "doomed"), 0u);
  EXPECT_EQ(runsOf(mqttStack(), "added"), 0u);
  mqttStack().broker().Start();

  ASSERT_TRUE(Eventually([&] { return Occurrences(service->Log(), "MQTT 已经连接") == 2; }, 60s, kPoll))
      << service->process().LogTail(3000);
  EXPECT_TRUE(Eventually([] { return runsOf(mqttStack(), "added") > 0; }, 10s, kPoll))
      << service->process().LogTail(3000);
  EXPECT_TRUE(stopped(mqttStack(), "doomed")) << service->process().LogTail(3000);
  EXPECT_GT(runsOf(mqttStack(), "kept"), 0u);
  EXPECT_TRUE(service->LogHas("broker reconnected: rebuilding 1 projects from the platform's lists"))
      << service->process().LogTail(3000);

  ASSERT_TRUE(service->process().Signal(SIGTERM));
  EXPECT_EQ(service->WaitForExit(30s), 0) << service->process().LogTail(3000);
}

// No outage, no event: a change on the platform nobody announced is read by
// the resync within a few periods (4 s here).
TEST(RabbitBrokerFaultTest, AChangeNobodyAnnouncedTakesEffectWithinAFewResyncPeriods) {
  ASSERT_TRUE(stack().platform().store().Insert("flow", "p1", EverySecondFlow("quiet-doomed")));
  auto config = stack().ServiceConfig();
  config["App"]["ResyncSeconds"] = 4;
  auto service = Service::WithConfig(config);
  ASSERT_TRUE(Eventually([] { return fired("quiet-doomed"); }, 30s, kPoll)) << service->process().LogTail(3000);

  ASSERT_TRUE(stack().platform().store().Remove("flow", "p1", "quiet-doomed"));
  ASSERT_TRUE(stack().platform().store().Insert("flow", "p1", EverySecondFlow("quiet-added")));
  // Two periods at most (the list is read at a period's start, the project
  // rebuilt in its turn), and a firing second; a few more for a busy machine.
  EXPECT_TRUE(Eventually([] { return fired("quiet-added"); }, 15s, kPoll)) << service->process().LogTail(3000);
  EXPECT_TRUE(stopped(stack(), "quiet-doomed")) << service->process().LogTail(3000);

  ASSERT_TRUE(service->process().Signal(SIGTERM));
  EXPECT_EQ(service->WaitForExit(30s), 0) << service->process().LogTail(3000);
}
}  // namespace
}  // namespace kestrune::e2e
