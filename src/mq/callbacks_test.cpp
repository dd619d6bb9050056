#include "src/mq/callbacks.h"

#include <gtest/gtest.h>

#include "src/mq/fake_mq.h"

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

TEST(CallbacksDeathTest, AReceiverErrorEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    Callbacks::Event event;
    std::string want;
  };
  const Case cases[] = {
      {Callbacks::Event::kConnect, "connect callback err, 再次启动实时数据订阅错误: refused"},
      {Callbacks::Event::kLost, "lost callback err, 再次启动实时数据订阅错误: refused"},
  };
  for (const Case& c : cases) {
    EXPECT_EXIT(
        {
          std::vector<std::string> log;
          FakeMQ mq;
          Callbacks callbacks;
          callbacks.Add(std::make_shared<Recorder>("r", log, Error::New("再次启动实时数据订阅错误: refused")));
          callbacks.Notify(c.event, mq);
        },
        ::testing::ExitedWithCode(1), c.want);
  }
}
}  // namespace
}  // namespace kestrune::mq
