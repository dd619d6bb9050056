// The listener's HTTP server: the library's request handling over connections
// this server bounds, so that no client makes the process swell or keeps the
// others, a health probe among them, waiting:
// - One request per connection, each connection on a thread of its own, at
//   most `connections` at once. A connection over that cuts the oldest one
//   that waits for its client: for its request's bytes, or to take its reply
//   (a client that does not read); when none waits it is answered 503.
// - The request's head (request line and headers) within `headBytes`; head
//   and body within `requestDeadline` of the connection's start. A head past
//   either gets 400, a body past the deadline ends the connection.
// - The reply written within `responseDeadline` of its first write, and no
//   write blocked past it. A reply not written whole (past the deadline, or
//   cut to make room) ends its connection with a reset: what the client did
//   not take is dropped, not left to the kernel.
// - A body is read only by the routes that take one (`WithBody`), up to the
//   route's limit: past it 413, and the rest is left unread.
// It takes the library's step per connection (process_and_close_socket,
// virtual for the library's TLS server) and runs the library's own parsing and
// routing (process_request) over a stream of its own, which holds the limits:
// the library's compile-time ones (CPPHTTPLIB_*) are fixed in its shared
// library and bind nothing here, and it reads chunked bodies without a bound.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "src/diag/reply.h"

namespace kestrune::diag {

struct ServerLimits {
  size_t headBytes = 16 * 1024;
  std::chrono::milliseconds requestDeadline{2000};
  size_t connections = 64;
  std::chrono::milliseconds responseDeadline{10000};  // the whole reply, from its first write
};

// The largest body a route may take.
inline constexpr size_t kMaxBodyBytes = 256 * 1024;
// What the routes that need no body (the not-found reply) read of one at most.
inline constexpr size_t kBodyBytes = 4 * 1024;

class ConnectionTable;

class BoundedServer final : public httplib::Server {
 public:
  explicit BoundedServer(ServerLimits limits = {});
  ~BoundedServer() override;
  // Binds like bind_to_port / bind_to_any_port (port 0); returns the port, or
  // -1 with errno set.
  int Bind(const std::string& host, int port);

 private:
  bool process_and_close_socket(socket_t sock) override;

  const ServerLimits limits_;
  std::unique_ptr<ConnectionTable> connections_;
};

// The handler of a route that takes a body: reads up to `limit` bytes (at most
// kMaxBodyBytes) into the request `next` sees. A longer body is answered 413
// (the error reply, code 413) without reading the rest; a request with neither
// Content-Length nor Transfer-Encoding has none.
httplib::Server::HandlerWithContentReader WithBody(size_t limit, Handler next);
}  // namespace kestrune::diag
