// Exclusion routes against the kernel, and their removal after an unclean
// stop by the next start's crash-recovery pass:
//
//   [ns] up0 192.0.2.2/24 ── veth ── up1 192.0.2.1/24 [peer ns]
//        default via 192.0.2.1; vl1 (veth to vl2) stands for the tunnel
#include <gtest/gtest.h>

#include <filesystem>

#include "agent/routing/sysops/sysops.h"
#include "testing/netns/netns.h"

namespace vl::routing::sysops {
namespace {

Prefix P(std::string_view s) { return *Prefix::Parse(s); }
IPAddr A(std::string_view s) { return *IPAddr::Parse(s); }

class Tunnel final : public TunnelView {
 public:
  IPAddr IP() const override { return A("100.64.0.1"); }
  Prefix Network() const override { return P("100.64.0.0/16"); }
  std::string Name() const override { return "vl1"; }
};

using Commands = std::vector<std::vector<std::string>>;

// vl1, a veth to vl2, stands for the tunnel and holds its address.
const Commands kTunnelLink = {
    {"ip", "link", "add", "vl1", "type", "veth", "peer", "name", "vl2"},
    {"ip", "link", "set", "vl1", "up"},
    {"ip", "link", "set", "vl2", "up"},
    {"ip", "addr", "add", "100.64.0.1/16", "dev", "vl1"},
};

void execAll(const netns::Namespace& ns, const Commands& commands) {
  for (const auto& argv : commands) {
    auto r = ns.Exec(argv);
    ASSERT_EQ(r.status, 0) << r.output;
  }
}

// The kernel's route table as seen from inside `ns`.
void tableIn(const netns::Namespace& ns, std::shared_ptr<routetable::Table>& table) {
  ASSERT_TRUE(ns.RunInside([&] {
    auto routes = netlink::NetlinkRoutes::New();
    auto links = netlink::NetlinkLinks::New();
    ASSERT_TRUE(routes && links);
    table = std::make_shared<routetable::Table>(std::move(*routes), std::move(*links));
  }));
  ASSERT_TRUE(table);
}

SysOps newOps(const std::shared_ptr<routetable::Table>& table) {
  return SysOps(table, std::make_shared<Tunnel>(), [] { return Result<std::vector<Prefix>>(std::vector<Prefix>{}); });
}

routetable::Interface tunnelLink(const netns::Namespace& ns, routetable::Table& table) {
  return table.InterfaceOf(std::stoi(ns.Exec({"cat", "/sys/class/net/vl1/ifindex"}).output));
}

TEST(SysOpsNs, CrashLeftoversAreRemovedAtTheNextStart) {
  if (auto r = netns::NamespacesUsable(); !r) GTEST_SKIP() << r.error().Message();
  auto ns = netns::Namespace::Create("sysops");
  auto peer = netns::Namespace::Create("sysopsp");
  ASSERT_TRUE(ns && peer);
  ASSERT_TRUE(netns::Veth(*ns, "up0", "192.0.2.2/24", *peer, "up1", "192.0.2.1/24"));
  ASSERT_NO_FATAL_FAILURE(execAll(*ns, kTunnelLink));
  ASSERT_NO_FATAL_FAILURE(execAll(*ns, {{"ip", "route", "add", "default", "via", "192.0.2.1"}}));
  std::shared_ptr<routetable::Table> table;
  ASSERT_NO_FATAL_FAILURE(tableIn(*ns, table));
  const auto dir = std::filesystem::temp_directory_path() / ("vl-sysops-ns-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string file = (dir / "state.json").string();
  auto show = [&] { return ns->Exec({"ip", "route", "show"}).output; };
  {
    cleanupstate::Manager store(file);
    SysOps ops = newOps(table);
    auto link = tunnelLink(*ns, *table);
    ASSERT_TRUE(ops.SetupRouting({A("203.0.113.5")}, &store));
    // The split default route now sends everything else into the tunnel;
    // a new server still goes out through the host's gateway.
    ASSERT_TRUE(ops.AddVPNRoute(P("0.0.0.0/0"), link));
    ASSERT_TRUE(ops.OnDial(Context::Background(), "c1", {A("198.51.100.7")}));
    const std::string up = show();
    EXPECT_NE(up.find("0.0.0.0/1 dev vl1"), std::string::npos) << up;
    EXPECT_NE(up.find("203.0.113.5 via 192.0.2.1 dev up0"), std::string::npos) << up;
    EXPECT_NE(up.find("198.51.100.7 via 192.0.2.1 dev up0"), std::string::npos) << up;
    ASSERT_TRUE(store.PersistState(Context::Background()));
    // An unclean stop: nothing is undone.
  }
  cleanupstate::Manager next(file);
  next.RegisterState(std::make_shared<ShutdownState>(), [table] { return std::make_shared<ShutdownState>(nullptr, table); });
  auto done = next.PerformCleanup();
  EXPECT_FALSE(done.err) << done.err->Message();
  EXPECT_EQ(done.value, 1);
  const std::string after = show();
  EXPECT_EQ(after.find("203.0.113.5"), std::string::npos) << after;
  EXPECT_EQ(after.find("198.51.100.7"), std::string::npos) << after;
  std::filesystem::remove_all(dir);
}

// A host without IPv6 refuses the IPv6 halves of a default route: the IPv4
// halves stand, and removing the route takes them away again.
TEST(SysOpsNs, DefaultRouteWithoutIPv6) {
  if (auto r = netns::NamespacesUsable(); !r) GTEST_SKIP() << r.error().Message();
  auto ns = netns::Namespace::Create("sysops6");
  ASSERT_TRUE(ns);
  ASSERT_NO_FATAL_FAILURE(execAll(
      *ns, {{"sysctl", "-qw", "net.ipv6.conf.all.disable_ipv6=1", "net.ipv6.conf.default.disable_ipv6=1"}}));
  ASSERT_NO_FATAL_FAILURE(execAll(*ns, kTunnelLink));
  std::shared_ptr<routetable::Table> table;
  ASSERT_NO_FATAL_FAILURE(tableIn(*ns, table));
  SysOps ops = newOps(table);
  auto link = tunnelLink(*ns, *table);
  auto show = [&] { return ns->Exec({"ip", "route", "show"}).output; };
  auto added = ops.AddVPNRoute(P("0.0.0.0/0"), link);
  ASSERT_TRUE(added) << added.error().Message();
  const std::string up = show();
  EXPECT_NE(up.find("0.0.0.0/1 dev vl1"), std::string::npos) << up;
  EXPECT_NE(up.find("128.0.0.0/1 dev vl1"), std::string::npos) << up;
  auto removed = ops.RemoveVPNRoute(P("0.0.0.0/0"), link);
  ASSERT_TRUE(removed) << removed.error().Message();
  const std::string down = show();
  EXPECT_EQ(down.find("/1 dev vl1"), std::string::npos) << down;
}

}  // namespace
}  // namespace vl::routing::sysops
