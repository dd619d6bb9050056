/*
 * Checks the command layer without a server: how values and expirations are written, which
 * arguments each operation produces, which input is refused, and how replies become typed results.
 * The last test drives a Pipeliner with a fake sender, which shows how refused commands, nil
 * replies and results fit together in one Exec.
 */
#include "src/redisdb/commands.h"

#include <gtest/gtest.h>

#include "src/redisdb/pipeline.h"

namespace kestrune::redisdb {
namespace {
using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(ValueTest, WritesTextsNumbersAndTruths) {
  struct Case {
    Value value;
    std::string want;
  };
  // The byte strings are built with explicit lengths because a bare literal would end at its zero
  // byte. The numbers probe the edges: the largest uint64_t, a large double written without an
  // exponent, and a float that must not show the extra digits it gains when widened to double.
  const Case cases[] = {
      {"text", "text"},
      {std::string("bytes\0x", 7), std::string("bytes\0x", 7)},
      {std::vector<uint8_t>{0x61, 0x00, 0xff}, std::string("a\0\xff", 3)},
      {42, "42"},
      {int64_t{-7}, "-7"},
      {uint64_t{18446744073709551615u}, "18446744073709551615"},
      {1.5, "1.5"},
      {1e21, "1000000000000000000000"},
      {0.1f, "0.1"},
      {true, "1"},
      {false, "0"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.value.Text(), c.want);
}

TEST(ExpirationArgsTest, SecondsWhenWholeMillisecondsOtherwise) {
  struct Case {
    Expiration ttl;
    Args want;
  };
  // 1500 ms must stay in milliseconds, as whole seconds would cut it to 1. Zero and negative times
  // give no arguments, which means no expiry.
  const Case cases[] = {
      {milliseconds(0), {}},          {milliseconds(-5), {}},
      {seconds(10), {"EX", "10"}},    {milliseconds(1500), {"PX", "1500"}},
      {milliseconds(1), {"PX", "1"}},
  };
  for (const Case& c : cases) EXPECT_EQ(ExpirationArgs(c.ttl), c.want) << c.ttl.count() << "ms";
}

TEST(CommandsTest, BuildTheRedisCommandOfEachOperation) {
  struct Case {
    Args got, want;
  };
  // The HMSET case lists "b" before "a" but expects "a" first: the map's own order decides the
  // arguments. The last two cases show SetNX switching commands when a time to live is given.
  const Case cases[] = {
      {cmd::Del({"a", "b"}).args, {"DEL", "a", "b"}},
      {cmd::Exists({"a"}).args, {"EXISTS", "a"}},
      {cmd::HDel("h", {"f"}).args, {"HDEL", "h", "f"}},
      {cmd::HMGet("h", {"f", "g"}).args, {"HMGET", "h", "f", "g"}},
      {cmd::HSet("h", FieldValues{"f", 1, "g", true}).args, {"HSET", "h", "f", "1", "g", "1"}},
      {cmd::HMSet("h", ValueMap{{"b", 2.5}, {"a", "x"}}).args, {"HMSET", "h", "a", "x", "b", "2.5"}},
      {cmd::HSetNX("h", "f", 3).args, {"HSETNX", "h", "f", "3"}},
      {cmd::Set("k", "v", seconds(0)).args, {"SET", "k", "v"}},
      {cmd::Set("k", "v", milliseconds(2500)).args, {"SET", "k", "v", "PX", "2500"}},
      {cmd::SetNX("k", "v", seconds(0)).args, {"SETNX", "k", "v"}},
      {cmd::SetNX("k", "v", seconds(3)).args, {"SET", "k", "v", "EX", "3", "NX"}},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.want[0];
}

TEST(CommandsTest, RefusesInputThatMakesNoCommand) {
  struct Case {
    Error got;
    std::string want;
  };
  // An odd pair list, an empty one and an empty map are all refused, and the message gives the
  // number of values received.
  const Case cases[] = {
      {cmd::Del({}).invalid, "redis: DEL needs at least one argument"},
      {cmd::HMGet("h", {}).invalid, "redis: HMGET needs at least one argument"},
      {cmd::HSet("h", FieldValues{"f"}).invalid, "redis: HSET needs field-value pairs, got 1 values"},
      {cmd::HMSet("h", FieldValues{}).invalid, "redis: HMSET needs field-value pairs, got 0 values"},
      {cmd::HSet("h", ValueMap{}).invalid, "redis: HSET needs field-value pairs, got 0 values"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got.Text(), c.want);
}

TEST(ReplyTest, ConvertsRepliesAndTellsNilFromFailures) {
  // Booleans arrive in several shapes: integers from HSETNX and SETNX, OK or nil from SET with NX.
  EXPECT_EQ(AsBool(Reply::Integer(1)), true);
  EXPECT_EQ(AsBool(Reply::Integer(0)), false);
  EXPECT_EQ(AsBool(Reply::Status("OK")), true);
  EXPECT_EQ(AsBool(Reply{}), false);  // SET ... NX on an existing key
  // The same nil that means false to AsBool is ErrNil to AsString, so a missing key can be told
  // from an empty string and from a real failure.
  EXPECT_TRUE(AsString(Reply{}).error().Is(ErrNil()));
  const auto wrong = AsString(Reply::Err("WRONGTYPE Operation against a key holding the wrong kind of value"));
  EXPECT_FALSE(wrong.error().Is(ErrNil()));
  EXPECT_EQ(wrong.error().Text(), "WRONGTYPE Operation against a key holding the wrong kind of value");
  // Converters do not coerce: the string "1" is not accepted as an integer.
  EXPECT_EQ(AsInteger(Reply::String("1")).error().Text(), "redis: unexpected string reply, want integer");
  EXPECT_EQ(AsStringMap(Reply::Array({Reply::String("f"), Reply::String("v")})), (StringMap{{"f", "v"}}));
  EXPECT_EQ(AsOptionalStrings(Reply::Array({Reply::String("v"), Reply{}})), (OptionalStrings{"v", std::nullopt}));
  const Error down = Error::New("redis: read 127.0.0.1:1: i/o timeout");
  // A transport error passes through a converter unchanged, so callers can still compare it.
  EXPECT_EQ(AsInteger(Unexpected(down)).error(), down);
}

TEST(PipelinerTest, FillsResultsInOrderAndReturnsTheFirstFailure) {
  std::vector<Args> sent;
  // The fake sender records what reaches it, then answers nil to HGET and the integer 2 to the
  // rest.
  Pipeliner pipe([&sent](const Context&, const std::vector<const Args*>& cmds) {
    std::vector<Result<Reply>> out;
    for (const Args* a : cmds) {
      sent.push_back(*a);
      out.emplace_back(a->front() == "HGET" ? Reply{} : Reply::Integer(2));
    }
    return out;
  });
  auto del = pipe.Del({"a", "b"});
  auto refused = pipe.HSet("h", FieldValues{"f"});
  auto missing = pipe.HGet("h", "f");
  EXPECT_TRUE(del.Get().error().Is(ErrNotExecuted()));
  // The refused HSET counts towards Len, because its result still has a place in the queue.
  EXPECT_EQ(pipe.Len(), 3u);

  auto r = pipe.Exec(Context::Background());
  EXPECT_EQ(sent, (std::vector<Args>{{"DEL", "a", "b"}, {"HGET", "h", "f"}}));  // the refused one is not sent
  EXPECT_EQ(del.Get(), 2);
  EXPECT_EQ(refused.Get().error().Text(), "redis: HSET needs field-value pairs, got 1 values");
  EXPECT_TRUE(missing.Get().error().Is(ErrNil()));
  ASSERT_FALSE(r);
  // The refused HSET was queued before the HGET that found nothing, so its error is the one Exec
  // returns, although it was never sent.
  EXPECT_EQ(r.error(), refused.Get().error());
  // Exec empties the queue even when it fails, while the results handed out earlier stay readable.
  EXPECT_EQ(pipe.Len(), 0u);
}
}  // namespace
}  // namespace kestrune::redisdb
