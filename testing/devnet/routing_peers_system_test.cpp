// Routing peers in the development network: a high-availability pair for
// one network, an exit node, and the routing peers of one network waking
// together when connections are made on demand.
//
//   a ── overlay ──┬─ b ── LAN 172.31.1.0/24 (host 172.31.1.2)
//                  ├─ c ── LAN 172.31.2.0/24 (host 172.31.2.2)
//                  └─ d    (on demand: the target of a port forward rule)
//
// The pair routes 172.31.0.0/16, so the LAN host that answers a's ping shows
// which of b and c carries a's traffic.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "testing/devnet/devnet.h"
#include "testing/devnet/systemtest.h"

namespace vl::testing::devnet {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPairNetwork = "172.31.0.0/16";
// Every agent may reach every other, and the routing peers let routed
// traffic through to `network`.
std::string policyRouting(const std::string& network) {
  return fmt::format("allow all <-> all all\nroute allow all -> {} all\n", network);
}

// b (metric 100) and c (metric 200) both route kPairNetwork as the network
// "lan": one high-availability group in which b is preferred.
std::vector<controlserver::NetworkRouteSpec> pairRoutes() {
  auto viaB = controlserver::RouteVia("lan-b", kPairNetwork, "b");
  viaB.networkName = "lan";
  viaB.metric = 100;
  auto viaC = controlserver::RouteVia("lan-c", kPairNetwork, "c");
  viaC.networkName = "lan";
  viaC.metric = 200;
  return {viaB, viaC};
}

class RoutingPeers : public ::testing::Test {
 protected:
  // False when the test was skipped (no namespaces or tools) or failed.
  bool start(Options o, const std::vector<std::string>& names) {
    StartNetwork(std::move(o), {{"nft", "nftables"}, {"wg", "wireguard-tools"}}, net_);
    if (!net_) return false;
    return AddAgents(*net_, names, agents_);
  }
  Agent& agent(size_t i) { return *agents_.at(i); }
  const LAN* lanBehind(const Agent& router) {
    auto lan = net_->AddLAN(router);
    if (!lan) {
      ADD_FAILURE() << lan.error().Message();
      return nullptr;
    }
    return *lan;
  }

  // The networks `x` routes through `peer` now.
  static std::vector<std::string> routesVia(const Agent& x, const Agent& peer) {
    auto p = x.Peer(peer.PublicKey());
    return p ? p->routes : std::vector<std::string>{};
  }
  static bool carries(const Agent& x, const Agent& peer, const std::string& network) {
    const auto r = routesVia(x, peer);
    return std::find(r.begin(), r.end(), network) != r.end();
  }
  static std::string status(const Agent& x, const Agent& peer) {
    auto p = x.Peer(peer.PublicKey());
    return p ? p->status : "absent";
  }
  static std::string routeTable(const Agent& x) { return x.Ns().Exec({"ip", "-4", "route", "show"}).output; }

  std::string logs() const {
    std::string out;
    const Agent& a = *agents_.front();
    for (const Agent* x : agents_) {
      if (x == &a) continue;
      out += fmt::format("a sees {}: {} routes [{}]\n", x->Name(), status(a, *x), fmt::join(routesVia(a, *x), ","));
    }
    out += "a's routes:\n" + routeTable(a);
    for (const Agent* x : agents_) out += fmt::format("--- {}:\n{}\n", x->Name(), x->Log());
    return out;
  }

  void TearDown() override {
    for (Agent* x : agents_) StopAndCheckLog(*x);
  }

  std::unique_ptr<Network> net_;
  std::vector<Agent*> agents_;
};

// a routes the pair's network through b; when b's agent stops, the network
// moves to c as soon as b is no longer connected, and a's traffic follows.
TEST_F(RoutingPeers, HighAvailabilityPairMovesToTheOtherPeerWhenTheActiveOneStops) {
  Options o;
  o.tag = "ha";
  o.policy = policyRouting(kPairNetwork);
  if (!start(o, {"a", "b", "c"})) return;
  Agent& a = agent(0);
  Agent& b = agent(1);
  Agent& c = agent(2);
  const LAN* lanB = lanBehind(b);
  const LAN* lanC = lanBehind(c);
  ASSERT_TRUE(lanB && lanC);
  net_->SetRoutes(pairRoutes());
  net_->PublishAll();

  ASSERT_TRUE(Eventually(
      [&] { return status(a, b) == "Connected" && status(a, c) == "Connected" && carries(a, b, kPairNetwork); }, 60s))
      << logs();
  EXPECT_FALSE(carries(a, c, kPairNetwork)) << logs();
  EXPECT_NE(routeTable(a).find(fmt::format("{} dev {}", kPairNetwork, a.Iface())), std::string::npos) << logs();
  EXPECT_TRUE(a.Ping(lanB->hostIP, 20)) << logs();
  EXPECT_FALSE(a.Ping(lanC->hostIP, 2)) << "c's LAN answered while b was the routing peer\n" << logs();

  b.Stop();
  const auto stopped = std::chrono::steady_clock::now();
  ASSERT_TRUE(Eventually([&] { return carries(a, c, kPairNetwork); }, 90s))
      << "the network did not move to c\n" << logs();
  const auto moved = std::chrono::steady_clock::now() - stopped;
  EXPECT_NE(status(a, b), "Connected") << "the network moved while b still showed Connected\n" << logs();
  EXPECT_FALSE(carries(a, b, kPairNetwork)) << logs();
  EXPECT_TRUE(a.Ping(lanC->hostIP, 20)) << logs();
  EXPECT_NE(a.Log().find(fmt::format("switching to route lan-c via peer {}", c.PublicKey())), std::string::npos)
      << logs();
  std::fprintf(stderr, "the network moved to c %lld ms after b stopped\n",
               static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(moved).count()));
}

// An exit node: a's default route goes into the tunnel as two halves, while
// its control and rendezvous server (on the hub) stays on the host's own
// next hop; a reaches the LAN behind b through b; stopping a takes it all
// away again.
TEST_F(RoutingPeers, ExitNodeSplitsTheDefaultRouteAndKeepsTheServersOutside) {
  Options o;
  o.tag = "ex";
  o.policy = policyRouting("0.0.0.0/0");
  if (!start(o, {"a", "b"})) return;
  Agent& a = agent(0);
  Agent& b = agent(1);
  const LAN* lanB = lanBehind(b);
  ASSERT_TRUE(lanB);
  // The host's next hop before the tunnel: "default via 10.88.1.1 dev up0".
  const std::string before = routeTable(a);
  const auto via = before.find("default via ");
  ASSERT_NE(via, std::string::npos) << before;
  const std::string gateway = before.substr(via + 12, before.find(' ', via + 12) - via - 12);

  auto exit = controlserver::RouteVia("exit", "0.0.0.0/0", "b");
  exit.networkName = "default";
  net_->SetRoutes({exit});
  net_->PublishAll();

  const std::string half1 = fmt::format("0.0.0.0/1 dev {}", a.Iface());
  const std::string half2 = fmt::format("128.0.0.0/1 dev {}", a.Iface());
  const std::string server = fmt::format("{} via {} dev up0", kServiceIP, gateway);
  ASSERT_TRUE(Eventually(
      [&] {
        const std::string t = routeTable(a);
        return t.find(half1) != std::string::npos && t.find(half2) != std::string::npos;
      },
      60s))
      << logs();
  EXPECT_NE(routeTable(a).find(server), std::string::npos) << logs();
  ASSERT_TRUE(Eventually(
      [&] {
        auto ev = a.NetworkEvents();
        return std::find(ev.begin(), ev.end(), "Exit route in use") != ev.end();
      },
      30s))
      << logs();
  ASSERT_TRUE(a.WaitPeer(b.PublicKey(), "Connected", 60s)) << logs();
  // The peer's list of routes in the status follows the kernel's routes.
  EXPECT_TRUE(Eventually([&] { return carries(a, b, "0.0.0.0/0"); }, 30s)) << logs();
  // The LAN is reachable only through b.
  EXPECT_TRUE(a.Ping(lanB->hostIP, 20)) << logs();
  // The servers stay reachable outside the tunnel: the agent is still
  // signed in and keeps its peer.
  EXPECT_EQ(status(a, b), "Connected") << logs();

  a.Stop();
  const std::string after = routeTable(a);
  EXPECT_EQ(after.find(half1), std::string::npos) << after;
  EXPECT_EQ(after.find(half2), std::string::npos) << after;
  EXPECT_EQ(after.find(kServiceIP), std::string::npos) << "the exclusion route outlived the agent:\n" << after;
  // Every route the agent wrote (metric 1) is gone, b's endpoint's too.
  EXPECT_EQ(after.find("metric 1"), std::string::npos) << after;
  EXPECT_NE(after.find("default via " + gateway), std::string::npos) << after;
}

// With on-demand connections, a's peers stay idle except d, the target of a
// port forward rule, which is always connected. Traffic for the pair's
// network wakes b and c together.
TEST_F(RoutingPeers, OnDemandWakesTheRoutingPairTogetherAndKeepsTheForwardTargetConnected) {
  Options o;
  o.tag = "od";
  o.policy = policyRouting(kPairNetwork);
  o.onDemand = true;
  if (!start(o, {"a", "b", "c", "d"})) return;
  Agent& a = agent(0);
  Agent& b = agent(1);
  Agent& c = agent(2);
  Agent& d = agent(3);
  const LAN* lanB = lanBehind(b);
  ASSERT_TRUE(lanB);
  net_->SetRoutes(pairRoutes());
  pb::PortForward forward;
  forward.set_ip_protocol(pb::TRAFFIC_PROTOCOL_TCP);
  forward.mutable_listen_port()->set_port(8022);
  in_addr target{};
  ASSERT_EQ(::inet_pton(AF_INET, d.OverlayIP().c_str(), &target), 1);
  forward.set_target_address(std::string(reinterpret_cast<const char*>(&target), sizeof target));
  forward.mutable_target_port()->set_port(22);
  net_->SetPortForwards({forward});
  net_->PublishAll();

  ASSERT_TRUE(Eventually([&] { return status(a, d) == "Connected"; }, 60s))
      << "the forward target was not connected\n" << logs();
  ASSERT_TRUE(Eventually([&] { return status(a, b) == "Idle" && status(a, c) == "Idle"; }, 30s)) << logs();
  // d's connection does not wake the others.
  EXPECT_FALSE(Eventually([&] { return status(a, b) != "Idle" || status(a, c) != "Idle"; }, 3s)) << logs();

  EXPECT_TRUE(a.Ping(lanB->hostIP, 20)) << logs();
  EXPECT_TRUE(Eventually([&] { return status(a, b) == "Connected" && status(a, c) == "Connected"; }, 30s))
      << "the pair did not wake together\n" << logs();
  EXPECT_EQ(status(a, d), "Connected") << logs();
  EXPECT_NE(a.Log().find(fmt::format("woke 1 more peers sharing HA groups with {}", b.PublicKey())),
            std::string::npos)
      << logs();
}

}  // namespace
}  // namespace vl::testing::devnet
