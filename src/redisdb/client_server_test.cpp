// The single-server client against a real redis-server on loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "src/logger/logger.h"
#include "src/redisdb/client.h"
#include "src/redisdb/redis_client.h"
#include "tests/support/log_capture.h"
#include "tests/support/redis_server.h"

namespace kestrune::redisdb {
namespace {
using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::RedisServer;

// An empty Type selects single-server mode, since only "cluster" selects the other. Tests that
// depend on the number of connections pass their own pool size.
config::RedisSection single(const std::string& addr, const std::string& password = "", int64_t pool = 0) {
  return config::RedisSection{.Type = "", .Addrs = {addr}, .Password = password, .PoolSize = pool};
}

// One server process serves the whole suite, while each test gets an emptied keyspace and a new
// client with a pool of 4. FLUSHALL removes keys only: cached scripts and command statistics
// survive from test to test, so a test that counts them must reset them itself.
class RedisClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new RedisServer(); }
  static void TearDownTestSuite() { delete server_; }
  void SetUp() override {
    server_->Cli({"FLUSHALL"});
    auto db = NewRedisDB(single(server_->addr(), "", 4));
    ASSERT_TRUE(db) << db.error().Text();
    db_ = std::move(*db);
  }
  void TearDown() override { db_.cleanup(); }
  Client& client() { return *db_.client; }

  static RedisServer* server_;
  RedisDB db_;
  Context ctx_;
};
RedisServer* RedisClientTest::server_ = nullptr;

// Values are stored as text: true reads back as "1" and 2.5 as "2.5". HDel counts only fields that
// existed, so "a" and the absent "zz" give 1. HGetAll of an absent key is an empty map, not
// ErrNil.
TEST_F(RedisClientTest, HashOperationsReadBackWhatTheyWrote) {
  EXPECT_EQ(client().HSet(ctx_, "h", {"a", 1, "b", true}), 2);               // braced pairs
  EXPECT_EQ(client().HSet(ctx_, "h", ValueMap{{"a", 2.5}, {"c", "x"}}), 1);  // "a" overwritten, not added
  EXPECT_EQ(client().HMSet(ctx_, "h", {{"d", int64_t{-4}}}), true);          // braced map
  EXPECT_EQ(client().HGetAll(ctx_, "h"), (StringMap{{"a", "2.5"}, {"b", "1"}, {"c", "x"}, {"d", "-4"}}));
  EXPECT_EQ(client().HGet(ctx_, "h", "c"), "x");
  EXPECT_EQ(client().HMGet(ctx_, "h", {"a", "zz", "d"}), (OptionalStrings{"2.5", std::nullopt, "-4"}));
  EXPECT_EQ(client().HDel(ctx_, "h", {"a", "zz"}), 1);
  EXPECT_EQ(client().HGetAll(ctx_, "absent"), StringMap{});
}

TEST_F(RedisClientTest, HSetNXLeavesAnExistingFieldAlone) {
  EXPECT_EQ(client().HSetNX(ctx_, "h", "f", "first"), true);
  EXPECT_EQ(client().HSetNX(ctx_, "h", "f", "second"), false);
  EXPECT_EQ(client().HGet(ctx_, "h", "f"), "first");
}

// Callers tell "no value" from a real failure by ErrNil, so the two must not mix. GET on the hash
// "h" provides the real failure; rfind(..., 0) == 0 checks that the server's text starts with
// WRONGTYPE.
TEST_F(RedisClientTest, MissingKeyOrFieldIsTheNoValueErrorAndFailuresAreNot) {
  ASSERT_TRUE(client().HSet(ctx_, "h", FieldValues{"f", "v"}));
  EXPECT_TRUE(client().HGet(ctx_, "h", "missing").error().Is(ErrNil()));
  EXPECT_TRUE(client().HGet(ctx_, "absent", "f").error().Is(ErrNil()));
  EXPECT_TRUE(client().Get(ctx_, "absent").error().Is(ErrNil()));
  auto wrong_type = client().Get(ctx_, "h");
  ASSERT_FALSE(wrong_type);
  EXPECT_FALSE(wrong_type.error().Is(ErrNil()));
  EXPECT_EQ(wrong_type.error().Text().rfind("WRONGTYPE", 0), 0u) << wrong_type.error().Text();
}

TEST_F(RedisClientTest, KeysExpireInSecondsWhenWholeAndMillisecondsOtherwise) {
  struct Case {
    std::string key;
    Expiration ttl;
    int64_t min_pttl, max_pttl;  // -1: no time to live
  };
  // PTTL reports the remaining milliseconds, or -1 for a key without expiry, which is what a zero
  // Expiration must produce. The lower bounds leave time to pass between Set and PTTL: 1000 ms for
  // "whole" and 1500 ms for "part".
  const Case cases[] = {
      {"none", milliseconds(0), -1, -1},
      {"whole", seconds(100), 99000, 100000},
      {"part", milliseconds(100500), 99000, 100500},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(client().Set(ctx_, c.key, "v", c.ttl), "OK") << c.key;
    const int64_t pttl = std::stoll(server_->Cli({"PTTL", c.key}));
    EXPECT_GE(pttl, c.min_pttl) << c.key;
    EXPECT_LE(pttl, c.max_pttl) << c.key;
  }
  EXPECT_EQ(client().Get(ctx_, "whole"), "v");
}

// Covers both forms, without expiry and with one. A refused SetNX must leave the first value in
// place, so "t" still reads "7", the text form of the integer.
TEST_F(RedisClientTest, SetNXSetsOnlyAnAbsentKey) {
  EXPECT_EQ(client().SetNX(ctx_, "k", "first", milliseconds(0)), true);
  EXPECT_EQ(client().SetNX(ctx_, "k", "second", milliseconds(0)), false);
  EXPECT_EQ(client().SetNX(ctx_, "t", 7, seconds(50)), true);
  EXPECT_EQ(client().SetNX(ctx_, "t", 8, seconds(50)), false);
  EXPECT_EQ(client().Get(ctx_, "k"), "first");
  EXPECT_EQ(client().Get(ctx_, "t"), "7");
  EXPECT_GT(std::stoll(server_->Cli({"TTL", "t"})), 0);
}

TEST_F(RedisClientTest, DelAndExistsCountKeys) {
  ASSERT_TRUE(client().Set(ctx_, "a", 1, milliseconds(0)));
  ASSERT_TRUE(client().Set(ctx_, "b", 2, milliseconds(0)));
  // EXISTS counts a key once for each mention: "a" twice and "b" once make 3, and the absent "c"
  // adds nothing.
  EXPECT_EQ(client().Exists(ctx_, {"a", "b", "c", "a"}), 3);
  EXPECT_EQ(client().Del(ctx_, {"a", "c"}), 1);
  EXPECT_EQ(client().Exists(ctx_, {"a"}), 0);
  // An empty key list is an error, not a count of 0.
  EXPECT_EQ(client().Del(ctx_, {}).error().Text(), "redis: DEL needs at least one argument");
}

// Unlock reports success whether or not it deleted anything, so the key has to be read back to see
// what happened.
TEST_F(RedisClientTest, UnlockDeletesOnlyTheHoldersKey) {
  ASSERT_TRUE(client().Set(ctx_, "lock", "mine", seconds(30)));
  EXPECT_TRUE(client().Unlock(ctx_, "lock", "theirs"));
  EXPECT_EQ(client().Get(ctx_, "lock"), "mine");
  EXPECT_TRUE(client().Unlock(ctx_, "lock", "mine"));
  EXPECT_TRUE(client().Get(ctx_, "lock").error().Is(ErrNil()));
  EXPECT_TRUE(client().Unlock(ctx_, "lock", "mine"));  // already gone: still no error
}

// Calls of one command since the last CONFIG RESETSTAT, from INFO commandstats.
int64_t callsOf(const RedisServer& server, const std::string& command) {
  // The colon in the tag keeps "eval" from matching the "evalsha" line. A command not called since
  // the reset has no line at all and counts as 0; stoll stops at the comma after the number.
  const std::string stats = server.Cli({"INFO", "commandstats"});
  const std::string tag = "cmdstat_" + command + ":calls=";
  const size_t at = stats.find(tag);
  return at == std::string::npos ? 0 : std::stoll(stats.substr(at + tag.size()));
}

// Unlock first tries EVALSHA, which sends only the script's digest, and sends the full text with
// EVAL when the server does not know it. Flushing the script cache forces that path, and resetting
// the statistics lets the counts below be compared as absolute numbers. The first unlock costs one
// refused EVALSHA and one EVAL, the second a single EVALSHA.
TEST_F(RedisClientTest, UnlockFallsBackToTheScriptTextWhenTheServerForgotIt) {
  ASSERT_EQ(server_->Cli({"SCRIPT", "FLUSH"}), "OK");
  ASSERT_EQ(server_->Cli({"CONFIG", "RESETSTAT"}), "OK");
  ASSERT_TRUE(client().Set(ctx_, "lock", "mine", seconds(30)));
  EXPECT_TRUE(client().Unlock(ctx_, "lock", "mine"));
  EXPECT_EQ(client().Exists(ctx_, {"lock"}), 0);
  EXPECT_EQ(callsOf(*server_, "eval"), 1);
  // EVAL left the script cached: the next unlock runs by digest alone.
  ASSERT_TRUE(client().Set(ctx_, "lock", "mine", seconds(30)));
  EXPECT_TRUE(client().Unlock(ctx_, "lock", "mine"));
  EXPECT_EQ(client().Exists(ctx_, {"lock"}), 0);
  EXPECT_EQ(callsOf(*server_, "eval"), 1);
  EXPECT_EQ(callsOf(*server_, "evalsha"), 2);  // the refused one and the one that ran
}

// Each queued call returns a handle that is read after Exec. Exec reports one error for the batch,
// yet the other commands keep their own results, so a caller that expects missing keys must look
// at the handles and not just at Exec. The last Exec shows that the batch was emptied by the
// first.
TEST_F(RedisClientTest, PipelineSendsTheBatchAndFillsEachResult) {
  auto pipe = client().Pipeline();
  auto set = pipe->HSet("h", FieldValues{"f", "v"});
  auto get = pipe->HGet("h", "f");
  auto missing = pipe->Get("absent");
  auto all = pipe->HGetAll("h");
  auto r = pipe->Exec(ctx_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrNil()));  // the first failing command: GET of a missing key
  EXPECT_EQ(set.Get(), 1);
  EXPECT_EQ(get.Get(), "v");
  EXPECT_TRUE(missing.Get().error().Is(ErrNil()));
  EXPECT_EQ(all.Get(), (StringMap{{"f", "v"}}));
  EXPECT_TRUE(pipe->Exec(ctx_));  // empty now
}

// Redis does not roll back a transaction when a command inside it fails. The HGet hits a string
// key and fails, while both hash writes remain; Exec returns the same error that the failed
// command's handle holds.
TEST_F(RedisClientTest, TxPipelineRunsTheBatchAsOneTransaction) {
  ASSERT_TRUE(client().Set(ctx_, "text", "x", milliseconds(0)));
  auto tx = client().TxPipeline();
  auto a = tx->HSet("h", FieldValues{"a", 1});
  auto wrong = tx->HGet("text", "f");  // fails inside EXEC; the others still apply
  auto b = tx->HSetNX("h", "b", 2);
  auto r = tx->Exec(ctx_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text().rfind("WRONGTYPE", 0), 0u) << r.error().Text();
  EXPECT_EQ(a.Get(), 1);
  EXPECT_EQ(b.Get(), true);
  EXPECT_EQ(wrong.Get().error(), r.error());
  EXPECT_EQ(client().HGetAll(ctx_, "h"), (StringMap{{"a", "1"}, {"b", "2"}}));
}

// 16 threads share a pool of 4 connections, so calls have to wait for one another. Each thread
// writes its own "t:i" fields and reads each one back at once, which would expose a reply
// delivered to the wrong caller. No two fields collide, so the hash must end with 16 * 50 = 800
// entries.
TEST_F(RedisClientTest, ManyThreadsShareTheClient) {
  constexpr int kThreads = 16, kCalls = 50;
  std::vector<std::thread> threads;
  std::atomic<int> failures = 0;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        const std::string field = std::to_string(t) + ":" + std::to_string(i);
        if (!client().HSet(ctx_, "shared", FieldValues{field, i}) ||
            client().HGet(ctx_, "shared", field) != std::to_string(i)) {
          ++failures;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(client().HGetAll(ctx_, "shared").value().size(), size_t{kThreads * kCalls});
}

TEST_F(RedisClientTest, ACallEndsAtItsDeadline) {
  // Do and Ping are not part of the Client interface, so the test needs the concrete type. The
  // reference cast throws if NewRedisDB built another one.
  auto& raw = dynamic_cast<RedisClient&>(client());
  // A deadline already one second past fails the call before anything is sent.
  auto past = base::WithDeadline(ctx_, base::Clock::now() - seconds(1));
  EXPECT_TRUE(client().Get(past.ctx, "k").error().Is(base::ErrDeadlineExceeded()));
  // BLPOP on an empty list would wait 5 s; the call's deadline is much sooner.
  auto soon = base::WithTimeout(ctx_, milliseconds(100));
  auto blocked = raw.Do(soon.ctx, {"BLPOP", "empty", "5"});
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().Is(base::ErrDeadlineExceeded())) << blocked.error().Text();
  // The server may still answer the abandoned BLPOP on its old connection. Were that connection
  // reused, the late reply could be taken for the answer to this PING.
  EXPECT_EQ(raw.Ping(ctx_), "PONG");  // the timed-out connection was not reused
}

// With a pool of one, the blocked BLPOP holds the only connection for about a second, ten times
// the 100 ms the waiting Ping allows. The Ping therefore ends while still queued for a connection,
// and its error names the pool and the server address instead of being a plain deadline error.
TEST_F(RedisClientTest, CallersBeyondThePoolWaitNoLongerThanTheirDeadline) {
  auto db = NewRedisDB(single(server_->addr(), "", 1));
  ASSERT_TRUE(db);
  auto& raw = dynamic_cast<RedisClient&>(*db->client);
  // The test goes on only once the server lists the BLPOP, since before that the Ping could get
  // the connection first.
  std::thread holder([&] { std::ignore = raw.Do(ctx_, {"BLPOP", "empty", "1"}); });
  while (server_->Cli({"CLIENT", "LIST"}).find("cmd=blpop") == std::string::npos) std::this_thread::yield();
  auto soon = base::WithTimeout(ctx_, milliseconds(100));
  auto r = raw.Ping(soon.ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "redis: connection pool timeout (" + server_->addr() + ")");
  // The holder uses the client, so it must finish before cleanup closes it. The Ping that follows
  // shows that the connection went back to the pool and still works.
  holder.join();
  EXPECT_EQ(raw.Ping(ctx_), "PONG");
  db->cleanup();
}

// Uses a server of its own, because stopping the suite's shared one would break the other tests.
// The Set before the stop leaves a pooled connection that the stop then kills.
TEST(RedisClientRestartTest, RecoversWhenTheServerComesBack) {
  RedisServer server;
  auto db = NewRedisDB(single(server.addr(), "", 2));
  ASSERT_TRUE(db) << db.error().Text();
  Client& client = *db->client;
  const Context ctx;
  ASSERT_TRUE(client.Set(ctx, "k", "v", milliseconds(0)));
  server.Stop();
  auto down = client.Get(ctx, "k");
  ASSERT_FALSE(down);
  // An unreachable server must not look like a missing key, and the error names the address that
  // failed.
  EXPECT_FALSE(down.error().Is(ErrNil()));
  EXPECT_NE(down.error().Text().find(server.addr()), std::string::npos) << down.error().Text();
  server.Start();
  // The very first call after the restart works: dead pooled connections are not used.
  ASSERT_TRUE(client.Set(ctx, "k", "again", milliseconds(0)));
  EXPECT_EQ(client.Get(ctx, "k"), "again");
  db->cleanup();
}

TEST(RedisClientPasswordTest, AuthenticatesWithThePassword) {
  RedisServer server({.password = "s3cret", .cluster = false});
  auto db = NewRedisDB(single(server.addr(), "s3cret"));
  ASSERT_TRUE(db) << db.error().Text();
  EXPECT_TRUE(db->client->Set(Context(), "k", "v", milliseconds(0)));
  // Reads the key through the server helper, not the client, to confirm that the write arrived.
  EXPECT_EQ(server.Cli({"GET", "k"}), "v");
  db->cleanup();
}

TEST(NewRedisDBTest, RefusesWhatItCannotUse) {
  RedisServer server({.password = "s3cret", .cluster = false});
  const std::string refused = "127.0.0.1:" + std::to_string(testing::FreePort());
  struct Case {
    config::RedisSection cfg;
    std::string want;
  };
  // The prefix shows where each case fails. An empty address list is refused before any connection
  // is tried, so it has none; the others surface at the start-up PING, even the malformed address.
  // The two password cases differ in the server's answer: WRONGPASS for a wrong password, NOAUTH
  // for none.
  const Case cases[] = {
      {{.Type = "", .Addrs = {}, .Password = "", .PoolSize = 0}, "redis: no address given (Redis.Addrs is empty)"},
      {single(refused), "Redis客户端Ping错误: redis: dial " + refused + ": Connection refused"},
      {single(server.addr(), "wrong"),
       "Redis客户端Ping错误: WRONGPASS invalid username-password pair or user is disabled."},
      {single(server.addr()), "Redis客户端Ping错误: NOAUTH Authentication required."},
      {single("no-port"), "Redis客户端Ping错误: redis: bad address \"no-port\", want host:port"},
  };
  for (const Case& c : cases) {
    auto db = NewRedisDB(c.cfg);
    ASSERT_FALSE(db) << c.want;
    EXPECT_EQ(db.error().Text(), c.want);
  }
}

// Any Type other than "cluster" gives a single-server client, here "single", and the extra
// addresses are ignored.
TEST(NewRedisDBTest, CleanupClosesTheClientAndLogsACloseFailure) {
  RedisServer server;
  config::RedisSection cfg = single(server.addr());
  cfg.Type = "single";
  cfg.Addrs.push_back("127.0.0.1:1");  // single mode uses the first address only
  cfg.Addrs.push_back("127.0.0.1:2");
  auto db = NewRedisDB(cfg);
  ASSERT_TRUE(db) << db.error().Text();
  auto* single_client = dynamic_cast<RedisClient*>(db->client.get());
  ASSERT_NE(single_client, nullptr);
  EXPECT_EQ(single_client->addr(), server.addr());

  // Capture starts after the connection is made, so the text checked below comes from the clean-up
  // and the Get.
  testing::LogCapture log;
  db->cleanup();
  // db still holds the client after cleanup, so the object is alive and the call returns
  // ErrClosed.
  EXPECT_TRUE(db->client->Get(Context(), "k").error().Is(ErrClosed()));
  EXPECT_EQ(log.Text(), "");
  db->cleanup();  // closing twice fails, and the failure is logged
  const std::string text = log.Text();
  EXPECT_NE(text.find("redis close error: redis: client is closed"), std::string::npos) << text;
  EXPECT_NE(text.find("level=error"), std::string::npos) << text;
}
}  // namespace
}  // namespace kestrune::redisdb
