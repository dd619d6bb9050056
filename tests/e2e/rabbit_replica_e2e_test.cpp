// Two replicas of the real program on RabbitMQ (MQType "rabbit"): each
// consumes a queue of its own, so both follow every event, and a killed one
// leaves no queue behind. Real etcd, redis-server, rabbitmq-server and the
// simulated platform; each replica's entries are read from its /schedules.
#include <gtest/gtest.h>
#include <httplib.h>

#include <csignal>
#include <set>
#include <sstream>
#include <thread>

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
constexpr char kProject[] = "rr";
// What every replica's queue name starts with: the configured queue.
constexpr char kQueues[] = "kestrune.e2e.scheduleFlow.";
constexpr char kSubscribed[] = "RabbitMQ 订阅 scheduleFlow.#: 队列 ";

Stack& stack() {
  static Stack shared({{"projects", {{{"id", kProject}, {"name", "兔"}}}},
                       {"data", {{kProject, {{"flow", {EverySecondFlow("removed")}}}}}}},
                      Broker::kRabbit);
  return shared;
}

struct Replica {
  int port = 0;  // of its diagnostic listener
  std::unique_ptr<Service> service;
};

Replica startReplica() {
  json config = stack().ServiceConfig();
  config["App"]["Replicas"] = {{"Enable", true}, {"LeaseSeconds", 3}};
  const int port = testing::FreePort();
  config["App"]["Pprof"] = {{"Enable", true}, {"Prefix", ""}, {"Host", "127.0.0.1"}, {"Port", port}};
  return {port, Service::WithConfig(config)};
}

// The flows of the project the replica holds an entry for.
std::set<std::string> entries(const Replica& r) {
  httplib::Client c("127.0.0.1", r.port);
  c.set_read_timeout(10, 0);
  const auto reply = c.Get(std::string("/schedules?project=") + kProject);
  std::set<std::string> ids;
  if (!reply || reply->status != 200) return ids;
  const json list = json::parse(reply->body, nullptr, false);
  if (!list.is_array()) return ids;
  for (const auto& e : list) ids.insert(e.value("flowId", ""));
  return ids;
}

int runsOf(const std::string& flow) {
  int n = 0;
  for (const auto& run : stack().platform().Runs()) n += run.project == kProject && run.flow == flow;
  return n;
}

// The queue the replica's log says it consumes (the last one it declared).
std::string queueOf(const Replica& r) {
  const std::string log = r.service->Log();
  const size_t at = log.rfind(kSubscribed);
  if (at == std::string::npos) return "";
  const size_t from = at + std::string_view(kSubscribed).size();
  return log.substr(from, log.find_first_of("\" \t\n", from) - from);
}

// The broker's queues of the service.
std::set<std::string> brokerQueues() {
  std::string out;
  if (stack().rabbit().Ctl({"list_queues", "--quiet", "--no-table-headers", "name"}, &out) != 0) return {"?" + out};
  std::set<std::string> names;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(kQueues)) names.insert(line);
  }
  return names;
}

class RabbitReplicaTest : public ::testing::Test {
 protected:
  std::string tails() const {
    std::string out;
    for (const auto& r : replicas_) out += "--- replica log tail:\n" + r.service->process().LogTail(2500);
    return out;
  }
  void TearDown() override {
    if (HasFailure()) std::cerr << tails();
    for (auto& r : replicas_) r.service->process().Signal(SIGTERM);
    for (auto& r : replicas_) EXPECT_EQ(r.service->WaitForExit(30s), 0) << r.service->process().LogTail(3000);
  }

  std::vector<Replica> replicas_;
};

TEST_F(RabbitReplicaTest, EveryReplicaFollowsEveryEventAndAKilledOneLeavesNoQueue) {
  for (int i = 0; i < 2; ++i) replicas_.push_back(startReplica());
  for (const auto& r : replicas_) {
    ASSERT_TRUE(r.service->WaitForLog(kSubscribed, 60s)) << tails();
    ASSERT_TRUE(Eventually([&] { return entries(r).contains("removed"); }, 30s, kPoll)) << tails();
  }
  ASSERT_NE(queueOf(replicas_[0]), queueOf(replicas_[1]));
  EXPECT_EQ(brokerQueues(), (std::set<std::string>{queueOf(replicas_[0]), queueOf(replicas_[1])}));

  // Several "add" events: from one shared queue the broker would deal them
  // out, each replica getting its turn of them only.
  const std::vector<std::string> added = {"a1", "a2", "a3", "a4", "a5", "a6"};
  for (const auto& id : added) {
    ASSERT_TRUE(stack().platform().store().Insert("flow", kProject, EverySecondFlow(id)));
    ASSERT_TRUE(stack().Publish(std::string("scheduleFlow/") + kProject + "/add", EverySecondFlow(id).dump()));
  }
  const auto holdsAdded = [&](const Replica& r) {
    const auto ids = entries(r);
    return std::ranges::all_of(added, [&](const std::string& id) { return ids.contains(id); });
  };
  for (const auto& r : replicas_) EXPECT_TRUE(Eventually([&] { return holdsAdded(r); }, 30s, kPoll)) << r.port;

  // A "change" event after the platform removed a flow: no replica keeps it.
  ASSERT_TRUE(stack().platform().store().Remove("flow", kProject, "removed"));
  ASSERT_TRUE(stack().Publish(std::string("scheduleFlow/") + kProject + "/change", ""));
  for (const auto& r : replicas_) {
    EXPECT_TRUE(Eventually([&] { return !entries(r).contains("removed") && holdsAdded(r); }, 30s, kPoll)) << r.port;
  }

  // The active replica killed: the standby takes over with what the events
  // told it, and the killed one's queue went with its connection.
  auto active = std::ranges::find_if(replicas_, [](const Replica& r) { return r.service->ActiveReplica(); });
  ASSERT_NE(active, replicas_.end()) << tails();
  std::this_thread::sleep_for(1s);  // a run started before the change is on its way no more
  const int removedRuns = runsOf("removed");
  const int addedRuns = runsOf("a1");
  ASSERT_TRUE(active->service->process().Signal(SIGKILL));
  active->service->WaitForExit(10s);
  replicas_.erase(active);
  const Replica& survivor = replicas_.front();
  EXPECT_TRUE(Eventually([&] { return brokerQueues() == std::set<std::string>{queueOf(survivor)}; }, 30s, kPoll))
      << brokerQueues().size();
  ASSERT_TRUE(
      Eventually([&] { return survivor.service->ActiveReplica() && runsOf("a1") >= addedRuns + 3; }, 30s, kPoll))
      << tails();
  EXPECT_EQ(runsOf("removed"), removedRuns);
}
}  // namespace
}  // namespace kestrune::e2e
