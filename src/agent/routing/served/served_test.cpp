/*
 * Runs the router against a fake firewall that logs its calls as text and a real status recorder.
 * The first test follows one router through several updates and compares the exact order of
 * firewall calls, then makes the routing switch fail and recover. The second checks the rule pair
 * built for a domain route.
 */
#include "agent/routing/served/served.h"

#include <gtest/gtest.h>

#include "agent/pktfilter/rules/testing/fake_firewall.h"

namespace vl::routing::served {
namespace {

// The metric is a parameter so that a test can make two routes with the same id and network
// unequal.
std::shared_ptr<netmap::Route> route(const std::string& id, const std::string& net, int metric = 100) {
  auto r = std::make_shared<netmap::Route>();
  r->ID = id;
  r->NetID = "net-" + id;
  r->Network = *Prefix::Parse(net);
  r->NetworkType = r->Network.Addr().Is4() ? netmap::NetworkType::IPv4 : netmap::NetworkType::IPv6;
  r->Metric = metric;
  return r;
}

using Routes = std::map<netmap::ID, std::shared_ptr<netmap::Route>>;

TEST(RouterTest, ServesWithdrawsAndSwitchesRouting) {
  pktfilter::rules::testing::FakeFirewall fw;
  peerstatus::Status recorder("https://control.example");
  Router router(Context::Background(), &fw, &recorder);

  ASSERT_TRUE(router.UpdateRoutes({}, false));  // nothing served: routing off all the same
  // The map is sorted by id, so the rule for a is logged before the one for v6.
  ASSERT_TRUE(router.UpdateRoutes({{"a", route("a", "192.168.5.0/24")}, {"v6", route("v6", "fd00:5::/64")}}, false));
  EXPECT_EQ(router.RoutesCount(), 2);
  // A changed metric: withdrawn and served again in one update.
  ASSERT_TRUE(router.UpdateRoutes({{"a", route("a", "192.168.5.0/24", 7)}}, false));
  EXPECT_EQ(fw.RoutingCalls(), (std::vector<std::string>{
                                   "disable",
                                   "enable",
                                   "nat+ a 0.0.0.0/0 192.168.5.0/24",
                                   "nat+ v6 ::/0 fd00:5::/64",
                                   "nat- a 0.0.0.0/0 192.168.5.0/24",
                                   "nat- v6 ::/0 fd00:5::/64",
                                   "enable",
                                   "nat+ a 0.0.0.0/0 192.168.5.0/24",
                               }));

  // A failing switch is recorded once in the status and adds nothing.
  fw.failEnable = Error("open /proc/sys/net/ipv4/ip_forward: permission denied");
  // Route a is unchanged and stays served; b is new, and the failing switch stops the update
  // before b is added, hence a count of 1.
  auto r = router.UpdateRoutes({{"a", route("a", "192.168.5.0/24", 7)}, {"b", route("b", "192.168.6.0/24")}}, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "enable routing: open /proc/sys/net/ipv4/ip_forward: permission denied");
  // The setter doubles as a probe: false means the recorder already held this very text.
  EXPECT_FALSE(recorder.SetForwardingError("open /proc/sys/net/ipv4/ip_forward: permission denied"));  // recorded
  EXPECT_EQ(router.RoutesCount(), 1);
  fw.failEnable.reset();
  // The same routes again: b never entered routes_, so this update adds it.
  ASSERT_TRUE(router.UpdateRoutes({{"a", route("a", "192.168.5.0/24", 7)}, {"b", route("b", "192.168.6.0/24")}}, false));
  EXPECT_EQ(router.RoutesCount(), 2);
  EXPECT_FALSE(recorder.SetForwardingError(""));  // cleared by the good switch
}

TEST(RouterTest, DomainRoutePairs) {
  netmap::Route d;
  d.ID = "d";
  d.NetworkType = netmap::NetworkType::Domain;
  d.Domains = netmap::List::FromPunycodeList({"example.com"});
  EXPECT_EQ(RouteToRouterPair(d, false).Destination.String(), "0.0.0.0/0");
  // With the flag set the destination is a domain set instead of a prefix, while the source stays
  // the IPv4 default.
  EXPECT_TRUE(RouteToRouterPair(d, true).Destination.IsSet());
  EXPECT_EQ(RouteToRouterPair(d, true).Source.String(), "0.0.0.0/0");
}

}  // namespace
}  // namespace vl::routing::served
