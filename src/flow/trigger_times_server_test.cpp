// Trigger times in a real redis-server, shared by two maps as by two replicas
// or a process and its restart; Redis gone, and a value nobody could have written.
#include "src/flow/trigger_times.h"

#include <gtest/gtest.h>

#include "src/flow/redis_fixture_for_test.h"
#include "tests/support/log_capture.h"

namespace kestrune::flow {
namespace {
Context bg() { return Context::Background(); }

using TriggerTimesServerTest = RedisFixture;

TEST_F(TriggerTimesServerTest, ATimeOutlivesItsProcessForTheIntervalAndTheLaterTimeHolds) {
  const std::string key = TriggerIntervalMap::Key("p1", "f1");
  TriggerIntervalMap first(redis_);
  first.Set(bg(), key, 1'000'000, 600);
  EXPECT_EQ(server_.Cli({"GET", "kestrune:triggerTime:p1|f1"}), "1000000");
  EXPECT_EQ(server_.Cli({"TTL", "kestrune:triggerTime:p1|f1"}), "601");

  TriggerIntervalMap restarted(redis_);
  EXPECT_EQ(restarted.Get(bg(), key, 1'001'000), 1'000'000);
  EXPECT_FALSE(restarted.Get(bg(), TriggerIntervalMap::Key("p1", "f2"), 1'001'000));

  // Another replica starts the flow later; this one's older local time loses.
  restarted.Set(bg(), key, 1'000'700, 600);
  EXPECT_EQ(first.Get(bg(), key, 1'001'000), 1'000'700);
  // No interval, nothing shared: such a flow starts at every pass anyway.
  first.Set(bg(), TriggerIntervalMap::Key("p1", "f3"), 1'000'000, 0);
  EXPECT_EQ(server_.Cli({"EXISTS", "kestrune:triggerTime:p1|f3"}), "0");
}

TEST_F(TriggerTimesServerTest, ATimeAheadOfNowIsNotTakenAndOldTimesAreForgotten) {
  TriggerIntervalMap times(redis_);
  // Without expiry and a year ahead, it would mute the flow for a year.
  server_.Cli({"SET", "kestrune:triggerTime:p1|f1", "1031536000"});
  testing::LogCapture log;
  EXPECT_FALSE(times.Get(bg(), TriggerIntervalMap::Key("p1", "f1"), 1'000'000'000));
  EXPECT_TRUE(log.Contains("Redis 中流程 p1|f1 的触发时间 1031536000 晚于现在 1000000000, 不予采用")) << log.Text();
  // Within clocks' disagreement it is another replica's start.
  EXPECT_EQ(times.Get(bg(), TriggerIntervalMap::Key("p1", "f1"), 1'031'535'950), 1'031'536'000);

  // A thousand flows started over a day, each with a minute's interval: only
  // those still within their interval need be held.
  for (int i = 0; i < 1000; ++i)
    times.Set(bg(), TriggerIntervalMap::Key("p2", std::to_string(i)), 1'000'000 + 86 * i, 60);
  EXPECT_LT(times.LocalSize(), 200u);
  EXPECT_EQ(times.Get(bg(), TriggerIntervalMap::Key("p2", "999"), 1'100'000), 1'000'000 + 86 * 999);
}

TEST_F(TriggerTimesServerTest, WithoutRedisTheLocalTimeAnswersAndTheFaultIsLogged) {
  const std::string key = TriggerIntervalMap::Key("p1", "f1");
  TriggerIntervalMap times(redis_);
  server_.Cli({"SET", "kestrune:triggerTime:p1|f9", "soon"});
  {
    testing::LogCapture log;
    EXPECT_FALSE(times.Get(bg(), TriggerIntervalMap::Key("p1", "f9"), 1'001'000));
    EXPECT_TRUE(log.Contains("Redis 中流程 p1|f9 的触发时间 \\\"soon\\\" 不是整数")) << log.Text();
  }
  server_.Stop();
  testing::LogCapture log;
  times.Set(bg(), key, 1'000'000, 600);
  EXPECT_EQ(times.Get(bg(), key, 1'001'000), 1'000'000);
  EXPECT_TRUE(log.Contains("保存流程 p1|f1 的触发时间到 Redis 失败")) << log.Text();
  EXPECT_TRUE(log.Contains("从 Redis 读取流程 p1|f1 的触发时间失败")) << log.Text();
}
}  // namespace
}  // namespace kestrune::flow
