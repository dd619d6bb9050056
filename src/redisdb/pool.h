// A pool of connections to one server address. At most `size` connections
// are open at once; callers beyond that wait for one to come back, up to the
// I/O time-out or their deadline. Connections found broken or closed by the
// server are discarded and made afresh on demand, so the pool recovers by
// itself when a server comes back. Thread-safe.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "src/redisdb/conn.h"

namespace kestrune::redisdb {

// The pool size when the configuration leaves it at 0.
size_t DefaultPoolSize();

class Pool {
 public:
  Pool(std::string addr, std::string password, size_t size);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // A connection taken from the pool; it goes back (or away, when broken) on destruction.
  class Lease {
   public:
    Lease(Pool* pool, std::unique_ptr<Conn> conn) : pool_(pool), conn_(std::move(conn)) {}
    Lease(Lease&&) = default;
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
      if (conn_) pool_->put(std::move(conn_));
    }
    Conn& operator*() const { return *conn_; }
    Conn* operator->() const { return conn_.get(); }

   private:
    Pool* pool_;
    std::unique_ptr<Conn> conn_;
  };

  [[nodiscard]] Result<Lease> Get(Deadline deadline);
  // Sends one command on a pooled connection.
  [[nodiscard]] Result<Reply> Do(const Args& command, Deadline deadline);
  // Closes the idle connections now and the others when they come back.
  // A second Close fails with ErrClosed().
  [[nodiscard]] Result<void> Close();
  const std::string& addr() const { return addr_; }

 private:
  void put(std::unique_ptr<Conn> conn);

  const std::string addr_;
  const std::string password_;
  const size_t size_;

  // State below is guarded by mu_.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Conn>> idle_;
  size_t open_ = 0;  // idle and leased connections, and dials under way
  bool closed_ = false;
};
}  // namespace kestrune::redisdb
