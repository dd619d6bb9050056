// One active replica among the replicas of a deployment, elected through etcd:
// the active one holds a key under a lease it renews, the others keep their
// entries warm and campaign for the key whenever it goes.
//
// Fencing: a replica may fire only before its fence, the steady-clock time at
// which it SENT the last successful renewal (or grant) plus the lease's TTL,
// less a margin. etcd starts the TTL when it handles the request, which is
// after the send, so the lease cannot expire, nor another replica take the key,
// before the fence closes; a replica that cannot renew stops firing by itself.
// A new active replica fires only seconds due after it took the key, so every
// due second is fired by one replica at most.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "src/base/clock.h"
#include "src/etcd/client.h"

namespace kestrune::replica {

enum class Role { kStandby, kActive };
const char* RoleName(Role role);  // "standby", "active"

struct Options {
  std::string key;       // the deployment's leader key
  std::string identity;  // this process among the replicas (Identity())
  std::chrono::seconds lease{5};
  // Firing stops this long before the lease could expire: it covers the time
  // from the last check to the run's request leaving, and clocks that drift.
  std::chrono::milliseconds margin{500};
};

// "<host>/<pid>/<random>": unique per process start.
std::string Identity();
// The leader key of a deployment named `server_name` ("kestrune" when empty).
std::string LeaderKey(const std::string& server_name);

struct Status {
  Role role = Role::kStandby;
  base::TimePoint since;  // when the replica took its role
  int64_t lease = 0;      // the lease it holds as the active one; 0 as a standby
  std::string holder;     // the active replica as last seen ("" unknown)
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
  Status Read() const;
  const Options& options() const { return options_; }

 private:
  using Steady = std::chrono::steady_clock;

  void loop();
  void campaign();
  void renew();
  void becomeActive(int64_t lease, Steady::time_point sent, int64_t ttl);
  void stepDown(const std::string& why);
  void fenceFrom(Steady::time_point sent, int64_t ttl);
  void kick();

  const std::shared_ptr<etcd::Client> etcd_;
  const Options options_;
  const std::chrono::milliseconds every_;  // renewal and campaign period

  // What MayFire reads without the lock.
  std::atomic<bool> active_{false};
  std::atomic<int64_t> fence_{0};  // Steady ticks
  std::atomic<int64_t> since_{0};  // base::Clock ticks

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false, kicked_ = false;
  int64_t lease_ = 0;  // held as the active one, or granted for the next campaign
  std::string holder_;
  bool etcdFailing_ = false;  // the last etcd call failed (logged once per spell)
  std::unique_ptr<etcd::Watch> watch_;
  std::thread thread_;
};
}  // namespace kestrune::replica
