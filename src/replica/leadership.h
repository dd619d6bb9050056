// One active replica among the replicas of a deployment, elected through etcd:
// the active one holds a key under a lease it renews, the others keep their
// entries warm and campaign for the key whenever it goes.
//
// Fencing: a replica may fire only before its fence, the time at which it
// SENT the last successful renewal (or grant) plus the lease's TTL, less a
// margin. etcd starts the TTL when it handles the request, which is after the
// send, so the lease cannot expire, nor another replica take the key, before
// the fence closes; a replica that cannot renew stops firing by itself.
// A new active replica fires only seconds due after it took the key, so every
// due second is fired by one replica at most.
//
// The fence is measured on the boot clock, which counts the time the host
// spends suspended: etcd's lease runs on while this host sleeps, and on waking
// the fence is already closed, before any call to etcd. The steady clock
// stops during a suspend and would leave it open until the next renewal; a
// fresh look at the lease after a jump would first need the jump noticed (by
// this same clock) and would still leave the wake-up open until etcd answered.
// The fence compares only readings of this host's one clock, never times of
// two machines; that this host's clock and etcd's may run at slightly
// different rates is what the margin covers. The hand-over rule does compare
// due seconds on two machines: their wall clocks must agree within the margin.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "src/base/clock.h"
#include "src/etcd/client.h"
#include "src/replica/boot_clock.h"
#include "src/replica/progress.h"

namespace kestrune::replica {

enum class Role { kStandby, kActive };
const char* RoleName(Role role);  // "standby", "active"

// Where a replica reads the time; tests pin both.
struct Clocks {
  // The fence's clock: it must count suspended time (see above).
  std::function<BootClock::time_point()> elapsed = BootClock::now;
  // The clock due seconds are on, and the role's `since`.
  base::Now wall = base::SystemNow;
};

struct Options {
  std::string key;       // the deployment's leader key
  std::string identity;  // this process among the replicas (Identity())
  std::chrono::seconds lease{5};
  // Firing stops this long before the lease could expire: it covers the time
  // from the last check to the run's request leaving, and clocks that drift.
  std::chrono::milliseconds margin{500};
  Clocks clocks;
  // The scope's progress mark, written with every renewal and by Stop while
  // the lease holds the key; none: no mark is written.
  std::shared_ptr<Marks> marks;
  std::string scope{kWholeScope};  // what the key elects this replica for
};

// "<host>/<pid>/<random>": unique per process start.
std::string Identity();
// The leader key of a deployment named `server_name` ("kestrune" when empty).
std::string LeaderKey(const std::string& server_name);

struct Status {
  Role role = Role::kStandby;
  base::TimePoint since;    // when the replica took its role
  int64_t lease = 0;        // the lease it holds as the active one; 0 as a standby
  std::string holder;       // the active replica as last seen ("" unknown)
  double fenceSeconds = 0;  // how long it may still fire without a renewal
};

class Leadership {
 public:
  Leadership(std::shared_ptr<etcd::Client> etcd, Options options);
  ~Leadership();
  Leadership(const Leadership&) = delete;
  Leadership& operator=(const Leadership&) = delete;

  // Campaigns and renews on a thread of its own until Stop.
  void Start();
  // Stops firing at once, then gives the lease back, so that a standby takes
  // over without waiting for it to expire.
  void Stop();

  // True when this replica may start a run due at `due` now.
  bool MayFire(base::TimePoint due) const;
  // Called, on the leadership's thread, each time this replica becomes the
  // active one for `scope`: seconds due meanwhile were fired by nobody. Must
  // not block; whatever holds the progress mark back must be in place when
  // it returns (the next renewal writes the mark).
  void OnActive(std::function<void(std::string_view scope)> hook);
  Status Read() const;
  const Options& options() const { return options_; }

 private:
  void loop();
  void campaign();
  void renew();
  void becomeActive(int64_t lease, BootClock::time_point sent, int64_t ttl);
  void stepDown(const std::string& why);
  void writeMark(const Context& ctx);
  void fenceFrom(BootClock::time_point sent, int64_t ttl);
  // How long this replica may still fire, on the boot clock read at `now`.
  BootClock::duration fenceLeft(BootClock::time_point now) const;
  void kick();

  const std::shared_ptr<etcd::Client> etcd_;
  const Options options_;
  const std::chrono::milliseconds every_;  // renewal and campaign period

  // What MayFire reads without the lock.
  std::atomic<bool> active_{false};
  std::atomic<int64_t> fence_{0};  // BootClock ticks
  std::atomic<int64_t> since_{0};  // base::Clock ticks

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false, kicked_ = false;
  int64_t lease_ = 0;  // held as the active one, or granted for the next campaign
  std::string holder_;
  bool etcdFailing_ = false;  // the last etcd call failed (logged once per spell)
  std::unique_ptr<etcd::Watch> watch_;
  std::function<void(std::string_view)> onActive_;  // guarded by mu_
  std::thread thread_;
};
}  // namespace kestrune::replica
