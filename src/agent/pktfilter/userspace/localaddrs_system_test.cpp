// This host's address set read from real interfaces: a namespace with a
// link carrying several addresses (a veth pair: the dummy link type needs a
// kernel module that test machines may lack).
#include <gtest/gtest.h>

#include "agent/pktfilter/userspace/localaddrs.h"
#include "testing/netns/netns.h"

namespace vl::pktfilter::userspace {
namespace {

TEST(LocalAddrSetSystemTest, InterfaceAddressesOfANamespace) {
  if (auto r = netns::NamespacesUsable(); !r) GTEST_SKIP() << r.error().Message();
  auto ns = netns::Namespace::Create("laddr");
  ASSERT_TRUE(ns) << ns.error().Message();
  const std::string dev = netns::UniqueIfName("lad");
  const std::string peer = netns::UniqueIfName("lap");
  for (const std::vector<std::string>& cmd : std::vector<std::vector<std::string>>{
           {"ip", "link", "add", dev, "type", "veth", "peer", "name", peer},
           {"ip", "addr", "add", "192.0.2.7/24", "dev", dev},
           {"ip", "addr", "add", "198.51.100.9/24", "dev", dev},
           {"ip", "addr", "add", "2001:db8::5/64", "dev", dev},
           {"ip", "link", "set", dev, "up"},
       }) {
    const auto r = ns->Exec(cmd);
    ASSERT_EQ(r.status, 0) << r.output;
  }
  LocalAddrSet set;
  ASSERT_TRUE(ns->RunInside([&] { ASSERT_TRUE(set.Update(IPAddr::V4(100, 64, 0, 1), HostInterfaceAddrs)); }));
  struct Case {
    const char* ip;
    bool local;
  } cases[] = {
      {"192.0.2.7", true},     {"198.51.100.9", true},  {"100.64.0.1", true},   {"127.0.0.1", true},
      {"127.1.2.3", true},     {"192.0.2.8", false},    {"192.0.2.255", false}, {"198.51.100.7", false},
      {"2001:db8::5", false},  {"::1", false},          {"10.0.0.1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(set.IsLocalIP(*IPAddr::Parse(c.ip)), c.local) << c.ip;
}

}  // namespace
}  // namespace vl::pktfilter::userspace
