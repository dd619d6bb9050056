// The RabbitMQ transport against a real rabbitmq-server on loopback (one node
// for the whole binary: it takes seconds to start).
#include <gtest/gtest.h>

#include <thread>

#include "src/mq/mq.h"
#include "src/mq/test_collector.h"
#include "tests/support/log_capture.h"
#include "tests/support/rabbitmq_server.h"

namespace kestrune::mq {
namespace {
using kestrune::testing::RabbitMQServer;
using Parts = std::vector<std::string>;
constexpr char kExchange[] = "kestrune.test";

class RabbitServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new RabbitMQServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override { ASSERT_NE(server_, nullptr); }
  void TearDown() override {
    for (auto& c : clients_) c.cleanup();
  }

  static config::RabbitMQSection section() {
    config::RabbitMQSection s;
    s.Host = "127.0.0.1";
    s.Port = server_->port();
    s.Username = "guest";
    s.Password = "guest";
    return s;
  }
  static Context ctxFor(const std::string& queue) { return WithExchange(WithQueue(Context(), queue), kExchange); }

  // A connected client, closed when the test ends.
  MQ& connect() {
    auto r = NewRabbitClient(section(), base::ProcessExecutor());
    if (!r) throw std::runtime_error(r.error().Text());
    clients_.push_back(*r);
    return *clients_.back().mq;
  }
  void publish(MQ& mq, const std::string& key, const std::string& payload = "x") {
    auto r = mq.Publish(ctxFor(""), {key}, payload);
    ASSERT_TRUE(r) << r.error().Text();
  }

  static inline RabbitMQServer* server_ = nullptr;
  std::vector<Client> clients_;
  testing::LogCapture log_;
};

TEST_F(RabbitServerTest, HashRoutingKeySplitsIntoAtMostThreeParts) {
  MQ& mq = connect();
  Collector got;
  ASSERT_TRUE(mq.Consume(ctxFor("q.hash"), {"scheduleFlow", "#"}, 3, got.handler()));
  const std::vector<std::pair<std::string, Parts>> cases = {
      {"scheduleFlow.p1.add", {"scheduleFlow", "p1", "add"}},
      {"scheduleFlow.p1.a.b.change", {"scheduleFlow", "p1", "a.b.change"}},
      {"scheduleFlow.p1", {"scheduleFlow", "p1"}},
      {"scheduleFlow", {"scheduleFlow"}},
  };
  publish(mq, "otherFlow.p1.add");  // not below scheduleFlow: never delivered
  for (const auto& [key, parts] : cases) publish(mq, key);
  const auto received = got.WaitFor(cases.size());
  ASSERT_EQ(received.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(received[i].topic, cases[i].first);
    EXPECT_EQ(received[i].parts, cases[i].second) << "key " << cases[i].first;
  }
}

TEST_F(RabbitServerTest, SplitCountsAndSingleWordWildcards) {
  MQ& mq = connect();
  struct Case {
    Parts key;
    int split_n;
    Parts want;
  };
  const std::vector<Case> cases = {
      {{"s0", "#"}, 0, {}},
      {{"s1", "*", "b", "c"}, 1, {"s1.a.b.c"}},
      {{"s9", "#"}, 9, {"s9", "a", "b", "c"}},
      {{"sall", "a", "*", "c"}, -1, {"sall", "a", "b", "c"}},
  };
  std::vector<Collector> got(cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto r = mq.Consume(ctxFor("q.split" + std::to_string(i)), cases[i].key, cases[i].split_n, got[i].handler());
    ASSERT_TRUE(r) << r.error().Text();
  }
  publish(mq, "s1.a.x.b.c");  // "*" is one word: s1.*.b.c does not match
  for (const auto& c : cases) publish(mq, c.key[0] + ".a.b.c");
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto received = got[i].WaitFor(1);
    ASSERT_EQ(received.size(), 1u) << "case " << i;
    EXPECT_EQ(received[0].parts, cases[i].want) << "case " << i;
  }
  // Every queue got its one message; the non-matching one would have come first.
  EXPECT_EQ(got[1].Got().size(), 1u);
}

TEST_F(RabbitServerTest, NamesMustComeWithTheContext) {
  MQ& mq = connect();
  const Context no_exchange = WithQueue(Context(), "q.names");
  const Context no_queue = WithExchange(Context(), kExchange);
  EXPECT_EQ(mq.Consume(no_queue, {"a"}, 1, nullptr).error().Text(), "context queue not found");
  EXPECT_EQ(mq.Consume(no_exchange, {"a"}, 1, nullptr).error().Text(), "context exchange not found");
  EXPECT_EQ(mq.Publish(no_exchange, {"a"}, "x").error().Text(), "context exchange not found");
  // Each refused call gave its channel back: more refusals than a connection has channels.
  for (int i = 0; i < 2100; ++i) ASSERT_FALSE(mq.Consume(no_queue, {"a"}, 1, nullptr));
  Collector got;
  ASSERT_TRUE(mq.Consume(ctxFor("q.names"), {"names"}, -1, got.handler()));
  publish(mq, "names");
  EXPECT_EQ(got.WaitFor(1).size(), 1u);
}

TEST_F(RabbitServerTest, BrokerRefusalIsReturnedAndTheConnectionLivesOn) {
  MQ& mq = connect();
  auto refused = mq.Consume(ctxFor("amq.reserved"), {"a"}, 1, nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text().rfind("Exception (403) Reason: \"ACCESS_REFUSED", 0), 0u) << refused.error().Text();
  Collector got;
  ASSERT_TRUE(mq.Consume(ctxFor("q.after"), {"after"}, -1, got.handler()));
  publish(mq, "after");
  EXPECT_EQ(got.WaitFor(1).size(), 1u);
}

TEST_F(RabbitServerTest, PayloadsReachTheHandlerUnchanged) {
  MQ& mq = connect();
  Collector got;
  ASSERT_TRUE(mq.Consume(ctxFor("q.payload"), {"p"}, -1, got.handler()));
  std::string huge(3 << 20, '\0');  // many frames
  for (size_t i = 0; i < huge.size(); ++i) huge[i] = static_cast<char>(i * 131 % 256);
  const std::vector<std::string> payloads = {std::string("{\"settings\":\0\xff\xfe", 15), "", huge, "after"};
  for (const auto& p : payloads) publish(mq, "p", p);
  const auto received = got.WaitFor(payloads.size());
  ASSERT_EQ(received.size(), payloads.size());
  for (size_t i = 0; i < payloads.size(); ++i) {
    EXPECT_TRUE(received[i].payload == payloads[i]) << "payload " << i << ", size " << received[i].payload.size();
  }
}

TEST_F(RabbitServerTest, UnSubscriptionEndsTheConsumerAtTheBroker) {
  // Two clients share one queue, so the broker deals messages out in turn
  // while both consumers exist.
  MQ& leaving = connect();
  MQ& staying = connect();
  Collector left, stayed;
  ASSERT_TRUE(leaving.Consume(ctxFor("q.shared"), {"shared"}, -1, left.handler()));
  ASSERT_TRUE(staying.Consume(ctxFor("q.shared"), {"shared"}, -1, stayed.handler()));
  ASSERT_TRUE(leaving.UnSubscription(Context(), {"shared"}));
  for (int i = 0; i < 6; ++i) publish(staying, "shared", std::to_string(i));
  EXPECT_EQ(stayed.WaitFor(6).size(), 6u);
  EXPECT_TRUE(left.Got().empty());
}

TEST_F(RabbitServerTest, ConcurrentPublishersKeepTheirOrder) {
  MQ& mq = connect();
  Collector got;
  ASSERT_TRUE(mq.Consume(ctxFor("q.many"), {"many", "*"}, 2, got.handler()));
  constexpr int kThreads = 4, kEach = 250;
  std::vector<std::thread> publishers;
  for (int t = 0; t < kThreads; ++t) {
    publishers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i)
        ASSERT_TRUE(mq.Publish(ctxFor(""), {"many", std::to_string(t)}, std::to_string(i)));
    });
  }
  for (auto& p : publishers) p.join();
  const auto received = got.WaitFor(kThreads * kEach);
  ASSERT_EQ(received.size(), static_cast<size_t>(kThreads * kEach));
  std::vector<int> next(kThreads, 0);
  for (const auto& r : received) {
    const int t = std::stoi(r.parts.at(1));
    EXPECT_EQ(std::stoi(r.payload), next[t]++) << "publisher " << t;
  }
}

TEST_F(RabbitServerTest, IdleConnectionStaysOpenThroughHeartbeats) {
  MQ& mq = connect();
  Collector got;
  ASSERT_TRUE(mq.Consume(ctxFor("q.idle"), {"idle"}, -1, got.handler()));
  // The broker drops a peer that stays silent for two 5 s heartbeat periods.
  std::this_thread::sleep_for(std::chrono::seconds(22));
  publish(mq, "idle");
  EXPECT_EQ(got.WaitFor(1).size(), 1u);
  clients_.back().cleanup();
  clients_.pop_back();
  EXPECT_EQ(log_.Text().find("rabbitmq close error"), std::string::npos) << log_.Text();
}

TEST_F(RabbitServerTest, ConnectionClosedByTheBrokerFailsLaterCalls) {
  MQ& mq = connect();
  Collector got;
  ASSERT_TRUE(mq.Consume(ctxFor("q.closed"), {"closed"}, -1, got.handler()));
  std::string out;
  ASSERT_EQ(server_->Ctl({"close_all_connections", "kestrune test"}, &out), 0) << out;
  // The reader answers the broker's close on its own; calls fail from then on.
  Result<void> r;
  for (int i = 0; i < 200 && r; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    r = mq.Publish(ctxFor(""), {"closed"}, "x");
  }
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("CONNECTION_FORCED - kestrune test"), std::string::npos) << r.error().Text();
  EXPECT_FALSE(mq.Consume(ctxFor("q.closed"), {"closed"}, -1, got.handler()));
  clients_.back().cleanup();
  clients_.pop_back();
  EXPECT_NE(log_.Text().find("rabbitmq close error: Exception (504)"), std::string::npos) << log_.Text();
}

TEST_F(RabbitServerTest, WrongPasswordFailsClearly) {
  auto cfg = section();
  cfg.Password = "wrong-pass";
  auto r = NewRabbitClient(cfg, base::ProcessExecutor());
  ASSERT_FALSE(r);
  const std::string text = r.error().Text();
  EXPECT_EQ(text.rfind("创建AMQP客户端错误: amqp://guest:***@127.0.0.1:", 0), 0u) << text;
  EXPECT_NE(text.find("ACCESS_REFUSED"), std::string::npos) << text;
  EXPECT_EQ(text.find("wrong-pass"), std::string::npos) << text;
}

TEST_F(RabbitServerTest, TypeRabbitInAnyCaseSelectsThisTransport) {
  for (const std::string type : {"Rabbit", "RABBIT", "rabbit"}) {
    config::MQSection cfg;
    cfg.MQType = type;
    cfg.RabbitMQ = section();
    auto r = NewMQ(cfg, base::ProcessExecutor());
    ASSERT_TRUE(r) << type << ": " << r.error().Text();
    // Only this transport knows queues from the context.
    EXPECT_EQ(r->mq->Consume(Context(), {"a"}, 1, nullptr).error().Text(), "context queue not found");
    r->cleanup();
  }
}
}  // namespace
}  // namespace kestrune::mq
