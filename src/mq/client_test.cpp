#include <gtest/gtest.h>

#include "src/mq/mq.h"
#include "src/mq/rabbit.h"

namespace kestrune::mq {
namespace {

// Types that reach no transport (so no network is touched here).
TEST(NewMQTest, RefusesUnknownTypes) {
  for (const std::string type : {"", "kafka", "rabbitmq", "MQTT3", "nats"}) {
    config::MQSection cfg;
    cfg.MQType = type;
    auto r = NewMQ(cfg, base::ProcessExecutor());
    ASSERT_FALSE(r) << type;
    EXPECT_EQ(r.error().Text(), "未知mq类型") << type;
  }
}

TEST(ContextKeysTest, CarryQueueAndExchange) {
  const Context plain;
  EXPECT_EQ(QueueFrom(plain), nullptr);
  EXPECT_EQ(ExchangeFrom(plain), nullptr);
  const Context ctx = WithExchange(WithQueue(plain, "kestrune.schedule"), "ostrel");
  ASSERT_NE(QueueFrom(ctx), nullptr);
  ASSERT_NE(ExchangeFrom(ctx), nullptr);
  EXPECT_EQ(*QueueFrom(ctx), "kestrune.schedule");
  EXPECT_EQ(*ExchangeFrom(ctx), "ostrel");
  // A plain text value under some other key is not mistaken for them.
  static const char other = 0;
  EXPECT_EQ(QueueFrom(base::WithValue(plain, &other, std::string("q"))), nullptr);
}

TEST(RabbitDNSTest, PlainAndMasked) {
  config::RabbitMQSection cfg;
  cfg.Host = "mq.local";
  cfg.Port = 5672;
  cfg.Username = "svc";
  cfg.Password = "p@ss";
  cfg.VHost = "ostrel";
  EXPECT_EQ(RabbitDNS(cfg), "amqp://svc:p@ss@mq.local:5672/ostrel");
  EXPECT_EQ(MaskedRabbitDNS(cfg), "amqp://svc:***@mq.local:5672/ostrel");
}
}  // namespace
}  // namespace kestrune::mq
