/*
 * Checks the manager's switches, routing modes, construction errors and host firewall commands,
 * along with the local address set. Most tests build a manager through a Harness of fakes, change
 * a fake before the call that will consult it, then compare the manager's state, its counters or
 * what the fakes recorded. The order matters: a fake changed after that call would have no effect
 * on it. One test reads the real interfaces of the machine it runs on.
 */
#include <gtest/gtest.h>

#include "agent/pktfilter/userspace/test_fixture.h"

namespace vl::pktfilter::userspace {
namespace {

using namespace testing;

// The rows pin down how the switches differ: the first three go through a boolean parser that
// takes "T" but not "yes", while the stack mode wants exactly "true".
TEST(ManagerTest, EnvironmentSwitches) {
  struct Case {
    const char* name;
    Vars env;
    bool stateful, forwardLocal, netstack;
  } cases[] = {
      {"defaults", {}, true, false, false},
      {"no conntrack", {{"VL_NO_CONNTRACK", "true"}}, false, false, false},
      {"no conntrack empty is unset", {{"VL_NO_CONNTRACK", ""}}, true, false, false},
      {"no conntrack invalid is false", {{"VL_NO_CONNTRACK", "yes"}}, true, false, false},
      {"host forwarding", {{"VL_HOST_FWD", "true"}}, true, true, false},
      {"stack host forwarding", {{"VL_USERSPACE_HOST_FWD", "T"}}, true, true, false},
      {"invalid stack switch hides the other", {{"VL_USERSPACE_HOST_FWD", "maybe"}, {"VL_HOST_FWD", "true"}}, true,
       false, false},
      {"stack switch false wins", {{"VL_USERSPACE_HOST_FWD", "false"}, {"VL_HOST_FWD", "true"}}, true, false, false},
      {"empty stack switch lets the other count", {{"VL_USERSPACE_HOST_FWD", ""}, {"VL_HOST_FWD", "true"}}, true,
       true, false},
      {"stack mode", {{"VL_USERSPACE_STACK", "true"}}, true, false, true},
      {"stack mode 1 is not", {{"VL_USERSPACE_STACK", "1"}}, true, false, false},
      {"stack mode TRUE is not", {{"VL_USERSPACE_STACK", "TRUE"}}, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new manager for each row, because these switches are read once, in the constructor.
    Harness h(c.env);
    ASSERT_TRUE(h.filter);
    EXPECT_EQ(h.filter->IsStateful(), c.stateful);
    EXPECT_EQ(h.filter->ForwardsLocal(), c.forwardLocal);
    EXPECT_EQ(h.filter->Netstack(), c.netstack);
  }
}

// The rows follow the order of precedence: off by environment, then no server routes, then forced
// on, then the default. `forwarders` is the expected number of forwarders made, 0 where routing is
// off or left to the host, since neither starts one.
TEST(ManagerTest, RoutingModes) {
  struct Case {
    const char* name;
    Vars env;
    bool serverRoutesOff;
    bool on, native;
    int forwarders;
  } cases[] = {
      {"nothing turned it off", {}, false, true, false, 1},
      {"off by environment", {{"VL_NO_USERSPACE_ROUTE", "true"}}, false, false, false, 0},
      {"off by environment wins", {{"VL_NO_USERSPACE_ROUTE", "true"}, {"VL_USERSPACE_ROUTE", "true"}}, true, false,
       false, 0},
      {"no server routes beats forcing", {{"VL_USERSPACE_ROUTE", "true"}}, true, true, true, 0},
      {"forced on", {{"VL_USERSPACE_ROUTE", "true"}}, false, true, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(c.env, c.serverRoutesOff);
    EXPECT_FALSE(h.filter->RoutingOn());  // refused until the first EnableRouting
    ASSERT_TRUE(h.filter->EnableRouting().has_value());
    EXPECT_EQ(h.filter->RoutingOn(), c.on);
    EXPECT_EQ(h.filter->UsesNativeRouter(), c.native);
    // Shows that the mode took effect, not just that the flags were set.
    EXPECT_EQ(h.forwardersMade, c.forwarders);
  }
}

// Both failures come after the mode has already set routing on, so a false RoutingOn shows that
// the failed start turned it off again. The messages also fix the order of the wrapping, outermost
// step first.
TEST(ManagerTest, ForwarderThatCannotStartTurnsRoutingOff) {
  {
    Harness h;
    // Can be set after construction because, without the stack mode, the forwarder is first made
    // in EnableRouting.
    h.failForwarder = true;
    auto r = h.filter->EnableRouting();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "routing mode: start forwarder: no stack");
    EXPECT_FALSE(h.filter->RoutingOn());
  }
  {
    Harness h;
    // The device is checked before the forwarder is made, so this error carries no "start
    // forwarder" prefix.
    h.iface->hasWG = false;
    auto r = h.filter->EnableRouting();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "routing mode: no userspace WireGuard device to forward with");
    EXPECT_FALSE(h.filter->RoutingOn());
  }
}

// Repeated EnableRouting keeps one block rule for routed traffic into the
// tunnel network, even when an accept rule covers it; DisableRouting
// removes it and stops the forwarder.
TEST(ManagerTest, BlockRuleForRoutedTunnelTraffic) {
  // With tracking off no packet can pass as part of a known flow, so each one below is judged by
  // the rules.
  Harness h(Vars{{"VL_NO_CONNTRACK", "true"}});
  auto& m = *h.filter;
  // Covers every destination, so a drop further down can only come from the block rule taking
  // precedence over it.
  ASSERT_TRUE(m.AddRouteFiltering("allow-all", {*Prefix::Parse("0.0.0.0/0")}, Network{{}, *Prefix::Parse("0.0.0.0/0")},
                                  "all", std::nullopt, std::nullopt, Action::Accept));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(m.EnableRouting().has_value());
  EXPECT_EQ(h.forwardersMade, 1);
  // In is true both for a dropped packet and for one handed to the forwarder, so the counter is
  // what proves the drop.
  EXPECT_TRUE(In(m, TCP(kPeerIP, IPAddr::V4(100, 64, 9, 9), 1000, 22, packet::kTCPSyn)));
  EXPECT_EQ(m.GetCounters().Of(Reason::RouteRuleDenied), 1u);
  // Outside the tunnel network only the accept rule matches, and the packet goes to the forwarder.
  // The single injected packet also shows that the one before never got there.
  EXPECT_TRUE(In(m, TCP(kPeerIP, IPAddr::V4(10, 1, 1, 1), 1000, 22, packet::kTCPSyn)));
  EXPECT_EQ(h.forwarder->injected.size(), 1u);

  ASSERT_TRUE(m.DisableRouting().has_value());
  EXPECT_TRUE(h.forwarder->stopped);
  EXPECT_FALSE(m.RoutingOn());
  // The block rule is gone with the forwarder: routing on again makes one.
  ASSERT_TRUE(m.EnableRouting().has_value());
  // The accept rule is still in place, so without a new block rule this packet would be injected
  // and the count would stay at 1.
  EXPECT_TRUE(In(m, TCP(kPeerIP, IPAddr::V4(100, 64, 9, 9), 1000, 22, packet::kTCPSyn)));
  EXPECT_EQ(m.GetCounters().Of(Reason::RouteRuleDenied), 2u);
}

// Covers the two ways to fail that depend on the interface: installing the filter, the last step
// of New, and the bind check, the first step of NewFirewall.
TEST(ManagerTest, ConstructionFailures) {
  {
    auto shared = std::make_shared<FakeIFace>();
    shared->failSetFilter = true;
    Options o;
    o.lookupEnv = Env{}.Lookup();
    // An empty list keeps the machine's real interfaces out of the test; loading the addresses
    // succeeds, so the failure comes from SetFilter.
    o.interfaces = [] { return Result<std::vector<InterfaceAddrs>>{}; };
    auto m = Manager::New(shared, std::move(o));
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().Message(), "install packet filter: this tunnel device has no userspace packet filter");
  }
  {
    auto shared = std::make_shared<FakeIFace>();
    shared->userspaceBind = false;
    // No lister is given, since NewFirewall returns before any address is read.
    Options o;
    o.lookupEnv = Env{}.Lookup();
    auto m = NewFirewall(shared, std::move(o));
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().Message(), "packet filter is not supported on windows");
  }
}

TEST(LocalAddrSetTest, Membership) {
  LocalAddrSet set;
  const InterfaceLister lister = [] {
    std::vector<InterfaceAddrs> out;
    std::array<uint8_t, 16> mapped{};
    // Ten zero bytes followed by two 0xff mark an IPv4-mapped address, here 172.16.0.9.
    mapped[10] = mapped[11] = 0xff;
    mapped[12] = 172, mapped[13] = 16, mapped[14] = 0, mapped[15] = 9;
    out.push_back(InterfaceAddrs{"eth0", std::vector<std::vector<uint8_t>>{
                                             {192, 168, 1, 10},
                                             {1, 2, 3},  // neither 4 nor 16 bytes: skipped
                                             {192, 168, 1, 12},
                                             std::vector<uint8_t>(mapped.begin(), mapped.end()),
                                             std::vector<uint8_t>(16, 0x20),  // IPv6: ignored
                                         }});
    out.push_back(InterfaceAddrs{"broken", Fail("permission denied")});
    out.push_back(InterfaceAddrs{"eth1", std::vector<std::vector<uint8_t>>{{10, 0, 0, 1}}});
    return Result<std::vector<InterfaceAddrs>>(out);
  };
  auto r = set.Update(kTunnelIP, lister);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), 5u);
  struct Case {
    const char* ip;
    bool local;
  } cases[] = {
      {"127.0.0.1", true},     {"127.255.1.2", true},   {"100.64.0.1", true},  {"192.168.1.10", true},
      {"192.168.1.12", true},  {"172.16.0.9", true},    {"10.0.0.1", true},    {"192.168.1.11", false},
      {"192.168.10.1", false}, {"100.64.0.2", false},   {"10.0.0.2", false},   {"1.2.3.4", false},
      {"::1", false},          {"::ffff:127.0.0.1", false}, {"2020:2020:2020:2020:2020:2020:2020:2020", false},
  };
  for (const auto& c : cases) EXPECT_EQ(set.IsLocalIP(*IPAddr::Parse(c.ip)), c.local) << c.ip;

  // A rebuild replaces the set.
  ASSERT_TRUE(set.Update(IPAddr::V4(100, 64, 0, 7), [] { return Fail("netlink down"); }));
  // Update succeeds even though the lister failed, leaving just the loopback block and the new
  // tunnel address.
  EXPECT_FALSE(set.IsLocalIP(IPAddr::V4(192, 168, 1, 10)));
  EXPECT_TRUE(set.IsLocalIP(IPAddr::V4(100, 64, 0, 7)));
  EXPECT_TRUE(set.IsLocalIP(IPAddr::V4(127, 0, 0, 1)));
}

TEST(LocalAddrSetTest, HostInterfacesIncludeLoopback) {
  auto ifaces = HostInterfaceAddrs();
  ASSERT_TRUE(ifaces);
  bool loopback = false;
  for (const auto& i : *ifaces) {
    if (!i.Addrs) continue;
    for (const auto& a : *i.Addrs) loopback |= a == std::vector<uint8_t>{127, 0, 0, 1};
  }
  EXPECT_TRUE(loopback);
}

// The exact argument lists the runner should record. Whole sequences are compared, so an extra,
// missing or reordered command fails the test.
const std::vector<std::string> kShowState = {"advfirewall", "show", "allprofiles", "state"};
const std::vector<std::string> kShowRule = {"advfirewall", "firewall", "show", "rule", "name=Veltrana"};
const std::vector<std::string> kAddRule = {"advfirewall", "firewall",      "add",         "rule",
                                           "name=Veltrana", "dir=in",      "enable=yes",  "action=allow",
                                           "profile=any",   "localip=100.64.0.1"};
const std::vector<std::string> kDeleteRule = {"advfirewall", "firewall", "delete", "rule", "name=Veltrana"};

TEST(HostFirewallTest, AllowRuleAddedOnceAndDeletedOnClose) {
  Harness h;
  // Commands listed here succeed and others fail. The rule query is left out, so the rule counts
  // as absent and gets added.
  h.runner->succeed = {"advfirewall show allprofiles state",
                       "advfirewall firewall add rule name=Veltrana dir=in enable=yes action=allow profile=any "
                       "localip=100.64.0.1"};
  ASSERT_TRUE(h.filter->AllowVeltrana().has_value());
  EXPECT_EQ(h.runner->runs, (std::vector<std::vector<std::string>>{kShowState, kShowRule, kAddRule}));

  // From here on the rule counts as present, so a second call stops after the query.
  h.runner->succeed.insert("advfirewall firewall show rule name=Veltrana");
  h.runner->succeed.insert("advfirewall firewall delete rule name=Veltrana");
  h.runner->runs.clear();
  ASSERT_TRUE(h.filter->AllowVeltrana().has_value());
  EXPECT_EQ(h.runner->runs, (std::vector<std::vector<std::string>>{kShowState, kShowRule}));

  h.runner->runs.clear();
  ASSERT_TRUE(h.filter->Close(nullptr).has_value());
  // The state query comes first again: Close asks anew whether the firewall can be reached instead
  // of relying on the earlier answer.
  EXPECT_EQ(h.runner->runs, (std::vector<std::vector<std::string>>{kShowState, kShowRule, kDeleteRule}));
}

TEST(HostFirewallTest, FailuresReported) {
  Harness h;
  // The firewall answers but the add command fails, and AllowVeltrana passes that error on without
  // a prefix.
  h.runner->succeed = {"advfirewall show allprofiles state"};
  auto r = h.filter->AllowVeltrana();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "exit status 1");
  // Close deletes only a rule it finds, so the query must succeed for the failing delete to be
  // reached.
  h.runner->succeed.insert("advfirewall firewall show rule name=Veltrana");
  auto c = h.filter->Close(nullptr);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(), "could not delete the Windows firewall rule: exit status 1");
}

// The Linux runner: the firewall is unreachable, nothing is added, the
// filter is still built, and Close deletes nothing.
TEST(HostFirewallTest, UnreachableOnLinux) {
  HostFirewall fw(NewUnreachableRunner());
  EXPECT_FALSE(fw.Reachable());
  Harness h;  // the fake runner answers nothing either
  EXPECT_TRUE(h.filter->AllowVeltrana().has_value());
  EXPECT_TRUE(h.filter->Close(nullptr).has_value());
  // One state query from each call: both stop there when it fails, and building the filter runs no
  // command.
  EXPECT_EQ(h.runner->runs, (std::vector<std::vector<std::string>>{kShowState, kShowState}));
}

}  // namespace
}  // namespace vl::pktfilter::userspace
