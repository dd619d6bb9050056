#include "src/mq/callbacks.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>

#include "src/mq/fake_mq.h"
#include "tests/support/log_capture.h"

namespace kestrune::mq {
namespace {

class Recorder : public Callback {
 public:
  Recorder(std::string name, std::vector<std::string>& log, Error fail = {})
      : name_(std::move(name)), log_(log), fail_(std::move(fail)) {}
  Result<void> Connect(MQ&) override { return record("connect"); }
  Result<void> Lost(MQ&) override { return record("lost"); }

 private:
  Result<void> record(const std::string& event) {
    log_.push_back(name_ + ":" + event);
    if (fail_) return Unexpected(fail_);
    return {};
  }
  std::string name_;
  std::vector<std::string>& log_;
  Error fail_;
};

TEST(CallbacksTest, NotifiesInRegistrationOrder) {
  std::vector<std::string> log;
  FakeMQ mq;
  Callbacks callbacks;
  callbacks.Add(std::make_shared<Recorder>("first", log));
  callbacks.Add(std::make_shared<Recorder>("second", log));
  callbacks.Notify(Callbacks::Event::kLost, mq);
  callbacks.Notify(Callbacks::Event::kConnect, mq);
  EXPECT_EQ(log, (std::vector<std::string>{"first:lost", "second:lost", "first:connect", "second:connect"}));
  callbacks.Clear();
  callbacks.Notify(Callbacks::Event::kConnect, mq);
  EXPECT_EQ(log.size(), 4u);
}

// Fails its first `failures` calls of each kind; counts the calls and lets a
// test wait for a number of them. Thread-safe.
class Flaky : public Callback {
 public:
  explicit Flaky(int failures) : failures_(failures) {}
  Result<void> Connect(MQ&) override { return call(connects_); }
  Result<void> Lost(MQ&) override { return call(losts_); }
  Result<void> Restored(MQ&) override { return call(restoreds_); }
  int connects() {
    std::lock_guard lock(mu_);
    return connects_;
  }
  int losts() {
    std::lock_guard lock(mu_);
    return losts_;
  }
  int restoreds() {
    std::lock_guard lock(mu_);
    return restoreds_;
  }
  bool WaitForConnects(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return connects_ >= n; });
  }

 private:
  Result<void> call(int& calls) {
    std::lock_guard lock(mu_);
    ++calls;
    cv_.notify_all();
    if (calls <= failures_) return Unexpected(Error::New("再次启动实时数据订阅错误: refused"));
    return {};
  }
  const int failures_;
  std::mutex mu_;
  std::condition_variable cv_;
  int connects_ = 0, losts_ = 0, restoreds_ = 0;
};

TEST(CallbacksTest, AReceiverErrorIsLoggedAndTheProcessGoesOn) {
  struct Case {
    Callbacks::Event event;
    std::string line;
    int connects, losts, restoreds;  // calls made
  };
  const Case cases[] = {
      // Subscribing again is tried once more at once, and succeeds.
      {Callbacks::Event::kConnect, "level=error msg=\"connect callback err, 再次启动实时数据订阅错误: refused\"", 2, 0,
       0},
      // A lost connection has nothing to retry: the next connection notifies again.
      {Callbacks::Event::kLost, "level=error msg=\"lost callback err, 再次启动实时数据订阅错误: refused\"", 0, 1, 0},
      // Nor has a reconnection whose subscriptions are back: the next one notifies again.
      {Callbacks::Event::kRestored, "level=error msg=\"restored callback err, 再次启动实时数据订阅错误: refused\"", 0,
       0, 1},
  };
  for (const Case& c : cases) {
    testing::LogCapture log;
    FakeMQ mq;
    Callbacks callbacks;
    auto flaky = std::make_shared<Flaky>(1);
    callbacks.Add(flaky);
    callbacks.Notify(c.event, mq);
    EXPECT_EQ(flaky->connects(), c.connects);
    EXPECT_EQ(flaky->losts(), c.losts);
    EXPECT_EQ(flaky->restoreds(), c.restoreds);
    EXPECT_EQ(testing::Occurrences(log.Text(), c.line), 1u) << log.Text();
    if (c.event == Callbacks::Event::kConnect) {
      EXPECT_TRUE(log.Contains("connect callback ok at attempt 2")) << log.Text();
    }
  }
}

TEST(CallbacksTest, RetriesGoOnOnTheBackOffUntilTheConnectionChangesOrTheTransportCloses) {
  struct Case {
    std::string name;
    std::function<void(Callbacks&)> end;
  };
  const Case cases[] = {
      {"interrupt", [](Callbacks& c) { c.Interrupt(); }},
      {"clear", [](Callbacks& c) { c.Clear(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture log;
    FakeMQ mq;
    Callbacks callbacks;
    auto refused = std::make_shared<Flaky>(1 << 30);
    callbacks.Add(refused);
    auto notified = std::async(std::launch::async, [&] { callbacks.Notify(Callbacks::Event::kConnect, mq); });
    // The first call and the retry made at once; the next waits a second.
    ASSERT_TRUE(refused->WaitForConnects(2));
    c.end(callbacks);
    ASSERT_EQ(notified.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    const int calls = refused->connects();
    EXPECT_GE(calls, 2);
    EXPECT_EQ(testing::Occurrences(log.Text(), "connect callback err, "), static_cast<size_t>(calls));
  }
}
}  // namespace
}  // namespace kestrune::mq
