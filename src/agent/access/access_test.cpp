/*
 * Runs DefaultManager against a fake firewall and compares the rules that firewall then holds,
 * written as text lines. Map builds a network map from short Rule rows, and Apply hands it to the
 * manager and returns the lines. Set names such as vl0000003 are part of the expected text, so the
 * tests also pin how many groups earlier rules and calls have numbered. Tests that apply several
 * maps to one fixture depend on their order, since the manager carries its installed rules and its
 * counter from call to call.
 */
#include "agent/access/access.h"

#include <gtest/gtest.h>

#include "agent/pktfilter/rules/testing/fake_firewall.h"
#include "control.pb.h"

namespace vl::access {
namespace {

namespace pb = ::veltrana::control::v1;
using pktfilter::rules::testing::FakeFirewall;
using Rules = std::vector<std::string>;

constexpr auto In = pb::TRAFFIC_DIRECTION_INBOUND;
constexpr auto Out = pb::TRAFFIC_DIRECTION_OUTBOUND;
constexpr auto Allow = pb::TRAFFIC_VERDICT_ALLOW;
constexpr auto Deny = pb::TRAFFIC_VERDICT_DENY;
constexpr auto TCP = pb::TRAFFIC_PROTOCOL_TCP;
constexpr auto UDP = pb::TRAFFIC_PROTOCOL_UDP;
constexpr auto ANY = pb::TRAFFIC_PROTOCOL_ANY;

// The defaults describe an inbound TCP allow without a port, the kind of rule that can be
// squashed.
struct Rule {
  std::string ip;
  pb::TrafficDirection dir = In;
  pb::TrafficVerdict verdict = Allow;
  pb::TrafficProtocol proto = TCP;
  std::string singlePort;
  std::string id;
};

// A map with `online` reachable and `offline` offline devices, one /32 each
// (100.64.0.2 upwards), and the given filter rules.
pb::NetworkSnapshot Map(int online, int offline, const std::vector<Rule>& rules, bool ssh = false) {
  pb::NetworkSnapshot s;
  // Offline devices follow the reachable ones in one run of addresses: Map(3, 1, ...) gives .2 to
  // .4 reachable and .5 offline.
  for (int i = 0; i < online + offline; ++i) {
    auto* d = i < online ? s.add_reachable_devices() : s.add_offline_devices();
    d->add_allowed_prefixes(fmt::format("100.64.0.{}/32", i + 2));
  }
  for (const auto& r : rules) {
    auto* f = s.add_filter_rules();
    f->set_device_ip(r.ip);
    f->set_traffic_direction(r.dir);
    f->set_verdict(r.verdict);
    f->set_ip_protocol(r.proto);
    f->set_single_port(r.singlePort);
    f->set_access_rule_id(r.id);
  }
  s.mutable_device_config()->mutable_ssh_console()->set_enabled(ssh);
  return s;
}

// `fw` has to be declared before `acl`, because members are initialised in that order and `acl` is
// built from `fw`.
class AccessTest : public ::testing::Test {
 protected:
  Rules Apply(const pb::NetworkSnapshot& s) {
    acl.ApplyFiltering(s, false);
    return fw->FilterRules();
  }

  std::shared_ptr<FakeFirewall> fw = std::make_shared<FakeFirewall>();
  DefaultManager acl{fw};
};

TEST_F(AccessTest, SquashOfAcceptRulesThatCoverEveryPeer) {
  const std::vector<Rule> threeTCP = {{"100.64.0.2", In, Allow, TCP, "", "r1"},
                                      {"100.64.0.3", In, Allow, TCP, "", "r2"},
                                      {"100.64.0.4", In, Allow, TCP, "", "r3"}};
  // Expected lines are in the order of their text, not of installation. In the case with the deny
  // first, the deny is installed first and gets number 1, while the squash gets 2 and yet stands
  // first. That squash ends in "-" because the deny reset the tally and with it the first rule's
  // id.
  struct Case {
    const char* name;
    pb::NetworkSnapshot map;
    Rules want;
  } cases[] = {
      {"every peer: one rule for 0.0.0.0 with the first rule's id",
       Map(3, 0, threeTCP),
       {"peer 0.0.0.0 tcp - - accept vl0000001 r1"}},
      {"three of four (an offline one without a rule): not squashed",
       Map(3, 1, threeTCP),
       {"peer 100.64.0.2 tcp - - accept vl0000001 r1", "peer 100.64.0.3 tcp - - accept vl0000001 r2",
        "peer 100.64.0.4 tcp - - accept vl0000001 r3"}},
      {"a single device is never squashed",
       Map(1, 0, {{"100.64.0.2", In, Allow, TCP, "", "r1"}}),
       {"peer 100.64.0.2 tcp - - accept vl0000001 r1"}},
      {"a deny placed first stays beside the squash",
       Map(2, 0,
           {{"100.64.0.2", In, Deny, TCP, "22", "d"},
            {"100.64.0.2", In, Allow, TCP, "", "a1"},
            {"100.64.0.3", In, Allow, TCP, "", "a2"}}),
       {"peer 0.0.0.0 tcp - - accept vl0000002 -", "peer 100.64.0.2 tcp - 22 drop vl0000001 d"}},
      {"an ANY rule for every peer leaves only the catch-all: deny dropped, no SSH rule",
       Map(2, 0, {{"100.64.0.2", In, Deny, TCP, "22", "d"}, {"0.0.0.0", In, Allow, ANY, "", "all"}}, true),
       {"peer 0.0.0.0 all - - accept vl0000001 all"}},
      {"SSH on and no TCP squash: port 24822 open to every peer",
       Map(2, 0, {{"100.64.0.2", In, Allow, TCP, "80", "web"}}, true),
       {"peer 0.0.0.0 tcp - 24822 accept vl0000002 -", "peer 100.64.0.2 tcp - 80 accept vl0000001 web"}},
      {"SSH on and TCP squashed: the squash covers it",
       Map(3, 0, threeTCP, true),
       {"peer 0.0.0.0 tcp - - accept vl0000001 r1"}},
  };
  for (auto& c : cases) {
    // A firewall and a manager of its own for each case, so that set numbers start at 1 again.
    auto firewall = std::make_shared<FakeFirewall>();
    DefaultManager m(firewall);
    m.ApplyFiltering(c.map, false);
    EXPECT_EQ(firewall->FilterRules(), c.want) << c.name;
  }
}

// A squash is per direction: what one direction squashes leaves the rules
// of the other direction alone.
TEST_F(AccessTest, SquashInOneDirectionKeepsTheOtherDirection) {
  // A stateful filter would skip outbound rules altogether. Here the outbound squash gets as far
  // as the port check and installs nothing, having no port, so the inbound rule is all that may
  // remain.
  fw->stateful = false;
  EXPECT_EQ(Apply(Map(2, 0,
                      {{"100.64.0.2", In, Allow, TCP, "", "in"},
                       {"100.64.0.2", Out, Allow, TCP, "", "o1"},
                       {"100.64.0.3", Out, Allow, TCP, "", "o2"}})),
            (Rules{"peer 100.64.0.2 tcp - - accept vl0000001 in"}));

  // The first call used numbers 1 and 2. Now the inbound rule takes 3, the outbound catch-all 4
  // although it installs nothing, and the SSH rule 5. That SSH rule is there because ANY was
  // squashed outbound only.
  EXPECT_EQ(
      Apply(Map(2, 0, {{"100.64.0.2", In, Allow, TCP, "22", "ssh"}, {"0.0.0.0", Out, Allow, ANY, "", "out"}}, true)),
      (Rules{"peer 0.0.0.0 tcp - 24822 accept vl0000005 -", "peer 100.64.0.2 tcp - 22 accept vl0000003 ssh"}));
}

TEST_F(AccessTest, UnchangedRulesStayAndStaleOnesGo) {
  const auto first = Map(2, 0, {{"100.64.0.2", In, Allow, TCP, "22", "a"}, {"100.64.0.3", In, Allow, UDP, "53", "b"}});
  const Rules installed = Apply(first);
  ASSERT_EQ(installed.size(), 2u);
  // The baseline: applying the same map again must not add to these calls.
  const size_t calls = fw->FilterCalls().size();

  EXPECT_EQ(Apply(first), installed);
  EXPECT_EQ(fw->FilterCalls().size(), calls) << "nothing installed again";
  EXPECT_EQ(fw->FilterDeletes(), 0);

  // The third call hands out set names after those of the second.
  EXPECT_EQ(Apply(Map(2, 0, {{"100.64.0.2", In, Allow, TCP, "22", "a"}, {"100.64.0.4", In, Allow, TCP, "443", "c"}})),
            (Rules{"peer 100.64.0.2 tcp - 22 accept vl0000001 a", "peer 100.64.0.4 tcp - 443 accept vl0000006 c"}));
  EXPECT_EQ(fw->FilterDeletes(), 1);
}

TEST_F(AccessTest, RulesThatCannotBeInstalled) {
  const pb::NetworkSnapshot good = Map(2, 0, {{"100.64.0.2", In, Allow, TCP, "22", "a"}});
  ASSERT_EQ(Apply(good).size(), 1u);

  // An allow that does not convert is skipped; the rest is installed.
  for (const Rule& bad :
       {Rule{"not-an-ip", In, Allow, TCP, "80", "x"}, Rule{"100.64.0.3", In, Allow, TCP, "70000", "x"},
        Rule{"100.64.0.3", In, Allow, pb::TRAFFIC_PROTOCOL_CUSTOM, "", "x"},
        Rule{"100.64.0.3", static_cast<pb::TrafficDirection>(9), Allow, TCP, "", "x"}}) {
    // The bad rule comes first, so the good one behind it shows that the loop went on. The four
    // fail at different steps: address, port text, protocol and direction.
    auto map = Map(2, 0, {bad, {"100.64.0.2", In, Allow, TCP, "22", "a"}});
    EXPECT_EQ(Apply(map), (Rules{"peer 100.64.0.2 tcp - 22 accept vl0000001 a"})) << map.ShortDebugString();
  }

  // A deny (or any rule that is not an allow) that does not convert clears
  // every peer rule.
  EXPECT_TRUE(Apply(Map(2, 0, {{"100.64.0.2", In, Allow, TCP, "22", "a"}, {"bad", In, Deny, TCP, "", "d"}})).empty());
  // Puts a rule back, so that the next check starts from a filter that has something to clear.
  ASSERT_EQ(Apply(good).size(), 1u);
  EXPECT_TRUE(Apply(Map(2, 0,
                        {{"100.64.0.2", In, Allow, TCP, "22", "a"},
                         {"100.64.0.3", In, static_cast<pb::TrafficVerdict>(7), TCP, "", "x"}}))
                  .empty());
  // The next good map brings them back.
  EXPECT_EQ(Apply(good).size(), 1u);

  // A deny the firewall refuses clears them as well.
  fw->failPeer = true;
  // The allow is still installed from the call before and is found by its id, so the deny is the
  // one rule that reaches the failing firewall.
  EXPECT_TRUE(
      Apply(Map(2, 0, {{"100.64.0.2", In, Allow, TCP, "22", "a"}, {"100.64.0.3", In, Deny, UDP, "", "d"}})).empty());
}

// An accept rule whose verdict is unknown never joins a catch-all accept.
TEST_F(AccessTest, UnknownVerdictIsNotSquashed) {
  // Both peers are covered by rules without ports, so the verdict alone keeps them from being
  // squashed into an accept for 0.0.0.0.
  const auto odd = static_cast<pb::TrafficVerdict>(7);
  EXPECT_TRUE(Apply(Map(2, 0, {{"100.64.0.2", In, odd, TCP, "", "x"}, {"100.64.0.3", In, odd, TCP, "", "y"}})).empty());
}

TEST_F(AccessTest, PortsAndDirections) {
  pb::NetworkSnapshot map = Map(2, 0, {});
  // Leaves verdict and access rule id unset; the expected lines show them as accept and "-".
  auto add = [&](pb::TrafficDirection dir, pb::TrafficProtocol proto, auto setPort) {
    auto* r = map.add_filter_rules();
    r->set_device_ip("100.64.0.2");
    r->set_traffic_direction(dir);
    r->set_ip_protocol(proto);
    setPort(*r);
  };
  add(In, TCP, [](pb::FilterRule& r) { r.mutable_port_selector()->set_port(443); });
  add(In, UDP, [](pb::FilterRule& r) {
    r.mutable_port_selector()->mutable_port_span()->set_first_port(5000);
    r.mutable_port_selector()->mutable_port_span()->set_last_port(5100);
  });
  // An empty selector (a span with an end of 0) leaves the single port.
  add(In, TCP, [](pb::FilterRule& r) {
    r.set_single_port("8080");
    r.mutable_port_selector()->mutable_port_span()->set_first_port(0);
    r.mutable_port_selector()->mutable_port_span()->set_last_port(10);
  });
  add(Out, TCP, [](pb::FilterRule& r) { r.set_single_port("22"); });
  // Covers one of the two peers, so it is not squashed; without a port it has no answers to admit.
  add(Out, UDP, [](pb::FilterRule&) {});

  // While the filter tracks connections, outbound rules install nothing.
  EXPECT_EQ(Apply(map),
            (Rules{"peer 100.64.0.2 tcp - 443 accept vl0000001 -", "peer 100.64.0.2 tcp - 8080 accept vl0000003 -",
                   "peer 100.64.0.2 udp - range:5000,5100 accept vl0000002 -"}));

  // Without tracking, an outbound rule with a port admits the answers from
  // that port; one without a port still installs nothing.
  auto stateless = std::make_shared<FakeFirewall>();
  // Has to be set before the map is applied, because the manager asks for it while converting each
  // outbound rule.
  stateless->stateful = false;
  DefaultManager m(stateless);
  m.ApplyFiltering(map, false);
  const Rules all = stateless->FilterRules();
  // Three inbound rules and the outbound one for port 22, which appears below with its port in the
  // first place, as the port the peer answers from. It has number 4 as the fourth group of the
  // map.
  EXPECT_EQ(all.size(), 4u);
  EXPECT_NE(std::find(all.begin(), all.end(), "peer 100.64.0.2 tcp 22 - accept vl0000004 -"), all.end());
}

// Passes when the call returns: with no firewall, ApplyFiltering leaves before it touches any
// rule.
TEST(AccessNoFirewall, OnlyLogs) {
  DefaultManager m(nullptr);
  m.ApplyFiltering(Map(1, 0, {{"100.64.0.2", In, Allow, TCP, "22", "a"}}), true);
}

}  // namespace
}  // namespace vl::access
