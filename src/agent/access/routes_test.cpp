/*
 * Checks how RouteRules turns a map's route rules into firewall rules, using a fake firewall that
 * shows each installed rule as one line of text. The helpers add rules to a snapshot, Apply runs
 * on it, and the tests compare the fake's lines, its delete count and the returned error.
 * RouteRules carries ids from one Apply to the next, so each case starts with its own firewall and
 * its own RouteRules. The last test goes through DefaultManager instead, to show that the manager
 * passes the routes on.
 */
#include "agent/access/routes.h"

#include <gtest/gtest.h>

#include "agent/access/access.h"
#include "agent/pktfilter/rules/testing/fake_firewall.h"
#include "control.pb.h"

namespace vl::access {
namespace {

namespace pb = ::veltrana::control::v1;
using pktfilter::rules::testing::FakeFirewall;
using Rules = std::vector<std::string>;

// Adds an allow rule under the fixed id route-acl. A port of 0 leaves the selector unset, which
// shows as "-" in the fake's text. The returned pointer belongs to the snapshot.
pb::RouteFilterRule* AddRoute(pb::NetworkSnapshot& s, std::vector<std::string> sources, std::string destination,
                              pb::TrafficProtocol proto = pb::TRAFFIC_PROTOCOL_TCP, uint32_t port = 0) {
  auto* r = s.add_route_filter_rules();
  for (auto& src : sources) r->add_source_prefixes(src);
  r->set_route_prefix(destination);
  r->set_ip_protocol(proto);
  r->set_verdict(pb::TRAFFIC_VERDICT_ALLOW);
  if (port != 0) r->mutable_port_selector()->set_port(port);
  r->set_access_rule_id("route-acl");
  return r;
}

// The destination stays empty because a DNS route does not take its destination from route_prefix.
pb::RouteFilterRule* AddDNSRoute(pb::NetworkSnapshot& s, std::vector<std::string> sources,
                                 std::vector<std::string> domains) {
  auto* r = AddRoute(s, std::move(sources), "", pb::TRAFFIC_PROTOCOL_ANY);
  r->set_is_dns_route(true);
  for (auto& d : domains) r->add_domains(d);
  return r;
}

TEST(RouteRules, EachMapReplacesTheRulesOfTheLast) {
  FakeFirewall fw;
  detail::RouteRules routes;
  pb::NetworkSnapshot map;
  AddRoute(map, {"100.64.0.0/16"}, "10.0.0.0/8", pb::TRAFFIC_PROTOCOL_TCP, 443);
  const Rules want = {"route 100.64.0.0/16 10.0.0.0/8 tcp 443 accept route-acl"};

  EXPECT_FALSE(routes.Apply(fw, map, false));
  EXPECT_EQ(fw.FilterRules(), want);
  EXPECT_FALSE(routes.Apply(fw, map, false));
  EXPECT_EQ(fw.FilterRules(), want);
  // The second Apply installs the rule under a new id and then deletes the first one: one delete,
  // and still one rule in the list.
  EXPECT_EQ(fw.FilterDeletes(), 1) << "the first install goes once the second is in place";

  // An empty map installs nothing, so the id left from the second Apply is deleted.
  EXPECT_FALSE(routes.Apply(fw, pb::NetworkSnapshot(), false));
  EXPECT_TRUE(fw.FilterRules().empty());
}

TEST(RouteRules, Destinations) {
  // In want, "vl-{}" is a placeholder for the set's name, which is computed below.
  struct Case {
    const char* name;
    std::vector<std::string> sources, domains;
    bool resolves;
    std::string want;
  } cases[] = {
      {"domains with the router resolving: a domain set",
       {"100.64.0.0/16"},
       {"b.example.com", "A.example.com"},
       true,
       "route 100.64.0.0/16 vl-{} all - accept route-acl"},
      {"router does not resolve: IPv4 catch-all",
       {"100.64.0.0/16"},
       {"a.example.com"},
       false,
       "route 100.64.0.0/16 0.0.0.0/0 all - accept route-acl"},
      {"router does not resolve: IPv6 catch-all by the first source",
       {"fd00::/64", "100.64.0.0/16"},
       {"a.example.com"},
       false,
       "route fd00::/64,100.64.0.0/16 ::/0 all - accept route-acl"},
      {"no domains: catch-all", {"100.64.0.0/16"}, {}, true, "route 100.64.0.0/16 0.0.0.0/0 all - accept route-acl"},
  };
  // The set is named after the lower-cased, sorted names, so any order and
  // case give the same set.
  netmap::List names = netmap::List::FromPunycodeList({"a.example.com", "b.example.com"});
  // Taken from the same function that the route code calls, so the test does not depend on how the
  // name is hashed.
  const std::string set = pktfilter::rules::NewDomainSet(names).HashedName();
  for (auto& c : cases) {
    FakeFirewall fw;
    detail::RouteRules routes;
    pb::NetworkSnapshot map;
    AddDNSRoute(map, c.sources, c.domains);
    // Apply returns an optional error, so false means that no step failed.
    EXPECT_FALSE(routes.Apply(fw, map, c.resolves)) << c.name;
    std::string want = c.want;
    // 5 is the length of the placeholder "vl-{}", which is replaced whole.
    if (auto at = want.find("vl-{}"); at != std::string::npos) want.replace(at, 5, set);
    EXPECT_EQ(fw.FilterRules(), Rules{want}) << c.name;
  }

  FakeFirewall fw;
  detail::RouteRules routes;
  pb::NetworkSnapshot map;
  // Upper case and the reverse order must lead to the same set name as above.
  AddDNSRoute(map, {"100.64.0.0/16"}, {"B.EXAMPLE.COM", "a.example.com"});
  EXPECT_FALSE(routes.Apply(fw, map, true));
  EXPECT_EQ(fw.FilterRules(), Rules{"route 100.64.0.0/16 " + set + " all - accept route-acl"});
}

TEST(RouteRules, FailuresAreGatheredAndTheRestApplied) {
  FakeFirewall fw;
  detail::RouteRules routes;
  pb::NetworkSnapshot map;
  AddRoute(map, {}, "10.1.0.0/16");  // no sources: skipped, no failure
  // 300 does not fit in an IPv4 octet, so the destination fails to parse.
  AddRoute(map, {"100.64.0.0/16"}, "10.0.0.300/8");
  AddRoute(map, {"100.64.0.0/16"}, "10.2.0.0/16", pb::TRAFFIC_PROTOCOL_CUSTOM);
  // 70000 is above 65535; cut to 16 bits it would become port 4464, so the rule has to fail
  // instead.
  AddRoute(map, {"100.64.0.0/16"}, "10.3.0.0/16", pb::TRAFFIC_PROTOCOL_UDP, 70000);
  AddRoute(map, {"100.64.0.0/16"}, "10.4.0.0/16", pb::TRAFFIC_PROTOCOL_UDP, 53);

  auto err = routes.Apply(fw, map, false);
  ASSERT_TRUE(err);
  // Five rules: one skipped, three failed and one installed. The members follow the order of the
  // rules in the map.
  ASSERT_EQ(err->Members().size(), 3u) << err->Message();
  EXPECT_EQ(err->Message().rfind("3 steps failed:", 0), 0u) << err->Message();
  EXPECT_EQ(err->Members()[0].Message().rfind("add route rule: determine destination: parse destination: ", 0), 0u)
      << err->Members()[0].Message();
  EXPECT_EQ(err->Members()[1].Message(),
            "add route rule: invalid protocol: unsupported protocol: TRAFFIC_PROTOCOL_CUSTOM");
  EXPECT_EQ(err->Members()[2].Message(), "add route rule: invalid port: port 70000 is out of range");
  EXPECT_EQ(fw.FilterRules(), Rules{"route 100.64.0.0/16 10.4.0.0/16 udp 53 accept route-acl"});

  // A failed install is gathered in the firewall's words.
  fw.failRoute.insert("10.4.0.0/16");
  // The three earlier failures come back, and the scripted one is last because its rule is the
  // last in the map and no delete fails after it.
  err = routes.Apply(fw, map, false);
  ASSERT_TRUE(err);
  // The prefix appears twice because applyOne wraps the firewall's error and Apply wraps the
  // result again.
  EXPECT_EQ(err->Members().back().Message(), "add route rule: add route rule: scripted route rule failure");
}

// The manager applies the route half with each map.
TEST(RouteRules, AppliedByTheManager) {
  // Shared, so the test can still read the rules from the firewall it gave to the manager.
  auto fw = std::make_shared<FakeFirewall>();
  DefaultManager acl(fw);
  pb::NetworkSnapshot map;
  AddRoute(map, {"100.64.0.0/16"}, "10.0.0.0/8");
  acl.ApplyFiltering(map, false);
  EXPECT_EQ(fw->FilterRules(), Rules{"route 100.64.0.0/16 10.0.0.0/8 tcp - accept route-acl"});
}

}  // namespace
}  // namespace vl::access
