// What hostile clients do to the diagnostic listener, measured in the process
// that holds it: the resident size while one client posts a large chunked body,
// and how long the probes take to answer while slow clients trickle their
// request heads or clients that asked for the largest /schedules page never
// read it. The attacking clients live in this process too, but hold only a
// 64 KiB buffer and a socket each.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "src/diag/listener.h"
#include "src/mq/fake_mq.h"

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

// The machine's TCP sockets: the kernel's memory for their buffers in MiB, and
// how many are orphans (closed, with bytes their client has not taken).
std::pair<double, int> kernelTcp() {
  std::ifstream in("/proc/net/sockstat");
  std::pair<double, int> out{0, 0};
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("TCP:", 0) != 0) continue;
    std::istringstream words(line.substr(4));
    for (std::string key, value; words >> key >> value;) {
      if (key == "orphan") out.second = std::stoi(value);
      if (key == "mem") out.first = std::stod(value) * 4096 / (1024 * 1024);
    }
  }
  return out;
}

// Asks for the largest /schedules page and never reads a byte of it; connects
// again whenever the server ends the connection (a reset, or its end after all
// it sent), or after 30 s without either. `cut` counts the ends.
void nonReadingClient(int port, const std::atomic<bool>& stop, std::atomic<size_t>& cut) {
  const std::string request = fmt::format("GET /schedules?limit={} HTTP/1.1\r\nHost: bench\r\n\r\n", diag::kMaxPage);
  while (!stop) {
    const int fd = connectTo(port);
    if (fd < 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    bool ended = !sendAll(fd, request);
    for (const auto until = Steady::now() + std::chrono::seconds(30); !ended && !stop && Steady::now() < until;) {
      pollfd p{fd, POLLRDHUP, 0};
      ended = ::poll(&p, 1, 50) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
    }
    if (ended) ++cut;
    ::close(fd);
  }
}

// 3,000 entries, each with a name long enough that the largest page is about
// `page_bytes` (none for 0), none due within the run; a running scheduler and
// a connected broker, so that every probe answers 200.
struct Schedules {
  std::shared_ptr<cron::Scheduler> cron = std::make_shared<cron::Scheduler>([](std::function<void()> job) { job(); });
  std::shared_ptr<flow::ScheduleBook> book = std::make_shared<flow::ScheduleBook>();
  std::shared_ptr<mq::FakeMQ> mq = std::make_shared<mq::FakeMQ>();

  explicit Schedules(size_t page_bytes) {
    cron->Start();
    if (page_bytes == 0) return;
    constexpr size_t kEntries = 3000, kRest = 200;  // what an entry takes besides its name
    const std::string name(std::max<size_t>(page_bytes / kEntries, kRest + 1) - kRest, 'n');
    for (size_t i = 0; i < kEntries; ++i) {
      auto entry = std::make_shared<flow::ScheduleEntry>();
      entry->project_id = "p1";
      entry->id = fmt::format("f{}", i);
      entry->name = fmt::format("{} {}", i, name);
      entry->cron.cron = "0 0 3 1 1 ?";
      auto id = cron->AddFunc(entry->cron.cron, [] {});
      if (id) book->Add(*id, entry);
    }
  }
  ~Schedules() { cron->Stop(); }
};

// /livez, /readyz and /healthz in turn every 200 ms for `seconds`, each on a
// connection of its own, as an orchestrator asks; prints what they took.
void probe(int port, int seconds, const std::string& beside) {
  const char* const paths[] = {"/livez", "/readyz", "/healthz"};
  std::vector<double> waits;
  size_t refused = 0, failed = 0;
  double peak = statusMiB("VmRSS");
  std::pair<double, int> kernel{0, 0};
  const auto end = Steady::now() + std::chrono::seconds(seconds);
  while (Steady::now() < end) {
    httplib::Client probe("127.0.0.1", port);
    probe.set_connection_timeout(30, 0);
    probe.set_read_timeout(30, 0);
    const auto began = Steady::now();
    auto r = probe.Get(paths[waits.size() % 3]);
    waits.push_back(std::chrono::duration<double, std::milli>(Steady::now() - began).count());
    if (!r) {
      ++failed;
    } else if (r->status != 200) {
      ++refused;
    }
    peak = std::max(peak, statusMiB("VmRSS"));
    const auto tcp = kernelTcp();
    kernel = {std::max(kernel.first, tcp.first), std::max(kernel.second, tcp.second)};
    std::this_thread::sleep_until(began + std::chrono::milliseconds(200));
  }
  std::sort(waits.begin(), waits.end());
  fmt::print("probes beside {} for {} s: {} probes, {} not 200, {} unanswered, p50 {:.1f} ms, max {:.1f} ms\n", beside,
             seconds, waits.size(), refused, failed, waits[waits.size() / 2], waits.back());
  fmt::print("RSS at the end {:.1f} MiB, highest seen {:.1f} MiB (VmHWM {:.1f} MiB)\n", statusMiB("VmRSS"), peak,
             statusMiB("VmHWM"));
  fmt::print("the machine's TCP buffers at most {:.1f} MiB, orphaned sockets at most {}\n", kernel.first,
             kernel.second);
}

// Slow clients (`slow`, a header line every 3 s) and clients that never read
// the largest /schedules page (`nonreading`) beside the probes.
int hostileClients(int port, int slow, int nonreading, int seconds) {
  std::atomic<bool> stop{false};
  std::atomic<size_t> cut{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < slow; ++i)
    clients.emplace_back(slowClient, port, std::chrono::milliseconds(3000), std::cref(stop));
  for (int i = 0; i < nonreading; ++i) clients.emplace_back(nonReadingClient, port, std::cref(stop), std::ref(cut));
  std::this_thread::sleep_for(std::chrono::seconds(1));  // every client holds its connection
  std::string beside = slow > 0 ? fmt::format("{} slow clients", slow) : "";
  if (nonreading > 0) {
    beside +=
        fmt::format("{}{} clients not reading the largest /schedules page", beside.empty() ? "" : " and ", nonreading);
  }
  probe(port, seconds, beside);
  stop = true;
  for (auto& t : clients) t.join();
  if (nonreading > 0) fmt::print("connections of the clients not reading that the server ended: {}\n", cut.load());
  return 0;
}

// The size of the largest /schedules page, read whole.
size_t pageBytes(int port) {
  httplib::Client c("127.0.0.1", port);
  c.set_read_timeout(30, 0);
  auto r = c.Get(fmt::format("/schedules?limit={}", diag::kMaxPage).c_str());
  return r && r->status == 200 ? r->body.size() : 0;
}
}  // namespace
}  // namespace kestrune

int main(int argc, char** argv) {
  CLI::App app{"Hostile clients against the diagnostic listener"};
  size_t body_mib = 0, page_bytes = 3'000'000;
  int slow = 0, nonreading = 0, seconds = 20, serve = 0;
  app.add_option("--body-mib", body_mib, "post a chunked body of this many MiB");
  app.add_option("--slow", slow, "slow clients trickling a header line every 3 s");
  app.add_option("--nonreading", nonreading, "clients asking for the largest /schedules page and never reading it");
  app.add_option("--page-bytes", page_bytes, "about how large that page is (3,000 entries with long names)");
  app.add_option("--seconds", seconds, "how long to probe beside the slow or non-reading clients");
  app.add_option("--serve", serve, "serve this many seconds, for clients of one's own (curl)");
  CLI11_PARSE(app, argc, argv);
  kestrune::Schedules schedules(nonreading > 0 ? page_bytes : 0);
  kestrune::diag::ListenerOptions o;
  o.host = "127.0.0.1";
  o.sources.cron = schedules.cron;
  o.sources.book = schedules.book;
  o.sources.mq = schedules.mq;
  auto listener = kestrune::diag::Listener::Start(o);
  if (listener->Port() == 0) return 1;
  const int port = listener->Port();
  int status = 0;
  if (body_mib > 0) status |= kestrune::bigBody(port, body_mib);
  if (nonreading > 0) fmt::print("the largest /schedules page: {} bytes\n", kestrune::pageBytes(port));
  if (slow > 0 || nonreading > 0) status |= kestrune::hostileClients(port, slow, nonreading, seconds);
  if (serve > 0) {
    fmt::print("serving on 127.0.0.1:{} for {} s\n", port, serve);
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(serve));
  }
  listener->Stop();
  return status;
}
