// The fence's arithmetic on pinned clocks, over an etcd that holds each lease
// call until the test answers it: the test moves the clocks while a request is
// in flight. No network, no sleeps.
#include "src/replica/leadership.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

namespace kestrune::replica {
namespace {
using namespace std::chrono_literals;

constexpr int64_t kLease = 0x7e;
constexpr auto kWait = 10s;  // a bound for a failing test, not a speed check

class NoWatch final : public etcd::Watch {
 public:
  void Stop() override {}
};

// Holds Grant and KeepAliveOnce until Answer; serves the leader key from
// memory. Once Release is called every held call fails at once.
class HeldEtcd final : public etcd::Client {
 public:
  // Waits for the replica's next held call; returns its name ("" after kWait).
  std::string Await() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, kWait, [this] { return !waiting_.empty(); });
    return waiting_;
  }
  // Answers the held call: renewed for `ttl` seconds, or failed with `err`.
  void Answer(int64_t ttl, Error err = {}) {
    std::lock_guard lock(mu_);
    waiting_.clear();
    reply_ = err ? Result<int64_t>(Unexpected(err)) : Result<int64_t>(ttl);
    answered_ = true;
    cv_.notify_all();
  }
  // A delete of the leader key, which wakes the replica's loop at once.
  void Kick(const std::string& key) {
    etcd::WatchHandler handler;
    {
      std::lock_guard lock(mu_);
      handler = handler_;
    }
    etcd::Event deleted;
    deleted.type = etcd::Event::Type::kDelete;
    deleted.kv.key = key;
    if (handler) handler({deleted});
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

  Result<etcd::Lease> Grant(const Context&, int64_t) override {
    auto ttl = hold("Grant");
    if (!ttl) return Unexpected(ttl.error());
    return etcd::Lease{kLease, *ttl};
  }
  Result<int64_t> KeepAliveOnce(const Context&, int64_t) override { return hold("KeepAliveOnce"); }
  Result<std::optional<etcd::KeyValue>> PutIfAbsent(const Context&, const std::string& key, const std::string& value,
                                                    int64_t lease) override {
    std::lock_guard lock(mu_);
    if (!holder_.key.empty()) return std::optional<etcd::KeyValue>(holder_);
    holder_ = etcd::KeyValue{.key = key, .value = value, .lease = lease};
    return std::optional<etcd::KeyValue>();
  }
  Result<etcd::RangeResult> Get(const Context&, const std::string&) override {
    std::lock_guard lock(mu_);
    if (holder_.key.empty()) return etcd::RangeResult{};
    return etcd::RangeResult{{holder_}, 1};
  }
  Result<void> Revoke(const Context&, int64_t) override {
    std::lock_guard lock(mu_);
    holder_ = {};
    return {};
  }
  Result<std::unique_ptr<etcd::Watch>> WatchPrefix(const std::string&, int64_t, etcd::WatchHandler handler) override {
    std::lock_guard lock(mu_);
    handler_ = std::move(handler);
    return std::unique_ptr<etcd::Watch>(std::make_unique<NoWatch>());
  }
  base::Executor& Tasks() override { return base::ProcessExecutor(); }
  Result<etcd::RangeResult> GetPrefix(const Context&, const std::string&) override { return unused(); }
  Result<int64_t> Put(const Context&, const std::string&, const std::string&, int64_t) override { return unused(); }
  Result<int64_t> Delete(const Context&, const std::string&) override { return unused(); }
  Result<int64_t> DeletePrefix(const Context&, const std::string&) override { return unused(); }
  Result<void> Close() override { return {}; }

 private:
  static std::unexpected<Error> unused() { return Unexpected(Error::New("unused")); }

  Result<int64_t> hold(const char* name) {
    std::unique_lock lock(mu_);
    if (released_) return Unexpected(Error::New("released"));
    waiting_ = name;
    answered_ = false;
    cv_.notify_all();
    cv_.wait(lock, [this] { return answered_ || released_; });
    if (!answered_) return Unexpected(Error::New("released"));
    answered_ = false;
    return reply_;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::string waiting_;
  bool answered_ = false, released_ = false;
  Result<int64_t> reply_;
  etcd::KeyValue holder_;
  etcd::WatchHandler handler_;
};

// The boot clock and the wall clock, pinned; they move together, as time does.
class PinnedClocks {
 public:
  Clocks Get() const {
    return {.elapsed = [at = elapsed_] { return BootClock::time_point(BootClock::duration(at->load())); },
            .wall = wall_.AsNow()};
  }
  BootClock::time_point Elapsed() const { return BootClock::time_point(BootClock::duration(elapsed_->load())); }
  base::TimePoint Wall() const { return wall_.Read(); }
  void Advance(BootClock::duration by) {
    elapsed_->fetch_add(by.count());
    wall_.Advance(std::chrono::duration_cast<base::Clock::duration>(by));
  }
  void AdvanceTo(BootClock::time_point elapsed) { Advance(elapsed - Elapsed()); }

 private:
  std::shared_ptr<std::atomic<int64_t>> elapsed_ =
      std::make_shared<std::atomic<int64_t>>(BootClock::duration(1000s).count());
  base::TestClock wall_{base::TimePoint(1'700'000'000s)};
};

// One replica on a held etcd and pinned clocks; ends the replica before the etcd.
struct Rig {
  explicit Rig(std::chrono::milliseconds margin = 500ms)
      : etcd(std::make_shared<HeldEtcd>()),
        replica(etcd, Options{.key = "/test/leader", .identity = "me", .margin = margin, .clocks = clocks.Get()}) {
    replica.Start();
  }
  ~Rig() {
    etcd->Release();
    replica.Stop();
  }
  // Answers the pending Grant after `in_flight`, then waits until the replica,
  // active now, sends its first renewal. Returns when the Grant was sent.
  BootClock::time_point BecomeActive(int64_t ttl, BootClock::duration in_flight) {
    EXPECT_EQ(etcd->Await(), "Grant");
    const auto sent = clocks.Elapsed();
    clocks.Advance(in_flight);
    etcd->Answer(ttl);
    NextStep("KeepAliveOnce");
    return sent;
  }
  // Wakes the replica's loop and waits for its next held call.
  void NextStep(const std::string& want) {
    etcd->Kick(replica.options().key);
    EXPECT_EQ(etcd->Await(), want);
  }
  bool MayFireNow() const { return replica.MayFire(clocks.Wall()); }

  PinnedClocks clocks;
  std::shared_ptr<HeldEtcd> etcd;
  Leadership replica;
};

TEST(LeadershipFenceTest, FiresUntilTheTtlLessTheMarginAfterTheRequestWasSent) {
  struct Case {
    int64_t ttl;
    std::chrono::milliseconds margin;
    std::chrono::milliseconds in_flight;  // how long each request took to be answered
  };
  const Case cases[] = {{5, 500ms, 1000ms}, {10, 2000ms, 300ms}, {2, 0ms, 1500ms}, {30, 500ms, 20000ms}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "ttl " << c.ttl << " s, margin " << c.margin.count() << " ms, in flight "
                                      << c.in_flight.count() << " ms");
    Rig rig(c.margin);
    EXPECT_FALSE(rig.MayFireNow()) << "a standby";
    const auto granted = rig.BecomeActive(c.ttl, c.in_flight);
    const auto fence = granted + std::chrono::seconds(c.ttl) - c.margin;
    EXPECT_TRUE(rig.MayFireNow());
    EXPECT_DOUBLE_EQ(rig.replica.Read().fenceSeconds,
                     std::chrono::duration<double>(fence - rig.clocks.Elapsed()).count());

    // The first renewal was sent just now and is held: the grant's fence stands.
    const auto renewal = rig.clocks.Elapsed();
    rig.clocks.AdvanceTo(fence - 1ns);
    EXPECT_TRUE(rig.MayFireNow()) << "just before the fence";
    EXPECT_EQ(rig.replica.Read().role, Role::kActive);
    rig.clocks.AdvanceTo(fence);
    EXPECT_FALSE(rig.MayFireNow()) << "at the fence";
    EXPECT_FALSE(rig.replica.MayFire(rig.clocks.Wall() - 1ns)) << "a late firing at the fence";
    EXPECT_EQ(rig.replica.Read().role, Role::kStandby);
    EXPECT_EQ(rig.replica.Read().fenceSeconds, 0);

    // Answered late, the renewal fences from when it was sent.
    rig.etcd->Answer(c.ttl);
    rig.NextStep("KeepAliveOnce");
    const auto renewed = renewal + std::chrono::seconds(c.ttl) - c.margin;
    EXPECT_TRUE(rig.MayFireNow()) << "renewed";
    rig.clocks.AdvanceTo(renewed - 1ns);
    EXPECT_TRUE(rig.MayFireNow()) << "just before the renewal's fence";
    rig.clocks.AdvanceTo(renewed);
    EXPECT_FALSE(rig.MayFireNow()) << "at the renewal's fence";
    // The boot clock counts a suspended host's sleep: on waking the fence is shut.
    rig.clocks.Advance(1h);
    EXPECT_FALSE(rig.MayFireNow()) << "an hour past, as after a suspend";
    EXPECT_EQ(rig.replica.Read().role, Role::kStandby);
  }
}

TEST(LeadershipFenceTest, ANewActiveReplicaFiresOnlySecondsDueAfterItTookTheKey) {
  Rig rig;
  const auto granted = rig.BecomeActive(5, 1s);
  const base::TimePoint took = rig.clocks.Wall();  // nothing moved the clocks since the key was taken
  const auto left = granted + 5s - 500ms - rig.clocks.Elapsed();
  struct Case {
    const char* what;
    base::TimePoint due;
    bool fires;
  };
  const Case cases[] = {
      {"due an hour before", took - 1h, false}, {"due just before the key was taken", took - 1ns, false},
      {"due as the key was taken", took, true}, {"due just before the fence", took + left - 1ns, true},
      {"due at the fence", took + left, false},
  };
  for (const Case& c : cases) EXPECT_EQ(rig.replica.MayFire(c.due), c.fires) << c.what;
  EXPECT_EQ(rig.replica.Read().since, took);
}

TEST(LeadershipFenceTest, OnlyALostLeaseEndsTheRoleBeforeTheFence) {
  struct Case {
    const char* what;
    Error err;
    bool lost;
  };
  const Case cases[] = {
      {"the lost lease", etcd::ErrLeaseNotFound(), true},
      {"the lost lease, wrapped", Errorf("续租: %w", etcd::ErrLeaseNotFound()), true},
      {"another error with the same text", Error::New("etcdserver: requested lease not found"), false},
      {"etcd away", Error::New("rpc error: code = Unavailable desc = connection refused"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    rig.BecomeActive(5, 0ms);
    rig.etcd->Answer(0, c.err);
    // A lost lease is dropped and a new one asked for; otherwise the replica
    // fires on until its fence and tries the same lease again.
    rig.NextStep(c.lost ? "Grant" : "KeepAliveOnce");
    EXPECT_EQ(rig.MayFireNow(), !c.lost);
    EXPECT_EQ(rig.replica.Read().role, c.lost ? Role::kStandby : Role::kActive);
  }
}
}  // namespace
}  // namespace kestrune::replica
