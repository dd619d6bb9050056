// The kestrune program on RabbitMQ (MQType "rabbit") while the node is down:
// the events published meanwhile are gone with its queue, so what changed on
// the platform takes effect through the rebuild that follows the
// reconnection. Real etcd, redis-server, rabbitmq-server and the simulated
// platform.
#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "tests/e2e/service.h"
#include "tests/e2e/stack.h"
#include "tests/support/eventually.h"
#include "tests/support/local_zone.h"
#include "tests/support/log_capture.h"

namespace kestrune::e2e {
namespace {
using testing::Eventually;
using testing::Occurrences;
using namespace std::chrono_literals;

KESTRUNE_PIN_ZONE("Asia/Shanghai");

Stack& stack() {
  static Stack shared({{"projects", {{{"id", "p1"}, {"name", "一号"}}}},
                       {"data", {{"p1", {{"flow", {EverySecondFlow("kept"), EverySecondFlow("doomed")}}}}}}},
                      Broker::kRabbit);
  return shared;
}

size_t runsOf(const std::string& flow) { return stack().RunsOf("p1", flow); }

// A flow that runs every second has stopped: none of its runs arrives for 3 s
// after a grace second for a firing already on its way.
bool stopped(const std::string& flow) {
  std::this_thread::sleep_for(1s);
  const size_t before = runsOf(flow);
  std::this_thread::sleep_for(3s);
  return runsOf(flow) == before;
}

// Nothing else rebuilds the project here: no event, no periodic resync.
TEST(RabbitFaultTest, WhatChangedWhileTheNodeWasDownTakesEffectAfterTheReconnection) {
  auto config = stack().ServiceConfig();
  config["App"]["ResyncSeconds"] = 0;
  auto service = Service::WithConfig(config);
  ASSERT_TRUE(Eventually([] { return runsOf("doomed") > 0 && runsOf("kept") > 0; }, 30s, kPoll))
      << service->process().LogTail(3000);

  stack().rabbit().Stop();
  ASSERT_TRUE(service->WaitForLog("RabbitMQ Lost错误", 10s)) << service->process().LogTail(3000);
  ASSERT_TRUE(stack().platform().store().Remove("flow", "p1", "doomed"));
  ASSERT_TRUE(stack().platform().store().Insert("flow", "p1", EverySecondFlow("added")));
  // Unannounced, the change is not seen during the outage.
  const size_t doomed_runs = runsOf("doomed");
  std::this_thread::sleep_for(3s);
  EXPECT_GT(runsOf("doomed"), doomed_runs);
  EXPECT_EQ(runsOf("added"), 0u);
  stack().rabbit().Start();

  ASSERT_TRUE(Eventually([&] { return service->LogHas("RabbitMQ 已经重新连接"); }, 90s, kPoll))
      << service->process().LogTail(3000);
  EXPECT_TRUE(Eventually([] { return runsOf("added") > 0; }, 10s, kPoll)) << service->process().LogTail(3000);
  EXPECT_TRUE(stopped("doomed")) << service->process().LogTail(3000);
  EXPECT_GT(runsOf("kept"), 0u);
  const std::string log = service->Log();
  EXPECT_EQ(Occurrences(log, "broker reconnected: rebuilding 1 projects from the platform's lists"), 1u) << log;
  // The transport restored the one subscription: the program did not subscribe again.
  EXPECT_EQ(Occurrences(log, "RabbitMQ 订阅 scheduleFlow.#"), 2u) << log;

  ASSERT_TRUE(service->process().Signal(SIGTERM));
  EXPECT_EQ(service->WaitForExit(30s), 0) << service->process().LogTail(3000);
}
}  // namespace
}  // namespace kestrune::e2e
