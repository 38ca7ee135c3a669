/*
 * Converts parsed IPAddr values to CompactIP and back, checking that family, bytes and zone
 * survive, and that addresses differing only in family or zone stay unequal.
 */
#include "platform/core/compactip.h"

#include <gtest/gtest.h>

#include <type_traits>

namespace vl {
namespace {

static_assert(std::is_trivially_copyable_v<CompactIP>);
static_assert(sizeof(CompactIP) == 20);

IPAddr parse(std::string_view s) { return IPAddr::Parse(s).value(); }

TEST(CompactIPTest, RoundTripsFamilyBytesAndZone) {
  for (const char* text : {"10.0.0.1", "::ffff:10.0.0.1", "fe80::1%eth0", "fe80::1%wg1", "2001:db8::7", "0.0.0.0", "::"}) {
    SCOPED_TRACE(text);
    const IPAddr ip = parse(text);
    const CompactIP c = CompactIP::From(ip);
    EXPECT_EQ(c.ToIPAddr(), ip);
    EXPECT_EQ(c.String(), ip.String());
    EXPECT_EQ(c.Is4(), ip.Is4());
    EXPECT_EQ(c.Is4In6(), ip.Is4In6());
  }
}

TEST(CompactIPTest, EqualityKeepsFamilyAndZoneApart) {
  const CompactIP v4 = CompactIP::From(parse("10.0.0.1"));
  const CompactIP mapped = CompactIP::From(parse("::ffff:10.0.0.1"));
  EXPECT_NE(v4, mapped);
  EXPECT_EQ(mapped.Unmap(), v4);
  EXPECT_EQ(v4, CompactIP::V4(10, 0, 0, 1));
  const uint8_t raw[4] = {10, 0, 0, 1};
  EXPECT_EQ(CompactIP::FromV4Bytes(raw), v4);
  // Both sides have the same address bits, so this inequality can come only from the zone.
  EXPECT_NE(CompactIP::From(parse("fe80::1%eth0")), CompactIP::From(parse("fe80::1%wg1")));
  EXPECT_NE(CompactIP::From(parse("fe80::1%eth0")), CompactIP::From(parse("fe80::1")));
  EXPECT_EQ(CompactIP::From(parse("fe80::1%eth0")), CompactIP::From(parse("fe80::1%eth0")));
  EXPECT_NE(v4.Hash(), mapped.Hash());
  EXPECT_FALSE(CompactIP().IsValid());
}

}  // namespace
}  // namespace vl
