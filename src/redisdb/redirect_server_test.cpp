// The cluster client against a scripted node on loopback that redirects every
// command to itself: the retries must stop.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "src/redisdb/redis_cluster.h"

namespace kestrune::redisdb {
namespace {

// Serves CLUSTER SLOTS (every slot is its own) and answers anything else with
// MOVED to itself.
class SelfRedirectingNode {
 public:
  // Binding with port 0 lets the system pick a free port, which getsockname reads back. The thread
  // starts last, because the handlers it spawns put port_ in their replies.
  SelfRedirectingNode() {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(listener_, 16);
    getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  // The order matters. Shutting the listener down ends the blocked accept, and once the acceptor
  // is joined no connection can be added. Shutting the connections down ends the blocked reads,
  // and descriptors are closed only after their handlers are joined, so no handler uses a closed
  // or reused number.
  ~SelfRedirectingNode() {
    shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    close(listener_);
    std::lock_guard lock(mu_);
    for (int fd : conns_) shutdown(fd, SHUT_RDWR);
    for (auto& t : handlers_) t.join();
    for (int fd : conns_) close(fd);
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  int redirected() const { return redirected_; }

 private:
  void acceptLoop() {
    while (true) {
      const int fd = accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      std::lock_guard lock(mu_);
      conns_.push_back(fd);
      handlers_.emplace_back([this, fd] { serve(fd); });
    }
  }
  // Commands arrive as RESP arrays; only their first word matters here.
  void serve(int fd) {
    std::string in;
    char buf[4096];
    // One read may bring part of a command or several at once, so bytes gather in `in` and the
    // inner loop answers each whole command.
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) {
      in.append(buf, static_cast<size_t>(n));
      while (true) {
        const auto [words, used] = parse(in);
        if (used == 0) break;
        in.erase(0, used);
        const std::string p = std::to_string(port_);
        const std::string reply = words == "CLUSTER"
                                      ? "*1\r\n*3\r\n:0\r\n:16383\r\n*2\r\n$9\r\n127.0.0.1\r\n:" + p + "\r\n"
                                      : "-MOVED 12182 127.0.0.1:" + p + "\r\n";
        // Counted before the reply is written, so the count already includes a redirection by the
        // time the client sees it.
        if (words != "CLUSTER") ++redirected_;
        if (write(fd, reply.data(), reply.size()) < 0) return;
      }
    }
  }
  // The first word of one whole command at the front of `in`, and its length (0: incomplete).
  static std::pair<std::string, size_t> parse(const std::string& in) {
    // Works on a local position, so an incomplete command leaves the input untouched for the next
    // read. For "*1\r\n$4\r\nPING\r\n" the two header lines take 8 bytes and the word with its
    // line end 6, giving {"PING", 14}.
    size_t pos = 0;
    const auto line = [&]() -> std::optional<std::string> {
      const size_t end = in.find("\r\n", pos);
      if (end == std::string::npos) return std::nullopt;
      std::string l = in.substr(pos, end - pos);
      pos = end + 2;
      return l;
    };
    auto head = line();
    if (!head || head->empty() || (*head)[0] != '*') return {"", 0};
    std::string first;
    for (int i = 0, n = std::stoi(head->substr(1)); i < n; ++i) {
      auto len = line();
      if (!len) return {"", 0};
      const size_t size = std::stoul(len->substr(1));
      if (in.size() < pos + size + 2) return {"", 0};
      if (i == 0) first = in.substr(pos, size);
      pos += size + 2;
    }
    return {first, pos};
  }

  int listener_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::atomic<int> redirected_ = 0;
  std::mutex mu_;
  std::vector<int> conns_;
  std::vector<std::thread> handlers_;
};

TEST(ClusterRedirectTest, GivesUpAfterABoundedNumberOfRedirections) {
  SelfRedirectingNode node;
  RedisClusterClient client({node.addr()}, "", 2);
  auto r = client.Get(Context(), "foo");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "MOVED 12182 " + node.addr());
  // The first try plus kMaxRedirects retries. The CLUSTER requests made to reload the map are not
  // in this count.
  EXPECT_EQ(node.redirected(), kMaxRedirects + 1);
  std::ignore = client.Close();
}
}  // namespace
}  // namespace kestrune::redisdb
