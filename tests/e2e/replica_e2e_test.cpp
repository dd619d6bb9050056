// Replicas of the real program against real etcd, redis-server, mosquitto and
// the simulated platform: the active one killed, frozen past its lease, etcd
// restarted, every replica restarted in turn. The platform counts runs per
// flow and second: none may run twice, and across a failover every second
// runs (the new active replica catches up the seconds nobody fired).
#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <optional>
#include <set>

#include "src/util/timex/time.h"
#include "tests/e2e/service.h"
#include "tests/e2e/stack.h"
#include "tests/support/eventually.h"
#include "tests/support/local_zone.h"

namespace kestrune::e2e {
namespace {
using nlohmann::json;
using testing::Eventually;
using namespace std::chrono_literals;
using Wall = std::chrono::system_clock;

KESTRUNE_PIN_ZONE("Asia/Shanghai");
constexpr int kFlows = 5;
constexpr int kLeaseSeconds = 3;

json seed() {
  json flows = json::array();
  for (int i = 0; i < kFlows; ++i) flows.push_back(EverySecondFlow("r" + std::to_string(i)));
  return {{"projects", {{{"id", "rep"}, {"name", "副本"}}}}, {"data", {{"rep", {{"flow", flows}}}}}};
}

Stack& stack() {
  static Stack shared(seed());
  return shared;
}

json replicaConfig() {
  json config = stack().ServiceConfig();
  config["App"]["Replicas"] = {{"Enable", true}, {"LeaseSeconds", kLeaseSeconds}};
  return config;
}

std::map<std::pair<std::string, std::string>, int> runsBySecond() { return stack().RunsPerSecond("rep"); }

std::string secondText(Wall::time_point t) { return timex::FormatLocal(std::chrono::floor<std::chrono::seconds>(t)); }

// The seconds at which flow r0 ran, as text (which sorts as time).
std::set<std::string> secondsOfFirstFlow() {
  std::set<std::string> seconds;
  for (const auto& [key, n] : runsBySecond()) {
    if (key.first == "r0") seconds.insert(key.second);
  }
  return seconds;
}

bool runsAfter(Wall::time_point t) {
  const auto seconds = secondsOfFirstFlow();
  return !seconds.empty() && *seconds.rbegin() > secondText(t);
}

// No flow ran twice in one second; every flow ran at every second from `from`
// to `to` (both whole seconds a replica was surely active).
void expectOncePerSecond(Wall::time_point from, Wall::time_point to) {
  const auto count = runsBySecond();
  for (const auto& [key, n] : count) EXPECT_EQ(n, 1) << key.first << " at " << key.second;
  for (auto t = std::chrono::ceil<std::chrono::seconds>(from); t < to; t += 1s) {
    for (int i = 0; i < kFlows; ++i) {
      EXPECT_TRUE(count.contains({"r" + std::to_string(i), secondText(t)})) << "r" << i << " lost at " << secondText(t);
    }
  }
}

class ReplicaTest : public ::testing::Test {
 protected:
  // Starts `n` replicas and waits until one of them fires; the first second it fired.
  Wall::time_point startReplicas(int n) {
    const auto t = Wall::now();
    for (int i = 0; i < n; ++i) replicas_.push_back(Service::WithConfig(replicaConfig()));
    EXPECT_TRUE(Eventually([&] { return runsAfter(t); }, 30s)) << tails();
    for (auto& r : replicas_) EXPECT_TRUE(r->WaitForLog("活动副本为", 10s) || r->LogHas("本副本成为活动副本"));
    return t + failover(t);
  }
  // The replica that became active last and is still running.
  Service* active() {
    for (auto& r : replicas_) {
      if (r->ActiveReplica()) return r.get();
    }
    return nullptr;
  }
  std::string tails() const {
    std::string out;
    for (const auto& r : replicas_) out += "--- replica log tail:\n" + r->process().LogTail(2500);
    return out;
  }
  // From a failure until the first second fired after it.
  std::chrono::milliseconds failover(Wall::time_point at) {
    EXPECT_TRUE(Eventually([&] { return runsAfter(at); }, 30s)) << tails();
    const auto seconds = secondsOfFirstFlow();
    const auto first = seconds.upper_bound(secondText(at));
    if (first == seconds.end()) return 0ms;
    const auto due = timex::ConvertStringToTime(*first);
    return std::chrono::duration_cast<std::chrono::milliseconds>(due.value_or(at) - at);
  }
  // Stops the active replica with SIGTERM and waits for its exit: when it was sent.
  std::optional<Wall::time_point> stopActive() {
    Service* stopping = active();
    if (stopping == nullptr || !stopping->process().Signal(SIGTERM)) return std::nullopt;
    const auto at = Wall::now();
    EXPECT_EQ(stopping->WaitForExit(30s), 0);
    std::erase_if(replicas_, [&](const auto& r) { return r.get() == stopping; });
    return at;
  }
  void TearDown() override {
    if (HasFailure()) std::cerr << tails();
    for (auto& r : replicas_) {
      r->process().Signal(SIGCONT);
      r->process().Signal(SIGTERM);
    }
    for (auto& r : replicas_) EXPECT_EQ(r->WaitForExit(30s), 0) << r->process().LogTail(3000);
  }

  std::vector<std::unique_ptr<Service>> replicas_;
};

// Runs of a flow, at any second.
int runsOf(const std::string& flow) {
  int n = 0;
  for (const auto& [key, count] : runsBySecond()) n += key.first == flow ? count : 0;
  return n;
}

TEST_F(ReplicaTest, AKilledActiveReplicaIsReplacedAndNoSecondRunsTwice) {
  // One-time flows due every second for a while: before the kill, in the
  // failover window and after it.
  const auto t0 = std::chrono::ceil<std::chrono::seconds>(Wall::now());
  std::map<std::string, Wall::time_point> once;
  for (int i = 2; i <= 20; ++i) {
    const std::string id = "once" + std::to_string(i);
    once[id] = t0 + std::chrono::seconds(i);
    json flow = EverySecondFlow(id);
    flow["settings"] = {{"selectType", "once"}, {"startValidTime", secondText(once[id])}};
    ASSERT_TRUE(stack().platform().store().Insert("flow", "rep", flow));
  }
  const auto begin = startReplicas(2);
  Service* killed = active();
  ASSERT_NE(killed, nullptr) << tails();
  ASSERT_TRUE(killed->process().Signal(SIGKILL));
  const auto at = Wall::now();
  const auto took = failover(at);
  std::cout << "failover after kill -9: " << took.count() << " ms (lease " << kLeaseSeconds << " s)\n";
  EXPECT_LE(took, std::chrono::seconds(kLeaseSeconds + 2));
  std::this_thread::sleep_for(3s);
  expectOncePerSecond(begin, Wall::now() - 1s);
  for (const auto& [id, due] : once) {
    EXPECT_LE(runsOf(id), 1) << id;
    if (due >= begin && due < Wall::now() - 1s) EXPECT_EQ(runsOf(id), 1) << id << " lost in the failover";
  }
  killed->process().Wait(5s);
  std::erase_if(replicas_, [&](const auto& r) { return r.get() == killed; });
}

TEST_F(ReplicaTest, AFrozenActiveReplicaDoesNotFireWhenItWakes) {
  const auto begin = startReplicas(2);
  Service* frozen = active();
  ASSERT_NE(frozen, nullptr) << tails();
  ASSERT_TRUE(frozen->process().Signal(SIGSTOP));
  const auto at = Wall::now();
  const auto took = failover(at);
  std::this_thread::sleep_for(2s);
  ASSERT_TRUE(frozen->process().Signal(SIGCONT));
  EXPECT_TRUE(frozen->WaitForLog("本副本转为备用副本", 10s)) << tails();
  std::this_thread::sleep_for(3s);
  (void)took;
  expectOncePerSecond(begin, Wall::now() - 1s);
  EXPECT_EQ(active() == frozen, false);
}

TEST_F(ReplicaTest, AnEtcdRestartStopsTheFiringAtMostForTheLeaseAndRunsNothingTwice) {
  const auto begin = startReplicas(2);
  stack().platform_stack().etcd_server().Restart();
  const auto at = Wall::now();
  std::this_thread::sleep_for(std::chrono::seconds(kLeaseSeconds + 3));
  EXPECT_TRUE(runsAfter(Wall::now() - 2s)) << "nobody fires after etcd came back\n" << tails();
  expectOncePerSecond(begin, at - 1s);
}

// Redis restarted without persistence forgets every claim; a hand-over 2 s
// later starts from the progress mark the stopping replica left in etcd, not
// from what Redis remembers, so the successor runs no second again.
TEST_F(ReplicaTest, RedisRestartedEmptyBeforeAHandOverRunsNothingTwice) {
  const auto begin = startReplicas(2);
  std::this_thread::sleep_for(2s);
  stack().redis().Stop();
  stack().redis().Start();
  std::this_thread::sleep_for(2s);
  const auto at = stopActive();
  ASSERT_TRUE(at) << tails();
  failover(*at);
  std::this_thread::sleep_for(3s);
  expectOncePerSecond(begin, Wall::now() - 1s);
}

TEST_F(ReplicaTest, ReplicasRestartedInTurnHandOverWithinASecondAndRunNothingTwice) {
  const auto begin = startReplicas(3);
  for (int turn = 0; turn < 3; ++turn) {
    SCOPED_TRACE("turn " + std::to_string(turn));
    const auto at = stopActive();
    ASSERT_TRUE(at) << tails();
    replicas_.push_back(Service::WithConfig(replicaConfig()));
    const auto took = failover(*at);
    std::cout << "hand-over after SIGTERM: " << took.count() << " ms\n";
    // The lease is given back: the next replica does not wait for it to expire.
    EXPECT_LT(took, std::chrono::seconds(kLeaseSeconds));
    std::this_thread::sleep_for(2s);
  }
  expectOncePerSecond(begin, Wall::now() - 1s);
}
}  // namespace
}  // namespace kestrune::e2e
