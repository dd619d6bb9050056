/*
 * Runs blocking request and reply exchanges over one hiredis connection, each limited by the I/O
 * timeout or the caller's deadline, whichever ends first. Dial connects and authenticates; Do
 * sends a group of commands in one go and then reads exactly one reply for each. Replies are
 * matched to commands by order alone, so after a failed exchange the connection cannot be used
 * again. Broken and StillOpen let an owner find that out before reuse.
 */
#include "src/redisdb/conn.h"

#include <hiredis/hiredis.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace kestrune::redisdb {
namespace {
// Makes a deep copy, nested arrays included, so the hiredis object can be freed straight
// afterwards.
Reply fromHiredis(const redisReply* r) {
  switch (r->type) {
    case REDIS_REPLY_STRING:
      // The length is passed along because Redis strings may contain zero bytes.
      return Reply::String(std::string(r->str, r->len));
    case REDIS_REPLY_STATUS:
      return Reply::Status(std::string(r->str, r->len));
    case REDIS_REPLY_ERROR:
      return Reply::Err(std::string(r->str, r->len));
    case REDIS_REPLY_INTEGER:
      return Reply::Integer(r->integer);
    case REDIS_REPLY_ARRAY: {
      std::vector<Reply> elements;
      elements.reserve(r->elements);
      for (size_t i = 0; i < r->elements; ++i) elements.push_back(fromHiredis(r->element[i]));
      return Reply::Array(std::move(elements));
    }
    default:
      // A nil reply ends up here, as does any type not listed above; both become an empty Reply.
      return Reply{};
  }
}

timeval toTimeval(std::chrono::milliseconds t) {
  // 1500 ms becomes 1 s and 500000 µs.
  return timeval{static_cast<time_t>(t.count() / 1000), static_cast<suseconds_t>(t.count() % 1000 * 1000)};
}

// "host:port" or "[v6host]:port".
bool splitAddr(const std::string& addr, std::string& host, int& port) {
  // The last colon separates the port, since an IPv6 host has colons of its own: "[::1]:6379"
  // gives host ::1 and port 6379.
  const size_t colon = addr.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  host = addr.substr(0, colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  try {
    size_t used = 0;
    port = std::stoi(addr.substr(colon + 1), &used);
    // stoi stops quietly at the first non-digit, so "6379x" is caught by comparing the characters
    // used with the length of the port text.
    return used == addr.size() - colon - 1 && port > 0 && port < 65536;
  } catch (...) {
    return false;
  }
}

Error deadlineError(const char* op, const std::string& addr) {
  return Errorf("redis: %s %s: %w", op, addr, base::ErrDeadlineExceeded());
}
}  // namespace

std::chrono::milliseconds IOTimeout(Deadline deadline) {
  std::chrono::milliseconds t = kIOTimeout;
  if (deadline) {
    // Rounded up, so 0.3 ms left still counts as 1 ms. A result of 0 or less thus means the
    // deadline has passed, which callers check before any I/O.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - base::Clock::now());
    if (left < t) t = left;
  }
  return t;
}

Conn::~Conn() { redisFree(c_); }

Result<std::unique_ptr<Conn>> Conn::Dial(const std::string& addr, const std::string& password, Deadline deadline) {
  std::string host;
  int port = 0;
  if (!splitAddr(addr, host, port)) return Unexpected(Errorf("redis: bad address %q, want host:port", addr));
  const auto timeout = IOTimeout(deadline);
  if (timeout.count() <= 0) return Unexpected(deadlineError("dial", addr));
  redisContext* c = redisConnectWithTimeout(host.c_str(), port, toTimeval(timeout));
  if (c == nullptr) return Unexpected(Errorf("redis: dial %s: out of memory", addr));
  // Conn takes ownership before the error check, so its destructor frees the context on every
  // return below.
  std::unique_ptr<Conn> conn(new Conn(c, addr));
  if (c->err) return Unexpected(Errorf("redis: dial %s: %s", addr, c->errstr));
  if (!password.empty()) {
    // AUTH must be the first command, as a server with a password refuses others until then. It
    // shares the dial's deadline.
    auto auth = AsNothing(conn->DoOne({"AUTH", password}, deadline));
    if (!auth) return Unexpected(auth.error());
  }
  return conn;
}

Result<void> Conn::applyTimeout(Deadline deadline, const char* op) {
  const auto t = IOTimeout(deadline);
  if (t.count() <= 0) return Unexpected(deadlineError(op, addr_));
  // Skips the system call when the socket already has this timeout, the usual case without a
  // deadline.
  if (t != timeout_) {
    if (redisSetTimeout(c_, toTimeval(t)) != REDIS_OK) return Unexpected(ioError(op, deadline));
    timeout_ = t;
  }
  return {};
}

Error Conn::ioError(const char* op, Deadline deadline) {
  // The deadline is checked first, because a socket timeout caused by it would otherwise be
  // reported as a plain I/O error and callers could not recognise it.
  if (deadline && base::Clock::now() >= *deadline) return deadlineError(op, addr_);
  // hiredis reports an expired socket timeout as EAGAIN, whose system text would tell a reader
  // little.
  if (c_->err == REDIS_ERR_IO && std::strcmp(c_->errstr, std::strerror(EAGAIN)) == 0) {
    return Errorf("redis: %s %s: i/o timeout", op, addr_);
  }
  return Errorf("redis: %s %s: %s", op, addr_, c_->errstr);
}

Result<void> Conn::Send(const std::vector<const Args*>& commands, Deadline deadline) {
  if (Broken()) return fail(Errorf("redis: write %s: connection is broken", addr_));
  if (auto t = applyTimeout(deadline, "write"); !t) return fail(t.error());
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  for (const Args* args : commands) {
    argv.clear();
    lens.clear();
    for (const std::string& a : *args) {
      argv.push_back(a.data());
      lens.push_back(a.size());
    }
    // This only fills the output buffer; the loop below writes all commands together. Lengths are
    // given explicitly, so arguments may hold any bytes.
    if (redisAppendCommandArgv(c_, static_cast<int>(argv.size()), argv.data(), lens.data()) != REDIS_OK) {
      return fail(ioError("write", deadline));
    }
  }
  int done = 0;
  while (!done) {
    // One call may write just a part; `done` turns nonzero once the buffer is empty.
    if (redisBufferWrite(c_, &done) != REDIS_OK) return fail(ioError("write", deadline));
  }
  return {};
}

Result<std::vector<Reply>> Conn::Receive(size_t n, Deadline deadline) {
  if (auto t = applyTimeout(deadline, "read"); !t) return fail(t.error());
  std::vector<Reply> replies;
  replies.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    void* raw = nullptr;
    if (redisGetReply(c_, &raw) != REDIS_OK || raw == nullptr) return fail(ioError("read", deadline));
    replies.push_back(fromHiredis(static_cast<redisReply*>(raw)));
    freeReplyObject(raw);
  }
  return replies;
}

Result<std::vector<Reply>> Conn::Do(const std::vector<const Args*>& commands, Deadline deadline) {
  if (auto sent = Send(commands, deadline); !sent) return Unexpected(sent.error());
  return Receive(commands.size(), deadline);
}

Result<Reply> Conn::DoOne(const Args& command, Deadline deadline) {
  auto replies = Do({&command}, deadline);
  if (!replies) return Unexpected(replies.error());
  // Receive returned one reply for the one command, so front() exists.
  return std::move(replies->front());
}

bool Conn::Broken() const { return broken_ || c_->err != 0; }

bool Conn::StillOpen() const {
  if (Broken()) return false;
  char byte;
  // Peeks without waiting or consuming. 0 means the peer has closed, and a byte means data nobody
  // asked for, which would be taken for the next command's reply. Only "would block" shows an
  // idle, open connection, so call this between exchanges.
  const ssize_t n = recv(c_->fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}
}  // namespace kestrune::redisdb
