// The key server in a namespace of its own, with a veth that stands in for
// the tunnel interface (to a peer's namespace) and one to the LAN (another
// host's namespace). A LAN host that gives its datagram the registered
// peer's overlay address reaches the tunnel address all the same (the host
// takes it on any interface); the server must not take it.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "agent/pqpsk/pqpsk.h"
#include "testing/netns/netns.h"

namespace vl::pqpsk {
namespace {

using namespace std::chrono_literals;

class NoKeys final : public KeySink {
 public:
  void HandshakeCompleted(const PeerID&, const Key&) override {}
  void HandshakeExpired(const PeerID&) override {}
};

const IPAddr kTunnelIP = IPAddr::V4(198, 51, 100, 1);
const IPAddr kPeerIP = IPAddr::V4(198, 51, 100, 2);

// A UDP socket of `ns` bound to the peer's overlay address and `port` (0:
// any).
Fd peerSocket(const netns::Namespace& ns, uint16_t port) {
  Fd fd;
  EXPECT_TRUE(ns.RunInside([&] {
    fd = Fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_storage ss{};
    const socklen_t len = ToSockaddr(AddrPort(kPeerIP, port), ss, AF_INET);
    EXPECT_EQ(::bind(fd.Get(), reinterpret_cast<sockaddr*>(&ss), len), 0) << std::strerror(errno);
  }));
  return fd;
}

uint16_t boundPort(const Fd& fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof(sa);
  ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&sa), &len);
  return ntohs(sa.sin_port);
}

void sendTo(const Fd& fd, const Exchange::Datagram& d) {
  sockaddr_storage ss{};
  const socklen_t len = ToSockaddr(d.to, ss, AF_INET);
  ASSERT_EQ(::sendto(fd.Get(), d.bytes.data(), d.bytes.size(), 0, reinterpret_cast<sockaddr*>(&ss), len),
            ssize_t(d.bytes.size()))
      << std::strerror(errno);
}

// The next datagram on `fd` within a generous limit, or none; `until` ends
// the wait early when it holds.
std::optional<std::vector<uint8_t>> receive(const Fd& fd, const std::function<bool()>& until = [] { return false; }) {
  for (int i = 0; i < 300 && !until(); ++i) {
    pollfd p{fd.Get(), POLLIN, 0};
    if (::poll(&p, 1, 100) != 1) continue;
    std::array<uint8_t, 4096> buf;
    const ssize_t n = ::recv(fd.Get(), buf.data(), buf.size(), MSG_DONTWAIT);
    if (n >= 0) return std::vector<uint8_t>(buf.begin(), buf.begin() + n);
  }
  return std::nullopt;
}

TEST(ServerSystemTest, TakesAPeersHelloOnlyWhenItCameInOnTheTunnelInterface) {
  if (auto r = netns::NamespacesUsable(); !r) GTEST_SKIP() << r.error().Message();
  auto device = netns::Namespace::Create("pqdev");
  auto peer = netns::Namespace::Create("pqpeer");
  auto lan = netns::Namespace::Create("pqlan");
  ASSERT_TRUE(device && peer && lan);
  ASSERT_TRUE(netns::Veth(*device, "wt0", "198.51.100.1/24", *peer, "wt1", "198.51.100.2/24"));
  ASSERT_TRUE(netns::Veth(*device, "up0", "192.0.2.1/24", *lan, "up1", "192.0.2.2/24"));
  // The LAN host sends from the peer's overlay address to the tunnel address
  // through the device's LAN link, which takes it (no reverse-path check, as
  // on many hosts).
  for (const auto& cmd : std::vector<std::vector<std::string>>{
           {"ip", "addr", "add", "198.51.100.2/32", "dev", "up1"},
           {"ip", "route", "add", "198.51.100.1/32", "via", "192.0.2.1", "dev", "up1", "src", "198.51.100.2"}}) {
    auto r = lan->Exec(cmd);
    ASSERT_EQ(r.status, 0) << r.output;
  }
  auto r = device->Exec({"sh", "-c",
                         "echo 0 > /proc/sys/net/ipv4/conf/all/rp_filter && "
                         "echo 0 > /proc/sys/net/ipv4/conf/up0/rp_filter"});
  ASSERT_EQ(r.status, 0) << r.output;

  StaticKeyPair serverKeys = GenerateStaticKeyPair(), peerKeys = GenerateStaticKeyPair();
  const auto serverPub = serverKeys.publicKey;
  const auto peerPub = peerKeys.publicKey;
  std::shared_ptr<Server> server;
  ASSERT_TRUE(device->RunInside([&] {
    auto s = Server::Start(std::move(serverKeys), kTunnelIP, "wt0", 0, std::make_shared<NoKeys>());
    ASSERT_TRUE(s) << s.error().Message();
    server = *s;
  }));
  ASSERT_TRUE(server);
  ASSERT_TRUE(server->AddPeer(peerPub, std::nullopt, kPeerIP, std::nullopt));

  // The peer's hello, sent first from the LAN with its address and port.
  Exchange initiator(std::move(peerKeys), Timings{});
  const AddrPort serverAt(kTunnelIP, server->Port());
  ASSERT_TRUE(initiator.AddPeer(serverPub, std::nullopt, kTunnelIP, serverAt, MonoTime{}));
  auto hello = initiator.TakeDatagrams();
  ASSERT_EQ(hello.size(), 1u);
  Fd fromPeer = peerSocket(*peer, 0);
  Fd fromLAN = peerSocket(*lan, boundPort(fromPeer));

  sendTo(fromLAN, hello[0]);
  // An answer would go through the tunnel, to the peer.
  auto answer = receive(fromPeer, [&] { return server->NotFromTunnel() > 0; });
  EXPECT_FALSE(answer) << "the server answered a hello that came in on the LAN link";
  EXPECT_EQ(server->NotFromTunnel(), 1u);

  // The same hello through the tunnel is answered, and the answer is good.
  sendTo(fromPeer, hello[0]);
  answer = receive(fromPeer);
  ASSERT_TRUE(answer);
  initiator.Receive(serverAt, *answer, MonoTime{});
  EXPECT_EQ(initiator.Dropped(), 0u);
  EXPECT_EQ(initiator.TakeDatagrams().size(), 1u);  // its confirmation
  EXPECT_EQ(server->NotFromTunnel(), 1u);
  server->Close();
}

}  // namespace
}  // namespace vl::pqpsk
