/*
 * Checks what the filter does with packets under peer rules, route rules and UDP packet hooks. A
 * test builds a Harness, installs rules or hooks through its Manager, pushes hand-made packets
 * through In or Out, and then looks at the return value, the fake forwarder and the recorded flow
 * events. In and Out give true when the packet does not go on as it is: it was dropped, taken by a
 * hook or handed to the forwarder. Tests of routed packets therefore look at the forwarder to tell
 * a handover from a drop. The rule tests set VL_NO_CONNTRACK, since a tracked flow would pass a
 * packet without asking the rules.
 */
#include <gtest/gtest.h>

#include "agent/pktfilter/userspace/test_fixture.h"

namespace vl::pktfilter::userspace {
namespace {

using namespace testing;
using packet::kTCPAck;
using packet::kTCPSyn;

// With range set, the two values are the ends of a range and both belong to it: {1000, 2000} takes
// 1000 and 2000 but not 2001. Without it they are separate ports, so {80, 443} does not take 8080.
Port ports(std::vector<uint16_t> v, bool range = false) {
  return Port{range, std::move(v)};
}

// Holds the arguments of one AddPeerFiltering call. An unset port matches any port, and the action
// defaults to Accept so that only drop rows have to spell it out.
struct PeerRuleSpec {
  std::string id;
  IPAddr ip;
  std::string proto;
  std::optional<Port> sPort, dPort;
  Action action = Action::Accept;
};

// Peer rules decide packets to this host. Tracking is off so every packet
// meets the rules.
TEST(PeerRulesTest, Matching) {
  // Both unspecified addresses stand for every source. The table uses the IPv6 one against IPv4
  // packets as well, to pin down that it covers them too.
  const IPAddr any4 = IPAddr::V4(0, 0, 0, 0);
  const IPAddr any6 = *IPAddr::Parse("::");
  struct Case {
    const char* name;
    std::vector<PeerRuleSpec> rules;
    std::vector<uint8_t> pkt;
    bool dropped;
    std::string ruleID;  // of the drop event, when dropped
  } cases[] = {
      {"no rule denies", {}, TCP(kPeerIP, kTunnelIP, 5000, 22, kTCPSyn), true, ""},
      {"no rule: unreachable passes", {}, ICMP(kPeerIP, kTunnelIP, 3), false, ""},
      {"no rule: time exceeded passes", {}, ICMP(kPeerIP, kTunnelIP, 11), false, ""},
      {"no rule: echo denied", {}, ICMP(kPeerIP, kTunnelIP, 8), true, ""},
      {"port list hit", {{"r1", kPeerIP, "tcp", {}, ports({80, 443})}}, TCP(kPeerIP, kTunnelIP, 5000, 443, kTCPSyn),
       false, ""},
      {"port list miss", {{"r1", kPeerIP, "tcp", {}, ports({80, 443})}}, TCP(kPeerIP, kTunnelIP, 5000, 8080, kTCPSyn),
       true, ""},
      {"range low end", {{"r1", kPeerIP, "tcp", {}, ports({1000, 2000}, true)}},
       TCP(kPeerIP, kTunnelIP, 5000, 1000, kTCPSyn), false, ""},
      {"range high end", {{"r1", kPeerIP, "udp", {}, ports({1000, 2000}, true)}},
       UDP(kPeerIP, kTunnelIP, 5000, 2000), false, ""},
      {"range above", {{"r1", kPeerIP, "udp", {}, ports({1000, 2000}, true)}}, UDP(kPeerIP, kTunnelIP, 5000, 2001),
       true, ""},
      {"source port", {{"r1", kPeerIP, "tcp", ports({5000}), {}}}, TCP(kPeerIP, kTunnelIP, 5001, 22, kTCPSyn), true,
       ""},
      {"tcp rule does not take udp", {{"r1", kPeerIP, "tcp", {}, {}}}, UDP(kPeerIP, kTunnelIP, 1, 2), true, ""},
      {"all with ports takes icmp", {{"r1", kPeerIP, "all", {}, ports({22})}}, ICMP(kPeerIP, kTunnelIP, 8), false,
       ""},
      {"icmp rule", {{"r1", kPeerIP, "icmp", {}, {}}}, ICMP(kPeerIP, kTunnelIP, 8), false, ""},
      {"any v4 source", {{"r1", any4, "tcp", {}, ports({22})}}, TCP(kOtherPeerIP, kTunnelIP, 5000, 22, kTCPSyn),
       false, ""},
      {"any v6 source takes v4", {{"r1", any6, "tcp", {}, ports({22})}},
       TCP(kOtherPeerIP, kTunnelIP, 5000, 22, kTCPSyn), false, ""},
      {"pinned to another peer", {{"r1", kOtherPeerIP, "all", {}, {}}}, TCP(kPeerIP, kTunnelIP, 5000, 22, kTCPSyn),
       true, ""},
      {"unknown protocol text acts as all", {{"r1", kPeerIP, "sctp", {}, {}}},
       UDP(kPeerIP, kTunnelIP, 1, 2), false, ""},
      {"drop rule id in event", {{"deny-ssh", kPeerIP, "tcp", {}, ports({22}), Action::Drop}},
       TCP(kPeerIP, kTunnelIP, 5000, 22, kTCPSyn), true, "deny-ssh"},
      {"drop before accept, same set",
       {{"allow", kPeerIP, "tcp", {}, ports({22})}, {"deny", kPeerIP, "all", {}, {}, Action::Drop}},
       TCP(kPeerIP, kTunnelIP, 5000, 22, kTCPSyn), true, "deny"},
      // The source's own rules decide before those for every source.
      {"own accept before everyone's drop",
       {{"allow", kPeerIP, "tcp", {}, ports({22})}, {"deny", any4, "tcp", {}, ports({22}), Action::Drop}},
       TCP(kPeerIP, kTunnelIP, 5000, 22, kTCPSyn), false, ""},
      {"everyone's drop takes the others",
       {{"allow", kPeerIP, "tcp", {}, ports({22})}, {"deny", any4, "tcp", {}, ports({22}), Action::Drop}},
       TCP(kOtherPeerIP, kTunnelIP, 5000, 22, kTCPSyn), true, "deny"},
      {"deny all but one peer: that peer",
       {{"allow", kPeerIP, "all", {}, {}}, {"deny", any6, "all", {}, {}, Action::Drop}},
       UDP(kPeerIP, kTunnelIP, 1, 2), false, ""},
      {"deny all but one peer: another",
       {{"allow", kPeerIP, "all", {}, {}}, {"deny", any6, "all", {}, {}, Action::Drop}},
       UDP(kOtherPeerIP, kTunnelIP, 1, 2), true, "deny"},
      {"own drop before everyone's accept",
       {{"allow", any4, "tcp", {}, ports({22})}, {"deny", kPeerIP, "tcp", {}, ports({22}), Action::Drop}},
       TCP(kPeerIP, kTunnelIP, 5000, 22, kTCPSyn), true, "deny"},
      {"drop before accept, both for everyone",
       {{"allow", any4, "tcp", {}, ports({22})}, {"deny", any4, "all", {}, {}, Action::Drop}},
       TCP(kPeerIP, kTunnelIP, 5000, 22, kTCPSyn), true, "deny"},
      {"a drop that does not match leaves the accept",
       {{"allow", any4, "tcp", {}, ports({22})}, {"deny", kPeerIP, "tcp", {}, ports({80}), Action::Drop}},
       TCP(kPeerIP, kTunnelIP, 5000, 22, kTCPSyn), false, ""},
  };
  // A new Harness per case keeps rules and drop events of one row from leaking into the next,
  // which the exact event count below relies on.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(Vars{{"VL_NO_CONNTRACK", "true"}});
    for (const auto& r : c.rules) {
      // Rules go in as listed. Several rows list the accept first and still expect the drop to
      // win, so precedence must come from action and source, not from the order of adding.
      ASSERT_TRUE(h.filter->AddPeerFiltering(r.id, r.ip, r.proto, r.sPort, r.dPort, r.action, ""));
    }
    // True means the packet is kept from the host, so the result compares directly with dropped.
    EXPECT_EQ(In(*h.filter, c.pkt), c.dropped);
    const auto drops = h.flows->OfType(flowlog::Type::Drop);
    // A denied packet leaves exactly one drop event and an accepted one leaves none. ASSERT is
    // needed because drops[0] is read next.
    ASSERT_EQ(drops.size(), c.dropped ? 1u : 0u);
    if (c.dropped) {
      // The event's rule ID stays empty when no rule matched and the packet fell to the default
      // denial; a matching drop rule puts in the ID it was added under, such as "deny-ssh".
      EXPECT_EQ(drops[0].RuleID.view(), c.ruleID);
      EXPECT_EQ(drops[0].RxPackets, 1u);
      // The byte count covers the whole IP packet, headers included, not just the payload.
      EXPECT_EQ(drops[0].RxBytes, c.pkt.size());
      EXPECT_EQ(drops[0].Direction, flowlog::Direction::Ingress);
      // The source address starts at byte 12 of an IPv4 header. Reading it from the packet keeps
      // the check right for rows sent by kPeerIP and by kOtherPeerIP alike.
      EXPECT_EQ(drops[0].SourceIP, CompactIP::FromV4Bytes(c.pkt.data() + 12));
      EXPECT_EQ(drops[0].DestIP, CompactIP::From(kTunnelIP));
    }
  }
}

// Follows rules from adding to deletion and pins the exact error texts, so a change of wording in
// the filter breaks this test.
TEST(PeerRulesTest, DeleteAndErrors) {
  Harness h(Vars{{"VL_NO_CONNTRACK", "true"}});
  auto& m = *h.filter;
  auto rules = m.AddPeerFiltering("a", kPeerIP, "tcp", std::nullopt, std::nullopt, Action::Accept, "");
  ASSERT_TRUE(rules);
  ASSERT_EQ(rules->size(), 1u);
  // The generated ID is a 36-character string of its own, distinct from the "a" passed in.
  // Deletion errors quote this one.
  EXPECT_EQ((*rules)[0]->ID().size(), 36u);
  EXPECT_FALSE(In(m, TCP(kPeerIP, kTunnelIP, 1, 2, kTCPSyn)));
  // The same packet is sent before and after the deletion: it first passes, then falls to the
  // default denial, which shows that the rule itself let it in.
  ASSERT_TRUE(m.DeletePeerRule((*rules)[0]).has_value());
  EXPECT_TRUE(In(m, TCP(kPeerIP, kTunnelIP, 1, 2, kTCPSyn)));
  // The vector still holds the rule object after its removal, so it can be handed in again; the
  // filter reports the unknown ID instead of ignoring the call.
  auto again = m.DeletePeerRule((*rules)[0]);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "delete peer rule: unknown id " + (*rules)[0]->ID());

  auto bad = m.AddPeerFiltering("a", IPAddr(), "tcp", std::nullopt, std::nullopt, Action::Accept, "");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "bad peer address invalid IP");

  // A route rule comes back as a single handle, not a list. Passing it to DeletePeerRule must fail
  // on its type and leave it installed, or the DeleteRouteRule call after it would not succeed.
  auto route = m.AddRouteFiltering("r", {}, Network{{}, *Prefix::Parse("10.0.0.0/8")}, "all", {}, {}, Action::Accept);
  ASSERT_TRUE(route);
  EXPECT_EQ(m.DeletePeerRule(*route).error().Message(), "delete peer rule: unexpected type rules.Rule");
  ASSERT_TRUE(m.DeleteRouteRule(*route).has_value());
  EXPECT_EQ(m.DeleteRouteRule(*route).error().Message(), "unknown route rule " + (*route)->ID());
}

// Here allowed means that the packet reaches the forwarder. It is not the opposite of what In
// returns, since In gives true for both outcomes.
struct RouteCase {
  const char* name;
  std::vector<uint8_t> pkt;
  bool allowed;
};

// Route rules decide routed packets, handed to the forwarder when allowed.
TEST(RouteRulesTest, Matching) {
  // One Harness serves all cases, so registrations and drop events pile up in table order. The
  // checks after the loop depend on that order; adding or moving a case can change their indexes
  // and counts.
  Harness h(Vars{{"VL_NO_CONNTRACK", "true"}});
  auto& m = *h.filter;
  const std::vector<Prefix> peers = {*Prefix::Parse("100.64.0.0/16")};
  ASSERT_TRUE(m.AddRouteFiltering("web", peers, Network{{}, *Prefix::Parse("10.1.0.0/16")}, "tcp", std::nullopt,
                                  ports({80, 443}), Action::Accept));
  // Ports on an ICMP rule must not keep echoes out, as ICMP has none to compare. The "all" rule
  // with port 22 is held to the same, yet still refuses TCP port 23.
  ASSERT_TRUE(m.AddRouteFiltering("ping", peers, Network{{}, *Prefix::Parse("10.2.0.0/16")}, "icmp", std::nullopt,
                                  ports({22}), Action::Accept));
  ASSERT_TRUE(m.AddRouteFiltering("ssh-any", peers, Network{{}, *Prefix::Parse("10.3.0.0/16")}, "all",
                                  std::nullopt, ports({22}), Action::Accept));
  // Added after the accept rule that covers the same traffic, still first.
  ASSERT_TRUE(m.AddRouteFiltering("deny-host", peers, Network{{}, *Prefix::Parse("10.1.2.3/32")}, "all",
                                  std::nullopt, std::nullopt, Action::Drop));
  // Without this call routed packets are refused before any route rule is asked.
  ASSERT_TRUE(m.EnableRouting().has_value());

  const RouteCase cases[] = {
      {"allowed port", TCP(kPeerIP, IPAddr::V4(10, 1, 0, 5), 4000, 443, kTCPSyn), true},
      {"other port", TCP(kPeerIP, IPAddr::V4(10, 1, 0, 5), 4000, 8443, kTCPSyn), false},
      {"udp to a tcp rule", UDP(kPeerIP, IPAddr::V4(10, 1, 0, 5), 4000, 443), false},
      {"source outside", TCP(IPAddr::V4(100, 65, 0, 2), IPAddr::V4(10, 1, 0, 5), 4000, 443, kTCPSyn), false},
      {"drop wins", TCP(kPeerIP, IPAddr::V4(10, 1, 2, 3), 4000, 443, kTCPSyn), false},
      {"icmp rule with ports takes icmp", ICMP(kPeerIP, IPAddr::V4(10, 2, 0, 1), 8), true},
      {"all with port 22 takes icmp", ICMP(kPeerIP, IPAddr::V4(10, 3, 0, 1), 8), true},
      {"all with port 22 takes udp 22", UDP(kPeerIP, IPAddr::V4(10, 3, 0, 1), 4000, 22), true},
      {"all with port 22 refuses tcp 23", TCP(kPeerIP, IPAddr::V4(10, 3, 0, 1), 4000, 23, kTCPSyn), false},
      {"nothing covers", TCP(kPeerIP, IPAddr::V4(10, 9, 0, 1), 4000, 443, kTCPSyn), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The forwarder's list only grows over the loop, so the difference in size tells what this one
    // packet did.
    const size_t before = h.forwarder->injected.size();
    EXPECT_TRUE(In(m, c.pkt));  // routed packets never reach the host's stack
    EXPECT_EQ(h.forwarder->injected.size() - before, c.allowed ? 1u : 0u);
  }
  // The first allowed case is TCP to port 443 under the "web" rule, and the fake notes it as rule
  // ID, colon, destination port.
  EXPECT_EQ(h.forwarder->registered.front(), "web:443");
  // An echo's rule is registered under its identifier, as the forwarder looks it up.
  ASSERT_TRUE(In(m, ICMP(kPeerIP, IPAddr::V4(10, 2, 0, 1), 8, 0x5150)));
  // An echo has no destination port, so 0 is registered; the identifier 0x5150 travels in the
  // source port's place.
  EXPECT_EQ(h.forwarder->registered.back(), "ping:0");
  EXPECT_EQ(h.forwarder->registeredSrcPorts.back(), 0x5150);
  const auto drops = h.flows->OfType(flowlog::Type::Drop);
  // Six cases are refused: other port, UDP to a TCP rule, source outside, drop wins, TCP 23 and
  // nothing covers. "drop wins" is the fourth of them, hence index 3.
  ASSERT_EQ(drops.size(), 6u);
  EXPECT_EQ(drops[3].RuleID.view(), "deny-host");
}

// An accept rule for all traffic is in place throughout, so the refusals can only come from
// routing being off, either because it was never enabled or because enabling it failed.
TEST(RouteRulesTest, NoForwarderOrRoutingOff) {
  Harness h(Vars{{"VL_NO_CONNTRACK", "true"}});
  auto& m = *h.filter;
  ASSERT_TRUE(m.AddRouteFiltering("all", {*Prefix::Parse("0.0.0.0/0")}, Network{{}, *Prefix::Parse("0.0.0.0/0")},
                                  "all", {}, {}, Action::Accept));
  EXPECT_TRUE(In(m, UDP(kPeerIP, IPAddr::V4(10, 1, 0, 5), 1, 2)));
  EXPECT_EQ(m.GetCounters().Of(Reason::RoutingOff), 1u);
  // Makes the forwarder factory return an error. EnableRouting must pass the failure on and leave
  // routing off, so the next packet raises the same counter from 1 to 2.
  h.failForwarder = true;
  EXPECT_FALSE(m.EnableRouting());
  EXPECT_TRUE(In(m, UDP(kPeerIP, IPAddr::V4(10, 1, 0, 5), 1, 2)));
  EXPECT_EQ(m.GetCounters().Of(Reason::RoutingOff), 2u);
  EXPECT_TRUE(h.forwarder->injected.empty());
  EXPECT_TRUE(h.flows->Events().empty());  // refusals without a rule are only logged
}

// The rule allows the packet but the forwarder fails to take it. The packet still does not reach
// the host, and the rule ID registered for it must be taken back, or the entry would stay behind.
TEST(RouteRulesTest, ForwarderRefusesPacket) {
  Harness h(Vars{{"VL_NO_CONNTRACK", "true"}});
  auto& m = *h.filter;
  ASSERT_TRUE(m.AddRouteFiltering("all", {*Prefix::Parse("0.0.0.0/0")}, Network{{}, *Prefix::Parse("10.0.0.0/8")},
                                  "all", {}, {}, Action::Accept));
  ASSERT_TRUE(m.EnableRouting().has_value());
  h.forwarder->failInject = true;
  EXPECT_TRUE(In(m, UDP(kPeerIP, IPAddr::V4(10, 1, 0, 5), 1, 2)));
  EXPECT_EQ(h.forwarder->deleted, 1);
}

// A named set's members arrive through UpdateSet, only grow, stay sorted
// without repeats, and carry over to a rule added later for the same set
// (a new network map reinstalls its rules before deleting the old ones).
TEST(RouteRulesTest, NamedSets) {
  Harness h(Vars{{"VL_NO_CONNTRACK", "true"}});
  auto& m = *h.filter;
  ASSERT_TRUE(m.EnableRouting().has_value());
  netmap::List domains = {netmap::Domain::FromPunycode("example.com")};
  const Set set = rules::NewDomainSet(domains);
  // Only the set is filled in and the prefix is left empty, so the destinations come entirely from
  // what UpdateSet delivers. The rules below share this one target.
  const Network dst{set, {}};
  auto first = m.AddRouteFiltering("dns", {*Prefix::Parse("0.0.0.0/0")}, dst, "tcp", {}, {}, Action::Accept);
  ASSERT_TRUE(first);
  // Tells whether a packet to the address was allowed by watching the forwarder grow; In returns
  // true in either case and is of no use here.
  auto reach = [&](const char* ip) {
    const size_t before = h.forwarder->injected.size();
    (void)In(m, TCP(kPeerIP, *IPAddr::Parse(ip), 1, 443, kTCPSyn));
    return h.forwarder->injected.size() > before;
  };
  // A set without members matches nothing, rather than everything.
  EXPECT_FALSE(reach("93.184.216.34"));

  ASSERT_TRUE(m.UpdateSet(set, {*Prefix::Parse("93.184.216.34/32"), *Prefix::Parse("2001:db8::1/128")}));
  ASSERT_TRUE(m.UpdateSet(set, {*Prefix::Parse("10.0.0.1/32"), *Prefix::Parse("93.184.216.34/32")}));
  EXPECT_TRUE(reach("93.184.216.34"));
  EXPECT_TRUE(reach("10.0.0.1"));

  auto second = m.AddRouteFiltering("dns", {*Prefix::Parse("0.0.0.0/0")}, dst, "tcp", {}, {}, Action::Accept);
  ASSERT_TRUE(second);
  // The second rule is already installed, so the set never goes without a user and its members
  // outlive the first rule.
  ASSERT_TRUE(m.DeleteRouteRule(*first).has_value());
  EXPECT_TRUE(reach("93.184.216.34"));
  EXPECT_TRUE(reach("10.0.0.1"));
  // The last rule of the set takes its members along.
  ASSERT_TRUE(m.DeleteRouteRule(*second).has_value());
  // The set had no rule in between, so this one starts empty even though it names the same
  // domains.
  auto third = m.AddRouteFiltering("dns", {*Prefix::Parse("0.0.0.0/0")}, dst, "tcp", {}, {}, Action::Accept);
  EXPECT_FALSE(reach("10.0.0.1"));

  netmap::List other = {netmap::Domain::FromPunycode("other.example")};
  const Set unused = rules::NewDomainSet(other);
  // Addresses for a set that no rule uses are refused with an error, not stored for later.
  auto r = m.UpdateSet(unused, {*Prefix::Parse("10.0.0.1/32")});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "no route rule uses set " + unused.String());
  // Closing drains the log queue, so the log text is complete and no longer being written when it
  // is searched.
  h.filter->Close(nullptr);
  EXPECT_NE(h.logs.find("now holds [10.0.0.1/32 93.184.216.34/32]"), std::string::npos) << h.logs;
}

TEST(HooksTest, OutboundHookTakesItsPackets) {
  Harness h;
  auto& m = *h.filter;
  const IPAddr dns = IPAddr::V4(100, 64, 255, 254);
  std::vector<std::vector<uint8_t>> taken;
  // The leading false selects outbound packets, matched by destination address and port. The
  // callback copies the bytes because the span points into Out's own copy of the packet, which is
  // gone once Out returns.
  const std::string id = m.AddUDPPacketHook(false, dns, 53, [&](std::span<const uint8_t> p, bool dryRun) {
    EXPECT_FALSE(dryRun);
    taken.emplace_back(p.begin(), p.end());
    return true;
  });
  const auto query = UDP(kTunnelIP, dns, 40000, 53);
  EXPECT_TRUE(Out(m, query));
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0], query);
  // Another port passes and is tracked: its reply comes back in.
  EXPECT_FALSE(Out(m, UDP(kTunnelIP, dns, 40000, 54)));
  // No peer rule exists here, so the reply can only get in through the flow that the outbound
  // packet opened.
  EXPECT_FALSE(In(m, UDP(dns, kTunnelIP, 54, 40000)));

  ASSERT_TRUE(m.RemovePacketHook(id).has_value());
  // The query that the hook took before now passes, and the unchanged count confirms that the
  // callback is no longer run.
  EXPECT_FALSE(Out(m, query));
  EXPECT_EQ(taken.size(), 1u);
  auto again = m.RemovePacketHook(id);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "no packet hook with this id");
}

TEST(HooksTest, OutboundHookMayCallTheFilter) {
  // The hook runs without the filter's lock: one that removes itself (as a
  // service stopping on the packet thread would) does not deadlock.
  Harness h;
  auto& m = *h.filter;
  const IPAddr dns = IPAddr::V4(100, 64, 255, 254);
  // Declared ahead of the hook and captured by reference, because the ID is known only once
  // AddUDPPacketHook returns. No packet is sent before that, so the callback sees the final value.
  std::string id;
  int calls = 0;
  id = m.AddUDPPacketHook(false, dns, 53, [&](std::span<const uint8_t>, bool) {
    ++calls;
    EXPECT_TRUE(m.RemovePacketHook(id).has_value());
    return true;
  });
  const auto query = UDP(kTunnelIP, dns, 40000, 53);
  // The hook removes itself during this call and still takes the packet, as its answer counts. The
  // second identical query finds no hook and passes, leaving calls at 1.
  EXPECT_TRUE(Out(m, query));
  EXPECT_FALSE(Out(m, query));
  EXPECT_EQ(calls, 1);
}

TEST(HooksTest, InboundHookDecidesForItsPort) {
  // Captured by reference, so the hook's answer can be switched between the two packets without
  // installing it again.
  bool take = true;
  Harness h2(Vars{{"VL_NO_CONNTRACK", "true"}});
  // For an inbound hook the address is the packet's source. Its answer is final: with take false
  // the packet gets in although no peer rule would accept it.
  h2.filter->AddUDPPacketHook(true, kPeerIP, 5353, [&](std::span<const uint8_t>, bool) { return take; });
  EXPECT_TRUE(In(*h2.filter, UDP(kPeerIP, kTunnelIP, 1, 5353)));
  take = false;
  EXPECT_FALSE(In(*h2.filter, UDP(kPeerIP, kTunnelIP, 1, 5353)));
}

}  // namespace
}  // namespace vl::pktfilter::userspace
