/*
 * Exercises the in-memory client through the calls that callers of a real one would make. The
 * first test goes through the Client interface, the second through a transaction, a plain pipeline
 * and a forced outage. Within each test the steps build on keys left by earlier ones, so their
 * order matters.
 */
#include "src/redisdb/fake_client.h"

#include <gtest/gtest.h>

namespace kestrune::redisdb {
namespace {
using std::chrono::milliseconds;

TEST(FakeClientTest, AnswersLikeAServer) {
  FakeClient fake;
  Client& c = fake;
  const Context ctx;
  EXPECT_TRUE(c.HGet(ctx, "h", "f").error().Is(ErrNil()));
  EXPECT_EQ(c.HSet(ctx, "h", FieldValues{"f", 1, "g", 2}), 2);
  EXPECT_EQ(c.HMSet(ctx, "h", ValueMap{{"f", "x"}}), true);
  EXPECT_EQ(c.HSetNX(ctx, "h", "f", "y"), false);
  EXPECT_EQ(c.HGetAll(ctx, "h"), (StringMap{{"f", "x"}, {"g", "2"}}));
  EXPECT_EQ(c.HMGet(ctx, "h", {"g", "none"}), (OptionalStrings{"2", std::nullopt}));
  EXPECT_EQ(c.HDel(ctx, "h", {"g", "none"}), 1);
  EXPECT_TRUE(c.Get(ctx, "h").error().Text().starts_with("WRONGTYPE"));

  EXPECT_EQ(c.SetNX(ctx, "lock", "mine", milliseconds(5000)), true);
  EXPECT_EQ(c.SetNX(ctx, "lock", "theirs", milliseconds(0)), false);
  // The call succeeds although "theirs" does not hold the lock: the script compares values,
  // deletes nothing and replies 0, so the key must still read "mine" afterwards.
  EXPECT_TRUE(c.Unlock(ctx, "lock", "theirs"));
  EXPECT_EQ(c.Get(ctx, "lock"), "mine");
  EXPECT_TRUE(c.Unlock(ctx, "lock", "mine"));
  EXPECT_EQ(c.Exists(ctx, {"lock", "h"}), 1);
  EXPECT_EQ(c.Del(ctx, {"h", "lock"}), 1);
  EXPECT_EQ(fake.Calls("HGET"), 1);
}

TEST(FakeClientTest, BatchesAndFailuresOnDemand) {
  FakeClient fake;
  const Context ctx;
  auto tx = fake.TxPipeline();
  auto set = tx->Set("k", "v", milliseconds(0));
  auto hash = tx->HSet("h", {"f", 1});
  auto get = tx->Get("k");
  ASSERT_TRUE(tx->Exec(ctx));
  EXPECT_EQ(set.Get(), "OK");
  EXPECT_EQ(get.Get(), "v");
  EXPECT_EQ(hash.Get(), 1);

  const Error down = Error::New("redis: down");
  fake.FailWith(down);
  EXPECT_EQ(fake.Get(ctx, "k").error(), down);
  auto pipe = fake.Pipeline();
  auto again = pipe->Get("k");
  EXPECT_EQ(pipe->Exec(ctx).error(), down);
  EXPECT_EQ(again.Get().error(), down);
  // Counts the GET in the transaction, the direct one and the piped one. The last two failed, but
  // the counter goes up before the failure is looked at.
  EXPECT_EQ(fake.Calls("GET"), 3);
}
}  // namespace
}  // namespace kestrune::redisdb
