/*
 * Checks that GetPrefixFromIP turns 4 or 16 raw bytes into a single-host prefix, compared in
 * printed form, and fails on another length.
 */
#include "agent/hostnet/routehelpers/routehelpers.h"

#include <gtest/gtest.h>

namespace vl::hostnet::routehelpers {
namespace {

TEST(GetPrefixFromIP, HostPrefixes) {
  // Bytes 10 and 11 at 0xff make this an IPv4-mapped address, so a /32 is expected, not a /128.
  const std::array<uint8_t, 16> mapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 7};
  EXPECT_EQ(GetPrefixFromIP(mapped).value().String(), "192.0.2.7/32");
  const std::array<uint8_t, 4> v4{198, 51, 100, 1};
  EXPECT_EQ(GetPrefixFromIP(v4).value().String(), "198.51.100.1/32");
  const std::array<uint8_t, 16> v6{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  EXPECT_EQ(GetPrefixFromIP(v6).value().String(), "2001:db8::1/128");
  const std::array<uint8_t, 5> five{1, 2, 3, 4, 5};
  auto bad = GetPrefixFromIP(five);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "invalid IP address ?0102030405");
}

}  // namespace
}  // namespace vl::hostnet::routehelpers
