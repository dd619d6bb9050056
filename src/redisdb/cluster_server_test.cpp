// The cluster client against a real three-master Redis Cluster on loopback.
#include <gtest/gtest.h>

#include "src/redisdb/client.h"
#include "src/redisdb/redis_client.h"
#include "src/redisdb/redis_cluster.h"
#include "src/redisdb/slots.h"
#include "tests/support/redis_server.h"

namespace kestrune::redisdb {
namespace {
using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::RedisCluster;

// Every type gets the same address list, so the "single" test differs from the cluster ones in
// nothing but Type.
config::RedisSection clusterConfig(const std::string& type = "cluster") {
  return config::RedisSection{.Type = type, .Addrs = RedisCluster::Shared().addrs(), .Password = "", .PoolSize = 4};
}

// The count of one error prefix (MOVED, ASK) a node has answered, from INFO errorstats.
int64_t errorsOf(testing::RedisServer& node, const std::string& prefix) {
  const std::string stats = node.Cli({"INFO", "errorstats"});
  // For MOVED the tag is "errorstat_MOVED:count=", and stoll stops at the first character after
  // the digits. Redis lists a prefix only once it has answered it, so a missing tag counts as 0.
  // The counters keep growing across tests, which is why callers compare against a value taken
  // earlier.
  const std::string tag = "errorstat_" + prefix + ":count=";
  const size_t at = stats.find(tag);
  return at == std::string::npos ? 0 : std::stoll(stats.substr(at + tag.size()));
}

class RedisClusterClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The cluster is shared by all tests, so leftover keys would upset the exact counts they
    // check. FLUSHALL removes data only; a test that moves a slot has to put it back itself.
    for (size_t i = 0; i < cluster_.size(); ++i) cluster_.node(i).Cli({"FLUSHALL"});
    auto db = NewRedisDB(clusterConfig());
    ASSERT_TRUE(db) << db.error().Text();
    db_ = std::move(*db);
  }
  void TearDown() override { db_.cleanup(); }
  Client& client() { return *db_.client; }
  // Gives access to Do, which Client does not offer. The cast is to a reference, so a client of
  // another kind throws std::bad_cast instead of yielding null.
  RedisClusterClient& raw() { return dynamic_cast<RedisClusterClient&>(*db_.client); }

  // A key (hash tag included) whose slot node `n` serves.
  std::string keyOn(size_t n, const std::string& name) {
    // Only the text between the braces is hashed, so the name has no say in the slot: keyOn(0,
    // "a") and keyOn(0, "d") stop at the same number and share a slot. The loop has no upper
    // bound, so `n` must be a node that serves slots.
    for (int i = 0;; ++i) {
      const std::string key = "{" + std::to_string(i) + "}" + name;
      if (cluster_.NodeOfSlot(KeySlot(key)) == n) return key;
    }
  }

  RedisCluster& cluster_ = RedisCluster::Shared();
  RedisDB db_;
  Context ctx_;
};

TEST_F(RedisClusterClientTest, ClusterTypeInAnyLetterCaseSpreadsKeysOverTheMasters) {
  for (const std::string type : {"cluster", "Cluster", "CLUSTER"}) {
    auto db = NewRedisDB(clusterConfig(type));
    ASSERT_TRUE(db) << type << ": " << db.error().Text();
    ASSERT_NE(dynamic_cast<RedisClusterClient*>(db->client.get()), nullptr) << type;
    // The type's spelling is part of the key, so the three rounds write 90 different keys rather
    // than the same 30.
    for (int i = 0; i < 30; ++i) {
      ASSERT_TRUE(db->client->Set(ctx_, type + std::to_string(i), i, milliseconds(0))) << type << i;
    }
    for (int i = 0; i < 30; ++i) EXPECT_EQ(db->client->Get(ctx_, type + std::to_string(i)), std::to_string(i));
    db->cleanup();
  }
  // The keys carry no hash tag and are hashed whole, which scatters them; each master must have
  // received at least one.
  for (size_t n = 0; n < cluster_.size(); ++n) EXPECT_GT(std::stoi(cluster_.node(n).Cli({"DBSIZE"})), 0) << n;
}

// The plain client does not follow redirections: a key of another node comes back as the server's
// MOVED error.
TEST_F(RedisClusterClientTest, SingleTypeUsesTheFirstAddressOnly) {
  auto db = NewRedisDB(clusterConfig("single"));
  ASSERT_TRUE(db) << db.error().Text();
  auto* single = dynamic_cast<RedisClient*>(db->client.get());
  ASSERT_NE(single, nullptr);
  EXPECT_EQ(single->addr(), cluster_.node(0).addr());
  EXPECT_TRUE(db->client->Set(ctx_, keyOn(0, "here"), "v", milliseconds(0)));
  auto elsewhere = db->client->Set(ctx_, keyOn(1, "there"), "v", milliseconds(0));
  ASSERT_FALSE(elsewhere);
  // rfind with position 0 can match only at the start, so this checks a prefix. The slot and
  // address that follow vary and are left to the failure message.
  EXPECT_EQ(elsewhere.error().Text().rfind("MOVED ", 0), 0u) << elsewhere.error().Text();
  db->cleanup();
}

TEST_F(RedisClusterClientTest, DelAndExistsAreSplitBySlot) {
  // The first and last key share a slot on node 0 and the others live on nodes 1 and 2, so one
  // call covers both grouping within a slot and splitting between nodes.
  const Keys keys = {keyOn(0, "a"), keyOn(1, "b"), keyOn(2, "c"), keyOn(0, "d")};
  for (const auto& k : keys) ASSERT_TRUE(client().Set(ctx_, k, 1, milliseconds(0)));
  // The answer is the sum of the partial counts: 2 from node 0, 1 each from nodes 1 and 2, and
  // nothing for "absent".
  EXPECT_EQ(client().Exists(ctx_, {keys[0], keys[1], keys[2], keys[3], "absent"}), 4);
  EXPECT_EQ(client().Del(ctx_, {keys[1], keys[2], "absent"}), 2);
  // Del removed keys[1] and keys[2], so only the two keys on node 0 are left.
  EXPECT_EQ(client().Exists(ctx_, keys), 2);
}

TEST_F(RedisClusterClientTest, OtherCommandsOverSeveralSlotsAreRefused) {
  const std::string a = keyOn(0, "a"), b = keyOn(1, "b");
  // The counts of DEL and EXISTS can be added up, but MGET is refused by the client itself, as the
  // "redis: " prefix of the error shows.
  auto refused = raw().Do(ctx_, {"MGET", a, b});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "redis: CROSSSLOT the keys of MGET map to different hash slots");
  auto same_slot = raw().Do(ctx_, {"MGET", "{t}a", "{t}b"});
  // Neither key exists, yet MGET answers one element per key, so two nil elements are a success.
  ASSERT_TRUE(same_slot) << same_slot.error().Text();
  EXPECT_EQ(same_slot->elements.size(), 2u);
}

TEST_F(RedisClusterClientTest, FollowsMovedAfterASlotMoves) {
  const std::string key = keyOn(0, "moving");
  const int slot = KeySlot(key);
  ASSERT_TRUE(client().HSet(ctx_, key, FieldValues{"f", "v"}));  // the client now knows node 0 serves it
  // The servers change owner here while the client still holds its old slot map, which is what
  // provokes the redirection.
  cluster_.MoveSlot(slot, 1);
  const int64_t moved_before = errorsOf(cluster_.node(0), "MOVED");

  EXPECT_EQ(client().HGet(ctx_, key, "f"), "v");  // node 0 answers MOVED, node 1 the value
  // Exactly one MOVED: the retry went to node 1, and the next read must not add another.
  EXPECT_EQ(errorsOf(cluster_.node(0), "MOVED"), moved_before + 1);
  EXPECT_EQ(client().HGet(ctx_, key, "f"), "v");  // straight to node 1 now
  EXPECT_EQ(errorsOf(cluster_.node(0), "MOVED"), moved_before + 1);

  // A batch meets the same move: its redirected command is sent again alone.
  auto fresh = NewRedisDB(clusterConfig());
  auto for_tx = NewRedisDB(clusterConfig());
  ASSERT_TRUE(fresh && for_tx);
  // Both new clients learned their map while node 1 served the slot, so moving it back makes both
  // stale. There are two of them because the redirection met by the transaction would otherwise
  // teach the pipeline's client the new owner. It also restores the shared cluster's layout.
  cluster_.MoveSlot(slot, 0);
  // A transaction meets it too: the whole of it is sent again to the new master.
  const int64_t moved_by_1 = errorsOf(cluster_.node(1), "MOVED");
  auto tx = for_tx->client->TxPipeline();
  auto tx_set = tx->HSet(key, {"g", "w"});
  auto tx_get = tx->HGet(key, "f");
  EXPECT_TRUE(tx->Exec(ctx_));
  // "g" is a new field, so HSET counts 1; "f" was written before the moves and travelled with the
  // slot.
  EXPECT_EQ(tx_set.Get(), 1);
  EXPECT_EQ(tx_get.Get(), "v");
  // Not an exact count, since each command queued in the transaction can draw a MOVED of its own.
  EXPECT_GT(errorsOf(cluster_.node(1), "MOVED"), moved_by_1);
  for_tx->cleanup();

  auto pipe = fresh->client->Pipeline();
  auto got = pipe->HGet(key, "f");
  auto other = pipe->Get(keyOn(2, "absent"));
  // Exec reports the first failure of the batch, and a missing key counts as one. The ErrNil
  // therefore belongs to the GET, while the redirected HGET succeeds.
  EXPECT_TRUE(pipe->Exec(ctx_).error().Is(ErrNil()));
  EXPECT_EQ(got.Get(), "v");
  EXPECT_TRUE(other.Get().error().Is(ErrNil()));
  fresh->cleanup();
}

TEST_F(RedisClusterClientTest, FollowsAskWhileASlotIsMoving) {
  const std::string old_key = keyOn(2, "old");
  const int slot = KeySlot(old_key);
  const std::string new_key = old_key + ":new";  // same hash tag, same slot
  ASSERT_TRUE(client().Set(ctx_, old_key, "old", milliseconds(0)));
  // From here node 2 still owns the slot but answers ASK for keys it does not hold, pointing to
  // node 0.
  cluster_.BeginSlotMove(slot, 0);
  const int64_t ask_before = errorsOf(cluster_.node(2), "ASK");

  EXPECT_EQ(client().Get(ctx_, old_key), "old");                     // still on node 2
  EXPECT_TRUE(client().Set(ctx_, new_key, "new", milliseconds(0)));  // node 2 says ASK; written on node 0
  EXPECT_EQ(client().Get(ctx_, new_key), "new");
  // One ASK for the SET and one for the GET of the new key. An ASK holds for a single command and
  // must not change the slot map, so the second command asks node 2 again; the old key caused
  // none.
  EXPECT_EQ(errorsOf(cluster_.node(2), "ASK"), ask_before + 2);

  cluster_.FinishSlotMove(slot, 0);
  EXPECT_EQ(cluster_.node(0).Cli({"GET", new_key}), "new");
  EXPECT_EQ(client().Get(ctx_, old_key), "old");
  // Later tests share this cluster, so the slot returns to its first owner.
  cluster_.MoveSlot(slot, 2);
}

TEST_F(RedisClusterClientTest, PipelineSpansTheNodes) {
  const std::string a = keyOn(0, "a"), b = keyOn(1, "b"), c = keyOn(2, "c");
  auto pipe = client().Pipeline();
  auto sets = {pipe->HSet(a, FieldValues{"f", "A"}), pipe->HSet(b, FieldValues{"f", "B"}),
               pipe->HSet(c, FieldValues{"f", "C"})};
  // Queued after the writes and before the Del, so a result of 3 shows that each node ran its
  // share in queue order and that the partial counts were added.
  auto exists = pipe->Exists({a, b, c});
  auto ga = pipe->HGet(a, "f");
  auto gc = pipe->HGet(c, "f");
  auto del = pipe->Del({a, b});
  ASSERT_TRUE(pipe->Exec(ctx_));
  for (const auto& s : sets) EXPECT_EQ(s.Get(), 1);
  EXPECT_EQ(exists.Get(), 3);
  EXPECT_EQ(ga.Get(), "A");
  EXPECT_EQ(gc.Get(), "C");
  EXPECT_EQ(del.Get(), 2);
  // Only `c` survives the Del.
  EXPECT_EQ(client().Exists(ctx_, {a, b, c}), 1);
}

TEST_F(RedisClusterClientTest, TxPipelineNeedsAllKeysInOneSlot) {
  auto tx = client().TxPipeline();
  auto first = tx->HSet("{order}1", FieldValues{"f", 1});
  // With a time to live this travels as SET ... EX 10 NX, whose OK reply becomes true.
  auto second = tx->SetNX("{order}2", "x", seconds(10));
  ASSERT_TRUE(tx->Exec(ctx_));
  EXPECT_EQ(first.Get(), 1);
  EXPECT_EQ(second.Get(), true);

  const std::string a = keyOn(0, "a"), b = keyOn(1, "b");
  auto cross = client().TxPipeline();
  auto sa = cross->Set(a, 1, milliseconds(0));
  auto sb = cross->Set(b, 2, milliseconds(0));
  auto r = cross->Exec(ctx_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "redis: CROSSSLOT the keys of a transaction map to different hash slots");
  // Every command of a refused transaction carries the same error that Exec returns.
  EXPECT_EQ(sb.Get().error(), r.error());
  EXPECT_EQ(client().Exists(ctx_, {a, b}), 0);  // nothing was sent
}

TEST_F(RedisClusterClientTest, UnlockRunsOnTheNodeOfTheKey) {
  // With the script caches empty, the first Unlock on each node gets NOSCRIPT and must fall back
  // to EVAL; the second can find the script cached.
  for (size_t n = 0; n < cluster_.size(); ++n) cluster_.node(n).Cli({"SCRIPT", "FLUSH"});
  for (size_t n = 0; n < cluster_.size(); ++n) {
    const std::string lock = keyOn(n, "lock");
    ASSERT_TRUE(client().Set(ctx_, lock, "mine", seconds(30)));
    // A wrong value is no error: the script answers 0 and leaves the lock in place, so the result
    // alone does not tell whether the lock was released.
    EXPECT_TRUE(client().Unlock(ctx_, lock, "theirs"));
    EXPECT_EQ(client().Get(ctx_, lock), "mine");
    EXPECT_TRUE(client().Unlock(ctx_, lock, "mine"));
    EXPECT_EQ(client().Exists(ctx_, {lock}), 0) << n;
  }
}

TEST_F(RedisClusterClientTest, StartFailsWithoutAReachableNode) {
  const std::string nowhere = "127.0.0.1:" + std::to_string(testing::FreePort());
  auto db = NewRedisDB({.Type = "cluster", .Addrs = {nowhere}, .Password = "", .PoolSize = 0});
  ASSERT_FALSE(db);
  // The text shows each layer in turn: the ping at start, the slot map it needs, and the dial that
  // failed.
  EXPECT_EQ(db.error().Text(), "Redis客户端Ping错误: redis: cannot read the cluster slot map: redis: dial " + nowhere +
                                   ": Connection refused");
  // These servers run without a password and answer AUTH with an error, so a reachable node can
  // fail the start too. Only the beginning of the server's wording is compared.
  auto wrong = NewRedisDB({.Type = "cluster", .Addrs = cluster_.addrs(), .Password = "pw", .PoolSize = 0});
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().Text().find("Redis客户端Ping错误: redis: cannot read the cluster slot map: ERR AUTH"),
            std::string::npos)
      << wrong.error().Text();
}
}  // namespace
}  // namespace kestrune::redisdb
