#include "src/app/run.h"

#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/eventually.h"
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
    return [&](const Context&) -> Result<base::Cleanup> {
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
    return [&](const Context&) -> Result<base::Cleanup> {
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

// The liveness probe reads the run loop's heartbeat: it beats on while the loop
// waits for a signal and nothing else happens.
TEST_F(RunTest, TheRunLoopBeatsWhileItWaits) {
  std::thread sender;
  auto status = RunUntilStopped(Context::Background(), [&]() -> InitFunc {
    return [&](const Context&) -> Result<base::Cleanup> {
      sender = std::thread([] {
        const auto later = base::Heartbeat::Clock::now() + base::Heartbeat::kBeatEvery;
        EXPECT_TRUE(testing::Eventually(
            [&] {
              const auto last = RunLoopHeartbeat().Last();
              return last && *last > later;
            },
            std::chrono::seconds(10)));
        kill(getpid(), SIGTERM);
      });
      return base::Cleanup([] {});
    };
  });
  sender.join();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
}

TEST_F(RunTest, AStopDuringStartUpCancelsItAndEndsWithStatusZero) {
  bool canceled = false;
  int cleanups = 0;
  auto status = RunUntilStopped(Context::Background(), [&]() -> InitFunc {
    return [&](const Context& starting) -> Result<base::Cleanup> {
      kill(getpid(), SIGTERM);
      // A step that waits on a server until told to give up, then undoes the
      // steps before it.
      canceled = starting.WaitFor(std::chrono::seconds(30));
      ++cleanups;
      return Unexpected(canceled ? starting.Err() : Error::New("not canceled"));
    };
  });
  ASSERT_TRUE(status.has_value()) << status.error().Text();
  EXPECT_EQ(*status, 0);
  EXPECT_TRUE(canceled);
  EXPECT_EQ(cleanups, 1);
  for (const char* line : {"接收到信号[terminated]", "启动未完成, 放弃启动", "服务退出"}) {
    EXPECT_TRUE(log_.Contains(line)) << line << "\n" << log_.Text();
  }
}

TEST_F(RunTest, FailedStartUpReturnsItsErrorWithoutCleanUp) {
  const Error failed = Error::New("服务名为空");
  auto status = RunUntilStopped(Context::Background(), [&]() -> InitFunc {
    return [&](const Context&) -> Result<base::Cleanup> { return Unexpected(failed); };
  });
  ASSERT_FALSE(status.has_value());
  EXPECT_TRUE(status.error().Is(failed));
  EXPECT_FALSE(log_.Contains("服务退出"));
}
// A stop step that never ends until the test lets it, as a close waiting on a
// server that stopped answering.
struct Hung {
  std::promise<void> release;
  StopStep Step() {
    return {"hung", [until = release.get_future().share()] { until.wait(); }};
  }
  ~Hung() { release.set_value(); }
};

TEST_F(RunTest, StopStepsRunInOrderAndOneThatHangsIsLeftBehind) {
  struct Case {
    std::chrono::milliseconds step_limit, total_limit;
    std::string warning;
  };
  const Case cases[] = {
      {std::chrono::milliseconds(50), std::chrono::seconds(10), "停止步骤 hung 超过 50 毫秒未结束, 不再等待"},
      // Past the whole stop's limit a step still gets a moment.
      {std::chrono::seconds(10), std::chrono::milliseconds(50), "停止步骤 hung 超过 200 毫秒未结束, 不再等待"},
  };
  for (const Case& c : cases) {
    Hung hung;
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> ran;
    auto record = [&](std::string name) {
      return StopStep{name, [&mu, &cv, &ran, name] {
                        std::lock_guard lock(mu);
                        ran.push_back(name);
                        cv.notify_all();
                      }};
    };
    RunStopSteps({record("first"), hung.Step(), record("last")}, c.step_limit, c.total_limit);
    EXPECT_TRUE(log_.Contains(c.warning)) << log_.Text();
    // On a busy machine a quick step may outlast a short limit too; it ends all the same.
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(30), [&] { return ran.size() == 2; });
    EXPECT_EQ(ran, (std::vector<std::string>{"first", "last"}));
  }
}
}  // namespace
}  // namespace kestrune::app
