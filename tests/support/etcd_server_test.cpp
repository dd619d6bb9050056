/*
 * Checks the launcher against real etcd and etcdctl programs: a write and a read, a port that
 * closes on Stop, and a refusal without credentials.
 */
#include "tests/support/etcd_server.h"

#include <gtest/gtest.h>

namespace kestrune::testing {
namespace {

TEST(EtcdServerTest, StartsAnswersAndStops) {
  EtcdServer server;
  server.Put("/smoke/key", "value");
  std::string out;
  ASSERT_EQ(server.Ctl({"get", "/smoke/key", "--print-value-only"}, &out), 0) << out;
  EXPECT_EQ(out, "value\n");
  server.Stop();
  EXPECT_FALSE(WaitForPort(server.ClientPort(), std::chrono::milliseconds(200)));
}

TEST(EtcdServerTest, RefusesAnonymousCallsWithAuthentication) {
  EtcdServer server("secret-pw");
  server.Put("/smoke/key", "value");
  std::string out;
  // Calls etcdctl directly, because Ctl would add the root credentials here.
  const int anonymous =
      RunCommand({"etcdctl", "--endpoints=" + server.Endpoint(), "get", "/smoke/key"}, &out, {{"ETCDCTL_API", "3"}});
  EXPECT_NE(anonymous, 0) << out;
}
}  // namespace
}  // namespace kestrune::testing
