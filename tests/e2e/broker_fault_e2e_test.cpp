// The kestrune program on RabbitMQ (MQType "rabbit") while the broker goes
// away under it: a node restarted, and every connection closed by the broker.
// After each, a change event published once is handled: the flow it announces
// fires at the simulated platform. Real etcd, redis-server, rabbitmq-server.
#include <gtest/gtest.h>

#include <csignal>
#include <functional>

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

bool fired(const std::string& flow) {
  for (const auto& run : stack().platform().Runs()) {
    if (run.project == "p1" && run.flow == flow) return true;
  }
  return false;
}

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
}  // namespace
}  // namespace kestrune::e2e
