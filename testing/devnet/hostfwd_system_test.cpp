// The host forwarder in a running agent: b runs in the user-space stack mode
// with local forwarding, so a peer that reaches b's tunnel address reaches
// the services on b's loopback. a (a host TUN) talks TCP to a server that
// listens on 127.0.0.1 in b's namespace, half-closes, and gets the whole
// reply; its ping of b is answered too.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include "platform/core/fd.h"
#include "testing/devnet/devnet.h"
#include "testing/devnet/systemtest.h"

namespace vl::testing::devnet {
namespace {

using namespace std::chrono_literals;

std::string readToEnd(int fd, std::chrono::milliseconds limit) {
  std::string out;
  char buf[4096];
  while (ReadyWithin(fd, POLLIN, limit)) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

TEST(HostForwarder, PeerReachesTheStackModeDevicesLoopback) {
  if (auto r = netns::NamespacesUsable(); !r) GTEST_SKIP() << r.error().Message();
  Options o;
  o.tag = "hf";
  auto net = Network::Start(o);
  ASSERT_TRUE(net) << net.error().Message();
  auto a = (*net)->AddAgent("a");
  ASSERT_TRUE(a) << a.error().Message();
  auto b = (*net)->AddAgent("b", {"VL_USERSPACE_STACK=true", "VL_USERSPACE_HOST_FWD=true", "VL_USERSPACE_NO_SOCKS=true"});
  ASSERT_TRUE(b) << b.error().Message();
  Agent& A = **a;
  Agent& B = **b;
  (*net)->PublishAll();
  auto logs = [&] { return "--- a:\n" + A.Log() + "\n--- b:\n" + B.Log(); };
  ASSERT_TRUE(A.WaitPeer(B.PublicKey(), "Connected", 30s)) << logs();

  // A server on b's loopback only.
  Fd listener;
  ASSERT_TRUE(B.Ns().RunInside([&] { listener.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)); }));
  const sockaddr_in lo = AddrOf("127.0.0.1", 0);
  ASSERT_EQ(::bind(listener.Get(), reinterpret_cast<const sockaddr*>(&lo), sizeof lo), 0);
  ASSERT_EQ(::listen(listener.Get(), 4), 0);
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  ::getsockname(listener.Get(), reinterpret_cast<sockaddr*>(&bound), &len);

  Fd client;
  ASSERT_TRUE(A.Ns().RunInside([&] { client.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)); }));
  const sockaddr_in to = AddrOf(B.OverlayIP(), ntohs(bound.sin_port));
  ASSERT_TRUE(SetNonBlocking(client.Get()));
  ASSERT_TRUE(::connect(client.Get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 || errno == EINPROGRESS);
  ASSERT_TRUE(ReadyWithin(listener.Get(), POLLIN, 30s)) << logs();
  Fd server(::accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(server.Valid());
  ASSERT_TRUE(ReadyWithin(client.Get(), POLLOUT, 10s));

  const std::string request = "GET / HTTP/1.0\r\n\r\n";
  ASSERT_EQ(::send(client.Get(), request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  ::shutdown(client.Get(), SHUT_WR);
  EXPECT_EQ(readToEnd(server.Get(), 10s), request);  // ends: the half-close arrived
  const std::string reply = fmt::format("HTTP/1.0 200 OK\r\n\r\n{}", std::string(100000, 'x'));
  for (size_t off = 0; off < reply.size();) {
    ASSERT_TRUE(ReadyWithin(server.Get(), POLLOUT, 10s));
    ssize_t n = ::send(server.Get(), reply.data() + off, reply.size() - off, MSG_NOSIGNAL);
    ASSERT_GT(n, 0);
    off += static_cast<size_t>(n);
  }
  server.Reset();
  EXPECT_EQ(readToEnd(client.Get(), 30s), reply) << logs();

  EXPECT_TRUE(A.Ping(B.OverlayIP())) << logs();

  StopAndCheckLog(B);
}

}  // namespace
}  // namespace vl::testing::devnet
