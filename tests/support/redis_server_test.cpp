/*
 * Checks the Redis helpers against real servers: a restart on the same port, password enforcement,
 * and slot ownership with redirects in the shared cluster.
 */
#include "tests/support/redis_server.h"

#include <gtest/gtest.h>

namespace kestrune::testing {
namespace {

TEST(RedisServerTest, StartsAnswersRestartsAndStops) {
  RedisServer server;
  EXPECT_EQ(server.Cli({"PING"}), "PONG");
  EXPECT_EQ(server.Cli({"SET", "k", "v"}), "OK");
  server.Stop();
  EXPECT_FALSE(server.Running());
  EXPECT_FALSE(WaitForPort(server.port(), std::chrono::milliseconds(100)));
  server.Start();
  EXPECT_EQ(server.Cli({"GET", "k"}), "");  // nothing is kept across a restart
  EXPECT_EQ(server.Cli({"PING"}), "PONG");
}

TEST(RedisServerTest, RequiresItsPassword) {
  RedisServer server({.password = "s3cret"});
  EXPECT_EQ(server.Cli({"PING"}), "PONG");  // Cli authenticates
  std::string out;
  // Calls redis-cli directly, since Cli would add the password and hide the refusal.
  RunCommand({"redis-cli", "-p", std::to_string(server.port()), "PING"}, &out);
  EXPECT_NE(out.find("NOAUTH"), std::string::npos) << out;
}

TEST(RedisClusterTest, ThreeMastersShareAllSlots) {
  RedisCluster& cluster = RedisCluster::Shared();
  ASSERT_EQ(cluster.size(), 3u);
  EXPECT_NE(cluster.node(0).Cli({"CLUSTER", "INFO"}).find("cluster_slots_assigned:16384"), std::string::npos);
  // The first and last slots sit at opposite ends of the range, so different masters must hold
  // them.
  EXPECT_NE(cluster.NodeOfSlot(0), cluster.NodeOfSlot(16383));
  EXPECT_EQ(cluster.NodeID(0).size(), 40u);
  // A key of a slot served elsewhere is redirected.
  const size_t owner = cluster.NodeOfSlot(12182);  // the slot of "foo"
  // Adding one modulo 3 always picks a non-owner: owner 2 gives node 0. Without -c, redis-cli
  // prints the redirect instead of following it.
  const std::string reply = cluster.node((owner + 1) % 3).Cli({"GET", "foo"});
  EXPECT_EQ(reply.rfind("MOVED 12182 " + cluster.node(owner).addr(), 0), 0u) << reply;
}
}  // namespace
}  // namespace kestrune::testing
