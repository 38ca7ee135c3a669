// The route table against the kernel, in a namespace of the test's own:
//
//   [host ns] up0 192.0.2.2/24 ── veth ── up1 192.0.2.1/24 [peer ns]
//             dm0 (veth to dm1, no address), default via 192.0.2.1
#include <gtest/gtest.h>

#include "agent/routing/routetable/routetable.h"
#include "testing/netns/netns.h"

namespace vl::routing::routetable {
namespace {

// Both helpers dereference the parse result without a check, so they take well-formed literals
// only.
Prefix P(std::string_view s) { return *Prefix::Parse(s); }
IPAddr A(std::string_view s) { return *IPAddr::Parse(s); }

// Each test gets two fresh namespaces joined by a veth pair, and a table whose netlink objects
// were made inside the first one. The test body itself runs outside both: it changes the kernel's
// routes with Exec and looks at them through the table, or the other way round.
class RouteTableNs : public ::testing::Test {
 protected:
  void SetUp() override {
    // A host that cannot make namespaces skips the tests instead of failing them.
    if (auto r = netns::NamespacesUsable(); !r) GTEST_SKIP() << r.error().Message();
    auto ns = netns::Namespace::Create("rtab");
    ASSERT_TRUE(ns) << ns.error().Message();
    ns_.emplace(std::move(*ns));
    auto peer = netns::Namespace::Create("rtabp");
    ASSERT_TRUE(peer) << peer.error().Message();
    peer_.emplace(std::move(*peer));
    ASSERT_TRUE(netns::Veth(*ns_, "up0", "192.0.2.2/24", *peer_, "up1", "192.0.2.1/24"));
    // Order matters: the default route comes after up0 has its address, because the kernel takes a
    // gateway only when it is reachable on-link. Both ends of dm0/dm1 are set up because a veth
    // has carrier only then.
    for (const auto& argv : std::vector<std::vector<std::string>>{
             {"ip", "link", "add", "dm0", "type", "veth", "peer", "name", "dm1"},
             {"ip", "link", "set", "dm0", "up"},
             {"ip", "link", "set", "dm1", "up"},
             {"ip", "route", "add", "default", "via", "192.0.2.1"},
         }) {
      auto r = ns_->Exec(argv);
      ASSERT_EQ(r.status, 0) << r.output;
    }
    // A netlink socket belongs to the namespace it was opened in, so both objects are made inside
    // and can be used from outside afterwards.
    ASSERT_TRUE(ns_->RunInside([&] {
      auto routes = netlink::NetlinkRoutes::New();
      auto links = netlink::NetlinkLinks::New();
      ASSERT_TRUE(routes && links);
      table_ = std::make_unique<Table>(std::move(*routes), std::move(*links));
    }));
    // A failed ASSERT in the lambda leaves only the lambda, so the outcome is checked again here.
    ASSERT_TRUE(table_);
  }
  // The table goes before the namespaces it talks to.
  void TearDown() override { table_.reset(); }

  // Read afresh by name, as the kernel picks the numbers; stoi stops at the trailing newline.
  int index(const std::string& name) {
    auto out = ns_->Exec({"cat", "/sys/class/net/" + name + "/ifindex"});
    return std::stoi(out.output);
  }
  std::string routes() { return ns_->Exec({"ip", "-4", "route", "show"}).output; }

  std::optional<netns::Namespace> peer_, ns_;
  std::unique_ptr<Table> table_;
};

TEST_F(RouteTableNs, RowsOnDummyAndThroughGateway) {
  const Interface dm0 = table_->InterfaceOf(index("dm0"));
  EXPECT_EQ(dm0.Name, "dm0");
  ASSERT_TRUE(table_->AddToRouteTable(P("198.51.100.0/24"), Nexthop{IPAddr(), dm0}));
  ASSERT_TRUE(table_->AddToRouteTable(P("203.0.113.9/32"), *table_->GetNextHop(A("0.0.0.0"))));
  std::string table = routes();
  EXPECT_NE(table.find("198.51.100.0/24 dev dm0 scope link metric 1"), std::string::npos) << table;
  EXPECT_NE(table.find("203.0.113.9 via 192.0.2.1 dev up0 metric 1"), std::string::npos) << table;
  // A duplicate is refused by the kernel.
  EXPECT_FALSE(table_->AddToRouteTable(P("198.51.100.0/24"), Nexthop{IPAddr(), dm0}));

  // The kernel's answers: through the gateway, and on-link by the source.
  auto via = table_->GetNextHop(A("203.0.113.77"));
  ASSERT_TRUE(via) << via.error().Message();
  EXPECT_EQ(via->String(), fmt::format("192.0.2.1 @ {} (up0)", index("up0")));
  auto onLink = table_->GetNextHop(A("192.0.2.1"));
  ASSERT_TRUE(onLink);
  EXPECT_EQ(onLink->IP.String(), "192.0.2.2");
  EXPECT_TRUE(Is(table_->GetNextHop(A("2001:db8::1")).error(), ErrRouteNotFound));

  auto defaults = table_->GetDefaultRoutes();
  ASSERT_TRUE(defaults);
  ASSERT_EQ(defaults->size(), 1u);
  EXPECT_EQ((*defaults)[0].Gw.String(), "192.0.2.1");
  EXPECT_EQ(table_->IsAddrRouted(A("198.51.100.4"), {P("198.51.100.0/24")}).routed, false);  // the host holds it
  // The tunnel's /25 holds .0 to .127 and is longer than the host's /24, so .4 counts as
  // tunnelled; the equal /24 above does not.
  EXPECT_EQ(table_->IsAddrRouted(A("198.51.100.4"), {P("198.51.100.0/25")}).routed, true);

  ASSERT_TRUE(table_->RemoveFromRouteTable(P("198.51.100.0/24"), Nexthop{IPAddr(), dm0}));
  ASSERT_TRUE(table_->RemoveFromRouteTable(P("203.0.113.9/32"), *table_->GetNextHop(A("0.0.0.0"))));
  auto again = table_->RemoveFromRouteTable(P("198.51.100.0/24"), Nexthop{IPAddr(), dm0});
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Message().starts_with("get route entry: ")) << again.error().Message();
  table = routes();
  EXPECT_EQ(table.find("198.51.100.0"), std::string::npos) << table;
  EXPECT_EQ(table.find("203.0.113.9"), std::string::npos) << table;
}

TEST_F(RouteTableNs, LinkLocalGatewayGetsItsZone) {
  ASSERT_EQ(ns_->Exec({"ip", "-6", "route", "add", "2001:db8:5::/64", "via", "fe80::1", "dev", "up0"}).status, 0);
  auto nh = table_->GetNextHop(A("2001:db8:5::9"));
  ASSERT_TRUE(nh) << nh.error().Message();
  // A link-local address means nothing without its interface, so the index is attached as the
  // zone.
  EXPECT_EQ(nh->IP.String(), fmt::format("fe80::1%{}", index("up0")));
  // Written back with the zone alone naming the interface.
  ASSERT_TRUE(table_->AddToRouteTable(P("2001:db8:6::/64"), Nexthop{nh->IP, std::nullopt}));
  const std::string v6 = ns_->Exec({"ip", "-6", "route", "show", "2001:db8:6::/64"}).output;
  EXPECT_NE(v6.find("via fe80::1 dev up0"), std::string::npos) << v6;
}

TEST_F(RouteTableNs, MonitorSeesDefaultRouteReplace) {
  // Subscribed before the replace, so its notification cannot be missed.
  auto m = table_->NewRouteMonitor(Context::Background());
  ASSERT_TRUE(m) << m.error().Message();
  ASSERT_EQ(ns_->Exec({"ip", "route", "replace", "default", "via", "192.0.2.3"}).status, 0);
  // Whatever else the kernel announces first, the new default route comes.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), SystemClock::Get(), std::chrono::seconds(30));
  // The 30 s limit covers the whole loop, since each pass waits on the same context.
  for (;;) {
    auto u = (*m)->Next(ctx);
    ASSERT_TRUE(u) << u.error().Message();
    // A replace may be announced as Added or Changed, so just deletions are passed over.
    if (u->Destination.Bits() == 0 && u->Type != RouteUpdateType::Deleted) {
      EXPECT_EQ(u->NextHop.String(), fmt::format("192.0.2.3 @ {} (up0)", index("up0")));
      break;
    }
  }
  ASSERT_TRUE((*m)->Stop());
  EXPECT_TRUE(Is((*m)->Next(ctx).error(), ErrQueueClosed));
}

}  // namespace
}  // namespace vl::routing::routetable
