/*
 * Tests NetlinkLinks against real kernel links: each test creates a network namespace and builds
 * veth pairs in it with the ip command. The links object is opened inside that namespace by
 * linksInside and then called from the test's own thread outside it. What one side sets, the other
 * reads back: addresses written by the library are looked up with ip, and routes written by ip are
 * listed by the library. Where namespaces cannot be used, the tests skip instead of failing.
 */
#include "os/netlink/netlink.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "testing/netns/netns.h"

namespace vl::netlink {
namespace {

// Links made inside `ns`: the socket keeps that namespace, whichever thread
// calls it later. Null (and a failure recorded) when that fails.
std::unique_ptr<NetlinkLinks> linksInside(const netns::Namespace& ns) {
  // Declared outside the lambda so that the object outlives RunInside. It stays null when opening
  // fails, which is why callers assert on it before use.
  std::unique_ptr<NetlinkLinks> links;
  auto entered = ns.RunInside([&] {
    auto l = NetlinkLinks::New();
    if (l) {
      links = std::move(*l);
    } else {
      ADD_FAILURE() << l.error().Message();
    }
  });
  // A failure of RunInside itself is reported apart from a failure to open the socket, which the
  // lambda has already recorded.
  if (!entered) ADD_FAILURE() << entered.error().Message();
  return links;
}

// Everything on a veth link inside a namespace of the test's own.
TEST(NetlinkLinksTest, LinkAndAddressesInANamespace) {
  if (auto r = netns::NamespacesUsable(); !r) GTEST_SKIP() << r.error().Message();
  auto ns = netns::Namespace::Create("nl");
  ASSERT_TRUE(ns) << ns.error().Message();
  ASSERT_EQ(ns->Exec({"ip", "link", "add", "dm0", "type", "veth", "peer", "name", "dm1"}).status, 0);
  std::unique_ptr<NetlinkLinks> links = linksInside(*ns);
  ASSERT_TRUE(links);
  // From here on the calls come from this thread, outside the namespace:
  // the socket keeps the namespace it was made in.
  auto link = links->LinkByName("dm0");
  ASSERT_TRUE(link) << link.error().Message();
  EXPECT_EQ(link->Name, "dm0");
  // A veth link is created down, so this is the baseline for the SetUp check further on.
  EXPECT_FALSE(link->Up);

  // 1280 differs from the usual veth MTU of 1500, so reading it back later shows that the change
  // took effect. It is also the least MTU IPv6 accepts, so the IPv6 address below can still be
  // added.
  ASSERT_TRUE(links->SetMTU(link->Index, 1280));
  ASSERT_TRUE(links->SetUp(link->Index));
  ASSERT_TRUE(links->ReplaceAddresses(link->Index, *Prefix::Parse("100.64.3.7/16")));
  // This address and the next are added without the library, so the replacement has to clear
  // addresses that it did not set itself.
  ASSERT_TRUE(ns->Exec({"ip", "addr", "add", "198.51.100.9/24", "dev", "dm0"}).status == 0);
  ASSERT_TRUE(ns->Exec({"ip", "addr", "add", "2001:db8::9/64", "dev", "dm0", "nodad"}).status == 0);
  // Replacing drops every address of both families.
  ASSERT_TRUE(links->ReplaceAddresses(link->Index, *Prefix::Parse("100.65.0.1/10")));
  auto addrs = links->Addresses(link->Index);
  ASSERT_TRUE(addrs);
  ASSERT_EQ(addrs->size(), 1u);
  EXPECT_EQ((*addrs)[0].String(), "100.65.0.1/10");
  const std::string br = ns->Exec({"ip", "-br", "addr", "show", "dm0"}).output;
  EXPECT_NE(br.find("100.65.0.1/10"), std::string::npos) << br;
  EXPECT_EQ(br.find("100.64.3.7"), std::string::npos) << br;
  EXPECT_EQ(br.find("198.51.100.9"), std::string::npos) << br;
  EXPECT_EQ(br.find("2001:db8::9"), std::string::npos) << br;
  // Looked up again, since the first result was taken before the MTU and the up state were
  // changed.
  link = links->LinkByName("dm0");
  ASSERT_TRUE(link);
  EXPECT_EQ(link->MTU, 1280);
  EXPECT_TRUE(link->Up);

  ASSERT_TRUE(links->SetDown(link->Index));
  EXPECT_FALSE(links->LinkByName("dm0")->Up);
  ASSERT_TRUE(links->DeleteLink(link->Index));
  auto gone = links->LinkByName("dm0");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(Is(gone.error(), ErrLinkNotFound)) << gone.error().Message();
  // The index was kept from before the deletion, so it names a link that is gone. Here the
  // kernel's ENODEV has to come through, where the lookup by name gives ErrLinkNotFound.
  auto bad = links->SetMTU(link->Index, 1400);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(Is(bad.error(), std::errc::no_such_device)) << bad.error().Message();
}

// A link's deletion reaches a subscriber on its executor, with the link's
// index, though the subscription is made outside the namespace.
TEST(NetlinkLinksTest, DeletionsAreAnnounced) {
  if (auto r = netns::NamespacesUsable(); !r) GTEST_SKIP() << r.error().Message();
  auto ns = netns::Namespace::Create("nldel");
  ASSERT_TRUE(ns) << ns.error().Message();
  ASSERT_EQ(ns->Exec({"ip", "link", "add", "dd0", "type", "veth", "peer", "name", "dd1"}).status, 0);
  // The second pair is kept for the end of the test, where its deletion must go unnoticed.
  ASSERT_EQ(ns->Exec({"ip", "link", "add", "dd2", "type", "veth", "peer", "name", "dd3"}).status, 0);
  std::unique_ptr<NetlinkLinks> links = linksInside(*ns);
  ASSERT_TRUE(links);
  auto link = links->LinkByName("dd0");
  ASSERT_TRUE(link) << link.error().Message();
  auto peer = links->LinkByName("dd1");  // goes with it
  ASSERT_TRUE(peer) << peer.error().Message();

  std::mutex mu;
  std::condition_variable cv;
  std::vector<LinkEvent> seen;
  // Declared after the mutex, the condition variable and the list, so it is destroyed before them:
  // the handler it runs uses all three.
  Strand strand;
  auto sub = links->WatchDeletions(strand, [&](const LinkEvent& e) {
    std::lock_guard l(mu);
    seen.push_back(e);
    cv.notify_all();
  });
  ASSERT_TRUE(sub) << sub.error().Message();
  ASSERT_EQ(ns->Exec({"ip", "link", "del", "dd0"}).status, 0);
  size_t got = 0;
  {
    std::unique_lock l(mu);
    // Reads seen, so mu must be held by the caller.
    auto saw = [&](int index) {
      return std::any_of(seen.begin(), seen.end(), [&](const LinkEvent& e) { return e.Index == index; });
    };
    // The predicate is also tested before the first wait, so events that came before the lock was
    // taken are not missed. Either end may be announced first.
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(20), [&] { return saw(link->Index) && saw(peer->Index); }))
        << "no announcement";
    EXPECT_TRUE(std::none_of(seen.begin(), seen.end(), [](const LinkEvent& e) { return e.Lost; }));
    got = seen.size();
  }
  // After Close nothing more arrives.
  (*sub)->Close();
  ASSERT_EQ(ns->Exec({"ip", "link", "del", "dd2"}).status, 0);
  strand.Close();
  std::lock_guard l(mu);
  EXPECT_EQ(seen.size(), got);
}

// The main table as `ip route` set it up, with links found by index.
TEST(NetlinkLinksTest, RoutesOfTheMainTable) {
  if (auto r = netns::NamespacesUsable(); !r) GTEST_SKIP() << r.error().Message();
  auto ns = netns::Namespace::Create("nlrt");
  ASSERT_TRUE(ns) << ns.error().Message();
  for (const auto& argv : std::vector<std::vector<std::string>>{
           {"ip", "link", "add", "up0", "type", "veth", "peer", "name", "up1"},
           {"ip", "link", "set", "up0", "up"},
           {"ip", "link", "set", "up1", "up"},
           {"ip", "addr", "add", "198.51.100.2/24", "dev", "up0"},
           {"ip", "route", "add", "default", "via", "198.51.100.1"},
           {"ip", "route", "add", "203.0.113.0/24", "nexthop", "via", "198.51.100.7", "nexthop", "via",
            "198.51.100.8"},
           {"ip", "route", "add", "192.0.2.0/24", "dev", "up1", "table", "77"},
       }) {
    auto r = ns->Exec(argv);
    ASSERT_EQ(r.status, 0) << r.output;
  }
  std::unique_ptr<NetlinkLinks> links = linksInside(*ns);
  ASSERT_TRUE(links);
  auto up0 = links->LinkByName("up0");
  ASSERT_TRUE(up0);
  auto byIndex = links->LinkByIndex(up0->Index);
  ASSERT_TRUE(byIndex) << byIndex.error().Message();
  EXPECT_EQ(byIndex->Name, "up0");
  EXPECT_TRUE(Is(links->LinkByIndex(999999).error(), ErrLinkNotFound));

  auto routes = links->Routes();
  ASSERT_TRUE(routes) << routes.error().Message();
  std::vector<std::string> got;
  for (const auto& r : *routes) {
    // IPv6 is left out because the kernel adds link-local routes by itself when a link comes up.
    if (!r.Dst.Addr().Is4()) continue;
    got.push_back(fmt::format("{} via {} dev {}", r.Dst.String(), r.Gw.IsValid() ? r.Gw.String() : "-",
                              r.Index == up0->Index ? "up0" : std::to_string(r.Index)));
  }
  // Sorted so that the comparison does not depend on the listing order. The entry without a
  // gateway is the connected route, which the kernel added along with the address of up0.
  std::sort(got.begin(), got.end());
  // Another table's route is not listed; the two-hop route gives two entries.
  EXPECT_EQ(got, (std::vector<std::string>{
                     "0.0.0.0/0 via 198.51.100.1 dev up0",
                     "198.51.100.0/24 via - dev up0",
                     "203.0.113.0/24 via 198.51.100.7 dev up0",
                     "203.0.113.0/24 via 198.51.100.8 dev up0",
                 }));
}

}  // namespace
}  // namespace vl::netlink
