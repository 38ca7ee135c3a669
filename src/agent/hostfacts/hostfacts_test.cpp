#include "agent/hostfacts/hostfacts.h"

#include <gtest/gtest.h>

namespace vl::hostfacts {
namespace {

TEST(HostFacts, PeerSystemMetaCopiesEveryFieldInOrder) {
  EXPECT_FALSE(PeerSystemMeta(nullptr).has_value());

  Info i = CannedInfo();
  i.Hostname = "laptop";
  i.OSVersion = "10.0.19045";
  i.UIVersion = "ui-2";
  i.NetworkAddresses = {{"192.0.2.7/24", "02:00:00:00:00:01"}, {"2001:db8::7/64", ""}};
  i.Environment = {"cloud-a", "platform-b"};
  i.Files = {{"/opt/a", true, false}, {"/opt/b", false, true}};
  i.RosenpassEnabled = true;
  i.DisableDNS = true;
  i.LazyConnectionEnabled = true;

  const auto d = InfoView(i).PeerSystemMeta();
  EXPECT_EQ(d.device_name(), "laptop");
  EXPECT_EQ(d.os_family(), "linux");
  EXPECT_EQ(d.architecture(), "unknown");
  EXPECT_EQ(d.os_release(), "10.0.19045");
  EXPECT_EQ(d.os_release_fallback(), "10.0.19045");
  EXPECT_EQ(d.desktop_release(), "ui-2");
  ASSERT_EQ(d.interface_addresses_size(), 2);
  EXPECT_EQ(d.interface_addresses(0).address_prefix(), "192.0.2.7/24");
  EXPECT_EQ(d.interface_addresses(0).mac_address(), "02:00:00:00:00:01");
  EXPECT_EQ(d.interface_addresses(1).address_prefix(), "2001:db8::7/64");
  EXPECT_EQ(d.hosting().cloud_provider(), "cloud-a");
  EXPECT_EQ(d.hosting().hosting_platform(), "platform-b");
  ASSERT_EQ(d.file_probes_size(), 2);
  EXPECT_TRUE(d.file_probes(0).present());
  EXPECT_TRUE(d.file_probes(1).process_running());
  EXPECT_TRUE(d.settings().post_quantum_enabled());
  EXPECT_FALSE(d.settings().post_quantum_fallback());
  EXPECT_TRUE(d.settings().dns_disabled());
  EXPECT_TRUE(d.settings().on_demand_enabled());
  EXPECT_FALSE(d.settings().inbound_blocked());
}

}  // namespace
}  // namespace vl::hostfacts
