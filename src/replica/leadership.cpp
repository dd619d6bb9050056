#include "src/replica/leadership.h"

#include <unistd.h>

#include <random>

#include <fmt/format.h>

#include "src/logger/logger.h"

namespace kestrune::replica {
namespace {
// Renewals and campaigns run five times per lease, and each etcd call waits at
// most one period: four renewals may fail before a healthy etcd expires the lease.
std::chrono::milliseconds periodOf(std::chrono::seconds lease) {
  return std::max<std::chrono::milliseconds>(std::chrono::milliseconds(200), lease / 5);
}

int64_t ticks(BootClock::time_point t) { return t.time_since_epoch().count(); }

}  // namespace

const char* RoleName(Role role) { return role == Role::kActive ? "active" : "standby"; }

std::string Identity() {
  char host[256] = {};
  if (gethostname(host, sizeof(host) - 1) != 0) host[0] = '\0';
  std::random_device random;
  return fmt::format("{}/{}/{:08x}", host[0] != '\0' ? host : "host", getpid(), random());
}

std::string LeaderKey(const std::string& server_name) {
  return "/" + (server_name.empty() ? std::string("kestrune") : server_name) + "/replicas/leader";
}

Leadership::Leadership(std::shared_ptr<etcd::Client> etcd, Options options)
    : etcd_(std::move(etcd)), options_(std::move(options)), every_(periodOf(options_.lease)) {
  since_ = options_.clocks.wall().time_since_epoch().count();
}

Leadership::~Leadership() { Stop(); }

void Leadership::Start() {
  auto watch = etcd_->WatchPrefix(options_.key, 0, [this](const std::vector<etcd::Event>& events) {
    for (const auto& e : events) {
      if (e.type == etcd::Event::Type::kDelete && e.kv.key == options_.key) kick();
    }
  });
  // Without the watch a standby still campaigns every period, only later.
  if (!watch) logger::Warnf("监视领导键 %s 失败,%v", options_.key, watch.error());
  std::lock_guard lock(mu_);
  if (watch) watch_ = std::move(*watch);
  thread_ = std::thread([this] { loop(); });
}

void Leadership::Stop() {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    stopping_ = true;
  }
  const bool active = active_.exchange(false);  // the fence closes before anything else happens
  cv_.notify_all();
  if (watch_) watch_->Stop();
  if (thread_.joinable()) thread_.join();
  if (lease_ == 0) return;
  if (active) {
    // The firings have ended (the scheduler stopped first): the successor
    // starts from here. Only while the lease still holds the key.
    const auto write = base::WithTimeout(Context::Background(), std::chrono::seconds(2));
    writeMark(write.ctx);
    write.cancel();
  }
  const auto call = base::WithTimeout(Context::Background(), every_);
  if (auto revoked = etcd_->Revoke(call.ctx, lease_); !revoked) {
    logger::Warnf("交还租约 %x 失败,%v", lease_, revoked.error());
  }
  call.cancel();
}

BootClock::duration Leadership::fenceLeft(BootClock::time_point now) const {
  return BootClock::time_point(BootClock::duration(fence_.load())) - now;
}

bool Leadership::MayFire(base::TimePoint due) const {
  if (!active_.load()) return false;
  const auto left = fenceLeft(options_.clocks.elapsed());
  if (left <= BootClock::duration::zero()) return false;
  // Seconds due before the key was taken belong to the replica before.
  if (due < base::TimePoint(base::Clock::duration(since_.load()))) return false;
  return due < options_.clocks.wall() + left;
}

Status Leadership::Read() const {
  const auto left = fenceLeft(options_.clocks.elapsed());
  const bool active = active_.load() && left > BootClock::duration::zero();
  std::lock_guard lock(mu_);
  Status s;
  s.role = active ? Role::kActive : Role::kStandby;
  s.since = base::TimePoint(base::Clock::duration(since_.load()));
  s.lease = active ? lease_ : 0;
  s.holder = holder_;
  s.fenceSeconds = active ? std::chrono::duration<double>(left).count() : 0;
  return s;
}

void Leadership::loop() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    lock.unlock();
    if (active_) {
      renew();
    } else {
      campaign();
    }
    lock.lock();
    cv_.wait_for(lock, every_, [this] { return stopping_ || kicked_; });
    kicked_ = false;
  }
}

void Leadership::kick() {
  std::lock_guard lock(mu_);
  kicked_ = true;
  cv_.notify_all();
}

void Leadership::campaign() {
  const auto call = base::WithTimeout(Context::Background(), every_);
  const Context& ctx = call.ctx;
  const auto sent = options_.clocks.elapsed();
  int64_t ttl = 0;
  if (lease_ == 0) {
    auto granted = etcd_->Grant(ctx, options_.lease.count());
    if (!granted) {
      if (!etcdFailing_) logger::Warnf("申请租约失败,%v", granted.error());
      etcdFailing_ = true;
      return;
    }
    std::lock_guard lock(mu_);
    lease_ = granted->id;
    ttl = granted->ttl;
  } else {
    // The lease granted for an earlier campaign, kept alive for this one.
    auto renewed = etcd_->KeepAliveOnce(ctx, lease_);
    if (!renewed) {
      if (renewed.error().Is(etcd::ErrLeaseNotFound())) {
        std::lock_guard lock(mu_);
        lease_ = 0;
      } else if (!etcdFailing_) {
        logger::Warnf("续租失败,%v", renewed.error());
        etcdFailing_ = true;
      }
      return;
    }
    ttl = *renewed;
  }
  auto held = etcd_->PutIfAbsent(ctx, options_.key, options_.identity, lease_);
  if (!held) {
    if (!etcdFailing_) logger::Warnf("竞选活动副本失败,%v", held.error());
    etcdFailing_ = true;
    return;
  }
  etcdFailing_ = false;
  if (!held->has_value()) return becomeActive(lease_, sent, ttl);
  const etcd::KeyValue& kv = **held;
  // Still this replica's key under the lease just renewed: it lost the fence
  // while etcd was away, and the lease outlived that.
  if (kv.value == options_.identity && kv.lease == lease_) return becomeActive(lease_, sent, ttl);
  std::lock_guard lock(mu_);
  if (holder_ != kv.value) logger::Infof("活动副本为 %s", kv.value);
  holder_ = kv.value;
}

void Leadership::renew() {
  const auto call = base::WithTimeout(Context::Background(), every_);
  const Context& ctx = call.ctx;
  const auto sent = options_.clocks.elapsed();
  auto renewed = etcd_->KeepAliveOnce(ctx, lease_);
  if (renewed) {
    // An operator's delete of the key leaves the lease alive: check the key too.
    auto key = etcd_->Get(ctx, options_.key);
    if (key && (key->kvs.empty() || key->kvs[0].value != options_.identity || key->kvs[0].lease != lease_)) {
      stepDown(fmt::format("领导键 {} 已不属于本副本", options_.key));
      std::ignore = etcd_->Revoke(ctx, lease_);
      std::lock_guard lock(mu_);
      lease_ = 0;
      return;
    }
    fenceFrom(sent, *renewed);
    if (etcdFailing_) logger::Infof("续租已恢复,租约 %x", lease_);
    etcdFailing_ = false;
    writeMark(ctx);
    return;
  }
  if (renewed.error().Is(etcd::ErrLeaseNotFound())) {
    stepDown(fmt::format("租约 {:x} 已失效", lease_));
    std::lock_guard lock(mu_);
    lease_ = 0;
    return;
  }
  if (!etcdFailing_) logger::Warnf("续租失败,%v", renewed.error());
  etcdFailing_ = true;
  // The lease may outlive etcd's absence; a campaign takes it up again then.
  if (fenceLeft(options_.clocks.elapsed()) <= BootClock::duration::zero()) stepDown("租约未能按时续期");
}

void Leadership::becomeActive(int64_t lease, BootClock::time_point sent, int64_t ttl) {
  std::function<void(std::string_view)> hook;
  {
    std::lock_guard lock(mu_);
    lease_ = lease;  // given back by Stop
    if (stopping_) return;
    holder_ = options_.identity;
    fenceFrom(sent, ttl);
    since_ = options_.clocks.wall().time_since_epoch().count();
    active_ = true;
    hook = onActive_;
  }
  logger::Infof("本副本成为活动副本 %s,租约 %x,%d 秒", options_.identity, lease, ttl);
  if (hook) hook(options_.scope);
}

void Leadership::writeMark(const Context& ctx) {
  if (!options_.marks) return;
  const Holder holder{options_.key, options_.identity, lease_};
  options_.marks->Write(ctx, &holder);
}

void Leadership::OnActive(std::function<void(std::string_view scope)> hook) {
  std::lock_guard lock(mu_);
  onActive_ = std::move(hook);
}

void Leadership::stepDown(const std::string& why) {
  active_ = false;
  fence_ = 0;
  since_ = options_.clocks.wall().time_since_epoch().count();
  logger::Warnf("本副本转为备用副本,%s", why);
}

void Leadership::fenceFrom(BootClock::time_point sent, int64_t ttl) {
  fence_ = ticks(sent + std::chrono::seconds(ttl) - options_.margin);
}
}  // namespace kestrune::replica
