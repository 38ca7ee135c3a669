// The check against a real host: a namespace whose default route runs via
// 100.64.0.1 while the organization's range is 100.64.0.0/16.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "agent/engine/languard/languard.h"
#include "agent.pb.h"
#include "testing/netns/netns.h"

namespace vl::engine::languard {
namespace {

TEST(LocalNetworkGuardSystem, DefaultRouteIntoTheRangeBlocks) {
  if (auto r = netns::NamespacesUsable(); !r) GTEST_SKIP() << r.error().Message();
  auto ns = netns::Namespace::Create("lg");
  ASSERT_TRUE(ns) << ns.error().Message();
  // The order matters: the kernel accepts the default route only once its gateway is reachable,
  // which the /24 on up0 provides.
  for (const auto& argv : std::vector<std::vector<std::string>>{
           {"ip", "link", "add", "up0", "type", "veth", "peer", "name", "up1"},
           {"ip", "link", "set", "up0", "up"},
           {"ip", "link", "set", "up1", "up"},
           {"ip", "addr", "add", "100.64.0.2/24", "dev", "up0"},
           {"ip", "route", "add", "default", "via", "100.64.0.1"},
       }) {
    auto r = ns->Exec(argv);
    ASSERT_EQ(r.status, 0) << r.output;
  }

  peerstatus::Status recorder("https://control.example");
  std::optional<LocalNetworkBlocked> block;
  std::vector<netconflict::Gateway> gateways;
  ASSERT_TRUE(ns->RunInside([&] {
    // Opened inside the namespace, because a netlink socket stays with the network namespace it
    // was created in. The process-wide socket could belong to a different one.
    auto links = netlink::NetlinkLinks::New();
    ASSERT_TRUE(links) << links.error().Message();
    const HostReaders host = KernelReaders(std::shared_ptr<netlink::Links>(std::move(*links)));
    // No link called vl0 exists here, so nothing is filtered out as the tunnel's and up0 counts as
    // a local network.
    block = CheckLocalNetworks(recorder, "vl0", "100.64.5.2/16",
                               [&](std::string_view name, const IPAddr& ip) { return LocalNetworks(host, name, ip); });
    gateways = CurrentGateways(host, "vl0", IPAddr::Parse("100.64.5.2").value());
  }));
  ASSERT_TRUE(block) << "the default gateway 100.64.0.1 lies in 100.64.0.0/16";
  EXPECT_TRUE(Is(block->AsError(), ErrLocalNetworkBlocked));
  auto events = recorder.GetEventHistory();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]->level(), peerstatus::pb::AgentEvent::LEVEL_CRITICAL);
  std::map<std::string, std::string> attrs(events[0]->attributes().begin(), events[0]->attributes().end());
  // The name up0 is not part of the route itself; DefaultRoutes looks it up from the route's
  // interface index.
  EXPECT_EQ(attrs, (std::map<std::string, std::string>{
                       {"range", "100.64.0.0/16"}, {"gateway", "100.64.0.1"}, {"interface", "up0"}}));
  // The interface network shows up too, after the gateway.
  auto conflicts = recorder.NetworkConflicts();
  ASSERT_EQ(conflicts.size(), 2u);
  EXPECT_EQ(conflicts[1].Network.String(), "100.64.0.0/24");
  ASSERT_EQ(gateways.size(), 1u);
  EXPECT_EQ(gateways[0].Interface, "up0");
}

// The guard reports the addresses of interfaces with a hardware address
// only: the tunnel's own TUN link (and any other link without one) and
// loopback never count as a network change.
TEST(LocalNetworkGuardSystem, DeviceAddressesTakeInterfacesWithAHardwareAddress) {
  if (auto r = netns::NamespacesUsable(); !r) GTEST_SKIP() << r.error().Message();
  auto ns = netns::Namespace::Create("lga");
  ASSERT_TRUE(ns) << ns.error().Message();
  // The cases share one namespace and run in order, so a later case can use a link made by an
  // earlier one, as the IPv6 case does with up0.
  struct Case {
    std::vector<std::vector<std::string>> setup;
    std::string dev;
    std::string address;
    bool reported;
  };
  const std::vector<Case> cases = {
      {{{"ip", "link", "add", "up0", "type", "veth", "peer", "name", "up1"}, {"ip", "link", "set", "up0", "up"}},
       "up0", "10.1.0.2/24", true},
      {{}, "up0", "2001:db8::2/64", true},
      {{{"ip", "link", "add", "d1", "type", "veth", "peer", "name", "d2"}, {"ip", "link", "set", "d1", "up"}},
       "d1", "10.4.7.9/16", true},
      // A TUN link, like the tunnel's own, has no hardware address.
      {{{"ip", "tuntap", "add", "dev", "tun0", "mode", "tun"}, {"ip", "link", "set", "tun0", "up"}},
       "tun0", "100.64.5.2/16", false},
      {{{"ip", "link", "set", "lo", "up"}}, "lo", "127.0.0.9/8", false},
  };
  std::vector<std::string> want;
  for (size_t i = 0; i < cases.size(); ++i) {
    for (const auto& argv : cases[i].setup) {
      auto r = ns->Exec(argv);
      ASSERT_EQ(r.status, 0) << r.output;
    }
    std::vector<std::string> add = {"ip", "addr", "add", cases[i].address, "dev", cases[i].dev};
    // Skips duplicate address detection, so the IPv6 address is usable at once instead of being
    // tentative when the list is read.
    if (cases[i].address.find(':') != std::string::npos) add.push_back("nodad");
    auto r = ns->Exec(add);
    ASSERT_EQ(r.status, 0) << r.output;
    if (cases[i].reported) want.push_back(cases[i].address);
  }
  std::sort(want.begin(), want.end());
  std::string got;
  ASSERT_TRUE(ns->RunInside([&] { got = CurrentNetworks(DeviceAddresses); }));
  // Comparing the whole text also shows that nothing else is reported. Link-local addresses the
  // kernel may add to the links are dropped by CurrentNetworks.
  EXPECT_EQ(got, fmt::format("{}", fmt::join(want, ",")));
}

}  // namespace
}  // namespace vl::engine::languard
