// The tunnel interface in user-space stack mode against one on a host TUN
// interface, in network namespaces of the test's own:
//
//   ns a: WGIface (stack), SOCKS5 127.0.0.1:1080   up0 192.0.2.1 ──veth── up1 192.0.2.2   ns b: WGIface (TUN), echo 100.64.0.2:7000
//
// Ping from b reaches the stack's address; a TCP stream through the SOCKS5
// listener reaches b's echo server and comes back byte for byte.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <random>

#include "agent/tunnel/iface/iface.h"
#include "agent/tunnel/iface/testing/system_fixture.h"
#include "agent/tunnel/testing/tempdir.h"
#include "platform/core/fd.h"
#include "platform/core/thread.h"
#include "platform/cryptobox/cryptobox.h"
#include "testing/netns/netns.h"
#include "wireguard/crypto.h"

namespace vl::tunnel::iface {
namespace {

using namespace std::chrono_literals;
using tunnel::testing::TempDir;
using netns::Namespace;

constexpr uint16_t kEchoPort = 7000;
constexpr uint16_t kSocksPort = 1080;  // the default; each namespace has its own loopback

using testing::BringUp;
using testing::CountingFilter;
using testing::Node;

sockaddr_in v4(const char* ip, uint16_t port) {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(port);
  inet_pton(AF_INET, ip, &sin.sin_addr);
  return sin;
}

// Echoes one connection at a time until stopped.
class EchoServer {
 public:
  explicit EchoServer(Fd listener)
      : listener_(std::move(listener)),
        thread_("test-echo", Context::Background(), [this](const Context& ctx) { run(ctx); }) {}

 private:
  void run(const Context& ctx) {
    while (!ctx.Done()) {
      pollfd p{listener_.Get(), POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      Fd conn(accept4(listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!conn) continue;
      timeval tv{0, 100'000};
      setsockopt(conn.Get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      char buf[16384];
      while (!ctx.Done()) {
        ssize_t n = recv(conn.Get(), buf, sizeof buf, 0);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) break;
        for (ssize_t off = 0; off < n;) {
          ssize_t w = send(conn.Get(), buf + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
          if (w <= 0) break;
          off += w;
        }
      }
    }
  }
  Fd listener_;
  Thread thread_;
};

bool sendAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool recvAll(int fd, uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t r = recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// Connects to the SOCKS5 listener on this namespace's loopback; with
// `target`, also asks for a CONNECT there. Reads wait at most 5 s.
Fd socksConnect(std::optional<AddrPort> target, std::string* why) {
  Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  timeval tv{5, 0};
  setsockopt(fd.Get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in sin = v4("127.0.0.1", kSocksPort);
  if (connect(fd.Get(), reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) {
    *why = fmt::format("connect to the SOCKS5 listener: {}", std::strerror(errno));
    return Fd();
  }
  if (!target) return fd;
  const uint8_t hello[] = {5, 1, 0};
  uint8_t choice[2];
  if (!sendAll(fd.Get(), hello, sizeof hello) || !recvAll(fd.Get(), choice, 2) || choice[0] != 5 || choice[1] != 0) {
    *why = "SOCKS5 greeting failed";
    return Fd();
  }
  const uint8_t* ip = target->Addr().data();
  const uint8_t req[] = {5, 1, 0, 1, ip[0], ip[1], ip[2], ip[3], uint8_t(target->Port() >> 8), uint8_t(target->Port())};
  uint8_t reply[10];
  if (!sendAll(fd.Get(), req, sizeof req) || !recvAll(fd.Get(), reply, sizeof reply)) {
    *why = "SOCKS5 CONNECT got no reply";
    return Fd();
  }
  if (reply[1] != 0) {
    *why = fmt::format("SOCKS5 CONNECT answered {}", reply[1]);
    return Fd();
  }
  return fd;
}

class StackModeSystem : public testing::NamespaceFixture {};

TEST_F(StackModeSystem, SocksThroughTheStackReachesTheTunSide) {
  auto a = Namespace::Create("stk");
  auto b = Namespace::Create("tun");
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(netns::Veth(*a, "up0", "192.0.2.1/24", *b, "up1", "192.0.2.2/24"));
  TempDir dir{"vlt-stackif"};
  Node na, nb;
  BringUp(*a, na, "100.64.0.1/16", dir.Path(), true);
  BringUp(*b, nb, "100.64.0.2/16", dir.Path(), false);
  if (HasFatalFailure()) return;

  // Stack mode made no link of its name, neither in its namespace nor here.
  EXPECT_NE(a->Exec({"ip", "link", "show", "dev", na.name}).status, 0);
  EXPECT_NE(netns::Run({"ip", "link", "show", "dev", na.name}).status, 0);
  ASSERT_NE(na.iface->GetNet(), nullptr);
  EXPECT_EQ(nb.iface->GetNet(), nullptr);

  auto filter = std::make_shared<CountingFilter>();
  ASSERT_TRUE(na.iface->SetFilter(filter));
  ASSERT_TRUE(na.iface->UpdatePeer(nb.PublicKey(), {*Prefix::Parse("100.64.0.2/32")}, 0s,
                                   AddrPort(*IPAddr::Parse("192.0.2.2"), nb.port), std::nullopt));
  ASSERT_TRUE(nb.iface->UpdatePeer(na.PublicKey(), {*Prefix::Parse("100.64.0.1/32")}, 0s,
                                   AddrPort(*IPAddr::Parse("192.0.2.1"), na.port), std::nullopt));

  Fd listener;
  ASSERT_TRUE(b->RunInside([&] {
    listener = Fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in sin = v4("100.64.0.2", kEchoPort);
    ASSERT_EQ(bind(listener.Get(), reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0) << std::strerror(errno);
    ASSERT_EQ(listen(listener.Get(), 4), 0);
  }));
  if (HasFatalFailure()) return;
  EchoServer echo(std::move(listener));

  // The stack answers pings on its address.
  auto ping = b->Exec({"ping", "-c", "3", "-i", "0.2", "-W", "2", "-n", "100.64.0.1"});
  EXPECT_EQ(ping.status, 0) << ping.output;

  // 1 MiB through the SOCKS5 listener, echoed back in 16 KiB rounds.
  std::vector<uint8_t> sent(1 << 20);
  std::mt19937 rng(7);
  for (auto& x : sent) x = static_cast<uint8_t>(rng());
  std::vector<uint8_t> got(sent.size());
  ASSERT_TRUE(a->RunInside([&] {
    std::string why;
    Fd conn = socksConnect(AddrPort(*IPAddr::Parse("100.64.0.2"), kEchoPort), &why);
    ASSERT_TRUE(conn) << why;
    constexpr size_t kRound = 16384;
    for (size_t off = 0; off < sent.size(); off += kRound) {
      ASSERT_TRUE(sendAll(conn.Get(), sent.data() + off, kRound)) << "send at " << off;
      ASSERT_TRUE(recvAll(conn.Get(), got.data() + off, kRound)) << "echo missing at " << off;
    }
  }));
  EXPECT_TRUE(sent == got) << "the echoed stream differs";
  EXPECT_GT(filter->outbound.load(), 0) << "the stack's packets bypassed the filter";
  EXPECT_GT(filter->inbound.load(), 0) << "the tunnel's packets bypassed the filter";

  // Close releases the listener, and the next run's stack takes the port.
  auto closed = na.iface->Close();
  EXPECT_TRUE(closed) << closed.error().Message();
  ASSERT_TRUE(a->RunInside([&] {
    std::string why;
    EXPECT_FALSE(socksConnect(std::nullopt, &why)) << "the SOCKS5 listener outlived Close";
  }));
  Node again;
  again.name = na.name;
  again.priv = na.priv;
  BringUp(*a, again, "100.64.0.1/16", dir.Path(), true);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(a->RunInside([&] {
    std::string why;
    EXPECT_TRUE(socksConnect(std::nullopt, &why)) << why;
  }));
  EXPECT_TRUE(again.iface->Close());
  EXPECT_TRUE(nb.iface->Close());
}

}  // namespace
}  // namespace vl::tunnel::iface
