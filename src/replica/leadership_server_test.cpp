// Leadership against a real etcd: one active replica at any moment, a stop
// that hands over at once, and an etcd that goes silent.
#include "src/replica/leadership.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <set>
#include <thread>

#include "tests/support/etcd_server.h"
#include "tests/support/eventually.h"

namespace kestrune::replica {
namespace {
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

std::shared_ptr<etcd::Client> connect(const testing::EtcdServer& server) {
  etcd::Config cfg;
  cfg.Endpoints = {server.Endpoint()};
  cfg.DialTimeout = 5;
  auto conn = etcd::NewConn(cfg, base::ProcessExecutor());
  if (!conn) throw std::runtime_error(conn.error().Text());
  return *conn;
}

// Asks every replica, every few milliseconds, whether it may fire now, and
// remembers the most that ever said yes at once.
class Sampler {
 public:
  explicit Sampler(std::vector<Leadership*> replicas)
      : replicas_(std::move(replicas)), thread_([this] {
          while (!done_) {
            const auto now = base::Clock::now();
            int yes = 0;
            for (auto* r : replicas_) yes += r->MayFire(now) ? 1 : 0;
            most_ = std::max(most_.load(), yes);
            std::this_thread::sleep_for(2ms);
          }
        }) {}
  ~Sampler() { Stop(); }
  int Stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
    return most_;
  }

 private:
  std::vector<Leadership*> replicas_;
  std::atomic<bool> done_{false};
  std::atomic<int> most_{0};
  std::thread thread_;
};

Leadership* activeOf(const std::vector<std::unique_ptr<Leadership>>& replicas) {
  for (const auto& r : replicas) {
    if (r->Read().role == Role::kActive) return r.get();
  }
  return nullptr;
}

std::vector<std::unique_ptr<Leadership>> start(const testing::EtcdServer& server, int n, std::chrono::seconds lease) {
  std::vector<std::unique_ptr<Leadership>> replicas;
  for (int i = 0; i < n; ++i) {
    replicas.push_back(std::make_unique<Leadership>(
        connect(server),
        Options{.key = LeaderKey("test"), .identity = Identity() + "-" + std::to_string(i), .lease = lease}));
    replicas.back()->Start();
  }
  return replicas;
}

TEST(LeadershipTest, OneReplicaIsActiveAtATimeAndAStopHandsOverAtOnce) {
  testing::EtcdServer server;
  auto replicas = start(server, 3, 5s);
  std::vector<Leadership*> all;
  for (auto& r : replicas) all.push_back(r.get());
  Sampler sampler(all);
  ASSERT_TRUE(testing::Eventually([&] { return activeOf(replicas) != nullptr; }, 10s));

  std::set<Leadership*> stopped;
  for (int handover = 0; handover < 2; ++handover) {
    Leadership* active = activeOf(replicas);
    ASSERT_NE(active, nullptr);
    const std::string identity = active->options().identity;
    EXPECT_GT(active->Read().lease, 0);
    EXPECT_GT(active->Read().fenceSeconds, 3.0);
    for (auto& r : replicas) {
      if (r.get() != active && !stopped.contains(r.get())) {
        EXPECT_EQ(r->Read().role, Role::kStandby);
        EXPECT_TRUE(testing::Eventually([&] { return r->Read().holder == identity; }, 10s));
      }
    }
    active->Stop();
    stopped.insert(active);
    EXPECT_FALSE(active->MayFire(base::Clock::now()));
    // The lease is given back, so the next one does not wait for it to expire.
    const auto stopped = Steady::now();
    ASSERT_TRUE(testing::Eventually(
        [&] {
          auto* next = activeOf(replicas);
          return next != nullptr && next != active;
        },
        10s));
    EXPECT_LT(Steady::now() - stopped, 4s) << "took over only when the lease expired";
  }
  EXPECT_EQ(sampler.Stop(), 1);
}

TEST(LeadershipTest, ASilentEtcdClosesTheFenceBeforeTheLeaseCouldExpire) {
  testing::EtcdServer server;
  auto replicas = start(server, 2, 2s);
  Sampler sampler({replicas[0].get(), replicas[1].get()});
  ASSERT_TRUE(testing::Eventually([&] { return activeOf(replicas) != nullptr; }, 10s));
  Leadership* active = activeOf(replicas);
  const int64_t ttl = 2;  // etcd grants at least this

  ASSERT_TRUE(server.Signal(SIGSTOP));
  const auto silent = Steady::now();
  ASSERT_TRUE(testing::Eventually([&] { return !active->MayFire(base::Clock::now()); }, 10s));
  // The last renewal was sent before the silence: its lease lives until at
  // least `ttl` after it, and the fence closed before that.
  EXPECT_LT(Steady::now() - silent, std::chrono::seconds(ttl));
  std::this_thread::sleep_for(std::chrono::seconds(ttl + 1));
  EXPECT_EQ(activeOf(replicas), nullptr) << "fired with nobody holding a lease it could renew";
  ASSERT_TRUE(server.Signal(SIGCONT));
  EXPECT_TRUE(testing::Eventually([&] { return activeOf(replicas) != nullptr; }, 15s));
  EXPECT_EQ(sampler.Stop(), 1);
}

// The mark moves only while the writer's lease holds the leader key: with the
// renewals, once more at the stop, and never for a deposed holder.
TEST(LeadershipTest, OnlyTheLeaseHoldingTheKeyMovesTheProgressMark) {
  testing::EtcdServer server;
  auto etcd = connect(server);
  auto marks = std::make_shared<Marks>(etcd, MarkKey("test", kWholeScope), "a");
  std::atomic<int64_t> settled{1'766'052'000};
  marks->SetSource([&]() -> std::optional<int64_t> { return settled.load(); });
  Leadership a(connect(server), Options{.key = LeaderKey("test"), .identity = "a", .lease = 3s, .marks = marks});
  a.Start();
  const auto through = [&]() -> int64_t {
    auto mark = marks->Read(Context::Background());
    return mark && *mark ? (*mark)->through : 0;
  };
  ASSERT_TRUE(testing::Eventually([&] { return through() == 1'766'052'000; }, 10s));
  settled = 1'766'052'005;
  ASSERT_TRUE(testing::Eventually([&] { return through() == 1'766'052'005; }, 10s)) << "written with a renewal";

  // A replica deposed long ago (another lease, or another identity) is refused by etcd.
  Marks stale(etcd, marks->Key(), "b");
  stale.SetSource([] { return std::optional<int64_t>(1'766'052'100); });
  const int64_t lease = a.Read().lease;
  for (const Holder& deposed : {Holder{LeaderKey("test"), "a", lease + 1}, Holder{LeaderKey("test"), "b", lease}}) {
    stale.Write(Context::Background(), &deposed);
  }
  EXPECT_EQ(through(), 1'766'052'005);

  settled = 1'766'052'007;
  a.Stop();
  EXPECT_EQ(through(), 1'766'052'007) << "the stop's final mark";
  const Holder gone{LeaderKey("test"), "a", lease};
  stale.Write(Context::Background(), &gone);
  EXPECT_EQ(through(), 1'766'052'007) << "the lease given back holds nothing";
}
}  // namespace
}  // namespace kestrune::replica
