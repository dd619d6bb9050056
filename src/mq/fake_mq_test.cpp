/*
 * Drives FakeMQ with a Collector as handler and reads the results right after each call, with no
 * waiting.
 */
#include "src/mq/fake_mq.h"

#include <gtest/gtest.h>

#include "src/mq/test_collector.h"

namespace kestrune::mq {
namespace {

TEST(FakeMQTest, DeliversPublishedMessagesToMatchingSubscriptions) {
  FakeMQ mq;
  Collector got;
  ASSERT_TRUE(mq.Consume(Context(), {"scheduleFlow", "#"}, 3, got.handler()));
  ASSERT_TRUE(mq.Publish(Context(), {"scheduleFlow", "p1", "a", "change"}, "{}"));
  ASSERT_TRUE(mq.Publish(Context(), {"other", "p1"}, "x"));
  const auto received = got.Got();
  ASSERT_EQ(received.size(), 1u);
  // At most 3 parts, so scheduleFlow/p1/a/change keeps "a/change" together as the last one.
  EXPECT_EQ(received[0].parts, (std::vector<std::string>{"scheduleFlow", "p1", "a/change"}));
  // The publish to other/p1 counts too, though no subscription matched it.
  EXPECT_EQ(mq.Published().size(), 2u);

  ASSERT_TRUE(mq.UnSubscription(Context(), {"scheduleFlow", "#"}));
  mq.Deliver("scheduleFlow/p1/add", "{}");
  EXPECT_EQ(got.Got().size(), 1u);
}

TEST(FakeMQTest, SwitchesRefuse) {
  FakeMQ mq;
  mq.fail_consume = true;
  mq.fail_publish = true;
  EXPECT_EQ(mq.Consume(Context(), {"a"}, 1, nullptr).error().Text(), "fake: consume refused");
  EXPECT_EQ(mq.Publish(Context(), {"a"}, "").error().Text(), "fake: publish refused");
  // A refused Consume must leave no subscription behind.
  EXPECT_TRUE(mq.Subscriptions().empty());
}
}  // namespace
}  // namespace kestrune::mq
