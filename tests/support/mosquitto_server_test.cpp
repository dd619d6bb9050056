/*
 * Tests the broker launcher from a client's side, by the exit status of mosquitto_pub. One case
 * covers anonymous access across a stop and a start, the other a broker with one configured user.
 */
#include "tests/support/mosquitto_server.h"

#include <gtest/gtest.h>

namespace kestrune::testing {
namespace {

// Returns the exit status, 0 on success; `credentials` are extra arguments, and an empty list
// makes an anonymous client.
int publish(int port, const std::vector<std::string>& credentials) {
  std::vector<std::string> argv = {
      "mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(port), "-t", "t", "-m", "x"};
  argv.insert(argv.end(), credentials.begin(), credentials.end());
  return RunCommand(argv);
}

TEST(MosquittoServerTest, AcceptsClientsAndRestartsOnTheSamePort) {
  MosquittoServer server;
  EXPECT_EQ(publish(server.port(), {}), 0) << server.LogTail();
  server.Stop();
  EXPECT_FALSE(server.Running());
  EXPECT_NE(publish(server.port(), {}), 0);
  server.Start();
  EXPECT_EQ(publish(server.port(), {}), 0) << server.LogTail();
}

TEST(MosquittoServerTest, WithAUserLetsInOnlyThatUser) {
  MosquittoServer server({.user = "alice", .password = "s3cret", .extra_config = ""});
  EXPECT_EQ(publish(server.port(), {"-u", "alice", "-P", "s3cret"}), 0) << server.LogTail();
  EXPECT_NE(publish(server.port(), {"-u", "alice", "-P", "wrong"}), 0);
  // With a user configured the file says allow_anonymous false, so a client without a name is
  // refused too.
  EXPECT_NE(publish(server.port(), {}), 0);
}
}  // namespace
}  // namespace kestrune::testing
