// What hostile clients do to the diagnostic listener, measured in the process
// that holds it: the resident size while one client posts a large chunked body,
// and how long /healthz takes to answer while slow clients trickle their
// request heads. The attacking clients live in this process too, but hold only
// a 64 KiB buffer and a socket each.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>

#include "src/diag/listener.h"

namespace kestrune {
namespace {
using Steady = std::chrono::steady_clock;

// VmRSS or VmHWM of this process, in MiB.
double statusMiB(const std::string& field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1)) / 1024;
  }
  return 0;
}

int connectTo(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval limit{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool sendAll(int fd, const std::string& data) {
  for (size_t at = 0; at < data.size();) {
    const ssize_t n = ::send(fd, data.data() + at, data.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return false;
    at += static_cast<size_t>(n);
  }
  return true;
}

// The status line of the reply, or what went wrong.
std::string replyLine(int fd) {
  std::string got;
  char buf[512];
  while (got.find("\r\n") == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) return got.empty() ? "no reply (" + std::string(n == 0 ? "closed" : std::strerror(errno)) + ")" : got;
    got.append(buf, static_cast<size_t>(n));
  }
  return got.substr(0, got.find("\r\n"));
}

int bigBody(int port, size_t mib) {
  const double before = statusMiB("VmRSS");
  std::atomic<bool> done{false};
  size_t sent = 0;
  std::string reply;
  const auto began = Steady::now();
  std::thread client([&] {
    const int fd = connectTo(port);
    const std::string chunk = fmt::format("{:x}\r\n{}\r\n", 64 * 1024, std::string(64 * 1024, 'x'));
    if (fd >= 0 && sendAll(fd, "POST /upload HTTP/1.1\r\nHost: bench\r\nTransfer-Encoding: chunked\r\n\r\n")) {
      while (sent < mib * 1024 * 1024 && sendAll(fd, chunk)) sent += 64 * 1024;
      if (sent >= mib * 1024 * 1024) sendAll(fd, "0\r\n\r\n");
      reply = replyLine(fd);
    }
    if (fd >= 0) ::close(fd);
    done = true;
  });
  double peak = before;
  while (!done) {
    peak = std::max(peak, statusMiB("VmRSS"));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  client.join();
  const double seconds = std::chrono::duration<double>(Steady::now() - began).count();
  fmt::print("chunked POST of {} MiB: reply \"{}\" after {:.2f} s, {} MiB sent before the server stopped taking it\n",
             mib, reply, seconds, sent / (1024 * 1024));
  fmt::print("RSS before {:.1f} MiB, peak during {:.1f} MiB (VmHWM {:.1f} MiB)\n", before, peak, statusMiB("VmHWM"));
  return 0;
}

// Sends the first line of a request, then one header line every `every`, for
// ever; connects again whenever the server hangs up.
void slowClient(int port, std::chrono::milliseconds every, const std::atomic<bool>& stop) {
  while (!stop) {
    const int fd = connectTo(port);
    if (fd < 0) return;
    bool alive = sendAll(fd, "GET /healthz HTTP/1.1\r\nHost: bench\r\n");
    for (int line = 0; alive && !stop; ++line) {
      for (auto waited = std::chrono::milliseconds(0); waited < every && !stop;
           waited += std::chrono::milliseconds(50)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      alive = sendAll(fd, fmt::format("X-Slow-{}: {}\r\n", line, line));
    }
    ::close(fd);
  }
}

int slowClients(int port, int clients, int seconds) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> slow;
  for (int i = 0; i < clients; ++i)
    slow.emplace_back(slowClient, port, std::chrono::milliseconds(3000), std::cref(stop));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // every slow client holds its connection
  std::vector<double> waits;
  size_t failed = 0;
  const auto end = Steady::now() + std::chrono::seconds(seconds);
  while (Steady::now() < end) {
    httplib::Client probe("127.0.0.1", port);
    probe.set_connection_timeout(30, 0);
    probe.set_read_timeout(30, 0);
    const auto began = Steady::now();
    auto r = probe.Get("/healthz");
    waits.push_back(std::chrono::duration<double, std::milli>(Steady::now() - began).count());
    if (!r) ++failed;
    std::this_thread::sleep_until(began + std::chrono::milliseconds(200));
  }
  stop = true;
  for (auto& t : slow) t.join();
  std::sort(waits.begin(), waits.end());
  fmt::print("/healthz beside {} slow clients for {} s: {} probes, {} unanswered, p50 {:.1f} ms, max {:.1f} ms\n",
             clients, seconds, waits.size(), failed, waits[waits.size() / 2], waits.back());
  return 0;
}
}  // namespace
}  // namespace kestrune

int main(int argc, char** argv) {
  CLI::App app{"Hostile clients against the diagnostic listener"};
  size_t body_mib = 0;
  int slow = 0, seconds = 20, serve = 0;
  app.add_option("--body-mib", body_mib, "post a chunked body of this many MiB");
  app.add_option("--slow", slow, "slow clients trickling a header line every 3 s");
  app.add_option("--seconds", seconds, "how long to probe /healthz beside the slow clients");
  app.add_option("--serve", serve, "serve this many seconds, for clients of one's own (curl)");
  CLI11_PARSE(app, argc, argv);
  kestrune::diag::ListenerOptions o;
  o.host = "127.0.0.1";
  auto listener = kestrune::diag::Listener::Start(o);
  if (listener->Port() == 0) return 1;
  int status = 0;
  if (body_mib > 0) status |= kestrune::bigBody(listener->Port(), body_mib);
  if (slow > 0) status |= kestrune::slowClients(listener->Port(), slow, seconds);
  if (serve > 0) {
    fmt::print("serving on 127.0.0.1:{} for {} s\n", listener->Port(), serve);
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(serve));
  }
  listener->Stop();
  return status;
}
