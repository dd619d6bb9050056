#include "tests/support/rabbitmq_server.h"

#include <fstream>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace kestrune::testing {
namespace {

// Sends the AMQP 0-9-1 protocol header and returns the first byte of the
// reply: 1 (a method frame, connection.start) from a live broker.
int greet(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  unsigned char first = 0;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const char header[] = {'A', 'M', 'Q', 'P', 0, 0, 9, 1};
    if (write(fd, header, sizeof header) == sizeof header && read(fd, &first, 1) != 1) first = 0;
  }
  close(fd);
  return first;
}

TEST(RabbitMQServerTest, SpeaksAmqpRestartsInPlaceAndStops) {
  int port;
  {
    RabbitMQServer server;
    port = server.port();
    EXPECT_EQ(greet(port), 1) << server.LogTail();
    std::string out;
    ASSERT_EQ(server.Ctl({"add_vhost", "kept"}, &out), 0) << out;
    // The pid file names the node's VM, the process a test freezes.
    std::ifstream comm("/proc/" + std::to_string(server.NodePid()) + "/comm");
    std::string name;
    comm >> name;
    EXPECT_EQ(name, "beam.smp");

    server.Stop();
    EXPECT_FALSE(server.Running());
    EXPECT_FALSE(WaitForPort(port, std::chrono::milliseconds(200)));
    server.Start();
    // The same port, node and data: what the node knew before is still there.
    EXPECT_EQ(greet(port), 1) << server.LogTail();
    ASSERT_EQ(server.Ctl({"list_vhosts"}, &out), 0) << out;
    EXPECT_NE(out.find("kept"), std::string::npos) << out;
  }
  EXPECT_FALSE(WaitForPort(port, std::chrono::milliseconds(200)));
}
}  // namespace
}  // namespace kestrune::testing
