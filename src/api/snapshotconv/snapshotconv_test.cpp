/*
 * Feeds hand-built protobuf messages to the conversion functions and compares the resulting
 * values, or the complete error text, with literals. Small builders make prefixes, DNS records and
 * port forwards, and each test assembles its own messages, so a constant IPv4 address is the only
 * data they share. Several tests put a bad item between good ones to show that the rest survives.
 * ASSERT stands where later lines index or dereference the result.
 */
#include "api/snapshotconv/snapshotconv.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "control.pb.h"

namespace vl::snapshotconv {
namespace {

// A text that does not parse marks the test as failed but still returns an empty Prefix, so the
// test goes on.
Prefix mustPrefix(const char* text) {
  auto p = Prefix::Parse(text);
  EXPECT_TRUE(p) << text;
  return p ? *p : Prefix();
}

TEST(RoutesTest, PrefixAndDomainRoutesAndBadPrefixes) {
  pb::NetworkSnapshot snap;
  auto* r1 = snap.add_network_routes();
  r1->set_id("res1:route1");
  r1->set_prefix("10.1.2.3/16");
  r1->set_route_kind(1);
  r1->set_router_key("peer-key");
  r1->set_metric(9999);
  r1->set_source_nat(true);
  r1->set_network_name("net1");
  auto* bad = snap.add_network_routes();
  bad->set_id("bad");
  // 33 exceeds the 32 bits of an IPv4 address, so parsing fails and this route alone is dropped.
  bad->set_prefix("10.1.2.0/33");
  // Both prefix and domains: a domain route; the prefix is not read, so a
  // prefix that would not parse does not drop it.
  auto* dom = snap.add_network_routes();
  dom->set_id("res2");
  dom->set_prefix("not a prefix");
  dom->set_route_kind(3);
  dom->set_network_name("net2");
  dom->add_domains("Files.Example");
  dom->add_domains("b.example");
  dom->set_persist_route(true);
  auto* big = snap.add_network_routes();
  big->set_id("big");
  big->set_prefix("2001:db8::1/64");
  big->set_route_kind(2);
  // 2^40 lies beyond int and its low 32 bits are 0, so a wrapped value would show up as metric 0.
  big->set_metric(int64_t{1} << 40);

  auto routes = ToRoutes(snap.network_routes());
  // Four routes go in and the /33 one is lost. The indexes below rely on the others keeping their
  // order.
  ASSERT_EQ(routes.size(), 3u);

  EXPECT_EQ(routes[0].ID, "res1:route1");
  EXPECT_EQ(routes[0].Network.String(), "10.1.0.0/16");
  EXPECT_EQ(routes[0].NetworkType, netmap::NetworkType::IPv4);
  EXPECT_EQ(routes[0].Peer, "peer-key");
  EXPECT_EQ(routes[0].Metric, 9999);
  EXPECT_TRUE(routes[0].Masquerade);
  EXPECT_EQ(routes[0].NetID, "net1");
  EXPECT_EQ(routes[0].GetHAUniqueID().String(), "net1|10.1.0.0/16");
  EXPECT_EQ(routes[0].GetResourceID(), "res1");

  EXPECT_EQ(routes[1].ID, "res2");
  EXPECT_FALSE(routes[1].Network.IsValid());
  EXPECT_TRUE(routes[1].IsDynamic());
  EXPECT_EQ(routes[1].Domains.ToPunycodeList(), (std::vector<std::string>{"files.example", "b.example"}));
  EXPECT_TRUE(routes[1].KeepRoute);
  EXPECT_EQ(routes[1].GetHAUniqueID().String(), "net2|files.example, b.example");

  EXPECT_EQ(routes[2].Network.String(), "2001:db8::/64");
  EXPECT_EQ(routes[2].Metric, INT_MAX) << "held at the end of the range, not wrapped";
}

// Returns the new record, still owned by the zone, so that a caller can change a preset such as
// the TTL of 300.
pb::DnsRecord* addRecord(pb::PrivateZone* z, const char* name, int type, const char* rdata) {
  auto* r = z->add_entries();
  r->set_name(name);
  r->set_type(type);
  r->set_class_("IN");
  r->set_ttl(300);
  r->set_rdata(rdata);
  return r;
}

TEST(DNSConfigTest, GroupsZonesAndBadNameServers) {
  pb::DnsSettings s;
  s.set_enabled(true);
  auto* g = s.add_server_groups();
  auto* ns1 = g->add_members();
  ns1->set_ip("192.0.2.53");
  ns1->set_server_kind(1);
  ns1->set_port(53);
  auto* badNs = g->add_members();
  // 300 does not fit an octet, so this address does not parse. It sits between two good ones to
  // show that the loop continues.
  badNs->set_ip("192.0.2.300");
  badNs->set_server_kind(1);
  badNs->set_port(53);
  auto* ns2 = g->add_members();
  ns2->set_ip("2001:db8::53");
  ns2->set_server_kind(2);
  ns2->set_port(5353);
  g->set_catch_all(true);
  g->add_match_domains("corp.example");
  g->set_use_search_domains(true);
  auto* z = s.add_private_zones();
  z->set_domain("example.internal.");
  addRecord(z, "peer.example.internal", 28, "2001:db8::9");

  auto cfg = ToDNSConfig(s, mustPrefix("2001:db8:1::/64"));
  EXPECT_TRUE(cfg.ServiceEnable);
  ASSERT_EQ(cfg.DNSServerGroups.size(), 1u);
  const auto& group = *cfg.DNSServerGroups[0];
  ASSERT_EQ(group.NameServers.size(), 2u) << "only the server whose address does not parse is left out";
  EXPECT_EQ(group.NameServers[0].IP.String(), "192.0.2.53");
  EXPECT_EQ(group.NameServers[0].NSType, netmap::NameServerType::UDP);
  EXPECT_EQ(group.NameServers[0].Port, 53);
  EXPECT_EQ(group.NameServers[1].IP.String(), "2001:db8::53");
  EXPECT_EQ(group.NameServers[1].Port, 5353);
  EXPECT_TRUE(group.Primary);
  EXPECT_EQ(group.Domains, (std::vector<std::string>{"corp.example"}));
  EXPECT_TRUE(group.SearchDomainsEnabled);
  // An IPv6 tunnel network gives no reverse zone.
  ASSERT_EQ(cfg.CustomZones.size(), 1u);
  EXPECT_EQ(cfg.CustomZones[0].Records[0],
            (netmap::SimpleRecord{"peer.example.internal", 28, "IN", 300, "2001:db8::9"}));

  // An absent message reads as every field at zero.
  auto none = ToDNSConfig(pb::NetworkSnapshot().dns_settings(), mustPrefix("10.20.0.0/16"));
  // The IPv4 prefix passed here would allow a reverse zone, so its absence below comes from the
  // lack of private zones alone.
  EXPECT_FALSE(none.ServiceEnable);
  EXPECT_TRUE(none.DNSServerGroups.empty());
  EXPECT_TRUE(none.CustomZones.empty()) << "no private zone, no reverse zone";
}

TEST(DNSConfigTest, ReverseZoneOfAnIPv4Network) {
  pb::DnsSettings s;
  auto* z = s.add_private_zones();
  z->set_domain("example.internal.");
  addRecord(z, "peer.example.internal", 1, "10.20.3.4");
  addRecord(z, "outside.example.internal", 1, "10.21.0.1");
  addRecord(z, "broken.example.internal", 1, "not-an-address");
  addRecord(z, "alias.example.internal", 5, "peer.example.internal.");
  auto* z2 = s.add_private_zones();
  z2->set_domain("other.internal.");
  // The closing dot is already there and must not be doubled. The TTL of 60 shows that a PTR
  // record takes the TTL of its own A record.
  addRecord(z2, "db.other.internal.", 1, "10.20.0.9")->set_ttl(60);

  auto cfg = ToDNSConfig(s, mustPrefix("10.20.7.1/16"));
  ASSERT_EQ(cfg.CustomZones.size(), 3u);
  const auto& rev = cfg.CustomZones[2];
  EXPECT_EQ(rev.Domain, "20.10.in-addr.arpa.");
  // One reverse zone gathers the records of both private zones, in zone order.
  EXPECT_EQ(rev.Records, (std::vector<netmap::SimpleRecord>{
                             {"4.3.20.10.in-addr.arpa.", 12, "IN", 300, "peer.example.internal."},
                             {"9.0.20.10.in-addr.arpa.", 12, "IN", 60, "db.other.internal."},
                         }));
}

TEST(DNSConfigTest, ReverseZoneDomainsAndSkips) {
  struct Case {
    const char* network;
    std::vector<std::string> zoneDomains;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"10.20.0.0/16", {"example.internal."}, "20.10.in-addr.arpa."},
      {"100.64.0.0/10", {"example.internal."}, "64.100.in-addr.arpa."},
      {"100.64.128.0/17", {"example.internal."}, "128.64.100.in-addr.arpa."},
      {"192.168.5.0/24", {"example.internal."}, "5.168.192.in-addr.arpa."},
      {"10.0.0.0/8", {"example.internal."}, "10.in-addr.arpa."},
      // A private zone that already is the reverse zone.
      {"10.20.0.0/16", {"example.internal.", "20.10.in-addr.arpa."}, std::nullopt},
      {"fd00::/64", {"example.internal."}, std::nullopt},
      {"", {"example.internal."}, std::nullopt},
  };
  for (const auto& c : cases) {
    std::vector<netmap::CustomZone> zones;
    // The zones hold no records, so these cases also show that a reverse zone is returned without
    // any PTR record in it.
    for (const auto& d : c.zoneDomains) zones.push_back({d, {}});
    // An empty text selects the default, invalid Prefix; going through mustPrefix would report it
    // as a failure.
    Prefix net = c.network[0] ? mustPrefix(c.network) : Prefix();
    auto rz = ReverseZone(zones, net);
    ASSERT_EQ(rz.has_value(), c.want.has_value()) << c.network;
    if (rz) {
      EXPECT_EQ(rz->Domain, *c.want) << c.network;
    }
  }
}

// Sets both selectors to a single port; a case that needs a span or a missing part changes the
// message afterwards.
pb::PortForward forward(pb::TrafficProtocol proto, uint32_t listen, std::string addr, uint32_t target) {
  pb::PortForward f;
  f.set_ip_protocol(proto);
  f.mutable_listen_port()->set_port(listen);
  f.set_target_address(std::move(addr));
  f.mutable_target_port()->set_port(target);
  return f;
}

// The length is given because construction from a plain C string would stop at the first zero byte
// and keep one byte of the four.
const std::string kV4("\x0a\x00\x00\x05", 4);

TEST(ForwardRuleTest, Converts) {
  auto rule = ToForwardRule(forward(pb::TRAFFIC_PROTOCOL_TCP, 8080, kV4, 80));
  ASSERT_TRUE(rule) << rule.error().Message();
  EXPECT_EQ(rule->ID(), "tcp;8080;10.0.0.5;80");

  // The two port zeros do not survive: selecting a port span below switches each oneof away from
  // its port. The address is fifteen zero bytes and a one, which is ::1.
  pb::PortForward span = forward(pb::TRAFFIC_PROTOCOL_UDP, 0, std::string(15, '\0') + "\x01", 0);
  span.mutable_listen_port()->mutable_port_span()->set_first_port(1000);
  span.mutable_listen_port()->mutable_port_span()->set_last_port(2000);
  span.mutable_target_port()->mutable_port_span()->set_first_port(3000);
  span.mutable_target_port()->mutable_port_span()->set_last_port(4000);
  rule = ToForwardRule(span);
  ASSERT_TRUE(rule) << rule.error().Message();
  EXPECT_EQ(rule->ID(), "udp;range:1000,2000;::1;range:3000,4000");

  EXPECT_EQ(ToForwardRule(forward(pb::TRAFFIC_PROTOCOL_ANY, 1, kV4, 65535))->Protocol, "all");
  EXPECT_EQ(ToForwardRule(forward(pb::TRAFFIC_PROTOCOL_ICMP, 1, kV4, 1))->Protocol, "icmp");
}

TEST(ForwardRuleTest, Errors) {
  struct Case {
    const char* name;
    pb::PortForward fwd;
    std::string want;
  };
  std::vector<Case> cases;
  cases.push_back({"unknown protocol", forward(pb::TRAFFIC_PROTOCOL_UNKNOWN, 80, kV4, 80),
                   "forward rule protocol \"TRAFFIC_PROTOCOL_UNKNOWN\": unknown rule protocol "
                   "TRAFFIC_PROTOCOL_UNKNOWN"});
  cases.push_back({"custom protocol", forward(pb::TRAFFIC_PROTOCOL_CUSTOM, 80, kV4, 80),
                   "forward rule protocol \"TRAFFIC_PROTOCOL_CUSTOM\": unknown rule protocol "
                   "TRAFFIC_PROTOCOL_CUSTOM"});
  // 9 has no name in the enum, so both places in the message show the bare number.
  cases.push_back({"unnamed protocol", forward(static_cast<pb::TrafficProtocol>(9), 80, kV4, 80),
                   "forward rule protocol \"9\": unknown rule protocol 9"});
  {
    auto f = forward(pb::TRAFFIC_PROTOCOL_TCP, 80, kV4, 80);
    // Here the message is absent; the next case keeps it but clears its selection. Both print as
    // {} and differ only in the error that follows.
    f.clear_listen_port();
    cases.push_back({"no listen port", f, "forward rule destination port {}: missing port info"});
  }
  {
    auto f = forward(pb::TRAFFIC_PROTOCOL_TCP, 80, kV4, 80);
    f.mutable_listen_port()->clear_selection();
    cases.push_back(
        {"empty selector", f, "forward rule destination port {}: port info has neither port nor range: {}"});
  }
  // A oneof member has presence, so the 0 that was set is still printed as "port: 0", although
  // toPort treats it as no port.
  cases.push_back({"port 0", forward(pb::TRAFFIC_PROTOCOL_TCP, 0, kV4, 80),
                   "forward rule destination port {port: 0}: port info has neither port nor range: {port: 0}"});
  cases.push_back({"port above 65535", forward(pb::TRAFFIC_PROTOCOL_TCP, 70000, kV4, 80),
                   "forward rule destination port {port: 70000}: port 70000 is out of range 1-65535"});
  cases.push_back({"port far above 65535", forward(pb::TRAFFIC_PROTOCOL_TCP, 80, kV4, 4294967295u),
                   "forward rule target port {port: 4294967295}: port 4294967295 is out of range 1-65535"});
  {
    auto f = forward(pb::TRAFFIC_PROTOCOL_TCP, 80, kV4, 80);
    // Selecting the span discards port 80. first_port stays 0, which is not printed, and is the
    // value newPort refuses.
    f.mutable_target_port()->mutable_port_span()->set_last_port(90);
    cases.push_back(
        {"span from 0", f, "forward rule target port {port_span { last_port: 90 }}: port 0 is out of range 1-65535"});
  }
  cases.push_back({"no address", forward(pb::TRAFFIC_PROTOCOL_TCP, 80, "", 80),
                   "forward rule target address \"\": missing IP bytes"});
  cases.push_back({"five-byte address", forward(pb::TRAFFIC_PROTOCOL_TCP, 80, "abcde", 80),
                   "forward rule target address \"abcde\": IP must be 4 or 16 bytes, got 5"});

  for (const auto& c : cases) {
    auto rule = ToForwardRule(c.fwd);
    // Reading the error below needs a failed result, so a case that converts ends the test here.
    ASSERT_FALSE(rule) << c.name;
    EXPECT_EQ(rule.error().Message(), c.want) << c.name;
  }
}

TEST(ForwardRuleTest, ABadForwardFailsOnlyItself) {
  pb::NetworkSnapshot snap;
  *snap.add_port_forwards() = forward(pb::TRAFFIC_PROTOCOL_TCP, 8080, kV4, 80);
  *snap.add_port_forwards() = forward(pb::TRAFFIC_PROTOCOL_TCP, 8081, "abcde", 80);
  *snap.add_port_forwards() = forward(pb::TRAFFIC_PROTOCOL_UDP, 5353, kV4, 53);

  auto got = ToForwardRules(snap.port_forwards());
  ASSERT_EQ(got.value.size(), 2u);
  EXPECT_EQ(got.value[0].ID(), "tcp;8080;10.0.0.5;80");
  EXPECT_EQ(got.value[1].ID(), "udp;5353;10.0.0.5;53");
  ASSERT_TRUE(got.err);
  EXPECT_EQ(got.err->Message(),
            "1 step failed:\n\t* forward rule target address \"abcde\": IP must be 4 or 16 bytes, got 5");

  // Without forwards there are no errors, and err is then empty rather than an error with zero
  // steps.
  EXPECT_FALSE(ToForwardRules(pb::NetworkSnapshot().port_forwards()).err);
}

}  // namespace
}  // namespace vl::snapshotconv
