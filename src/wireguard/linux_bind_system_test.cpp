// Replies leave from the address the peer sent to: the bind's namespace has
// two addresses of each family on its uplink.
//
//   ns A: up0 192.0.2.1, 192.0.2.2, 2001:db8::1, 2001:db8::2 ── LinuxBind
//   ns B: up1 192.0.2.9, 2001:db8::9 ─────────────────────────── plain UDP sockets
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <map>

#include "platform/core/fd.h"
#include "testing/netns/netns.h"
#include "wireguard/linux_bind.h"

namespace vl::wireguard {
namespace {

struct Peer {
  Fd v4, v6;
};

Fd udpSocket(int family) {
  Fd fd(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  timeval tv{2, 0};
  ::setsockopt(fd.Get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

void sendTo(const Fd& fd, const AddrPort& to, std::string_view text) {
  sockaddr_storage ss;
  const socklen_t len = ToSockaddr(to, ss);
  ASSERT_GT(len, 0u);
  ASSERT_EQ(::sendto(fd.Get(), text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&ss), len),
            static_cast<ssize_t>(text.size()));
}

// The address a reply came from; invalid on timeout.
AddrPort recvFrom(const Fd& fd) {
  char buf[64];
  sockaddr_storage ss;
  socklen_t len = sizeof ss;
  if (::recvfrom(fd.Get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&ss), &len) < 0) return {};
  return FromSockaddr(ss, len);
}

TEST(LinuxBindSystemTest, RepliesLeaveFromTheAddressThePeerUsed) {
  if (auto r = netns::NamespacesUsable(); !r) GTEST_SKIP() << r.error().Message();
  auto a = netns::Namespace::Create("sticky");
  auto b = netns::Namespace::Create("sticky");
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(netns::Veth(*a, "up0", "192.0.2.1/24", *b, "up1", "192.0.2.9/24"));
  for (const auto& argv : std::vector<std::vector<std::string>>{
           {"ip", "addr", "add", "192.0.2.2/24", "dev", "up0"},
           {"ip", "addr", "add", "2001:db8::1/64", "dev", "up0", "nodad"},
           {"ip", "addr", "add", "2001:db8::2/64", "dev", "up0", "nodad"},
       }) {
    auto r = a->Exec(argv);
    ASSERT_EQ(r.status, 0) << r.output;
  }
  auto r6 = b->Exec({"ip", "addr", "add", "2001:db8::9/64", "dev", "up1", "nodad"});
  ASSERT_EQ(r6.status, 0) << r6.output;

  LinuxBind bind;
  BindOpenResult open;
  ASSERT_TRUE(a->RunInside([&] {
    auto o = bind.Open(0);
    ASSERT_TRUE(o) << o.error().Message();
    open = std::move(*o);
  }));
  ASSERT_EQ(open.receivers.size(), 1u);  // both sockets
  Peer peer;
  ASSERT_TRUE(b->RunInside([&] {
    peer.v4 = udpSocket(AF_INET);
    peer.v6 = udpSocket(AF_INET6);
  }));

  std::vector<uint8_t> buf(2048);
  std::span<uint8_t> bufs[1] = {buf};
  size_t sizes[1];
  Endpoint eps[1];
  const std::vector<uint8_t> reply{'r'};
  std::span<const uint8_t> out[1] = {reply};

  // Without a remembered source the route picks one address per family
  // (the same for both targets): so at least one target below is answered
  // from an address that sticky sources alone can explain.
  std::map<bool, IPAddr> routeChoice;
  for (const char* t : {"192.0.2.2", "192.0.2.1", "2001:db8::2", "2001:db8::1"}) {
    SCOPED_TRACE(t);
    const IPAddr target = *IPAddr::Parse(t);
    const bool v4 = target.Is4();
    const Fd& sock = v4 ? peer.v4 : peer.v6;
    sendTo(sock, AddrPort(target, open.port), "hello");
    auto n = open.receivers[0](bufs, sizes, eps);
    ASSERT_TRUE(n) << n.error().Message();
    ASSERT_EQ(*n, 1u);
    EXPECT_EQ(eps[0].src, target);
    EXPECT_GT(eps[0].srcIfIndex, 0);

    ASSERT_TRUE(bind.Send(out, eps[0]));
    EXPECT_EQ(recvFrom(sock).Addr(), target);

    Endpoint plain = eps[0];
    plain.ClearSrc();
    ASSERT_TRUE(bind.Send(out, plain));
    const IPAddr chosen = recvFrom(sock).Addr();
    if (!routeChoice.contains(v4)) routeChoice[v4] = chosen;
    EXPECT_EQ(chosen, routeChoice[v4]);

    // A source that is no longer ours does not cost the packet.
    Endpoint stale = eps[0];
    stale.src = *IPAddr::Parse(v4 ? "192.0.2.77" : "2001:db8::77");
    auto sent = bind.Send(out, stale);
    ASSERT_TRUE(sent) << sent.error().Message();
    EXPECT_EQ(recvFrom(sock).Addr(), routeChoice[v4]);
  }
  ASSERT_TRUE(bind.Close());
}

}  // namespace
}  // namespace vl::wireguard
