/*
 * Keeps one state entry per key from its submission until a drain finds no follow-up for it.
 * Submit updates that entry, queues the key or spawns a drain, and the drain then moves on to
 * waiting keys. One mutex guards this state.
 */
#include "src/base/coalescer.h"

#include <cstdio>
#include <exception>

namespace kestrune::base {

bool Coalescer::Submit(const std::string& key, Task task) {
  std::unique_lock lock(mu_);
  auto [it, fresh] = states_.try_emplace(key);
  it->second.task = std::move(task);
  if (!fresh) {
    // The first submission during a run is the one that causes the follow-up; later ones find
    // `again` already set and report false.
    const bool follows = it->second.running && !it->second.again;
    if (it->second.running) it->second.again = true;
    return follows;
  }
  if (tasks_ >= max_running_) {
    waiting_.push_back(key);
    return true;
  }
  ++tasks_;
  // Unlocked because a spawner that ran the task inline would block on `mu_` in drain.
  lock.unlock();
  if (spawn_([this, key] { drain(key); })) return true;
  lock.lock();
  --tasks_;
  states_.erase(key);
  return false;
}

void Coalescer::drain(std::string key) {
  std::unique_lock lock(mu_);
  for (;;) {
    State& state = states_.at(key);
    Task task = state.task;
    state.running = true;
    state.again = false;
    lock.unlock();
    try {
      task();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "coalesced task failed: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "coalesced task failed: unknown exception\n");
    }
    task = nullptr;  // released outside the lock
    lock.lock();
    State& after = states_.at(key);
    if (after.again) continue;
    states_.erase(key);
    if (waiting_.empty()) {
      --tasks_;
      return;
    }
    key = std::move(waiting_.front());
    waiting_.pop_front();
  }
}

size_t Coalescer::Active() const {
  std::lock_guard lock(mu_);
  return states_.size();
}
}  // namespace kestrune::base
