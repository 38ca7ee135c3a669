// Two agents in two namespaces join the development network, connect over
// the direct path and ping each other through the overlay; a map without the
// peer takes it out of WireGuard; a stopped agent leaves no TUN link and no
// configuration socket.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "testing/devnet/devnet.h"

namespace vl::testing::devnet {
namespace {

using namespace std::chrono_literals;

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

void requireTools() {
  for (auto [prog, pkg] :
       {std::pair{"nft", "nftables"}, std::pair{"turnserver", "coturn"}, std::pair{"wg", "wireguard-tools"}}) {
    if (auto r = netns::RequireProgram(prog, pkg); !r) GTEST_SKIP() << r.error().Message();
  }
}

// Behind two NATs the direct path is made of server-reflexive candidates
// learnt from the hub's STUN server.
TEST(DevNet, TwoAgentsBehindNATsConnectDirectly) {
  if (auto r = netns::NamespacesUsable(); !r) GTEST_SKIP() << r.error().Message();
  requireTools();
  if (::testing::Test::IsSkipped()) return;
  Options o;
  o.nat = true;
  if (const char* l = ::getenv("VLT_DEVNET_LOG_LEVEL")) o.logLevel = l;
  auto net = Network::Start(o);
  ASSERT_TRUE(net) << net.error().Message();
  auto a = (*net)->AddAgent("a");
  ASSERT_TRUE(a) << a.error().Message();
  auto b = (*net)->AddAgent("b");
  ASSERT_TRUE(b) << b.error().Message();
  Agent& A = **a;
  Agent& B = **b;
  (*net)->PublishAll();
  ASSERT_TRUE(A.WaitPeer(B.PublicKey(), "Connected", 30s)) << A.Log();
  ASSERT_TRUE(B.WaitPeer(A.PublicKey(), "Connected", 30s)) << B.Log();
  EXPECT_EQ(A.Peer(B.PublicKey())->path, "direct");
  EXPECT_EQ(B.Peer(A.PublicKey())->path, "direct");
  EXPECT_TRUE(A.Ping(B.OverlayIP())) << A.Log();
  EXPECT_TRUE(B.Ping(A.OverlayIP())) << B.Log();
}

TEST(DevNet, TwoAgentsConnectPingAndLeaveCleanly) {
  if (auto r = netns::NamespacesUsable(); !r) GTEST_SKIP() << r.error().Message();
  requireTools();
  if (::testing::Test::IsSkipped()) return;
  auto net = Network::Start();
  ASSERT_TRUE(net) << net.error().Message();
  auto a = (*net)->AddAgent("a");
  ASSERT_TRUE(a) << a.error().Message();
  auto b = (*net)->AddAgent("b");
  ASSERT_TRUE(b) << b.error().Message();
  Agent& A = **a;
  Agent& B = **b;
  (*net)->PublishAll();

  ASSERT_TRUE(A.WaitPeer(B.PublicKey(), "Connected", 30s)) << A.Log();
  ASSERT_TRUE(B.WaitPeer(A.PublicKey(), "Connected", 30s)) << B.Log();
  EXPECT_EQ(A.Peer(B.PublicKey())->path, "direct");
  EXPECT_EQ(B.Peer(A.PublicKey())->path, "direct");
  EXPECT_TRUE(A.Ping(B.OverlayIP())) << A.Log();
  EXPECT_TRUE(B.Ping(A.OverlayIP())) << B.Log();

  // A map that no longer lists B takes B out of A's WireGuard within a
  // second.
  const std::string sock = A.ConfigSocket();
  auto wgPeers = [&] {
    return A.Ns().Exec({"wg", "show", A.Iface(), "peers"}).output;
  };
  ASSERT_NE(wgPeers().find(B.PublicKey()), std::string::npos) << wgPeers();
  (*net)->Publish(A, {});
  EXPECT_TRUE(eventually([&] { return wgPeers().find(B.PublicKey()) == std::string::npos; }, 1s)) << wgPeers();
  EXPECT_TRUE(eventually([&] { return !A.Peer(B.PublicKey()).has_value(); }, 1s));

  // A stopped agent leaves nothing behind.
  ASSERT_TRUE(std::filesystem::exists(sock));
  A.Stop();
  EXPECT_NE(A.Ns().Exec({"ip", "link", "show", "dev", A.Iface()}).status, 0) << "the TUN link outlived the agent";
  EXPECT_FALSE(std::filesystem::exists(sock)) << A.Log();
}

// A lost rendezvous stream waits for the server and opens again once it is
// back: peers still meet through it afterwards (a map without the peer and
// then with it again makes both sides negotiate anew), and the overlay
// carries pings. The connection itself is not reset meanwhile.
TEST(DevNet, RendezvousServerRestartReconnects) {
  if (auto r = netns::NamespacesUsable(); !r) GTEST_SKIP() << r.error().Message();
  requireTools();
  if (::testing::Test::IsSkipped()) return;
  auto net = Network::Start();
  ASSERT_TRUE(net) << net.error().Message();
  auto a = (*net)->AddAgent("a");
  ASSERT_TRUE(a) << a.error().Message();
  auto b = (*net)->AddAgent("b");
  ASSERT_TRUE(b) << b.error().Message();
  Agent& A = **a;
  Agent& B = **b;
  (*net)->PublishAll();
  ASSERT_TRUE(A.WaitPeer(B.PublicKey(), "Connected", 30s)) << A.Log();
  ASSERT_TRUE(B.WaitPeer(A.PublicKey(), "Connected", 30s)) << B.Log();

  (*net)->StopRendezvous();
  EXPECT_TRUE(eventually([&] { return A.Log().find("rendezvous stream lost") != std::string::npos; }, 5s)) << A.Log();
  ASSERT_TRUE((*net)->StartRendezvous());
  EXPECT_TRUE(eventually(
      [&] {
        const std::string log = A.Log();
        const auto lost = log.find("rendezvous stream lost");
        return lost != std::string::npos && log.find("rendezvous stream open", lost) != std::string::npos;
      },
      10s))
      << A.Log();

  // Both drop the peer, then meet again through the restarted server.
  (*net)->Publish(A, {});
  (*net)->Publish(B, {});
  ASSERT_TRUE(eventually([&] { return !A.Peer(B.PublicKey()) && !B.Peer(A.PublicKey()); }, 5s));
  (*net)->PublishAll();
  ASSERT_TRUE(A.WaitPeer(B.PublicKey(), "Connected", 30s)) << A.Log();
  ASSERT_TRUE(B.WaitPeer(A.PublicKey(), "Connected", 30s)) << B.Log();
  EXPECT_TRUE(A.Ping(B.OverlayIP())) << A.Log();
  EXPECT_TRUE(B.Ping(A.OverlayIP())) << B.Log();
  for (const Agent* x : {&A, &B}) {
    for (const auto& e : x->StateErrors()) ADD_FAILURE() << x->Name() << "'s connection stored " << e;
  }
}

// Addresses in another range rebuild each agent's engine ("connection reset
// requested"); the tunnels come back with the new addresses and the agents
// connect and ping in the new range.
TEST(DevNet, NewTunnelRangeRebuildsBothEngines) {
  if (auto r = netns::NamespacesUsable(); !r) GTEST_SKIP() << r.error().Message();
  requireTools();
  if (::testing::Test::IsSkipped()) return;
  auto net = Network::Start();
  ASSERT_TRUE(net) << net.error().Message();
  auto a = (*net)->AddAgent("a");
  ASSERT_TRUE(a) << a.error().Message();
  auto b = (*net)->AddAgent("b");
  ASSERT_TRUE(b) << b.error().Message();
  Agent& A = **a;
  Agent& B = **b;
  (*net)->PublishAll();
  ASSERT_TRUE(A.WaitPeer(B.PublicKey(), "Connected", 30s)) << A.Log();
  ASSERT_TRUE(B.WaitPeer(A.PublicKey(), "Connected", 30s)) << B.Log();
  const std::string oldA = A.OverlayIP();

  (*net)->Renumber(70);
  ASSERT_NE(A.OverlayIP(), oldA);
  auto addrOf = [](const Agent& x) { return x.Ns().Exec({"ip", "-4", "-o", "addr", "show", "dev", x.Iface()}).output; };
  for (const Agent* x : {&A, &B}) {
    EXPECT_TRUE(eventually(
        [&] {
          const std::string addr = addrOf(*x);
          return addr.find(x->OverlayIP() + "/16") != std::string::npos;
        },
        20s))
        << x->Name() << ": " << addrOf(*x) << "\n" << x->Log();
    const auto errors = x->StateErrors();
    EXPECT_TRUE(std::ranges::any_of(errors, [](const std::string& e) {
      return e.find("connection reset requested") != std::string::npos;
    })) << x->Name() << "\n" << x->Log();
  }
  EXPECT_EQ(addrOf(A).find(oldA + "/"), std::string::npos) << addrOf(A);
  ASSERT_TRUE(eventually([&] {
    auto pa = A.Peer(B.PublicKey());
    auto pb = B.Peer(A.PublicKey());
    return pa && pb && pa->status == "Connected" && pb->status == "Connected";
  }, 30s)) << A.Log() << "\n----\n" << B.Log();
  EXPECT_TRUE(A.Ping(B.OverlayIP())) << A.Log();
  EXPECT_TRUE(B.Ping(A.OverlayIP())) << B.Log();
}

}  // namespace
}  // namespace vl::testing::devnet
