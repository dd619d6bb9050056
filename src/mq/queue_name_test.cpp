#include "src/mq/queue_name.h"

#include <gtest/gtest.h>

#include <regex>

namespace kestrune::mq {
namespace {

TEST(OwnQueueNameTest, NamesTheOwnerWithCharactersAmqpAllows) {
  const QueueOwner web{"web-1", 4242, 0x9f3a01bc};
  struct Case {
    std::string base;
    QueueOwner owner;
    uint64_t n;
    std::string want;
  };
  const Case cases[] = {
      {"kestrune.scheduleFlow", web, 1, "kestrune.scheduleFlow.web-1.4242.9f3a01bc.1"},
      {"kestrune.scheduleFlow", web, 2, "kestrune.scheduleFlow.web-1.4242.9f3a01bc.2"},
      {"", {"web-1", 7, 0xab}, 1, "kestrune.web-1.7.000000ab.1"},
      {"队列 q/1", {"h\xff.lan", 7, 0}, 3, "_______q_1.h_.lan.7.00000000.3"},
      {"q", {"", 7, 0}, 1, "q.host.7.00000000.1"},
      {"q", {std::string(100, 'h'), 7, 0}, 1, "q." + std::string(64, 'h') + ".7.00000000.1"},
  };
  for (const Case& c : cases) EXPECT_EQ(OwnQueueName(c.base, c.owner, c.n), c.want) << c.base;
}

TEST(OwnQueueNameTest, ALongBaseIsCutAndTheOwnerKept) {
  const QueueOwner owner{std::string(300, 'h'), 2147483647, 0xffffffff};
  const std::string name = OwnQueueName(std::string(300, 'q'), owner, UINT64_MAX);
  EXPECT_EQ(name.size(), 127u);
  EXPECT_TRUE(name.ends_with("." + std::string(64, 'h') + ".2147483647.ffffffff.18446744073709551615")) << name;
  EXPECT_TRUE(name.starts_with("qqq")) << name;
}

TEST(ThisProcessTest, TwoClientsOfOneProcessGetTwoNames) {
  const QueueOwner a = ThisProcess(), b = ThisProcess();
  EXPECT_EQ(a.pid, b.pid);
  EXPECT_EQ(a.host, b.host);
  // Two random draws of 32 bits: equal once in four billion runs.
  EXPECT_NE(OwnQueueName("q", a, 1), OwnQueueName("q", b, 1));
  EXPECT_TRUE(std::regex_match(OwnQueueName("q", a, 1), std::regex("[A-Za-z0-9_.:-]+"))) << OwnQueueName("q", a, 1);
}
}  // namespace
}  // namespace kestrune::mq
