/*
 * Opens a loopback listening socket and holds accepted connections without reading or writing,
 * until the destructor closes them all.
 */
#include "tests/support/silent_listener.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kestrune::testing {

SilentListener::SilentListener(int port) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
  const int on = 1;
  setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  // With port 0 the kernel chooses at bind, and getsockname writes its choice back into addr. On
  // failure the test is marked failed and port_ stays 0.
  if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd_, 16) != 0 ||
      getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ADD_FAILURE() << "cannot listen on 127.0.0.1:" << port << ": " << std::strerror(errno);
    return;
  }
  port_ = ntohs(addr.sin_port);
}

SilentListener::~SilentListener() {
  for (int fd : accepted_) close(fd);
  close(fd_);
}

bool SilentListener::AcceptOne(std::chrono::milliseconds limit) {
  pollfd p{fd_, POLLIN, 0};
  // The poll bounds the wait, as accept alone would block until a client came.
  if (poll(&p, 1, static_cast<int>(limit.count())) != 1) return false;
  const int fd = accept(fd_, nullptr, nullptr);
  if (fd < 0) return false;
  accepted_.push_back(fd);
  return true;
}

}  // namespace kestrune::testing
