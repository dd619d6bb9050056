// The MQTT transport against a real mosquitto on loopback.
#include <gtest/gtest.h>

#include <latch>

#include "src/mq/mq.h"
#include "src/mq/test_collector.h"
#include "tests/support/log_capture.h"
#include "tests/support/mosquitto_server.h"
#include "tests/support/silent_listener.h"

namespace kestrune::mq {
namespace {
using kestrune::testing::MosquittoServer;
using Parts = std::vector<std::string>;

// Order is on by default here, so handlers run one at a time in arrival order, and tests can take
// a later message as proof that the earlier ones were handled. The prefix makes the client ids
// recognisable in the broker's log.
config::MQTTSection sectionFor(int port) {
  config::MQTTSection s;
  s.Host = "127.0.0.1";
  s.Port = port;
  s.Order = true;
  s.ClientIdPrefix = "kestrune";
  return s;
}

// Runs the client's clean-up when the test ends, passed or not.
struct Connected {
  // gtest's ASSERT macros cannot be used in a constructor, so a failed connect is recorded with
  // ADD_FAILURE. The Client then stays empty and the destructor skips its clean-up.
  explicit Connected(Result<Client> r) : client(r ? *r : Client{}) {
    if (!r) ADD_FAILURE() << "connect: " << r.error().Text();
  }
  ~Connected() {
    if (client.cleanup) client.cleanup();
  }
  MQ& operator*() const { return *client.mq; }
  MQ* operator->() const { return client.mq.get(); }
  Client client;
};

// True when mosquitto's log has a connect line "as <id> (<flags>)" whose id
// is `prefix` and then only characters of `id_chars` (`id_len` of them, when
// not 0).
bool hasConnectLine(const std::string& log, const std::string& prefix, const std::string& id_chars, size_t id_len,
                    const std::string& flags) {
  const std::string head = "as " + prefix;
  // Every occurrence of the head is tried, because an earlier line may have the right prefix but
  // another id length or other flags.
  for (size_t at = log.find(head); at != std::string::npos; at = log.find(head, at + 1)) {
    const size_t id_start = at + head.size();
    const size_t id_end = log.find_first_not_of(id_chars, id_start);
    // Without a character after the id there can be no flags, so the match is rejected before
    // id_end is used as a position.
    if (id_end == std::string::npos || (id_len != 0 && id_end - id_start != id_len)) continue;
    // The 3 extra characters are the space and the two brackets: "p2, c1, k60" has 11, so 14 are
    // compared.
    if (log.compare(id_end, flags.size() + 3, " (" + flags + ")") == 0) return true;
  }
  return false;
}

class MQTTServerTest : public ::testing::Test {
 protected:
  // A failed ASSERT returns from this helper only; the calling test is marked as failed but goes
  // on.
  void publish(MQ& mq, const Parts& topic, const std::string& payload = "x") {
    auto r = mq.Publish(Context(), topic, payload);
    ASSERT_TRUE(r) << r.error().Text();
  }

  // Members are built in this order and destroyed in reverse, so the capture covers the broker's
  // whole life. A Connected local to a test body ends before both, while the fixture still exists.
  testing::LogCapture log_;
  MosquittoServer server_;
};

TEST_F(MQTTServerTest, HashSubscriptionSplitsTopicsIntoAtMostThreeParts) {
  Connected mq(NewMQTTClient(sectionFor(server_.port()), base::ProcessExecutor()));
  Collector got;
  ASSERT_TRUE(mq->Consume(Context(), {"scheduleFlow", "#"}, 3, got.handler()));
  // "#" also matches its parent level, so the bare scheduleFlow is delivered, with a single part.
  // The second topic has five levels and is cut after two, leaving "a/b/change" as the third part.
  const std::vector<std::pair<std::string, Parts>> cases = {
      {"scheduleFlow/p1/add", {"scheduleFlow", "p1", "add"}},
      {"scheduleFlow/p1/a/b/change", {"scheduleFlow", "p1", "a/b/change"}},
      {"scheduleFlow/p1", {"scheduleFlow", "p1"}},
      {"scheduleFlow", {"scheduleFlow"}},
  };
  // Sent first on purpose: with ordered delivery, a wrong match would turn up as received[0] and
  // fail the comparison with the first case.
  publish(*mq, {"otherFlow", "p1", "add"});  // not below scheduleFlow: never delivered
  // Each topic goes in as one part that already holds its slashes, so it must reach the broker
  // unchanged.
  for (const auto& [topic, parts] : cases) publish(*mq, {topic});
  const auto received = got.WaitFor(cases.size());
  ASSERT_EQ(received.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(received[i].topic, cases[i].first);
    EXPECT_EQ(received[i].parts, cases[i].second) << "topic " << cases[i].first;
  }
  EXPECT_NE(log_.Text().find("MQTT 已经连接"), std::string::npos);
}

TEST_F(MQTTServerTest, SplitCountsAndSingleLevelWildcards) {
  Connected mq(NewMQTTClient(sectionFor(server_.port()), base::ProcessExecutor()));
  struct Case {
    Parts filter;
    int split_n;
    Parts want;
  };
  // Covers the limits of split_n: 0 still calls the handler but with no parts, 1 keeps the whole
  // topic, 9 exceeds the four levels and changes nothing, and -1 sets no limit.
  const std::vector<Case> cases = {
      {{"s0", "#"}, 0, {}},
      {{"s1", "#"}, 1, {"s1/a/b/c"}},
      {{"s2", "+", "b", "c"}, 2, {"s2", "a/b/c"}},
      {{"s9", "#"}, 9, {"s9", "a", "b", "c"}},
      {{"sall", "a", "+", "c"}, -1, {"sall", "a", "b", "c"}},
  };
  std::vector<Collector> got(cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    ASSERT_TRUE(mq->Consume(Context(), cases[i].filter, cases[i].split_n, got[i].handler()));
  }
  // A wrong match would give the s2 collector a second message and break its size check below.
  publish(*mq, {"s2", "a", "x", "c"});  // "+" takes one level only: s2/+/b/c does not match
  // The first part differs from case to case, so no filter matches another case's message and each
  // collector must end with exactly one.
  for (const auto& c : cases) publish(*mq, {c.filter[0], "a", "b", "c"});
  // Ordered delivery: once the last case's message arrived, every earlier one has too.
  got.back().WaitFor(1);
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto received = got[i].Got();
    ASSERT_EQ(received.size(), 1u) << "filter of case " << i;
    EXPECT_EQ(received[0].parts, cases[i].want) << "case " << i;
  }
}

TEST_F(MQTTServerTest, UnsubscribedTopicsAreNoLongerDelivered) {
  Connected mq(NewMQTTClient(sectionFor(server_.port()), base::ProcessExecutor()));
  Collector dropped, kept;
  ASSERT_TRUE(mq->Consume(Context(), {"a", "#"}, -1, dropped.handler()));
  ASSERT_TRUE(mq->Consume(Context(), {"b"}, -1, kept.handler()));
  ASSERT_TRUE(mq->UnSubscription(Context(), {"a", "#"}));
  // The message to b is the marker: it is published after a/1 and delivery is ordered, so once b
  // has arrived, a/1 would already have been recorded if its subscription were still active.
  publish(*mq, {"a", "1"});
  publish(*mq, {"b"});
  ASSERT_EQ(kept.WaitFor(1).size(), 1u);
  EXPECT_TRUE(dropped.Got().empty());
}

TEST_F(MQTTServerTest, UnorderedHandlersRunConcurrently) {
  auto cfg = sectionFor(server_.port());
  cfg.Order = false;
  Connected mq(NewMQTTClient(cfg, base::ProcessExecutor()));
  // The first handler can only finish once the second has started.
  std::latch both_running(2);
  Collector got;
  auto record = got.handler();
  ASSERT_TRUE(mq->Consume(Context(), {"c"}, -1, [&](const auto& topic, const auto& parts, const auto& payload) {
    both_running.count_down();
    // If handlers ran one at a time, the first would stay blocked here and nothing would be
    // recorded, so two records prove that both calls overlapped.
    both_running.wait();
    record(topic, parts, payload);
  }));
  publish(*mq, {"c"}, "1");
  publish(*mq, {"c"}, "2");
  // Only the count is checked, because without Order either payload may be recorded first.
  EXPECT_EQ(got.WaitFor(2).size(), 2u);
}

TEST_F(MQTTServerTest, OrderedHandlerMayPublishAndWait) {
  Connected mq(NewMQTTClient(sectionFor(server_.port()), base::ProcessExecutor()));
  Collector pongs;
  ASSERT_TRUE(mq->Consume(Context(), {"pong"}, -1, pongs.handler()));
  MQ& client = *mq;
  // Publish waits for the library to finish sending. That works because the handler runs on the
  // strand's task and not on the library's own thread, which has to complete the send.
  ASSERT_TRUE(mq->Consume(Context(), {"ping"}, -1, [&client](const auto&, const auto&, const auto& payload) {
    std::ignore = client.Publish(Context(), {"pong"}, payload);
  }));
  for (const char* p : {"1", "2", "3"}) publish(*mq, {"ping"}, p);
  const auto received = pongs.WaitFor(3);
  ASSERT_EQ(received.size(), 3u);
  // Each ping handler finishes its Publish before the next one starts, so the pongs must carry
  // "1", "2", "3" in that order.
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(received[i].payload, std::to_string(i + 1));
}

TEST_F(MQTTServerTest, PayloadsReachTheHandlerUnchanged) {
  Connected mq(NewMQTTClient(sectionFor(server_.port()), base::ProcessExecutor()));
  Collector got;
  ASSERT_TRUE(mq->Consume(Context(), {"p"}, -1, got.handler()));
  // 4 << 20 is 4 MiB. As 131 is odd, i * 131 % 256 runs through all 256 byte values before
  // repeating (0, 131, 6, ...), so a changed or dropped byte shows up.
  std::string huge(4 << 20, '\0');
  for (size_t i = 0; i < huge.size(); ++i) huge[i] = static_cast<char>(i * 131 % 256);
  // The explicit length 15 keeps the bytes from the NUL on; built from the literal alone, the
  // string would end after the 12 characters before it. "after" comes last to show that delivery
  // goes on past the empty and the huge payload.
  const std::vector<std::string> payloads = {
      std::string("{\"settings\":\0\xff\xfe", 15),  // broken JSON, a NUL, invalid UTF-8
      "",
      huge,
      "after",
  };
  for (const auto& p : payloads) publish(*mq, {"p"}, p);
  const auto received = got.WaitFor(payloads.size());
  ASSERT_EQ(received.size(), payloads.size());
  for (size_t i = 0; i < payloads.size(); ++i) {
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing megabytes of payload; the index
    // and size are reported instead.
    EXPECT_TRUE(received[i].payload == payloads[i]) << "payload " << i << ", size " << received[i].payload.size();
  }
}

TEST_F(MQTTServerTest, ClientOptionsAsTheBrokerSeesThem) {
  const std::string kHex = "0123456789abcdef";
  struct Case {
    std::string prefix;
    uint64_t protocol, keep_alive;
    std::string flags;  // as mosquitto logs them: protocol, clean session, keep-alive
  };
  // Protocol 3 appears in the log as p1 and 4 as p2. The first row leaves both numbers at 0 and so
  // shows the defaults, version 4 and 60 seconds.
  const std::vector<Case> cases = {
      {"kestrune", 0, 0, "p2, c1, k60"},   {"kestrune", 3, 15, "p1, c1, k15"},
      {"kestrune", 5, 0, "p2, c1, k60"},    // 5: left to the library
      {"kestrune", 131, 0, "p1, c1, k60"},  // a bridge's 3.1
      {"", 4, 0, "p2, c1, k60"},            // the broker names the client
  };
  for (const auto& c : cases) {
    auto cfg = sectionFor(server_.port());
    cfg.ClientIdPrefix = c.prefix;
    cfg.ProtocolVersion = c.protocol;
    cfg.KeepAlive = c.keep_alive;
    // Only the log written from here on is searched. The first and third cases expect the same
    // flags, so the first one's line would otherwise satisfy the third.
    const size_t seen = server_.LogTail(1 << 20).size();
    { Connected mq(NewMQTTClient(cfg, base::ProcessExecutor())); }
    const std::string lines = server_.LogTail(1 << 20).substr(seen);
    const bool named = !c.prefix.empty();
    // Ids made from a prefix must have exactly 24 hex digits after the "_". Ids assigned by the
    // broker start with "auto-" and use upper-case digits and dashes, and their length is left
    // open by passing 0.
    EXPECT_TRUE(named ? hasConnectLine(lines, c.prefix + "_", kHex, 24, c.flags)
                      : hasConnectLine(lines, "auto-", "0123456789ABCDEF-", 0, c.flags))
        << "protocol " << c.protocol << ":\n"
        << lines;
  }
}

// Connection events as the receivers saw them, in order.
class Events {
 public:
  // Called from the tasks that run the receivers while the test thread waits, hence the lock and
  // the wake-up.
  void Add(std::string event) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(event));
    cv_.notify_all();
  }
  // Waits until the last events are `tail` (bounded); returns every event.
  std::vector<std::string> WaitForTail(const std::vector<std::string>& tail) {
    std::unique_lock lock(mu_);
    // The wait also ends after 30 seconds without a match, so callers must check the returned
    // events themselves. The size test comes first because end() - tail.size() would otherwise
    // point before the beginning.
    cv_.wait_for(lock, std::chrono::seconds(30), [&] {
      return events_.size() >= tail.size() && std::equal(tail.begin(), tail.end(), events_.end() - tail.size());
    });
    return events_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
};

// Notes each event under its name before running the optional hook, so a call is recorded even if
// the hook fails. Restored keeps its default, as the MQTT client notifies only connect and lost.
class Receiver : public Callback {
 public:
  Receiver(std::string name, Events& events, std::function<Result<void>(MQ&)> on_connect = {})
      : name_(std::move(name)), events_(events), on_connect_(std::move(on_connect)) {}
  Result<void> Connect(MQ& mq) override {
    events_.Add(name_ + ":connect");
    return on_connect_ ? on_connect_(mq) : Result<void>();
  }
  Result<void> Lost(MQ&) override {
    events_.Add(name_ + ":lost");
    return {};
  }

 private:
  std::string name_;
  Events& events_;
  std::function<Result<void>(MQ&)> on_connect_;
};

TEST_F(MQTTServerTest, AfterABrokerRestartReceiversRunInOrderAndResubscribe) {
  Connected mq(NewMQTTClient(sectionFor(server_.port()), base::ProcessExecutor()));
  Collector got;
  // Serves for the first subscription and as the receiver's hook after a reconnection. Consuming
  // the same filter again replaces its route instead of adding a second one, so a message is still
  // recorded once.
  auto subscribe = [&](MQ& m) { return m.Consume(Context(), {"scheduleFlow", "#"}, 3, got.handler()); };
  ASSERT_TRUE(subscribe(*mq));
  Events events;
  mq->Callback(std::make_shared<Receiver>("first", events, subscribe));
  mq->Callback(std::make_shared<Receiver>("second", events));

  server_.Stop();
  server_.Start();
  // Receivers run in registration order, so "second:connect" appears only after the first one's
  // subscribe call, and the publish below cannot overtake the new subscription.
  const std::vector<std::string> want = {"first:lost", "second:lost", "first:connect", "second:connect"};
  const auto seen = events.WaitForTail(want);
  ASSERT_GE(seen.size(), want.size());
  // Only the last four events are compared; further losses or connections before them do not fail
  // the test.
  EXPECT_TRUE(std::equal(want.begin(), want.end(), seen.end() - want.size())) << ::testing::PrintToString(seen);

  // Sessions are clean: only the receiver's new subscription can deliver this.
  publish(*mq, {"scheduleFlow", "p1", "change"});
  const auto received = got.WaitFor(1);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].parts, (Parts{"scheduleFlow", "p1", "change"}));
  EXPECT_NE(log_.Text().find("MQTT Lost错误: "), std::string::npos);
}

TEST_F(MQTTServerTest, WhileTheBrokerIsAwayCallsFailAndTheCleanUpReturns) {
  // Held directly instead of in a Connected, because calling the clean-up is itself a step of this
  // test.
  auto client = NewMQTTClient(sectionFor(server_.port()), base::ProcessExecutor());
  ASSERT_TRUE(client) << client.error().Text();
  Events events;
  client->mq->Callback(std::make_shared<Receiver>("only", events));
  server_.Stop();
  // The calls below must start after the client has noticed the loss; right after Stop it could
  // still take itself for connected.
  const auto seen = events.WaitForTail({"only:lost"});
  ASSERT_FALSE(seen.empty());
  ASSERT_EQ(seen.back(), "only:lost");
  EXPECT_FALSE(client->mq->Publish(Context(), {"a"}, "x"));
  EXPECT_FALSE(client->mq->Consume(Context(), {"a"}, -1, [](const auto&, const auto&, const auto&) {}));
  // Disconnecting fails without a connection, and Close swallows that exception, so the clean-up
  // has to return normally even now.
  client->cleanup();
}

TEST_F(MQTTServerTest, AClientEndedWhileItReconnectsEndsQuietly) {
  auto client = NewMQTTClient(sectionFor(server_.port()), base::ProcessExecutor());
  ASSERT_TRUE(client) << client.error().Text();
  Events events;
  client->mq->Callback(std::make_shared<Receiver>("only", events));
  server_.Stop();
  ASSERT_FALSE(events.WaitForTail({"only:lost"}).empty());
  // The reconnect reaches a broker that hangs: the library refuses to change
  // its handlers while that connect is in progress, which the end of the
  // client once turned into std::terminate.
  testing::SilentListener hung(server_.port());
  // An accepted connection proves that a reconnect is under way. The time-out leaves room for the
  // library's back-off, since the attempt made at once may have failed before this listener
  // existed.
  ASSERT_TRUE(hung.AcceptOne(std::chrono::seconds(20)));
  client->cleanup();
  // Replacing the value with an error drops the Client together with the reference its clean-up
  // holds, so the MQTT client can be destroyed while that connect is still pending.
  client = Unexpected(Error::New("ended"));
}

TEST_F(MQTTServerTest, WrongPasswordFailsClearly) {
  MosquittoServer secured({.user = "alice", .password = "s3cret", .extra_config = ""});
  auto cfg = sectionFor(secured.port());
  cfg.Username = "alice";
  cfg.Password = "wrong-pass";
  auto refused = NewMQTTClient(cfg, base::ProcessExecutor());
  ASSERT_FALSE(refused);
  // The wording comes from connackText, which names the refusal code that the library reports only
  // as a number.
  EXPECT_NE(refused.error().Text().find("not authorized"), std::string::npos) << refused.error().Text();
  EXPECT_EQ(refused.error().Text().find("wrong-pass"), std::string::npos);
  cfg.Password = "s3cret";
  // Only the password changed, so this success shows that the refusal was due to it. The log check
  // that follows covers both attempts.
  Connected ok(NewMQTTClient(cfg, base::ProcessExecutor()));
  EXPECT_EQ(log_.Text().find("s3cret"), std::string::npos);
}

TEST_F(MQTTServerTest, BrokerDownAtStartFailsWithoutRetrying) {
  server_.Stop();
  // Automatic reconnection applies to a connection that was once up; a failed first connect is
  // returned to the caller.
  auto r = NewMQTTClient(sectionFor(server_.port()), base::ProcessExecutor());
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().Text().empty());
}

TEST_F(MQTTServerTest, TypeIsChosenByNameInAnyCase) {
  // With no broker on this port the RabbitMQ transport fails to connect, and the start of its
  // error is enough to tell that it was the one chosen.
  const int closed_port = kestrune::testing::FreePort();
  struct Case {
    std::string type;
    std::string want_error;  // empty: connected over MQTT
  };
  const std::vector<Case> cases = {
      {"mqtt", ""},
      {"Mqtt", ""},
      {"Rabbit", "创建AMQP客户端错误"},  // the RabbitMQ transport, finding no broker
      {"kafka", "未知mq类型"},
      {"", "未知mq类型"},
  };
  for (const auto& c : cases) {
    config::MQSection cfg;
    cfg.MQType = c.type;
    cfg.MQTT = sectionFor(server_.port());
    cfg.RabbitMQ.Host = "127.0.0.1";
    cfg.RabbitMQ.Port = closed_port;
    auto r = NewMQ(cfg, base::ProcessExecutor());
    if (c.want_error.empty()) {
      // The streamed text is evaluated only when the check fails, so error() is not called on a
      // successful result.
      EXPECT_TRUE(r) << c.type << ": " << r.error().Text();
      if (r) r->cleanup();
    } else {
      ASSERT_FALSE(r) << c.type;
      // rfind with position 0 can match only at the start, so this is a prefix test and further
      // detail may follow the expected text.
      EXPECT_EQ(r.error().Text().rfind(c.want_error, 0), 0u) << c.type << ": " << r.error().Text();
    }
  }
}
}  // namespace
}  // namespace kestrune::mq
