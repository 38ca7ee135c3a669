// Sockets on this host's loopback standing in for the services a peer
// reaches through the forwarder.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

#include <gtest/gtest.h>

#include "platform/core/fd.h"

namespace vl::hostfwd::testing {

// Binds a new socket of `type` (SOCK_STREAM, SOCK_DGRAM) to 127.0.0.1 on a
// port the kernel picks, without listening. Call through
// ASSERT_NO_FATAL_FAILURE.
inline void BindLoopback(int type, Fd& fd, uint16_t& port) {
  fd = Fd(socket(AF_INET, type | SOCK_CLOEXEC, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  socklen_t len = sizeof sa;
  getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&sa), &len);
  port = ntohs(sa.sin_port);
}

}  // namespace vl::hostfwd::testing
