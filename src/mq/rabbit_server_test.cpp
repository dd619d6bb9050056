// The RabbitMQ transport against a real rabbitmq-server on loopback (one node
// for the whole binary: it takes seconds to start).
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <sstream>
#include <thread>

#include "src/mq/amqp_conn.h"
#include "src/mq/mq.h"
#include "src/mq/test_collector.h"
#include "tests/support/eventually.h"
#include "tests/support/log_capture.h"
#include "tests/support/rabbitmq_server.h"

namespace kestrune::mq {
namespace {
using kestrune::testing::Eventually;
using kestrune::testing::Occurrences;
using kestrune::testing::RabbitMQServer;
using Parts = std::vector<std::string>;
using namespace std::chrono_literals;
constexpr char kExchange[] = "kestrune.test";

// Counts the connection events it gets; Restored also notes whether the
// client was connected by then.
class EventCounter : public Callback {
 public:
  Result<void> Connect(MQ&) override { return count(connects_); }
  Result<void> Lost(MQ&) override { return count(losts_); }
  Result<void> Restored(MQ& mq) override {
    if (!mq.IsConnected()) restored_while_down_++;
    return count(restoreds_);
  }
  std::atomic<int> connects_{0}, losts_{0}, restoreds_{0}, restored_while_down_{0};

 private:
  static Result<void> count(std::atomic<int>& n) {
    ++n;
    return {};
  }
};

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
  // The broker's queues named under `base` (what a Consume of ctxFor(base)
  // declares), one line each: name, exclusive, auto-delete, arguments.
  static std::vector<std::string> queuesOf(const std::string& base) {
    std::string out;
    const int status = server_->Ctl(
        {"list_queues", "--quiet", "--no-table-headers", "name", "exclusive", "auto_delete", "arguments"}, &out);
    if (status != 0) throw std::runtime_error("list_queues: " + out);
    std::vector<std::string> queues;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with(base + ".")) queues.push_back(line);
    }
    return queues;
  }
  // The queues the log says subscriptions to `key` consume, in order (a
  // name ends where the quoted message does).
  std::vector<std::string> loggedQueues(const std::string& key) const {
    const std::string mark = "RabbitMQ 订阅 " + key + ": 队列 ";
    const std::string log = log_.Text();
    std::vector<std::string> names;
    for (size_t at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1)) {
      const size_t from = at + mark.size();
      names.push_back(log.substr(from, log.find_first_of("\" \t\n", from) - from));
    }
    return names;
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

TEST_F(RabbitServerTest, EveryClientGetsEveryMessageFromAQueueThatGoesWithIt) {
  // Two processes of one deployment: the same queue, exchange and key configured.
  MQ& first = connect();
  MQ& second = connect();
  Collector got_first, got_second;
  ASSERT_TRUE(first.Consume(ctxFor("q.own"), {"own", "#"}, 3, got_first.handler()));
  ASSERT_TRUE(second.Consume(ctxFor("q.own"), {"own", "#"}, 3, got_second.handler()));
  for (int i = 0; i < 4; ++i) publish(first, "own.p1.add", std::to_string(i));
  for (Collector* got : {&got_first, &got_second}) {
    const auto received = got->WaitFor(4);
    ASSERT_EQ(received.size(), 4u);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(received[i].payload, std::to_string(i));
  }
  // Each client named its queue in the log, in the order they subscribed.
  const std::vector<std::string> names = loggedQueues("own.#");
  ASSERT_EQ(names.size(), 2u) << log_.Text();
  ASSERT_NE(names[0], names[1]);
  const auto queues = queuesOf("q.own");
  ASSERT_EQ(queues.size(), 2u);
  for (const std::string& q : queues) {
    EXPECT_NE(q.find("\ttrue\ttrue\t[{\"x-expires\",300000}]"), std::string::npos) << q;
  }

  // One client closes: its queue goes, and the other one's keeps every message.
  clients_.front().cleanup();
  clients_.erase(clients_.begin());
  ASSERT_TRUE(Eventually([] { return queuesOf("q.own").size() == 1; }, 10s)) << queuesOf("q.own").size();
  EXPECT_TRUE(queuesOf("q.own")[0].starts_with(names[1] + "\t")) << queuesOf("q.own")[0];
  publish(second, "own.p1.change", "4");
  EXPECT_EQ(got_second.WaitFor(5).size(), 5u);
  EXPECT_EQ(got_first.Got().size(), 4u);
}

TEST_F(RabbitServerTest, UnSubscriptionEndsTheConsumerAndItsQueueAtTheBroker) {
  MQ& leaving = connect();
  MQ& staying = connect();
  Collector left, stayed;
  ASSERT_TRUE(leaving.Consume(ctxFor("q.shared"), {"shared"}, -1, left.handler()));
  ASSERT_TRUE(staying.Consume(ctxFor("q.shared"), {"shared"}, -1, stayed.handler()));
  ASSERT_EQ(queuesOf("q.shared").size(), 2u);
  ASSERT_TRUE(leaving.UnSubscription(Context(), {"shared"}));
  EXPECT_TRUE(Eventually([] { return queuesOf("q.shared").size() == 1; }, 10s));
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

TEST_F(RabbitServerTest, SubscriptionsComeBackWhenTheBrokerDropsTheConnectionOrRestarts) {
  // A fault in two halves: the loss, and (when the broker is away for a while)
  // its return. During the outage calls fail at once and an UnSubscription
  // holds; otherwise the UnSubscription is made on the new connection.
  struct Fault {
    std::string name;
    std::function<void()> lose;
    std::function<void()> restore;  // none: the broker stays up
  };
  const std::vector<Fault> faults = {
      {"closed by the broker",
       [] {
         ASSERT_EQ(server_->Ctl({"close_all_connections", "kestrune test"}), 0);
       },
       nullptr},
      {"broker restarted", [] { server_->Stop(); }, [] { server_->Start(); }},
  };
  for (const Fault& fault : faults) {
    SCOPED_TRACE(fault.name);
    const size_t log_from = log_.Text().size();
    MQ& mq = connect();
    auto events = std::make_shared<EventCounter>();
    mq.Callback(events);
    Collector got, leaving;
    ASSERT_TRUE(mq.Consume(ctxFor("q.back"), {"back", "#"}, 2, got.handler()));
    ASSERT_TRUE(mq.Consume(ctxFor("q.leaving"), {"leaving"}, -1, leaving.handler()));
    publish(mq, "back.p1.add", "before");
    ASSERT_EQ(got.WaitFor(1).size(), 1u);

    fault.lose();
    if (fault.restore) {
      Result<void> refused;
      ASSERT_TRUE(Eventually(
          [&] {
            refused = mq.Publish(ctxFor(""), {"back", "p1", "add"}, "lost");
            return !refused && refused.error().Text().starts_with("RabbitMQ 未连接, 正在重连: ");
          },
          30s))
          << (refused ? "published" : refused.error().Text());
      EXPECT_NE(refused.error().Text().find("CONNECTION_FORCED"), std::string::npos) << refused.error().Text();
      auto consume = mq.Consume(ctxFor("q.later"), {"later"}, -1, got.handler());
      ASSERT_FALSE(consume);
      EXPECT_TRUE(consume.error().Text().starts_with("RabbitMQ 未连接, 正在重连: ")) << consume.error().Text();
      ASSERT_TRUE(mq.UnSubscription(Context(), {"leaving"}));
      fault.restore();
    }
    // Publishes succeed again only once every subscription is back.
    ASSERT_TRUE(Eventually(
        [&] {
          return static_cast<bool>(mq.Publish(ctxFor(""), {"back", "p1", "change"}, "after"));
        },
        60s));
    if (!fault.restore) {
      ASSERT_TRUE(mq.UnSubscription(Context(), {"leaving"}));
    }
    const auto received = got.WaitFor(2);
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[1].parts, (Parts{"back", "p1.change"}));
    EXPECT_EQ(received[1].payload, "after");
    std::string consumers;
    ASSERT_EQ(server_->Ctl({"list_consumers", "queue_name", "consumer_tag"}, &consumers), 0) << consumers;
    EXPECT_NE(consumers.find("back.#"), std::string::npos) << consumers;
    EXPECT_EQ(consumers.find("leaving"), std::string::npos) << consumers;
    // The failed connection took its queues; the new one consumes one declared
    // anew under a name of its own.
    EXPECT_TRUE(Eventually([] { return queuesOf("q.back").size() == 1 && queuesOf("q.leaving").empty(); }, 10s));
    const auto names = loggedQueues("back.#");
    ASSERT_GE(names.size(), 2u);
    EXPECT_TRUE(queuesOf("q.back").at(0).starts_with(names.back() + "\t"));
    EXPECT_NE(names.back(), names[names.size() - 2]);

    const std::string log = log_.Text().substr(log_from);
    EXPECT_EQ(Occurrences(log, "RabbitMQ Lost错误: Exception (320)"), 1u) << log;
    EXPECT_EQ(Occurrences(log, "RabbitMQ 已经重新连接"), 1u) << log;
    // One Restored for the one reconnection, raised once it was in place; no
    // Connect, which would have the receiver subscribe a second time.
    EXPECT_TRUE(Eventually([&] { return events->restoreds_ >= 1; }, 10s));
    EXPECT_EQ(events->restoreds_, 1);
    EXPECT_EQ(events->restored_while_down_, 0);
    EXPECT_EQ(events->connects_, 0);
    EXPECT_EQ(events->losts_, 0);
    clients_.back().cleanup();
    clients_.pop_back();
    EXPECT_EQ(log_.Text().find("rabbitmq close error"), std::string::npos) << log_.Text();
  }
}

TEST_F(RabbitServerTest, APublishTheBrokerStopsTakingFailsAtItsDeadline) {
  // Under a memory alarm the broker stops reading from a connection that publishes.
  ASSERT_EQ(server_->Ctl({"set_vm_memory_high_watermark", "0"}), 0);
  struct Restore {
    ~Restore() { server_->Ctl({"set_vm_memory_high_watermark", "0.4"}); }
  } restore;
  auto failed = std::make_shared<std::promise<std::string>>();
  auto conn =
      AmqpConnection::Open({"127.0.0.1", server_->port(), "guest", "guest", "", 2s}, base::ProcessExecutor(),
                           [failed](const AmqpConnection&, const Error& cause) { failed->set_value(cause.Text()); });
  ASSERT_TRUE(conn) << conn.error().Text();
  // More than the socket buffers of both ends hold.
  auto r = (*conn)->Publish("amq.topic", "stalled", std::string(64 << 20, 'x'));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "publish not taken by the broker within 2000 ms");
  EXPECT_FALSE((*conn)->Alive());
  auto reported = failed->get_future();
  ASSERT_EQ(reported.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(reported.get(), r.error().Text());
  std::ignore = (*conn)->Close();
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
