/*
 * Runs the client built by NewConn and New against live servers and checks what a caller sees:
 * reads, leases, watches, timeouts, login and closing. The EtcdClientTest cases share one server
 * started without a password, and keys stay there from test to test, so they keep to separate key
 * names. Cases that need a password, a restart, a paused process or a server's own log line start
 * an EtcdServer of their own, and the keep-alive case uses a small in-process gRPC service. Watch
 * events arrive on another thread and reach the test through Collector.
 */
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <csignal>
#include <functional>
#include <mutex>

#include "proto/etcd/rpc.grpc.pb.h"
#include "src/etcd/client.h"
#include "tests/support/etcd_server.h"
#include "tests/support/log_capture.h"

namespace kestrune::etcd {
namespace {
using testing::EtcdServer;

constexpr auto kEventWait = std::chrono::seconds(20);  // a bound for a failing test, not a speed check

// Sets no username and leaves RequestTimeout at its default; tests that need either set it on the
// returned copy.
Config configFor(const EtcdServer& server) {
  Config cfg;
  cfg.Endpoints = {server.Endpoint()};
  cfg.DialTimeout = 5;
  return cfg;
}

// Throws rather than using ASSERT_*, which works only in functions returning void. GoogleTest
// reports the exception as a failure of the running test.
std::shared_ptr<Client> mustConnect(const Config& cfg) {
  auto conn = NewConn(cfg, base::ProcessExecutor());
  if (!conn) throw std::runtime_error(conn.error().Text());
  return *conn;
}

// Keeps the order of the reply, so comparing the result with a list checks the ordering as well as
// the contents.
std::vector<std::string> keysOf(const RangeResult& r) {
  std::vector<std::string> keys;
  for (const auto& kv : r.kvs) keys.push_back(kv.key);
  return keys;
}

// Collects watch events for the test thread.
class Collector {
 public:
  // The handler keeps a bare pointer to this collector, so the collector must outlive the watch.
  // The tests declare it before the watch, which is therefore destroyed, and so stopped, first.
  WatchHandler Handler() {
    return [this](const std::vector<Event>& events) {
      std::lock_guard lock(mu_);
      // Flattens an event to one string, such as "delete /w/a", so a whole history can be compared
      // with a plain list.
      for (const auto& e : events) seen_.push_back((e.type == Event::Type::kPut ? "put " : "delete ") + e.kv.key);
      cv_.notify_all();
    };
  }
  // Returns whatever has arrived once there are at least `n` events or kEventWait runs out. A
  // timeout is not reported here: the caller's comparison fails and prints the short list. The
  // result can also hold more than `n` entries.
  std::vector<std::string> WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, kEventWait, [&] { return seen_.size() >= n; });
    return seen_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> seen_;
};

// Starts one server before the first test of the suite and deletes it after the last. Nothing
// clears the store in between, so a new test needs key names that no other test reads or counts.
class EtcdClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new EtcdServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static EtcdServer* server_;
};
EtcdServer* EtcdClientTest::server_ = nullptr;

// "/kv0" is the critical neighbour: '0' is the byte after '/', so the range for "/kv/" ends
// exactly at "/kv0" and must leave it out.
TEST_F(EtcdClientTest, ReadsAPrefixInKeyOrderAndDeletes) {
  auto client = mustConnect(configFor(*server_));
  const Context ctx;
  // Written out of order on purpose, so the sorted result below cannot come from insertion order.
  // Each value equals its key.
  for (const char* key : {"/kv/b", "/kv/a", "/kv/c/d", "/kv0", "/kw"}) ASSERT_TRUE(client->Put(ctx, key, key));

  auto all = client->GetPrefix(ctx, "/kv/");
  ASSERT_TRUE(all.has_value()) << all.error().Text();
  EXPECT_EQ(keysOf(*all), (std::vector<std::string>{"/kv/a", "/kv/b", "/kv/c/d"}));
  EXPECT_EQ(all->kvs[0].value, "/kv/a");

  auto one = client->Get(ctx, "/kv/b");
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(keysOf(*one), std::vector<std::string>{"/kv/b"});
  auto none = client->Get(ctx, "/kv/missing");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->kvs.empty());

  // value_or(-1) keeps a failed call apart from a successful one that deleted 0 keys.
  EXPECT_EQ(client->Delete(ctx, "/kv/b").value_or(-1), 1);
  // Two, not three: "/kv/b" is already gone, which leaves "/kv/a" and "/kv/c/d".
  EXPECT_EQ(client->DeletePrefix(ctx, "/kv/").value_or(-1), 2);
  EXPECT_EQ(client->Delete(ctx, "/kv/b").value_or(-1), 0);
  // Shows that the prefix delete spared both neighbours. It also means that no other test on this
  // server may leave a key beginning with "/k".
  EXPECT_EQ(keysOf(*client->GetPrefix(ctx, "/k")), (std::vector<std::string>{"/kv0", "/kw"}));
}

TEST_F(EtcdClientTest, TriesTheEndpointsInTurn) {
  Config cfg = configFor(*server_);
  cfg.Endpoints = {"127.0.0.1:" + std::to_string(testing::FreePort()), "http://" + server_->Endpoint()};
  auto client = mustConnect(cfg);
  EXPECT_TRUE(client->Put(Context(), "/turn", "x").has_value());
}

TEST_F(EtcdClientTest, GivesUpAfterTheDialTimeout) {
  // 0: the default; a dial without an end once left the process unable to stop.
  for (const int64_t dial_timeout : {1, 0}) {
    Config cfg;
    cfg.Endpoints = {"127.0.0.1:" + std::to_string(testing::FreePort())};
    cfg.DialTimeout = dial_timeout;
    auto conn = NewConn(cfg, base::ProcessExecutor());
    ASSERT_FALSE(conn.has_value()) << dial_timeout;
    // Is sees through the wrapping: the error also names the endpoints, but it carries the
    // deadline error inside.
    EXPECT_TRUE(conn.error().Is(base::ErrDeadlineExceeded())) << dial_timeout;
  }
}

// Follows a lease through its life: a key is tied to it, one renewal restores the full 30 seconds,
// and revoking it removes the key and makes a further renewal fail.
TEST_F(EtcdClientTest, LeasesExpireKeysWhenRevoked) {
  auto client = mustConnect(configFor(*server_));
  const Context ctx;
  auto lease = client->Grant(ctx, 30);
  ASSERT_TRUE(lease.has_value()) << lease.error().Text();
  ASSERT_TRUE(client->Put(ctx, "/lease/k", "v", lease->id));
  auto ttl = client->KeepAliveOnce(ctx, lease->id);
  ASSERT_TRUE(ttl.has_value()) << ttl.error().Text();
  EXPECT_EQ(*ttl, 30);
  ASSERT_TRUE(client->Revoke(ctx, lease->id));
  EXPECT_TRUE(client->Get(ctx, "/lease/k")->kvs.empty());
  EXPECT_FALSE(client->KeepAliveOnce(ctx, lease->id).has_value());
}

TEST_F(EtcdClientTest, EveryCallNamingARevokedLeaseFailsWithTheLostLease) {
  auto client = mustConnect(configFor(*server_));
  const Context ctx;
  auto lease = client->Grant(ctx, 30);
  ASSERT_TRUE(lease.has_value()) << lease.error().Text();
  ASSERT_TRUE(client->Revoke(ctx, lease->id));
  const int64_t id = lease->id;
  // The calls return different result types, so each lambda reduces its own to Result<void> and
  // one loop can check them all.
  struct Case {
    const char* call;
    std::function<Result<void>()> run;
  };
  const Case cases[] = {
      {"KeepAliveOnce",
       [&]() -> Result<void> {
         if (auto r = client->KeepAliveOnce(ctx, id); !r) return Unexpected(r.error());
         return {};
       }},
      {"Revoke", [&] { return client->Revoke(ctx, id); }},
      {"Put",
       [&]() -> Result<void> {
         if (auto r = client->Put(ctx, "/lost/k", "v", id); !r) return Unexpected(r.error());
         return {};
       }},
      {"PutIfAbsent",
       [&]() -> Result<void> {
         if (auto r = client->PutIfAbsent(ctx, "/lost/k", "v", id); !r) return Unexpected(r.error());
         return {};
       }},
  };
  for (const Case& c : cases) {
    auto done = c.run();
    ASSERT_FALSE(done.has_value()) << c.call;
    EXPECT_TRUE(done.error().Is(ErrLeaseNotFound())) << c.call << ": " << done.error().Text();
  }
  // Any other failure is not a lost lease.
  auto unknown = client->Put(ctx, "", "v");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_FALSE(unknown.error().Is(ErrLeaseNotFound())) << unknown.error().Text();
}

// Answers no keep-alive: reads the request, then ends the stream as if all went well.
class MuteLeaseService final : public etcdserverpb::Lease::Service {
  grpc::Status LeaseKeepAlive(grpc::ServerContext*,
                              grpc::ServerReaderWriter<etcdserverpb::LeaseKeepAliveResponse,
                                                       etcdserverpb::LeaseKeepAliveRequest>* stream) override {
    etcdserverpb::LeaseKeepAliveRequest request;
    // Read returns false once the client has finished sending; the requests themselves are
    // ignored.
    while (stream->Read(&request)) {
    }
    return grpc::Status::OK;
  }
};

// Taking a missing answer for a lost lease would make a caller give up a lease that may still be
// alive. Without a username the client never logs in, so the Lease service is all this server has
// to offer.
TEST(EtcdKeepAliveTest, AStreamEndingWithoutAnAnswerIsNotALostLease) {
  MuteLeaseService service;
  grpc::ServerBuilder builder;
  int port = 0;
  // Port 0 lets the system choose a free port, which BuildAndStart writes to `port`; it stays 0 if
  // binding failed.
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&service);
  auto server = builder.BuildAndStart();
  ASSERT_NE(server, nullptr);
  ASSERT_NE(port, 0);
  Config cfg;
  cfg.Endpoints = {"127.0.0.1:" + std::to_string(port)};
  cfg.DialTimeout = 5;
  cfg.RequestTimeout = 5;
  auto client = mustConnect(cfg);
  // The id is arbitrary, since the service never looks at it.
  auto renewed = client->KeepAliveOnce(Context(), 42);
  ASSERT_FALSE(renewed.has_value());
  EXPECT_FALSE(renewed.error().Is(ErrLeaseNotFound())) << renewed.error().Text();
  server->Shutdown();
}

// Two layers are checked throughout: the outer result says whether the call worked, the inner
// optional is empty when the key was put and otherwise holds the key that was in the way.
TEST_F(EtcdClientTest, PutIfAbsentPutsOnceAndShowsTheHolder) {
  auto client = mustConnect(configFor(*server_));
  const Context ctx;
  auto lease = client->Grant(ctx, 30);
  ASSERT_TRUE(lease.has_value()) << lease.error().Text();
  auto first = client->PutIfAbsent(ctx, "/once/k", "me", lease->id);
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  EXPECT_FALSE(first->has_value());
  auto second = client->PutIfAbsent(ctx, "/once/k", "other", 0);
  ASSERT_TRUE(second.has_value()) << second.error().Text();
  ASSERT_TRUE(second->has_value());
  EXPECT_EQ((*second)->value, "me");
  // The existing key comes back with its lease, so the loser can tell what the holder's claim
  // depends on.
  EXPECT_EQ((*second)->lease, lease->id);
  EXPECT_EQ(client->Get(ctx, "/once/k")->kvs.at(0).value, "me");
  // Revoking the lease deletes "/once/k", so the same put that lost above now succeeds.
  ASSERT_TRUE(client->Revoke(ctx, lease->id));
  auto after = client->PutIfAbsent(ctx, "/once/k", "other", 0);
  ASSERT_TRUE(after.has_value()) << after.error().Text();
  EXPECT_FALSE(after->has_value());
}

TEST_F(EtcdClientTest, WatchDeliversPutsAndDeletesFromARevision) {
  auto client = mustConnect(configFor(*server_));
  const Context ctx;
  auto first = client->Put(ctx, "/w/a", "1");
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(client->Put(ctx, "/other", "x"));
  Collector seen;
  // The start revision is inclusive, so the put made before the watch existed is replayed.
  // "/other" was written after it but lies outside the prefix, which leaves two events: the put
  // and the delete.
  auto watch = client->WatchPrefix("/w/", *first, seen.Handler());
  ASSERT_TRUE(watch.has_value());
  ASSERT_TRUE(client->Delete(ctx, "/w/a"));
  EXPECT_EQ(seen.WaitFor(2), (std::vector<std::string>{"put /w/a", "delete /w/a"}));
  (*watch)->Stop();
}

// The first cleanup closes the client with a watch still running and must log nothing. The second
// finds it already closed, and as a cleanup returns no error, the failure shows only in the log.
TEST_F(EtcdClientTest, CloseEndsWatchesAndASecondCloseIsLogged) {
  testing::LogCapture log;
  auto connected = New(configFor(*server_), base::ProcessExecutor());
  ASSERT_TRUE(connected.has_value());
  Collector seen;
  auto watch = connected->client->WatchPrefix("/closing/", 0, seen.Handler());
  ASSERT_TRUE(watch.has_value());
  connected->cleanup();
  EXPECT_EQ(log.Text(), "");
  EXPECT_FALSE(connected->client->Put(Context(), "/closing/x", "1").has_value());
  connected->cleanup();
  EXPECT_NE(log.Text().find("etcd close error: grpc: the client connection is closing"), std::string::npos)
      << log.Text();
}

// The exact list at the end checks for loss, repetition and order at once across the restart.
TEST(EtcdRestartTest, WatchAndTokenSurviveARestart) {
  EtcdServer server("root-pw");
  Config cfg = configFor(server);
  cfg.Username = "root";
  cfg.Password = "root-pw";
  auto client = mustConnect(cfg);
  const Context ctx;
  auto before = client->Put(ctx, "/r/before", "1");
  ASSERT_TRUE(before.has_value());
  Collector seen;
  // From a known revision: a watch "from now" could start after the next put.
  auto watch = client->WatchPrefix("/r/", *before + 1, seen.Handler());
  ASSERT_TRUE(watch.has_value());
  server.Put("/r/one", "1");
  // Waiting for this event proves that the stream was delivering before the restart breaks it.
  ASSERT_EQ(seen.WaitFor(1).size(), 1u);

  server.Restart();           // drops the stream and invalidates the token
  server.Put("/r/two", "2");  // written while the client reconnects: must not be lost
  // Still goes out with the token from before the restart, so it succeeds only if the client logs
  // in again and repeats the call.
  auto put = client->Put(ctx, "/r/three", "3");
  ASSERT_TRUE(put.has_value()) << put.error().Text();
  EXPECT_EQ(seen.WaitFor(3), (std::vector<std::string>{"put /r/one", "put /r/two", "put /r/three"}));
}

TEST(EtcdAuthTest, ChecksTheCredentials) {
  EtcdServer server("root-pw");
  Config cfg = configFor(server);
  cfg.Username = "root";
  cfg.Password = "wrong";
  // Login is part of connecting, so a wrong password fails here and not at the first request.
  auto refused = NewConn(cfg, base::ProcessExecutor());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "etcdserver: authentication failed, invalid user ID or password");

  cfg.Password = "";  // authentication needs both: none is attempted, the server refuses the call
  auto anonymous = mustConnect(cfg);
  auto read = anonymous->GetPrefix(Context(), "/");
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().Text(), "etcdserver: user name is empty");
}
TEST(EtcdDeadlineTest, ASilentServerFailsACallAtTheRequestTimeoutNamingTheEndpoint) {
  EtcdServer server;
  Config cfg = configFor(server);
  cfg.RequestTimeout = 1;
  auto client = mustConnect(cfg);
  // A stopped process keeps its connection open but answers nothing, so the call gets past the
  // connection check and has to be ended by its deadline.
  ASSERT_TRUE(server.Signal(SIGSTOP));
  auto read = client->GetPrefix(Context(), "/");  // no deadline of its own
  // Resumes the server before the result is checked, because a failing ASSERT leaves the test at
  // once and the server would stay stopped.
  ASSERT_TRUE(server.Signal(SIGCONT));
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().Text(), "etcd " + server.Endpoint() + ": context deadline exceeded");
  EXPECT_TRUE(read.error().Is(base::ErrDeadlineExceeded()));
}

TEST(EtcdAuthTest, AServerWithoutAuthenticationServesAConfiguredUser) {
  EtcdServer server;
  server.Put("/open/key", "v");
  // Capturing starts before the client connects, since the warning is written during login.
  testing::LogCapture log;
  Config cfg = configFor(server);
  cfg.Username = "root";
  cfg.Password = "secret";
  auto client = mustConnect(cfg);
  auto read = client->GetPrefix(Context(), "/open/");
  ASSERT_TRUE(read.has_value()) << read.error().Text();
  EXPECT_EQ(keysOf(*read), std::vector<std::string>{"/open/key"});
  ASSERT_TRUE(client->Put(Context(), "/open/other", "w").has_value());
  // Only the fixed front of the message; the server's own error text follows it in the log.
  const std::string warning = "etcd " + server.Endpoint() + " 未开启认证, 不使用用户 root 的令牌";
  const std::string text = log.Text();
  const size_t first = text.find(warning);
  EXPECT_NE(first, std::string::npos) << text;
  // Searching from one past the first match finds only a second copy.
  EXPECT_EQ(text.find(warning, first + 1), std::string::npos) << "logged once";
  // The configured password must not show up in the log.
  EXPECT_EQ(log.Text().find("secret"), std::string::npos);
}
}  // namespace
}  // namespace kestrune::etcd
