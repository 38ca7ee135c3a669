/*
 * Runs tables of text through the address, prefix and host:port parsers and compares the printed
 * results, then sends addresses through socket structures and back. The socket test uses real
 * interface lookups, so it depends on the machine it runs on having an interface named "lo".
 */
#include "platform/core/netaddr.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <net/if.h>

#include "platform/core/text.h"

namespace vl {
namespace {

TEST(IPAddr, ParseAndPrint) {
  struct Case {
    const char* in;
    const char* out;  // null: parse error
  };
  using namespace std::string_view_literals;
  // These inputs are string_views with their full length; as C strings they would end at the first
  // NUL and the bytes after it would go untested.
  struct Bad {
    std::string_view in;
  };
  // Bytes after a NUL once went unread, and zones took control characters.
  for (Bad b : {Bad{"1.2.3.4\0junk"sv}, Bad{"1.2.3.4\0"sv}, Bad{"::1\0"sv}, Bad{"fe80::1%eth0\0x"sv},
                Bad{"fe80::1%eth\n0"sv}, Bad{"fe80::1%\x7f"sv}, Bad{"fe80::1%\t"sv}, Bad{"\0"sv}}) {
    EXPECT_FALSE(IPAddr::Parse(b.in)) << Quote(b.in);
  }
  // The address part reaches IPAddr::Parse from the other two parsers as well, so both must refuse
  // an embedded NUL.
  EXPECT_FALSE(AddrPort::Parse("1.2.3.4\0x:80"sv));
  EXPECT_FALSE(Prefix::Parse("10.0.0.0\0/8"sv));
  // Dots and bytes from 0x80 up are allowed in a zone; only control characters are not.
  EXPECT_EQ(IPAddr::Parse("fe80::1%eth0.1\xc3\xa9")->Zone(), "eth0.1\xc3\xa9");
  // Output is the short form, so the long spelling of 2001:db8::1 does not print as it was
  // written. A mapped address keeps its ::ffff: prefix, since parsing does not unmap it.
  for (Case c : {
           Case{"192.0.2.1", "192.0.2.1"},
           Case{"2001:db8:0:0:0:0:0:1", "2001:db8::1"},
           Case{"::ffff:198.51.100.7", "::ffff:198.51.100.7"},
           Case{"fe80::1%eth0", "fe80::1%eth0"},
           Case{"::", "::"},
           Case{"", nullptr},
           Case{"1.2.3", nullptr},
           Case{"01.2.3.4", nullptr},
           Case{"1.2.3.4%eth0", nullptr},
           Case{"fe80::1%", nullptr},
           Case{"256.1.1.1", nullptr},
       }) {
    auto ip = IPAddr::Parse(c.in);
    if (c.out == nullptr) {
      EXPECT_FALSE(ip) << c.in;
    } else {
      ASSERT_TRUE(ip) << c.in << ": " << ip.error().Message();
      EXPECT_EQ(ip->String(), c.out);
    }
  }
}

TEST(IPAddr, UnmapAndClassify) {
  IPAddr mapped = *IPAddr::Parse("::ffff:10.1.2.3");
  EXPECT_TRUE(mapped.Is4In6());
  EXPECT_EQ(mapped.Unmap(), IPAddr::V4(10, 1, 2, 3));
  // Both sides hold the same 16 bytes and differ only in bit length, 128 against 32.
  EXPECT_NE(mapped, IPAddr::V4(10, 1, 2, 3));
  EXPECT_TRUE(mapped.Unmap().IsPrivate());
  EXPECT_TRUE(IPAddr::Parse("127.0.0.1")->IsLoopback());
  EXPECT_TRUE(IPAddr::Parse("fe80::1")->IsLinkLocalUnicast());
  EXPECT_TRUE(IPAddr::Parse("ff02::1")->IsMulticast());
  // The last byte wraps from 255 to 0 and carries into the third.
  EXPECT_EQ(IPAddr::V4(10, 0, 0, 255).Next(), IPAddr::V4(10, 0, 1, 0));
  // The highest IPv4 address still sorts below the lowest IPv6 one, because bit length is compared
  // before bytes.
  EXPECT_LT(IPAddr::V4(255, 255, 255, 255), *IPAddr::Parse("::"));
}

TEST(Prefix, ParseMaskContain) {
  auto p = Prefix::Parse("100.64.3.7/10");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->String(), "100.64.3.7/10");
  EXPECT_EQ(p->Masked().String(), "100.64.0.0/10");
  EXPECT_TRUE(p->Contains(IPAddr::V4(100, 127, 255, 255)));
  EXPECT_FALSE(p->Contains(IPAddr::V4(100, 128, 0, 0)));
  EXPECT_FALSE(p->Contains(*IPAddr::Parse("::ffff:100.64.0.1")));
  EXPECT_EQ(Prefix::Parse("2001:db8::1/32")->Masked().String(), "2001:db8::/32");
  EXPECT_TRUE(Prefix::Parse("10.0.0.0/8")->Overlaps(*Prefix::Parse("10.1.0.0/16")));
  EXPECT_FALSE(Prefix::Parse("10.0.0.0/8")->Overlaps(*Prefix::Parse("11.0.0.0/8")));
  // In turn: no slash, too long for IPv4, a sign, a leading zero, a zone, and no address.
  for (const char* bad : {"10.0.0.0", "10.0.0.0/33", "10.0.0.0/-1", "10.0.0.0/08", "fe80::1%eth0/64", "x/8"}) {
    EXPECT_FALSE(Prefix::Parse(bad)) << bad;
  }
}

TEST(HostPort, SplitJoinAndAddrPort) {
  struct Case {
    const char* in;
    const char* host;
    const char* port;
  };
  // An empty host is a valid split, as ":80" shows.
  for (Case c : {Case{"example.com:443", "example.com", "443"}, Case{"[::1]:53", "::1", "53"},
                 Case{"[fe80::1%eth0]:80", "fe80::1%eth0", "80"}, Case{":80", "", "80"}}) {
    auto hp = SplitHostPort(c.in);
    ASSERT_TRUE(hp) << c.in;
    EXPECT_EQ(hp->host, c.host);
    EXPECT_EQ(hp->port, c.port);
  }
  EXPECT_EQ(SplitHostPort("1.2.3.4").error().Message(), "address 1.2.3.4: missing port in address");
  // Without brackets it is unclear where an IPv6 host ends, so the split is refused even though
  // "53" looks like a port.
  EXPECT_EQ(SplitHostPort("::1:53").error().Message(), "address ::1:53: too many colons in address");
  EXPECT_EQ(JoinHostPort("::1", "53"), "[::1]:53");
  EXPECT_EQ(JoinHostPort("a.b", "53"), "a.b:53");
  EXPECT_EQ(AddrPort::Parse("[2001:db8::1]:51820")->String(), "[2001:db8::1]:51820");
  EXPECT_EQ(AddrPort::Parse("192.0.2.1:51820")->Port(), 51820);
  EXPECT_FALSE(AddrPort::Parse("192.0.2.1:70000"));
  // Brackets are for IPv6 only, although SplitHostPort alone would accept this text.
  EXPECT_FALSE(AddrPort::Parse("[192.0.2.1]:80"));
}

TEST(Sockaddr, RoundTripKeepsFamilyPortAndZone) {
  const unsigned lo = if_nametoindex("lo");
  ASSERT_NE(lo, 0u);
  struct Case {
    const char* in;
    int family;
    socklen_t len;    // 0: cannot be written
    const char* out;  // what FromSockaddr reads back
  };
  // An IPv4 address written for AF_INET6 reads back as plain IPv4, because FromSockaddr unmaps it.
  // Zone 0 cannot be written, since a scope id of 0 means no zone.
  for (Case c : {
           Case{"192.0.2.1:80", AF_UNSPEC, sizeof(sockaddr_in), "192.0.2.1:80"},
           Case{"192.0.2.1:80", AF_INET6, sizeof(sockaddr_in6), "192.0.2.1:80"},
           Case{"[::ffff:192.0.2.1]:80", AF_INET, sizeof(sockaddr_in), "192.0.2.1:80"},
           Case{"[2001:db8::1]:51820", AF_UNSPEC, sizeof(sockaddr_in6), "[2001:db8::1]:51820"},
           Case{"[fe80::1%lo]:7", AF_INET6, sizeof(sockaddr_in6), "[fe80::1%lo]:7"},
           // No interface has this index: the number stands for itself.
           Case{"[fe80::1%4000000]:7", AF_UNSPEC, sizeof(sockaddr_in6), "[fe80::1%4000000]:7"},
           Case{"[fe80::1%nosuchif0]:7", AF_UNSPEC, 0, nullptr},
           Case{"[fe80::1%0]:7", AF_UNSPEC, 0, nullptr},
           Case{"[2001:db8::1]:80", AF_INET, 0, nullptr},
           Case{"192.0.2.1:80", AF_UNIX, 0, nullptr},
       }) {
    sockaddr_storage ss;
    const socklen_t len = ToSockaddr(*AddrPort::Parse(c.in), ss, c.family);
    EXPECT_EQ(len, c.len) << c.in;
    if (c.out != nullptr) {
      EXPECT_EQ(FromSockaddr(ss, len).String(), c.out) << c.in;
    }
  }

  sockaddr_storage ss;
  // The family argument is left out, so the IPv6 address itself selects AF_INET6.
  ASSERT_EQ(ToSockaddr(*AddrPort::Parse("[fe80::1%lo]:7"), ss), sizeof(sockaddr_in6));
  EXPECT_EQ(reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_scope_id, lo);
  // The packet path's form: the index as text, which writes back the same.
  const AddrPort indexed = FromSockaddr(ss, sizeof(sockaddr_in6), ZoneForm::Index);
  EXPECT_EQ(indexed.String(), fmt::format("[fe80::1%{}]:7", lo));
  sockaddr_storage again;
  ASSERT_EQ(ToSockaddr(indexed, again), sizeof(sockaddr_in6));
  EXPECT_EQ(reinterpret_cast<const sockaddr_in6*>(&again)->sin6_scope_id, lo);
  // One byte short of the full structure is enough to be refused.
  EXPECT_FALSE(FromSockaddr(ss, sizeof(sockaddr_in6) - 1).IsValid());
  EXPECT_FALSE(ToSockaddr(AddrPort(), ss));
  ss = {};
  // The length is ample here, so it is the family that makes the result invalid.
  ss.ss_family = AF_UNIX;
  EXPECT_FALSE(FromSockaddr(ss, sizeof ss).IsValid());
}

}  // namespace
}  // namespace vl
