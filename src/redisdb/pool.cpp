/*
 * Lends connections to callers and takes them back through put when a lease ends. A caller gets an
 * idle connection if one still works, dials a new one while there is room, and otherwise waits on
 * the condition variable. Dialling happens outside the lock, so a slow server does not block
 * callers that return connections.
 */
#include "src/redisdb/pool.h"

#include <algorithm>
#include <thread>

namespace kestrune::redisdb {

size_t DefaultPoolSize() { return 10 * std::max(1u, std::thread::hardware_concurrency()); }

Pool::Pool(std::string addr, std::string password, size_t size)
    : addr_(std::move(addr)), password_(std::move(password)), size_(size > 0 ? size : DefaultPoolSize()) {}

Pool::~Pool() { std::ignore = Close(); }

Result<Pool::Lease> Pool::Get(Deadline deadline) {
  // Waiting for a free connection is bounded like any I/O of the call.
  const auto wait_until = std::chrono::steady_clock::now() + IOTimeout(deadline);
  std::unique_lock lock(mu_);
  while (true) {
    if (closed_) return Unexpected(ErrClosed());
    while (!idle_.empty()) {
      std::unique_ptr<Conn> conn = std::move(idle_.back());
      idle_.pop_back();
      if (conn->StillOpen()) return Lease(this, std::move(conn));
      --open_;  // the server dropped it while idle
    }
    if (open_ < size_) break;
    // A time-out alone is not final: if a connection or room appeared at the last moment, the loop
    // goes round and uses it.
    if (cv_.wait_until(lock, wait_until) == std::cv_status::timeout && idle_.empty() && open_ >= size_) {
      return Unexpected(Errorf("redis: connection pool timeout (%s)", addr_));
    }
  }
  // Reserves the place before unlocking, so concurrent callers cannot dial past size_. A failed
  // dial gives it back and wakes a waiter.
  ++open_;
  lock.unlock();
  auto conn = Conn::Dial(addr_, password_, deadline);
  if (!conn) {
    lock.lock();
    --open_;
    cv_.notify_one();
    return Unexpected(conn.error());
  }
  return Lease(this, std::move(*conn));
}

Result<Reply> Pool::Do(const Args& command, Deadline deadline) {
  auto conn = Get(deadline);
  if (!conn) return Unexpected(conn.error());
  return (*conn)->DoOne(command, deadline);
}

void Pool::put(std::unique_ptr<Conn> conn) {
  std::unique_ptr<Conn> discard;
  std::lock_guard lock(mu_);
  if (closed_ || conn->Broken()) {
    discard = std::move(conn);  // freed after the lock is released
    --open_;
  } else {
    idle_.push_back(std::move(conn));
  }
  cv_.notify_one();
}

Result<void> Pool::Close() {
  std::vector<std::unique_ptr<Conn>> idle;
  {
    std::lock_guard lock(mu_);
    if (closed_) return Unexpected(ErrClosed());
    closed_ = true;
    idle = std::move(idle_);
    idle_.clear();
    // Leased connections stay counted until put discards them.
    open_ -= idle.size();
  }
  cv_.notify_all();
  return {};
}
}  // namespace kestrune::redisdb
