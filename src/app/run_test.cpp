#include "src/app/run.h"

#include <signal.h>
#include <unistd.h>

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/log_capture.h"

namespace kestrune::app {
namespace {

class RunTest : public ::testing::Test {
 protected:
  testing::LogCapture log_;
};

TEST_F(RunTest, SignalDuringStartUpWaitsAndThenStops) {
  int cleanups = 0;
  auto status = RunUntilStopped(Context::Background(), [&]() -> InitFunc {
    return [&]() -> Result<base::Cleanup> {
      kill(getpid(), SIGTERM);
      return base::Cleanup([&] { ++cleanups; });
    };
  });
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(cleanups, 1);
  EXPECT_TRUE(log_.Contains("接收到信号[terminated]"));
  EXPECT_TRUE(log_.Contains("服务退出"));
}

TEST_F(RunTest, HangUpOnlyLogs) {
  int cleanups = 0;
  std::thread sender;
  auto status = RunUntilStopped(Context::Background(), [&]() -> InitFunc {
    return [&]() -> Result<base::Cleanup> {
      sender = std::thread([this] {
        kill(getpid(), SIGHUP);
        while (!log_.Contains("接收到信号[hangup]")) std::this_thread::yield();
        EXPECT_FALSE(log_.Contains("服务退出"));
        kill(getpid(), SIGINT);
      });
      return base::Cleanup([&] { ++cleanups; });
    };
  });
  sender.join();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(cleanups, 1);
  EXPECT_TRUE(log_.Contains("接收到信号[interrupt]"));
}

TEST_F(RunTest, FailedStartUpReturnsItsErrorWithoutCleanUp) {
  const Error failed = Error::New("服务名为空");
  auto status = RunUntilStopped(Context::Background(), [&]() -> InitFunc {
    return [&]() -> Result<base::Cleanup> { return Unexpected(failed); };
  });
  ASSERT_FALSE(status.has_value());
  EXPECT_TRUE(status.error().Is(failed));
  EXPECT_FALSE(log_.Contains("服务退出"));
}
}  // namespace
}  // namespace kestrune::app
