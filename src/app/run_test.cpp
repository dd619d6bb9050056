#include "src/app/run.h"

#include <signal.h>
#include <unistd.h>

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/logger/logger.h"

namespace kestrune::app {
namespace {

class Capture final : public logger::Writer {
 public:
  Result<void> Write(std::string_view line) override {
    std::lock_guard lock(mu);
    text += line;
    return {};
  }
  bool Has(std::string_view what) {
    std::lock_guard lock(mu);
    return text.find(what) != std::string::npos;
  }
  std::mutex mu;
  std::string text;
};

class RunTest : public ::testing::Test {
 protected:
  void SetUp() override { logger::SetOutput(capture_); }
  void TearDown() override { logger::SetOutput(logger::FdWriter(2)); }
  std::shared_ptr<Capture> capture_ = std::make_shared<Capture>();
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
  EXPECT_TRUE(capture_->Has("接收到信号[terminated]"));
  EXPECT_TRUE(capture_->Has("服务退出"));
}

TEST_F(RunTest, HangUpOnlyLogs) {
  int cleanups = 0;
  std::thread sender;
  auto status = RunUntilStopped(Context::Background(), [&]() -> InitFunc {
    return [&]() -> Result<base::Cleanup> {
      sender = std::thread([this] {
        kill(getpid(), SIGHUP);
        while (!capture_->Has("接收到信号[hangup]")) std::this_thread::yield();
        EXPECT_FALSE(capture_->Has("服务退出"));
        kill(getpid(), SIGINT);
      });
      return base::Cleanup([&] { ++cleanups; });
    };
  });
  sender.join();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(cleanups, 1);
  EXPECT_TRUE(capture_->Has("接收到信号[interrupt]"));
}

TEST_F(RunTest, FailedStartUpReturnsItsErrorWithoutCleanUp) {
  const Error failed = Error::New("服务名为空");
  auto status = RunUntilStopped(Context::Background(), [&]() -> InitFunc {
    return [&]() -> Result<base::Cleanup> { return Unexpected(failed); };
  });
  ASSERT_FALSE(status.has_value());
  EXPECT_TRUE(status.error().Is(failed));
  EXPECT_FALSE(capture_->Has("服务退出"));
}
}  // namespace
}  // namespace kestrune::app
