/*
 * Checks the slot arithmetic against fixed values, without a server. Replies are built by hand
 * with the Reply factories and given straight to the parsers. Most tests walk a table of cases,
 * and the loops over keys and commands print the failing input.
 */
#include "src/redisdb/slots.h"

#include <gtest/gtest.h>

namespace kestrune::redisdb {
namespace {

TEST(KeySlotTest, HashesTheKeyOrItsHashTag) {
  struct Case {
    std::string_view key;
    int want;
  };
  const Case cases[] = {
      {"foo", 12182},
      {"bar", 5061},
      {"hello", 866},
      {"", 0},
      {"{foo}.anything", 12182},  // only the tag counts
      {"x{bar}y{hello}", 5061},   // the first tag
  };
  for (const Case& c : cases) EXPECT_EQ(KeySlot(c.key), c.want) << "key: " << c.key;
  // 0x31C3 is the published check value of CRC16 XMODEM for these nine digits.
  EXPECT_EQ(CRC16("123456789"), 0x31C3);
  // An empty tag does not count, so "{}foo" is hashed whole, braces included.
  EXPECT_NE(KeySlot("{}foo"), KeySlot("foo"));
  EXPECT_EQ(KeySlot("foo{{bar}}zap"), CRC16("{bar") % kSlotCount);
}

TEST(CommandKeysTest, FindsTheKeysOfEachCommandShape) {
  struct Case {
    Args args;
    std::vector<std::string_view> want;
  };
  // The lower-case "get" shows that names match in either case. In the EVALSHA row the count of 1
  // keeps "token" out of the keys.
  const Case cases[] = {
      {{"PING"}, {}},
      {{"get", "k"}, {"k"}},
      {{"HSET", "h", "f", "v"}, {"h"}},
      {{"DEL", "a", "b", "c"}, {"a", "b", "c"}},
      {{"EXISTS", "a"}, {"a"}},
      {{"MSET", "a", "1", "b", "2"}, {"a", "b"}},
      {{"EVALSHA", "sha", "1", "lock", "token"}, {"lock"}},
      {{"EVAL", "return 1", "0"}, {}},
      {{"CLUSTER", "SLOTS"}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(CommandKeys(c.args), c.want) << "command: " << c.args[0];
}

TEST(CommandSlotTest, TellsSingleSlotKeylessAndCrossSlotApart) {
  EXPECT_EQ(CommandSlot({"PING"}), -1);
  EXPECT_EQ(CommandSlot({"GET", "foo"}), 12182);
  EXPECT_EQ(CommandSlot({"DEL", "{t}a", "{t}b"}), KeySlot("t"));
  EXPECT_EQ(CommandSlot({"DEL", "foo", "bar"}), std::nullopt);
  EXPECT_TRUE(SplittableBySlot({"del", "foo", "bar"}));
  EXPECT_TRUE(SplittableBySlot({"EXISTS", "foo", "bar"}));
  // MGET answers with an array of values, which cannot be summed as the integer counts of DEL and
  // EXISTS can.
  EXPECT_FALSE(SplittableBySlot({"MGET", "foo", "bar"}));
}

TEST(ParseRedirectTest, ReadsMovedAndAskOnly) {
  auto moved = ParseRedirect(Reply::Err("MOVED 3999 127.0.0.1:6381"));
  ASSERT_TRUE(moved);
  EXPECT_FALSE(moved->ask);
  EXPECT_EQ(moved->slot, 3999);
  EXPECT_EQ(moved->addr, "127.0.0.1:6381");
  auto ask = ParseRedirect(Reply::Err("ASK 12 10.0.0.2:7000"));
  ASSERT_TRUE(ask);
  EXPECT_TRUE(ask->ask);
  EXPECT_EQ(ask->slot, 12);

  // Each fails a different check: not an error reply, another prefix, a slot that is no number, a
  // slot out of range, no space after the slot, an empty address.
  const Reply not_redirects[] = {
      Reply::Status("MOVED 1 a:1"),  Reply::Err("ERR wrong"), Reply::Err("MOVED x a:1"),
      Reply::Err("MOVED 99999 a:1"), Reply::Err("MOVED 1"),   Reply::Err("ASK 1 "),
  };
  for (const Reply& r : not_redirects) EXPECT_FALSE(ParseRedirect(r)) << r.str;
}

// A node entry of CLUSTER SLOTS: host, port, id. The parser reads the first two.
Reply node(std::string host, int64_t port) {
  return Reply::Array({Reply::String(std::move(host)), Reply::Integer(port), Reply::String("id")});
}

TEST(ParseClusterSlotsTest, MapsEveryRangeToItsMaster) {
  // The first range also lists a replica on port 7003, which must not be counted among the three
  // masters. The last range stops at 16000 to leave some slots without an owner.
  const Reply reply = Reply::Array({
      Reply::Array({Reply::Integer(0), Reply::Integer(5460), node("127.0.0.1", 7000), node("127.0.0.1", 7003)}),
      Reply::Array({Reply::Integer(5461), Reply::Integer(10922), node("", 7001)}),
      Reply::Array({Reply::Integer(10923), Reply::Integer(16000), node("127.0.0.1", 7002)}),
  });
  auto map = ParseClusterSlots(reply, "10.1.1.1");
  ASSERT_TRUE(map) << map.error().Text();
  EXPECT_EQ(map->Master(0), "127.0.0.1:7000");
  EXPECT_EQ(map->Master(5460), "127.0.0.1:7000");
  EXPECT_EQ(map->Master(5461), "10.1.1.1:7001");  // empty host: the host we asked
  EXPECT_EQ(map->Master(16000), "127.0.0.1:7002");
  EXPECT_EQ(map->Master(16001), "");  // served by nobody
  EXPECT_EQ(map->masters.size(), 3u);
}

TEST(ParseClusterSlotsTest, RefusesMalformedReplies) {
  // In order: not an array, no ranges at all, a range without a master, a range running backwards,
  // and an end one past the last slot, 16383.
  const Reply cases[] = {
      Reply::Integer(1),
      Reply::Array({}),
      Reply::Array({Reply::Array({Reply::Integer(0), Reply::Integer(1)})}),
      Reply::Array({Reply::Array({Reply::Integer(5), Reply::Integer(1), node("h", 1)})}),
      Reply::Array({Reply::Array({Reply::Integer(0), Reply::Integer(16384), node("h", 1)})}),
  };
  for (const Reply& r : cases) EXPECT_FALSE(ParseClusterSlots(r, "h"));
  // An error reply keeps the server's own text instead of being reported as malformed.
  auto err = ParseClusterSlots(Reply::Err("ERR This instance has cluster support disabled"), "h");
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Text(), "ERR This instance has cluster support disabled");
}
}  // namespace
}  // namespace kestrune::redisdb
