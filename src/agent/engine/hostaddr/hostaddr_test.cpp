/*
 * Tests the interface lookup, the NAT mapping parser and the prefix comparison on a fixed set of
 * three interfaces, so the results do not depend on the machine.
 */
#include "agent/engine/hostaddr/hostaddr.h"

#include <gtest/gtest.h>

namespace vl::engine::hostaddr {
namespace {

Prefix P(std::string_view s) { return Prefix::Parse(s).value(); }

// eth0 starts with an IPv6 address and has two IPv4 ones, so the lookup must pass over the first
// and stop at the second. The other two interfaces have only an IPv6 and only a mapped address.
InterfaceLister host() {
  return [] {
    std::vector<ice::Interface> ifs(3);
    ifs[0].name = "eth0";
    ifs[0].addrs = {P("fe80::1/64"), P("192.0.2.7/24"), P("198.51.100.1/24")};
    ifs[1].name = "v6only";
    ifs[1].addrs = {P("2001:db8::7/64")};
    ifs[2].name = "mapped";
    ifs[2].addrs = {P("::ffff:203.0.113.5/120")};
    return Result<std::vector<ice::Interface>>(ifs);
  };
}

TEST(FindIPFromInterfaceName, FirstIPv4Address) {
  EXPECT_EQ(FindIPFromInterfaceName(host(), "eth0").value().String(), "192.0.2.7");
  EXPECT_EQ(FindIPFromInterfaceName(host(), "mapped").value().String(), "203.0.113.5");
  auto none = FindIPFromInterfaceName(host(), "v6only");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "no IPv4 address on interface v6only");
  EXPECT_FALSE(FindIPFromInterfaceName(host(), "missing0"));
}

TEST(ParseNATExternalIPMappings, AllOrNone) {
  struct Case {
    std::vector<std::string> entries;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {{"203.0.113.9"}, {"203.0.113.9"}},
      {{"203.0.113.9/10.0.0.4", "2001:db8::9"}, {"203.0.113.9/10.0.0.4", "2001:db8::9"}},
      {{"203.0.113.9/eth0"}, {"203.0.113.9/192.0.2.7"}},
      {{}, {}},
      // Each bad entry discards every mapping, the good ones too.
      {{"203.0.113.9", "203.0.113.10/10.0.0.4/x"}, {}},
      {{"203.0.113.9", "203.0.113.10/docker0"}, {}},  // deny-listed interface
      {{"203.0.113.9", "203.0.113.10/v6only"}, {}},   // no IPv4 on the interface
      {{"203.0.113.9", "203.0.113.10/missing0"}, {}},
      {{"not-an-ip/10.0.0.4", "203.0.113.9"}, {}},
      {{"203.0.113.9", ""}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseNATExternalIPMappings(c.entries, {"docker0"}, host()), c.want)
        << (c.entries.empty() ? "" : c.entries.back());
  }
}

TEST(CompareNetIPLists, SameMultisetInAnyOrder) {
  const std::vector<Prefix> stored{P("100.64.0.2/32"), P("10.0.0.0/8"), P("10.0.0.0/8")};
  struct Case {
    std::vector<std::string> texts;
    bool want;
  };
  const std::vector<Case> cases = {
      {{"10.0.0.0/8", "100.64.0.2/32", "10.0.0.0/8"}, true},
      {{"10.0.0.0/8", "100.64.0.2/32", "100.64.0.2/32"}, false},  // counts matter
      {{"10.0.0.0/8", "100.64.0.2/32"}, false},
      {{"10.0.0.0/8", "100.64.0.2/32", "bogus"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(CompareNetIPLists(stored, c.texts), c.want) << c.texts.back();
}

}  // namespace
}  // namespace vl::engine::hostaddr
