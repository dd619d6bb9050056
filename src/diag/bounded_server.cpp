#include "src/diag/bounded_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "src/base/response_error.h"

namespace kestrune::diag {
// The open connections, oldest first.
class ConnectionTable {
 public:
  struct Connection {
    explicit Connection(socket_t s) : sock(s) {}
    const socket_t sock;
    const std::chrono::steady_clock::time_point began = std::chrono::steady_clock::now();
    // Blocked on its client: for its request's bytes, or for room to write its reply.
    std::atomic<bool> waiting{false};
  };

  // Takes `c` in. At `cap` the oldest connection still waiting for its client
  // is cut to make room; with none waiting, `c` is refused (false).
  bool Admit(Connection& c, size_t cap) {
    std::lock_guard lock(mu_);
    if (open_.size() >= cap) {
      const auto victim = std::find_if(open_.begin(), open_.end(), [](Connection* o) { return o->waiting.load(); });
      if (victim == open_.end()) return false;
      // The shutdown wakes its thread's poll, reading or writing, and its next
      // recv or send fails; the socket stays that thread's to close.
      ::shutdown((*victim)->sock, SHUT_RDWR);
      open_.erase(victim);
    }
    open_.push_back(&c);
    return true;
  }
  void Leave(Connection& c) {
    std::lock_guard lock(mu_);
    std::erase(open_, &c);
  }

 private:
  std::mutex mu_;
  std::vector<Connection*> open_;
};

namespace {
using Connection = ConnectionTable::Connection;
using Steady = std::chrono::steady_clock;

// The library listens with a backlog of 5: a burst of connections beyond it
// would have their handshakes dropped and tried again a second later.
constexpr int kBacklog = 128;
// The kernel lets a socket's send buffer grow to megabytes (tcp_wmem), and for
// a client that does not read it keeps that much of a reply, after the close
// too, for as long as the client keeps its socket. At this size (the kernel
// doubles it) a larger reply waits in the process instead, where the response
// deadline and the connection table bound it.
constexpr int kSendBuffer = 128 * 1024;
// What a connection with unread bytes still reads before it closes, see closeLingering.
constexpr auto kLinger = std::chrono::milliseconds(200);
constexpr size_t kLingerBytes = 256 * 1024;

// Waits for `events` on the socket until `until`; false on time-out or failure.
bool waitFor(socket_t sock, short events, Steady::time_point until) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Steady::now()).count();
    if (left <= 0) return false;
    pollfd p{sock, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, INT32_MAX)));
    if (n > 0) return true;
    if (n == 0 || errno != EINTR) return false;
  }
}

void addressOf(socket_t sock, bool peer, std::string& ip, int& port) {
  sockaddr_storage addr{};
  socklen_t len = sizeof(addr);
  auto* any = reinterpret_cast<sockaddr*>(&addr);
  if ((peer ? ::getpeername(sock, any, &len) : ::getsockname(sock, any, &len)) != 0) return;
  char text[INET6_ADDRSTRLEN] = "";
  if (addr.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&addr);
    ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof(text));
    port = ntohs(v4->sin_port);
  } else if (addr.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&addr);
    ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof(text));
    port = ntohs(v6->sin6_port);
  }
  ip = text;
}

// One request's bytes and its reply's: reads end at the request's deadline and
// at its budget (the head's bytes until the head is read, then the largest body
// twice over: room for a chunked body's framing, so that a route sees its limit
// pass); writes end at the response deadline, which the first write sets.
class RequestStream final : public httplib::Stream {
 public:
  RequestStream(Connection& c, const ServerLimits& limits)
      : c_(c),
        deadline_(c.began + limits.requestDeadline),
        responseDeadline_(limits.responseDeadline),
        budget_(limits.headBytes) {}

  void HeadRead() { budget_ = received_ + 2 * kMaxBodyBytes; }
  // True once a write failed: the client has not got the whole reply.
  bool Unsent() const { return unsent_; }

  bool is_readable() const override { return begin_ < end_ || waitRead(); }
  bool is_writable() const override { return waitWrite(); }

  ssize_t read(char* ptr, size_t size) override {
    if (begin_ == end_ && !fill()) return -1;
    const size_t n = std::min(size, end_ - begin_);
    std::copy_n(buf_ + begin_, n, ptr);
    begin_ += n;
    return static_cast<ssize_t>(n);
  }

  // All `size` bytes, or -1: the library takes a short count of a body for the
  // whole. A send never blocks; between sends the connection waits for room,
  // up to the response deadline, and a client that reads slowly is ended there too.
  ssize_t write(const char* ptr, size_t size) override {
    const Steady::time_point until = writeDeadline();
    for (size_t sent = 0; sent < size;) {
      if (Steady::now() >= until) return cut();
      const ssize_t n = ::send(c_.sock, ptr + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        sent += static_cast<size_t>(n);
        continue;
      }
      const bool again = n < 0 && (errno == EINTR || ((errno == EAGAIN || errno == EWOULDBLOCK) && waitWrite()));
      if (!again) return cut();
    }
    return static_cast<ssize_t>(size);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { addressOf(c_.sock, true, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { addressOf(c_.sock, false, ip, port); }
  socket_t socket() const override { return c_.sock; }

 private:
  bool waitRead() const {
    c_.waiting = true;
    const bool ready = waitFor(c_.sock, POLLIN, deadline_);
    c_.waiting = false;
    return ready;
  }
  bool waitWrite() const {
    const Steady::time_point until = writeDeadline();
    c_.waiting = true;
    const bool ready = waitFor(c_.sock, POLLOUT, until);
    c_.waiting = false;
    return ready;
  }
  ssize_t cut() {
    unsent_ = true;
    return -1;
  }
  Steady::time_point writeDeadline() const {
    if (!writeDeadline_) writeDeadline_ = Steady::now() + responseDeadline_;
    return *writeDeadline_;
  }

  // Refills the buffer; false at the end of the stream, the deadline or the budget.
  bool fill() {
    if (received_ >= budget_ || !waitRead()) return false;
    for (;;) {
      const ssize_t n = ::recv(c_.sock, buf_, std::min(sizeof(buf_), budget_ - received_), 0);
      if (n > 0) {
        received_ += static_cast<size_t>(n);
        begin_ = 0;
        end_ = static_cast<size_t>(n);
        return true;
      }
      if (n == 0 || errno != EINTR) return false;
    }
  }

  Connection& c_;
  const Steady::time_point deadline_;
  const std::chrono::milliseconds responseDeadline_;
  mutable std::optional<Steady::time_point> writeDeadline_;  // set by the first write
  bool unsent_ = false;
  size_t budget_;
  size_t received_ = 0;
  char buf_[4096];
  size_t begin_ = 0, end_ = 0;
};

// A thread per connection, so that a slow client holds no thread but its own;
// ConnectionTable bounds how many. Called from the accept loop only.
class ThreadPerConnection final : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override {
    reap();
    auto task = std::make_shared<std::function<void()>>(std::move(fn));
    auto ended = std::make_shared<std::atomic<bool>>(false);
    try {
      threads_.push_back({std::thread([task, ended] {
                            (*task)();
                            ended->store(true);
                          }),
                          ended});
    } catch (const std::system_error&) {
      (*task)();  // no thread to be had: serve it here, within the request's deadline
    }
  }
  void shutdown() override {
    for (auto& r : threads_) r.thread.join();
    threads_.clear();
  }

 private:
  struct Running {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> ended;
  };
  void reap() {
    std::erase_if(threads_, [](Running& r) {
      if (!r.ended->load()) return false;
      r.thread.join();
      return true;
    });
  }
  std::vector<Running> threads_;
};

// Closing a socket with unread bytes resets the connection, and the reset can
// destroy a reply the client has not read yet (the 413 to a client still
// sending its body). So such a socket ends its side first and reads what still
// comes, for a short while, before it closes.
void closeLingering(socket_t sock) {
  int unread = 0;
  if (::ioctl(sock, FIONREAD, &unread) == 0 && unread > 0 && ::shutdown(sock, SHUT_WR) == 0) {
    const auto until = Steady::now() + kLinger;
    char sink[16 * 1024];
    for (size_t drained = 0; drained < kLingerBytes && waitFor(sock, POLLIN, until);) {
      const ssize_t n = ::recv(sock, sink, sizeof(sink), MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) break;
      drained += n > 0 ? static_cast<size_t>(n) : 0;
    }
  }
  ::close(sock);
}

// Ends a connection whose reply was cut with a reset: the kernel drops what the
// client did not take instead of offering it to a client that does not read.
void closeAborting(socket_t sock) {
  const linger reset{1, 0};
  ::setsockopt(sock, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
  ::close(sock);
}

void refuse(socket_t sock) {
  static constexpr std::string_view kReply =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 21\r\n"
      "Connection: close\r\n\r\ntoo many connections\n";
  [[maybe_unused]] const ssize_t sent = ::send(sock, kReply.data(), kReply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}
}  // namespace

BoundedServer::BoundedServer(ServerLimits limits) : limits_(limits), connections_(std::make_unique<ConnectionTable>()) {
  new_task_queue = [] { return new ThreadPerConnection(); };
}

BoundedServer::~BoundedServer() = default;

int BoundedServer::Bind(const std::string& host, int port) {
  const int bound = port == 0 ? bind_to_any_port(host) : (bind_to_port(host, port) ? port : -1);
  if (bound > 0) ::listen(svr_sock_, kBacklog);  // listening again only sets the backlog
  return bound;
}

bool BoundedServer::process_and_close_socket(socket_t sock) {
  ::setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &kSendBuffer, sizeof(kSendBuffer));
  Connection c(sock);
  bool unsent = false;
  if (connections_->Admit(c, limits_.connections)) {
    RequestStream stream(c, limits_);
    bool closed = false;
    try {
      process_request(stream, /*close_connection=*/true, closed, [&stream](httplib::Request&) { stream.HeadRead(); });
    } catch (const std::exception& e) {  // the handlers' faults are caught inside; this is the library's own
      std::fprintf(stderr, "pprof: connection failed: %s\n", e.what());
    }
    connections_->Leave(c);
    unsent = stream.Unsent();
  } else {
    refuse(sock);
  }
  if (unsent) {
    closeAborting(sock);
  } else {
    closeLingering(sock);
  }
  return true;
}

httplib::Server::HandlerWithContentReader WithBody(size_t limit, Handler next) {
  limit = std::min(limit, kMaxBodyBytes);
  return [limit, next = std::move(next)](const httplib::Request& req, httplib::Response& res,
                                         const httplib::ContentReader& read) {
    // Neither a length nor chunks: no body. The library would read one up to the end of the connection.
    if (!req.has_header("Content-Length") && !req.has_header("Transfer-Encoding")) return next(req, res);
    httplib::Request full = req;
    bool over = false;
    const bool whole = read([&](const char* data, size_t n) {
      over = full.body.size() + n > limit;
      if (!over) full.body.append(data, n);
      return !over;
    });
    if (over) {
      return ResError(req, res,
                      base::NewResponse(413, 413, nlohmann::json::object(), "request body over %d bytes", limit));
    }
    if (!whole) {
      res.status = 400;  // the body did not arrive whole in time
      return;
    }
    next(full, res);
  };
}
}  // namespace kestrune::diag
