/*
 * Checks policies by parsing text, applying it as one of three fixed devices and looking at the
 * resulting map. Peer rules are flattened into text lines by FilterRules, so a failed comparison
 * shows the whole list and its order counts. Route rules are read from the snapshot directly, and
 * bad statements are compared by their error text.
 */
#include "testing/controlserver/policy.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace vl::controlserver {
namespace {

// The key, the address and the label differ for each device, so a test can name a device by any of
// them and only that one matches.
const PolicyDevice kAlpha{"KA", "100.64.0.2", "alpha.vl.internal"};
const PolicyDevice kBeta{"KB", "100.64.0.3", "beta.vl.internal"};
const PolicyDevice kGamma{"KC", "100.64.0.4", "gamma.vl.internal"};

// The filter rules of `self`'s map, one line each: "<in|out> <peer>
// <allow|deny> <proto> <single port>/<selector> <rule id>".
std::vector<std::string> FilterRules(const Policy& p, const PolicyDevice& self) {
  std::vector<PolicyDevice> peers;
  for (const auto& d : {kAlpha, kBeta, kGamma}) {
    // A map lists peers only, so the device itself is left out, as Apply expects.
    if (d.key != self.key) peers.push_back(d);
  }
  pb::NetworkSnapshot s;
  p.Apply(self, peers, s);
  // Checked here so that each map a test flattens also proves its flag, including the empty ones.
  EXPECT_EQ(s.no_filter_rules(), s.filter_rules().empty());
  std::vector<std::string> out;
  for (const auto& r : s.filter_rules()) {
    std::string selector = "-";
    if (r.port_selector().has_port_span()) {
      selector =
          fmt::format("{}-{}", r.port_selector().port_span().first_port(), r.port_selector().port_span().last_port());
    } else if (r.port_selector().port() != 0) {
      // Port 0 is the field's unset value and the parser refuses 0, so a selector of 0 means the
      // rule has no port.
      selector = std::to_string(r.port_selector().port());
    }
    // substr(17) cuts "TRAFFIC_PROTOCOL_" off the enum name, leaving "TCP" or "ANY".
    out.push_back(fmt::format("{} {} {} {} {}/{} {}",
                              r.traffic_direction() == pb::TRAFFIC_DIRECTION_INBOUND ? "in" : "out", r.device_ip(),
                              r.verdict() == pb::TRAFFIC_VERDICT_ALLOW ? "allow" : "deny",
                              pb::TrafficProtocol_Name(r.ip_protocol()).substr(17),
                              r.single_port().empty() ? "-" : r.single_port(), selector, r.access_rule_id()));
  }
  return out;
}

// A parse failure is recorded without ending the test, which then goes on with an empty policy.
Policy MustParse(std::string_view text) {
  auto p = Policy::Parse(text);
  EXPECT_TRUE(p) << (p ? "" : p.error().Message());
  return p ? *p : Policy();
}

TEST(Policy, PeerRulesOfEachDevice) {
  using Lines = std::vector<std::string>;
  const Policy ssh = MustParse(
      "# alpha may reach beta on TCP 22 and ICMP, nothing else\n"
      "allow alpha -> beta tcp 22\n"
      "allow alpha -> beta icmp\n");
  EXPECT_EQ(FilterRules(ssh, kBeta),
            (Lines{"in 100.64.0.2 allow TCP 22/22 policy-2", "in 100.64.0.2 allow ICMP -/- policy-3"}));
  EXPECT_EQ(FilterRules(ssh, kAlpha),
            (Lines{"out 100.64.0.3 allow TCP 22/22 policy-2", "out 100.64.0.3 allow ICMP -/- policy-3"}));
  EXPECT_TRUE(FilterRules(ssh, kGamma).empty());

  const Policy groups = MustParse(
      "group admins = alpha, KC\n"
      "group servers = beta\n"
      "allow admins <-> servers udp 53,5000-5100\n"
      "deny all -> 100.64.0.3 tcp 23\n");
  // Two peers, two directions and two port items make eight UDP lines, followed by one deny line
  // per peer. Beta is in "all" as well but gets no rule about itself.
  EXPECT_EQ(FilterRules(groups, kBeta),
            (Lines{"in 100.64.0.2 allow UDP 53/53 policy-3", "in 100.64.0.2 allow UDP -/5000-5100 policy-3",
                   "out 100.64.0.2 allow UDP 53/53 policy-3", "out 100.64.0.2 allow UDP -/5000-5100 policy-3",
                   "in 100.64.0.4 allow UDP 53/53 policy-3", "in 100.64.0.4 allow UDP -/5000-5100 policy-3",
                   "out 100.64.0.4 allow UDP 53/53 policy-3", "out 100.64.0.4 allow UDP -/5000-5100 policy-3",
                   "in 100.64.0.2 deny TCP 23/23 policy-4", "in 100.64.0.4 deny TCP 23/23 policy-4"}));

  // Without a policy every device may reach every other, both ways.
  EXPECT_EQ(FilterRules(Policy::AllowAll(), kAlpha),
            (Lines{"in 100.64.0.3 allow ANY -/- allow-all", "out 100.64.0.3 allow ANY -/- allow-all",
                   "in 100.64.0.4 allow ANY -/- allow-all", "out 100.64.0.4 allow ANY -/- allow-all"}));
}

TEST(Policy, RouteRulesGoToTheirRouters) {
  const Policy p = MustParse(
      "route allow alpha,gamma -> 10.0.0.0/8 tcp 443,8000-8080 via beta\n"
      "route deny all -> Docs.Example.com,wiki.example.com all\n"
      "router-resolves-dns\n");
  // The first statement gives two rules, one for 443 and one for 8000-8080, and the second gives
  // one, hence three in beta's map.
  pb::NetworkSnapshot s;
  p.Apply(kBeta, {kAlpha, kGamma}, s);
  EXPECT_TRUE(s.device_config().router_resolves_dns());
  ASSERT_EQ(s.route_filter_rules_size(), 3);
  const auto& web = s.route_filter_rules(0);
  // Sources follow the order of the peers passed to Apply, alpha before gamma.
  EXPECT_EQ(std::vector<std::string>(web.source_prefixes().begin(), web.source_prefixes().end()),
            (std::vector<std::string>{"100.64.0.2/32", "100.64.0.4/32"}));
  EXPECT_EQ(web.route_prefix(), "10.0.0.0/8");
  EXPECT_EQ(web.port_selector().port(), 443u);
  EXPECT_EQ(s.route_filter_rules(1).port_selector().port_span().last_port(), 8080u);
  const auto& docs = s.route_filter_rules(2);
  EXPECT_TRUE(docs.is_dns_route());
  EXPECT_EQ(docs.domains_size(), 2);
  EXPECT_EQ(docs.verdict(), pb::TRAFFIC_VERDICT_DENY);
  EXPECT_EQ(docs.ip_protocol(), pb::TRAFFIC_PROTOCOL_ANY);
  EXPECT_EQ(docs.access_rule_id(), "policy-2");

  // Alpha routes for nobody but the rule without "via".
  pb::NetworkSnapshot a;
  p.Apply(kAlpha, {kBeta, kGamma}, a);
  EXPECT_EQ(a.route_filter_rules_size(), 1);
  EXPECT_FALSE(a.no_route_filter_rules());
}

TEST(Policy, BadPoliciesAreRefusedWithTheirLine) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"allow a -> b tcp 0", "policy line 1: port \"0\" is not a number from 1 to 65535"},
      {"\nallow a -> b tcp 70000", "policy line 2: port \"70000\" is not a number from 1 to 65535"},
      {"allow a -> b tcp 90-80", "policy line 1: port range 90-80 ends before it starts"},
      {"allow a -> b icmp 22", "policy line 1: ports are for tcp and udp only"},
      {"allow a -> b gre", "policy line 1: unknown protocol \"gre\" (all, tcp, udp or icmp)"},
      {"allow a => b tcp", "policy line 1: expected -> or <-> after the sources, not \"=>\""},
      {"allow a -> b tcp 22 extra", "policy line 1: unexpected \"extra\""},
      {"permit a -> b tcp", "policy line 1: unknown statement \"permit\""},
      {"group all = a", "policy line 1: the group all is built in"},
      {"route allow a -> 10.0.0.0/33 tcp", "policy line 1: route destination: "},
      {"route allow a -> 10.0.0.0/8 tcp via", "policy line 1: via needs devices"},
  };
  for (const auto& c : cases) {
    auto p = Policy::Parse(c.text);
    ASSERT_FALSE(p) << c.text;
    // rfind from position 0 tests for a prefix, so the "route destination: " case need not repeat
    // the wording that Prefix::Parse adds.
    EXPECT_EQ(p.error().Message().rfind(c.error, 0), 0u) << p.error().Message();
  }
}

}  // namespace
}  // namespace vl::controlserver
