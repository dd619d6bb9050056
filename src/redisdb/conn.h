// One blocking connection to a Redis server, over hiredis. Not thread-safe:
// a connection is used by one caller at a time (the pool sees to that).
// After an I/O failure the connection is broken and must be discarded.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "src/base/context.h"
#include "src/base/error.h"
#include "src/redisdb/reply.h"

struct redisContext;

namespace kestrune::redisdb {

// Dial, read and write time-outs; a call's own deadline wins when it is sooner.
inline constexpr std::chrono::seconds kIOTimeout{10};

using Deadline = std::optional<base::Clock::time_point>;

class Conn {
 public:
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Connects to "host:port" and authenticates when `password` is not empty.
  [[nodiscard]] static Result<std::unique_ptr<Conn>> Dial(const std::string& addr, const std::string& password,
                                                          Deadline deadline);

  // Writes every command without reading.
  [[nodiscard]] Result<void> Send(const std::vector<const Args*>& commands, Deadline deadline);
  // Reads `n` replies (error replies included, as replies).
  [[nodiscard]] Result<std::vector<Reply>> Receive(size_t n, Deadline deadline);
  // Send then Receive.
  [[nodiscard]] Result<std::vector<Reply>> Do(const std::vector<const Args*>& commands, Deadline deadline);
  [[nodiscard]] Result<Reply> DoOne(const Args& command, Deadline deadline);

  // True after a failed Send or Receive: replies may be pending or lost, so the
  // connection can no longer pair commands with replies.
  bool Broken() const;
  // False when the server closed the connection while it sat idle (a restart, an idle time-out).
  bool StillOpen() const;
  const std::string& addr() const { return addr_; }

 private:
  Conn(redisContext* c, std::string addr) : c_(c), addr_(std::move(addr)) {}
  [[nodiscard]] Result<void> applyTimeout(Deadline deadline, const char* op);
  Error ioError(const char* op, Deadline deadline);
  std::unexpected<Error> fail(Error err) {
    broken_ = true;
    return Unexpected(std::move(err));
  }

  redisContext* c_;
  std::string addr_;
  std::chrono::milliseconds timeout_{0};  // the socket time-out now in force
  bool broken_ = false;
};

// The I/O time-out of a call: kIOTimeout, or less when the deadline is sooner.
// Zero or less means the deadline has passed.
std::chrono::milliseconds IOTimeout(Deadline deadline);
}  // namespace kestrune::redisdb
