// Domain routes in the development network: the map routes app.corp.example
// through agent b, which resolves it (router-resolves-dns) with its own
// resolver, i.e. its DNS service and the match domain corp.example that a
// dnsmasq in the hub answers. A lookup on a goes through a's DNS-route
// interceptor to b's domain forwarder; the answered address becomes a /32
// route into a's tunnel and an allowed IP of b. Withdrawing the route from
// the map takes both away. When two routing peers carry the route as one
// network, the learned address moves to the other one when the active one
// stops.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "testing/devnet/devnet.h"
#include "testing/devnet/dnsupstream.h"
#include "testing/devnet/systemtest.h"
#include "testing/dnsmasq/dnsmasq.h"

namespace vl::testing::devnet {
namespace {

using namespace std::chrono_literals;

constexpr const char* kName = "app.corp.example";
constexpr const char* kAddress = "198.51.100.7";

class DomainRoutes : public ::testing::Test {
 protected:
  // Starts the network with the hub's dnsmasq answering kName and the agents
  // `names`; false when the test was skipped or failed.
  bool start(const std::string& tag, const std::string& policy,
             const std::vector<controlserver::NetworkRouteSpec>& routes, const std::vector<std::string>& names) {
    Options o;
    o.tag = tag;
    o.dns = CorpExampleDNS();
    o.policy = policy;
    o.routes = routes;
    StartNetwork(std::move(o), {{"dnsmasq", "dnsmasq"}, {"wg", "wireguard-tools"}}, net_);
    if (!net_) return false;
    auto upstream = StartUpstream(*net_, {{kName, kAddress}});
    if (!upstream) {
      ADD_FAILURE() << upstream.error().Message();
      return false;
    }
    upstream_ = std::move(*upstream);
    if (!AddAgents(*net_, names, agents_)) return false;
    net_->PublishAll();
    return true;
  }
  Agent& agent(size_t i) { return *agents_.at(i); }

  // a's kernel route for the answered address ("" when there is none).
  std::string routeOnA() const {
    const Agent& a = *agents_.front();
    return a.Ns().Exec({"ip", "route", "show", std::string(kAddress) + "/32"}).output;
  }
  // a's allowed IPs of `peer` as `wg show` lists them.
  std::string allowedOf(const Agent& peer) const {
    const Agent& a = *agents_.front();
    auto out = a.Ns().Exec({"wg", "show", a.Iface(), "allowed-ips"}).output;
    const auto at = out.find(peer.PublicKey());
    if (at == std::string::npos) return std::string();
    return out.substr(at, out.find('\n', at) - at);
  }
  bool allows(const Agent& peer) const { return allowedOf(peer).find(std::string(kAddress) + "/32") != std::string::npos; }
  // Whether a routes the domain route through `peer` now (the status file).
  bool carries(const Agent& peer) const {
    auto p = agents_.front()->Peer(peer.PublicKey());
    return p && std::find(p->routes.begin(), p->routes.end(), kName) != p->routes.end();
  }
  std::string status(const Agent& peer) const {
    auto p = agents_.front()->Peer(peer.PublicKey());
    return p ? p->status : "absent";
  }
  // An A query for kName from a; its first address.
  std::string lookup() {
    auto r = QueryIn(agents_.front()->Ns(), std::string(kName) + ".", ++queryID_);
    return r ? AddressOf(*r) : "";
  }

  std::string logs() const {
    std::string out;
    const Agent& a = *agents_.front();
    for (const Agent* x : agents_) {
      if (x != &a) out += fmt::format("a sees {}: {} allowed [{}]\n", x->Name(), status(*x), allowedOf(*x));
    }
    out += "a's routes:\n" + a.Ns().Exec({"ip", "route"}).output;
    for (const Agent* x : agents_) out += fmt::format("--- {}:\n{}\n", x->Name(), x->Log());
    return out;
  }

  void TearDown() override {
    for (Agent* x : agents_) StopAndCheckLog(*x);
  }

  std::unique_ptr<Network> net_;
  std::unique_ptr<dnsmasq::Server> upstream_;
  std::vector<Agent*> agents_;
  uint16_t queryID_ = 0;
};

TEST_F(DomainRoutes, ALookupOnARoutesTheAnswerThroughB) {
  controlserver::NetworkRouteSpec route;
  route.id = "app";
  route.domains = {kName};
  route.via = "b";
  if (!start("drt", fmt::format("allow all <-> all all\nroute allow all -> {} all via b\nrouter-resolves-dns", kName),
             {route}, {"a", "b"})) {
    return;
  }
  Agent& a = agent(0);
  Agent& b = agent(1);
  ASSERT_TRUE(a.WaitPeer(b.PublicKey(), "Connected", 60s)) << logs();
  EXPECT_EQ(routeOnA(), "") << "nothing is routed before a lookup";

  // b's forwarder answers once b's own DNS service serves corp.example.
  ASSERT_TRUE(Eventually([&] { return lookup() == kAddress; }, 60s)) << logs();
  EXPECT_NE(routeOnA().find(a.Iface()), std::string::npos) << logs();
  EXPECT_TRUE(allows(b)) << logs();

  // Withdrawn from the map: the route and the allowed IP go.
  net_->SetRoutes({});
  net_->PublishAll();
  EXPECT_TRUE(Eventually([&] { return routeOnA().empty(); }, 30s)) << logs();
  EXPECT_TRUE(Eventually([&] { return !allows(b); }, 30s)) << logs();
}

// b (metric 100) and c (metric 200) both route the domain as one network.
// The address learned through b moves to c when b's agent stops: the allowed
// IP goes to c, a's kernel route stays, and the next lookup goes through c's
// forwarder. Withdrawing the route takes both away.
TEST_F(DomainRoutes, TheLearnedAddressMovesToTheOtherRoutingPeer) {
  controlserver::NetworkRouteSpec viaB;
  viaB.id = "app-b";
  viaB.domains = {kName};
  viaB.via = "b";
  viaB.networkName = "app";
  viaB.metric = 100;
  auto viaC = viaB;
  viaC.id = "app-c";
  viaC.via = "c";
  viaC.metric = 200;
  if (!start("drs", fmt::format("allow all <-> all all\nroute allow all -> {} all via b,c\nrouter-resolves-dns", kName),
             {viaB, viaC}, {"a", "b", "c"})) {
    return;
  }
  Agent& a = agent(0);
  Agent& b = agent(1);
  Agent& c = agent(2);
  ASSERT_TRUE(Eventually([&] { return status(b) == "Connected" && status(c) == "Connected" && carries(b); }, 60s))
      << logs();
  EXPECT_FALSE(carries(c)) << logs();

  ASSERT_TRUE(Eventually([&] { return lookup() == kAddress; }, 60s)) << logs();
  EXPECT_NE(routeOnA().find(a.Iface()), std::string::npos) << logs();
  EXPECT_TRUE(allows(b)) << logs();
  EXPECT_FALSE(allows(c)) << logs();

  b.Stop();
  ASSERT_TRUE(Eventually([&] { return carries(c); }, 90s)) << "the route did not move to c\n" << logs();
  EXPECT_TRUE(Eventually([&] { return allows(c); }, 30s)) << logs();
  EXPECT_FALSE(allows(b)) << logs();
  EXPECT_NE(routeOnA().find(a.Iface()), std::string::npos) << "the kernel route went with the switch\n" << logs();
  EXPECT_NE(a.Log().find(fmt::format("switching to route app-c via peer {}", c.PublicKey())), std::string::npos)
      << logs();
  EXPECT_TRUE(Eventually([&] { return lookup() == kAddress; }, 30s)) << "c's forwarder did not answer\n" << logs();

  net_->SetRoutes({});
  net_->PublishAll();
  EXPECT_TRUE(Eventually([&] { return routeOnA().empty(); }, 30s)) << logs();
  EXPECT_TRUE(Eventually([&] { return !allows(c); }, 30s)) << logs();
}

}  // namespace
}  // namespace vl::testing::devnet
