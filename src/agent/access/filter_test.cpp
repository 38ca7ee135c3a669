// The access rules against the real user-space filter: packets show what the
// maps' rules allow.
#include <gtest/gtest.h>

#include "agent/access/access.h"
#include "agent/pktfilter/userspace/test_fixture.h"
#include "control.pb.h"

namespace vl::access {
namespace {

namespace pb = ::veltrana::control::v1;
using namespace pktfilter::userspace::testing;
using pktfilter::packet::kTCPAck;
using pktfilter::packet::kTCPSyn;

pb::NetworkSnapshot TwoPeers() {
  pb::NetworkSnapshot map;
  for (const auto& ip : {kPeerIP, kOtherPeerIP}) map.add_reachable_devices()->add_allowed_prefixes(ip.String() + "/32");
  return map;
}

void AddRule(pb::NetworkSnapshot& map, const IPAddr& peer, pb::TrafficProtocol proto, std::string port = "") {
  auto* r = map.add_filter_rules();
  r->set_device_ip(peer.String());
  r->set_traffic_direction(pb::TRAFFIC_DIRECTION_INBOUND);
  r->set_ip_protocol(proto);
  r->set_single_port(port);
}

TEST(AccessWithTheFilter, PeerRulesDecideWhatComesIn) {
  Harness h;
  auto& f = *h.filter;
  DefaultManager acl(h.filter);

  // The peer may reach this device on TCP 22 and ICMP, nothing else.
  pb::NetworkSnapshot ssh = TwoPeers();
  AddRule(ssh, kPeerIP, pb::TRAFFIC_PROTOCOL_TCP, "22");
  AddRule(ssh, kPeerIP, pb::TRAFFIC_PROTOCOL_ICMP);
  acl.ApplyFiltering(ssh, false);
  EXPECT_FALSE(In(f, TCP(kPeerIP, kTunnelIP, 40000, 22, kTCPSyn)));
  EXPECT_FALSE(Out(f, TCP(kTunnelIP, kPeerIP, 22, 40000, kTCPSyn | kTCPAck)));
  EXPECT_TRUE(In(f, TCP(kPeerIP, kTunnelIP, 40001, 80, kTCPSyn)));
  EXPECT_FALSE(In(f, ICMP(kPeerIP, kTunnelIP, 8)));
  EXPECT_TRUE(In(f, TCP(kOtherPeerIP, kTunnelIP, 40000, 22, kTCPSyn)));
  // Replies to what this device opens need no rule.
  EXPECT_FALSE(Out(f, TCP(kTunnelIP, kOtherPeerIP, 50000, 443, kTCPSyn)));
  EXPECT_FALSE(In(f, TCP(kOtherPeerIP, kTunnelIP, 443, 50000, kTCPSyn | kTCPAck)));

  // A map without the SSH rule: the peer's packets to port 22 are refused,
  // those of its open connection too (they are judged by the rules), while
  // the connection this device opened goes on.
  pb::NetworkSnapshot icmp = TwoPeers();
  AddRule(icmp, kPeerIP, pb::TRAFFIC_PROTOCOL_ICMP);
  acl.ApplyFiltering(icmp, false);
  EXPECT_TRUE(In(f, TCP(kPeerIP, kTunnelIP, 40002, 22, kTCPSyn)));
  EXPECT_TRUE(In(f, TCP(kPeerIP, kTunnelIP, 40000, 22, kTCPAck)));
  EXPECT_FALSE(In(f, TCP(kOtherPeerIP, kTunnelIP, 443, 50000, kTCPAck)));
  EXPECT_FALSE(In(f, ICMP(kPeerIP, kTunnelIP, 8)));

  // Every peer allowed everything: one rule for all of them.
  pb::NetworkSnapshot all = TwoPeers();
  AddRule(all, kPeerIP, pb::TRAFFIC_PROTOCOL_ANY);
  AddRule(all, kOtherPeerIP, pb::TRAFFIC_PROTOCOL_ANY);
  acl.ApplyFiltering(all, false);
  EXPECT_FALSE(In(f, TCP(kOtherPeerIP, kTunnelIP, 40003, 80, kTCPSyn)));
  EXPECT_FALSE(In(f, UDP(kPeerIP, kTunnelIP, 5000, 53)));
}

// Each map installs its route rules anew; a domain set keeps the addresses
// it learned, so routed traffic to them goes on.
TEST(AccessWithTheFilter, DomainRoutesKeepTheirAddressesAcrossMaps) {
  Harness h;
  auto& f = *h.filter;
  ASSERT_TRUE(f.EnableRouting().has_value());
  DefaultManager acl(h.filter);
  pb::NetworkSnapshot map;
  auto* r = map.add_route_filter_rules();
  r->add_source_prefixes("100.64.0.0/16");
  r->set_is_dns_route(true);
  r->add_domains("Example.com");
  r->set_ip_protocol(pb::TRAFFIC_PROTOCOL_TCP);
  r->mutable_port_selector()->set_port(443);
  acl.ApplyFiltering(map, true);

  netmap::List domains = netmap::List::FromPunycodeList({"example.com"});
  ASSERT_TRUE(f.UpdateSet(pktfilter::rules::NewDomainSet(domains), {*Prefix::Parse("93.184.216.0/24")}));
  const IPAddr site = *IPAddr::Parse("93.184.216.34");
  In(f, TCP(kPeerIP, site, 40000, 443, kTCPSyn));
  EXPECT_EQ(h.forwarder->injected.size(), 1u);

  acl.ApplyFiltering(map, true);
  In(f, TCP(kPeerIP, site, 40001, 443, kTCPSyn));
  EXPECT_EQ(h.forwarder->injected.size(), 2u);
  EXPECT_TRUE(In(f, TCP(kPeerIP, site, 40002, 80, kTCPSyn)));
  EXPECT_TRUE(In(f, TCP(kPeerIP, *IPAddr::Parse("10.9.9.9"), 40003, 443, kTCPSyn)));
  EXPECT_EQ(f.GetCounters().Of(pktfilter::userspace::Reason::RouteRuleDenied), 2u);

  // A map without route rules takes them all away.
  acl.ApplyFiltering(pb::NetworkSnapshot(), true);
  EXPECT_TRUE(In(f, TCP(kPeerIP, site, 40004, 443, kTCPSyn)));
  EXPECT_EQ(h.forwarder->injected.size(), 2u);
}

}  // namespace
}  // namespace vl::access
