// TtlCache: an in-memory map whose entries expire. Every entry has a lifetime
// (the cache's default or its own); an expired entry is never returned, and a
// sweeper thread removes expired entries periodically. Lifetimes are measured
// on the injected clock (the system clock in production). Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "src/base/clock.h"

namespace kestrune::base {

template <class K, class V, class Hash = std::hash<K>>
class TtlCache {
 public:
  using Duration = Clock::duration;
  static constexpr Duration kNoExpiration = Duration::zero();

  // `default_ttl` zero means entries live until deleted. `sweep_every` zero disables the sweeper.
  explicit TtlCache(Duration default_ttl, Duration sweep_every = std::chrono::minutes(1), Now now = SystemNow)
      : default_ttl_(default_ttl), now_(std::move(now)) {
    if (sweep_every > Duration::zero()) {
      sweeper_ = std::thread([this, sweep_every] { sweepLoop(sweep_every); });
    }
  }
  ~TtlCache() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    if (sweeper_.joinable()) sweeper_.join();
  }
  TtlCache(const TtlCache&) = delete;
  TtlCache& operator=(const TtlCache&) = delete;

  void Set(const K& key, V value) { SetFor(key, std::move(value), default_ttl_); }
  void SetFor(const K& key, V value, Duration ttl) {
    const TimePoint expires = ttl > Duration::zero() ? now_() + ttl : TimePoint::max();
    std::lock_guard lock(mu_);
    entries_.insert_or_assign(key, Entry{std::move(value), expires});
  }
  // A copy of the live value, or nothing when absent or expired.
  std::optional<V> Get(const K& key) const {
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end() || it->second.expires <= now_()) return std::nullopt;
    return it->second.value;
  }
  void Delete(const K& key) {
    std::lock_guard lock(mu_);
    entries_.erase(key);
  }
  // Removes expired entries now; returns how many went.
  size_t Sweep() {
    const TimePoint now = now_();
    std::lock_guard lock(mu_);
    return std::erase_if(entries_, [now](const auto& kv) { return kv.second.expires <= now; });
  }
  // Entries held, expired ones not yet swept included.
  size_t Size() const {
    std::lock_guard lock(mu_);
    return entries_.size();
  }

 private:
  struct Entry {
    V value;
    TimePoint expires;
  };

  void sweepLoop(Duration every) {
    std::unique_lock lock(mu_);
    while (!cv_.wait_for(lock, every, [this] { return stopping_; })) {
      lock.unlock();
      Sweep();
      lock.lock();
    }
  }

  const Duration default_ttl_;
  const Now now_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::unordered_map<K, Entry, Hash> entries_;  // guarded by mu_
  bool stopping_ = false;                       // guarded by mu_
  std::thread sweeper_;
};
}  // namespace kestrune::base
