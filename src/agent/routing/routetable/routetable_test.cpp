/*
 * Checks the text helpers and the tunnel-coverage rule on plain values, and the table itself
 * against in-memory routes and links. Rows put into the fake are read back through the table, and
 * rows the table writes are read back from the fake. Time moves only when a test advances the fake
 * clock, and emitted changes reach a monitor only when the manual executor is run, so cache age
 * and queue overflow are exact. Interface numbers follow the order of the AddLink calls, first 1
 * and then 2, and expected texts such as "fe80::1%1" rest on that. The cache test also sets a
 * process-wide environment variable, which it unsets at its start and end.
 */
#include "agent/routing/routetable/routetable.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace vl::routing::routetable {
namespace {

Prefix P(std::string_view s) { return *Prefix::Parse(s); }
IPAddr A(std::string_view s) { return *IPAddr::Parse(s); }
// Index 0 and an invalid gateway stand for "not given"; fields not named here keep the row's
// defaults.
netlink::RouteRow Row(std::string_view dst, IPAddr gw, int index, uint32_t metric) {
  netlink::RouteRow r;
  r.Dst = P(dst);
  r.Gw = std::move(gw);
  r.Index = index;
  r.Metric = metric;
  return r;
}

TEST(RouteTableText, AgesProtocolsAndDefaultRoutes) {
  struct Age {
    int64_t s;
    std::string want;
  };
  // The age is cut down to its largest whole unit, never rounded up: 3599 s is 59 min 59 s and
  // gives "59m", and 86399 s is one second short of a day and gives "23h".
  for (const auto& c : std::vector<Age>{{0, "0s"}, {59, "59s"}, {3599, "59m"}, {86399, "23h"}, {2 * 86400, "2d"}}) {
    EXPECT_EQ(AgeText(c.s), c.want) << c.s;
  }
  EXPECT_EQ(ProtocolText(4), "static");
  // A number without a name is printed as it is, so it can still be told apart.
  EXPECT_EQ(ProtocolText(10002), "unknown-10002");
  EXPECT_EQ(TypeText(6), "blackhole");

  for (auto [p, want] : std::vector<std::pair<std::string, bool>>{{"0.0.0.0/0", true},
                                                                  {"0.0.0.0/1", true},
                                                                  {"128.0.0.0/1", true},
                                                                  {"::ffff:0.0.0.0/97", true},
                                                                  {"::ffff:0.0.0.0/95", false},
                                                                  {"::/0", false},
                                                                  {"10.0.0.0/8", false}}) {
    EXPECT_EQ(IsIPv4DefaultRoute(P(p)), want) << p;
  }
  // An invalid prefix must not pass for the default route.
  EXPECT_FALSE(IsIPv4DefaultRoute(Prefix()));
}

TEST(RouteTableText, NexthopEqualAndString) {
  Interface eth{3, 1500, "eth0", {}, 0};
  Nexthop a{A("192.0.2.1"), eth};
  EXPECT_EQ(a.String(), "192.0.2.1 @ 3 (eth0)");
  EXPECT_EQ((Nexthop{IPAddr(), eth}).String(), "no-ip @ 3 (eth0)");
  EXPECT_EQ((Nexthop{A("192.0.2.1"), std::nullopt}).String(), "192.0.2.1");
  // Interfaces are compared by index alone: another name and MTU still match, while the same name
  // under index 4 below does not.
  EXPECT_TRUE(a.Equal(Nexthop{A("192.0.2.1"), Interface{3, 0, "other", {}, 0}}));
  EXPECT_FALSE(a.Equal(Nexthop{A("192.0.2.1"), Interface{4, 0, "eth0", {}, 0}}));
  EXPECT_FALSE(a.Equal(Nexthop{A("192.0.2.1"), std::nullopt}));
  // The zone is part of the address, as the same link-local address on two links means two
  // different hops.
  EXPECT_FALSE((Nexthop{A("fe80::1%3"), std::nullopt}).Equal(Nexthop{A("fe80::1%4"), std::nullopt}));
  EXPECT_TRUE(Nexthop{}.Equal(Nexthop{}));
}

TEST(RouteTableText, TunnelCoverage) {
  struct Case {
    std::string addr;
    std::vector<std::string> tunnel, host;
    bool routed;
    std::string prefix;  // empty: invalid
  };
  auto list = [](const std::vector<std::string>& v) {
    std::vector<Prefix> out;
    for (const auto& s : v) out.push_back(P(s));
    return out;
  };
  // In order: only the tunnel holds the address; a tie goes to the host; the host's longer /16
  // beats the tunnel's /8; a default route does not count as holding an address, so no prefix
  // comes back; and the /16 held by both decides for the host, although the tunnel alone has the
  // /8.
  for (const auto& c : std::vector<Case>{
           {"10.1.2.3", {"10.0.0.0/8"}, {"192.0.2.0/24"}, true, "10.0.0.0/8"},
           {"10.1.2.3", {"10.0.0.0/8"}, {"10.0.0.0/8"}, false, "10.0.0.0/8"},
           {"10.1.2.3", {"10.0.0.0/8"}, {"10.1.0.0/16"}, false, "10.1.0.0/16"},
           {"10.1.2.3", {"0.0.0.0/0"}, {}, false, ""},
           {"10.1.2.3", {"10.1.0.0/16", "10.0.0.0/8"}, {"10.1.0.0/16"}, false, "10.1.0.0/16"},
       }) {
    auto got = RoutedBy(A(c.addr), list(c.tunnel), list(c.host));
    EXPECT_EQ(got.routed, c.routed) << c.addr << " " << c.prefix;
    EXPECT_EQ(got.prefix.IsValid() ? got.prefix.String() : "", c.prefix);
  }
}

// The table gets bare pointers to the clock and the executor, so it is declared last and destroyed
// first. The empty timings leave the default cache age of 2 s.
struct Fixture {
  std::shared_ptr<netlink::FakeRoutes> routes = std::make_shared<netlink::FakeRoutes>();
  std::shared_ptr<netlink::FakeLinks> links = std::make_shared<netlink::FakeLinks>();
  FakeClock clock;
  ManualExecutor notify;
  Table table{routes, links, {}, &clock, &notify};
};

TEST(RouteTable, AddAndRemoveRows) {
  Fixture f;
  const int eth = f.links->AddLink("eth0");
  // This is the address the third route below uses as its next hop.
  ASSERT_TRUE(f.links->ReplaceAddresses(eth, P("192.0.2.10/24")));
  // No address: on-link through the interface.
  ASSERT_TRUE(f.table.AddToRouteTable(P("198.51.100.0/24"), Nexthop{IPAddr(), f.table.InterfaceOf(eth)}));
  // A zone names the interface; the interface's own address means on-link.
  ASSERT_TRUE(f.table.AddToRouteTable(P("fd00::/64"), Nexthop{A("fe80::1%1"), std::nullopt}));
  ASSERT_TRUE(f.table.AddToRouteTable(P("203.0.113.5/32"), Nexthop{A("192.0.2.10"), f.table.InterfaceOf(eth)}));
  auto rows = f.routes->ListRoutes();
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 3u);
  // The fake lists rows in the order they were added, which the indexes below rely on.
  EXPECT_EQ((*rows)[0].Index, eth);
  EXPECT_FALSE((*rows)[0].Gw.IsValid());
  EXPECT_EQ((*rows)[0].Metric, 1u);
  EXPECT_EQ((*rows)[1].Index, eth);
  // The zone has become the row's interface index, so the gateway is written without it.
  EXPECT_EQ((*rows)[1].Gw.String(), "fe80::1");
  EXPECT_FALSE((*rows)[2].Gw.IsValid());

  // A zone must be the interface's number; its name is refused even though eth0 exists.
  auto bad = f.table.AddToRouteTable(P("fd01::/64"), Nexthop{A("fe80::1%eth0"), std::nullopt});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("invalid zone")) << bad.error().Message();

  ASSERT_TRUE(f.table.RemoveFromRouteTable(P("198.51.100.0/24"), Nexthop{IPAddr(), f.table.InterfaceOf(eth)}));
  auto gone = f.table.RemoveFromRouteTable(P("198.51.100.0/24"), Nexthop{IPAddr(), f.table.InterfaceOf(eth)});
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Message().starts_with("get route entry: ")) << gone.error().Message();
  // One of three rows was removed, and the failed second removal took nothing.
  EXPECT_EQ(f.routes->ListRoutes()->size(), 2u);
}

TEST(RouteTable, NextHops) {
  Fixture f;
  const int eth = f.links->AddLink("eth0");
  const int lan = f.links->AddLink("lan0");
  // Two default routes that differ in metric: 50 must win over 100 although it was added later.
  ASSERT_TRUE(f.routes->AddRoute(Row("0.0.0.0/0", A("192.0.2.1"), eth, 100)));
  ASSERT_TRUE(f.routes->AddRoute(Row("0.0.0.0/0", A("192.0.2.254"), eth, 50)));
  ASSERT_TRUE(f.routes->AddRoute(Row("198.51.100.0/24", IPAddr(), lan, 0)));
  ASSERT_TRUE(f.routes->AddRoute(Row("::/0", A("fe80::1"), eth, 0)));
  f.routes->SetSource(lan, A("198.51.100.7"));

  auto def = f.table.GetNextHop(A("0.0.0.0"));  // lowest metric
  ASSERT_TRUE(def) << def.error().Message();
  EXPECT_EQ(def->String(), "192.0.2.254 @ 1 (eth0)");
  auto onLink = f.table.GetNextHop(A("198.51.100.9"));  // the preferred source stands in
  ASSERT_TRUE(onLink);
  EXPECT_EQ(onLink->String(), "198.51.100.7 @ 2 (lan0)");
  auto v6 = f.table.GetNextHop(A("2001:db8::1"));  // link-local gateways get the zone
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->IP.String(), "fe80::1%1");
  // The fake finds the row to delete without being told its gateway or interface.
  ASSERT_TRUE(f.routes->DeleteRoute(Row("::/0", IPAddr(), 0, 0)));
  // The IPv4 default routes are still there, but must not answer for the IPv6 unspecified address.
  auto none = f.table.GetNextHop(A("::"));
  ASSERT_FALSE(none);
  EXPECT_TRUE(Is(none.error(), ErrRouteNotFound));

  auto defaults = f.table.GetDefaultRoutes();
  ASSERT_TRUE(defaults);
  // Both IPv4 default routes are listed whatever their metric; the IPv6 one has just been deleted.
  EXPECT_EQ(defaults->size(), 2u);
  auto detailed = f.table.GetDetailedRoutesFromTable();
  ASSERT_TRUE(detailed);
  EXPECT_EQ((*detailed)[0].Scope, "0s");
  EXPECT_EQ((*detailed)[0].InterfaceMetric, -1);
  EXPECT_EQ((*detailed)[0].Type, "unicast");
}

TEST(RouteTable, PrefixCache) {
  Fixture f;
  ASSERT_TRUE(f.routes->AddRoute(Row("10.0.0.0/8", IPAddr(), 0, 0)));
  unsetenv("VL_NO_ROUTE_CACHE");
  ASSERT_TRUE(f.table.GetRoutesFromTable());
  // Taken after the first read, so any further read of the rows would show up in the count.
  const uint64_t reads = f.routes->Calls();
  ASSERT_TRUE(f.routes->AddRoute(Row("10.1.0.0/16", IPAddr(), 0, 0)));
  // The clock has not moved, so the list of one prefix is served although the table now holds two.
  EXPECT_EQ(f.table.GetRoutesFromTable()->size(), 1u);  // kept
  EXPECT_EQ(f.routes->Calls(), reads + 1);              // the add only

  // A failed read leaves the kept list and its age.
  f.clock.Advance(std::chrono::seconds(2));
  f.routes->FailWith(Error("boom"));
  auto failed = f.table.GetRoutesFromTable();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "get routes: boom");
  // The lookup cannot read the table either, and answers false instead of falling back on the old
  // list.
  EXPECT_EQ(f.table.IsAddrRouted(A("10.1.2.3"), {P("10.0.0.0/8")}).routed, false);
  f.routes->FailWith(std::nullopt);
  // The failure did not renew the list's age, so the very next call reads again and finds both
  // prefixes.
  EXPECT_EQ(f.table.GetRoutesFromTable()->size(), 2u);

  ASSERT_TRUE(f.routes->AddRoute(Row("10.2.0.0/16", IPAddr(), 0, 0)));
  setenv("VL_NO_ROUTE_CACHE", "1", 1);
  // Only the exact value "true" turns the cache off; with "1" the third prefix stays unseen until
  // the next step.
  EXPECT_EQ(f.table.GetRoutesFromTable()->size(), 2u);
  setenv("VL_NO_ROUTE_CACHE", "true", 1);
  EXPECT_EQ(f.table.GetRoutesFromTable()->size(), 3u);
  unsetenv("VL_NO_ROUTE_CACHE");
}

TEST(RouteTable, MonitorQueueOfFive) {
  Fixture f;
  const int eth = f.links->AddLink("eth0");
  auto m = f.table.NewRouteMonitor(Context::Background());
  ASSERT_TRUE(m) << m.error().Message();
  netlink::RouteRow row = Row("::/0", A("fe80::1"), eth, 0);
  f.routes->Emit({false, true, row});  // a replace: changed
  // The first flag marks a deletion and the second a replace; with neither set the change is an
  // addition.
  f.routes->Emit({true, false, row});
  // With the two above this makes six changes for a queue of five, so the last one is lost.
  for (int i = 0; i < 4; ++i) f.routes->Emit({false, false, row});
  f.notify.RunUntilIdle();
  EXPECT_EQ((*m)->Lost(), 1u);
  auto first = (*m)->Next(Context::Background());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Type, RouteUpdateType::Changed);
  EXPECT_EQ(first->NextHop.String(), "fe80::1%1 @ 1 (eth0)");
  EXPECT_EQ((*m)->Next(Context::Background())->Type, RouteUpdateType::Deleted);
  EXPECT_EQ((*m)->Next(Context::Background())->Type, RouteUpdateType::Added);

  ASSERT_TRUE((*m)->Stop());
  f.routes->Emit({false, false, row});
  f.notify.RunUntilIdle();
  EXPECT_EQ((*m)->Lost(), 1u);  // after Stop: dropped quietly, not handed over

  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  // A context that has already ended is refused at once, with no monitor made.
  EXPECT_FALSE(f.table.NewRouteMonitor(ctx));
}

// A link going down takes its routes with it, the default route last: a
// monitor of default routes still gets that one.
TEST(RouteTable, MonitorOfSomeDestinationsQueuesOnlyThose) {
  Fixture f;
  const int eth = f.links->AddLink("eth0");
  auto m = f.table.NewRouteMonitor(Context::Background(), nullptr, [](const Prefix& p) { return p.Bits() == 0; });
  ASSERT_TRUE(m) << m.error().Message();
  // Eight host routes and the /24 make nine unwanted changes, more than the queue holds, so a
  // filter applied after queueing would lose the default route.
  for (int i = 0; i < 8; ++i) {
    f.routes->Emit({true, false, Row(fmt::format("192.0.2.{}/32", i), IPAddr(), eth, 0)});
  }
  f.routes->Emit({true, false, Row("198.51.100.0/24", IPAddr(), eth, 0)});
  f.routes->Emit({true, false, Row("0.0.0.0/0", A("198.51.100.1"), eth, 0)});
  f.notify.RunUntilIdle();
  // A change that is filtered out does not count as lost.
  EXPECT_EQ((*m)->Lost(), 0u);
  auto got = (*m)->TryNext();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Type, RouteUpdateType::Deleted);
  EXPECT_EQ(got->Destination, P("0.0.0.0/0"));
  EXPECT_FALSE((*m)->TryNext());
}

}  // namespace
}  // namespace vl::routing::routetable
