// The monitor against the kernel's own notifications for `ip route replace
// default`, with the agent's split default route added first (which must not
// count):
//
//   [ns] up0 192.0.2.2/24 ── veth ── up1 192.0.2.1/24 [peer ns]
//        default via 192.0.2.1; vl1 (veth to vl2) stands for the tunnel
#include <gtest/gtest.h>

#include <future>

#include "agent/netchange/netchange.h"
#include "platform/core/queue.h"
#include "testing/netns/netns.h"

namespace vl::netchange {
namespace {

TEST(NetworkMonitorNs, DefaultRouteReplaceRestarts) {
  if (auto r = netns::NamespacesUsable(); !r) GTEST_SKIP() << r.error().Message();
  auto ns = netns::Namespace::Create("nchg");
  auto peer = netns::Namespace::Create("nchgp");
  ASSERT_TRUE(ns && peer);
  ASSERT_TRUE(netns::Veth(*ns, "up0", "192.0.2.2/24", *peer, "up1", "192.0.2.1/24"));
  for (const auto& argv : std::vector<std::vector<std::string>>{
           {"ip", "link", "add", "vl1", "type", "veth", "peer", "name", "vl2"},
           {"ip", "link", "set", "vl1", "up"},
           {"ip", "link", "set", "vl2", "up"},
           {"ip", "route", "add", "default", "via", "192.0.2.1"},
       }) {
    auto r = ns->Exec(argv);
    ASSERT_EQ(r.status, 0) << r.output;
  }
  std::shared_ptr<routing::routetable::Table> table;
  ASSERT_TRUE(ns->RunInside([&] {
    auto routes = netlink::NetlinkRoutes::New();
    auto links = netlink::NetlinkLinks::New();
    ASSERT_TRUE(routes && links);
    table = std::make_shared<routing::routetable::Table>(std::move(*routes), std::move(*links));
  }));
  ASSERT_TRUE(table);

  std::promise<void> watching;
  BoundedQueue<std::pair<routing::routetable::RouteUpdate, bool>> seen(100);
  Timings t;
  t.settle = std::chrono::milliseconds(200);
  std::promise<Result<void>> outcome;  // outlives the monitor, which may end the watch when destroyed
  NetworkMonitor monitor(table, t, nullptr,
                         UpdateObserver{[&] { watching.set_value(); },
                                        [&](const routing::routetable::RouteUpdate& u, bool counted) {
                                          seen.TrySend({u, counted});
                                        }});
  auto result = outcome.get_future();
  ASSERT_TRUE(monitor.Start(Context::Background(), [&](Result<void> r) { outcome.set_value(std::move(r)); }));
  ASSERT_EQ(watching.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);

  for (const char* half : {"0.0.0.0/1", "128.0.0.0/1"}) {
    ASSERT_EQ(ns->Exec({"ip", "route", "add", half, "dev", "vl1"}).status, 0);
  }
  ASSERT_EQ(ns->Exec({"ip", "route", "replace", "default", "via", "192.0.2.3"}).status, 0);
  ASSERT_EQ(result.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(result.get());
  // What counted was the new default route, and nothing else was read.
  auto first = seen.TryReceive();
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->second);
  EXPECT_EQ(first->first.Destination.Bits(), 0);
  EXPECT_EQ(first->first.NextHop.IP.String(), "192.0.2.3");
}

}  // namespace
}  // namespace vl::netchange
