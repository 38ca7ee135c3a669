// Golden texts of the archive's tables.
#include "agent/diagnose/tables.h"

#include <gtest/gtest.h>
#include <linux/rtnetlink.h>

#include <net/if.h>

#include <cstdlib>
#include <ctime>

#include "agent/diagnose/diagnose.h"
#include "agent/routing/routetable/routetable.h"

namespace vl::diagnose {
namespace {

IPAddr ip(std::string_view s) { return IPAddr::Parse(s).value(); }
Prefix pfx(std::string_view s) { return Prefix::Parse(s).value(); }

// "né" has 3 bytes but 2 characters, so the first column is 3 wide: the heading "N" is followed by
// 3 + 2 - 1 = 4 blanks and "né" by 3. The blanks at the line ends belong to the expected text.
TEST(FormatTable, WidthsInBytesPaddingInCodePoints) {
  EXPECT_EQ(FormatTable("T", {"N", "B"}, {{"n\xc3\xa9", "x"}}),
            "T\n=\n\n"
            "N    B  \n"
            "---  -  \n"
            "n\xc3\xa9   x  \n");
}

// The rows cover the placeholder rules: a metric of 100, a metric of 0, and a blackhole route with
// no gateway, no interface and a metric of -1 but a link metric of 5. The parameters let the plain
// and the anonymized test use the same rows with different addresses.
std::vector<RouteRow> routeRows(std::string_view onLinkDst, std::string_view lastDst, std::string_view lastGw) {
  return {
      {pfx(onLinkDst), ip("0.0.0.0"), "eth0", 12, 100, -1, "kernel", "0s", "unicast", ""},
      {pfx(lastDst), ip(lastGw), "eth0", 12, 0, -1, "boot", "0s", "unicast", ""},
      {pfx("10.0.0.0/8"), IPAddr(), "", 0, -1, 5, "static", "0s", "blackhole", ""},
  };
}

TEST(FormatRoutesTable, PlaceholdersAndSortByDestinationText) {
  redact::Anonymizer a;
  EXPECT_EQ(FormatRoutesTable({}, false, a), "No routes found.\n");
  EXPECT_EQ(FormatRoutesTable(routeRows("192.168.1.0/24", "0.0.0.0/0", "192.168.1.1"), false, a),
            "Routes:\n=======\n\n"
            "To              Via          Link  Ifindex  Metric  Link Metric  Proto   Age  Origin     \n"
            "--------------  -----------  ----  -------  ------  -----------  ------  ---  ---------  \n"
            "0.0.0.0/0       192.168.1.1  eth0  12       0       -            boot    0s   unicast    \n"
            "10.0.0.0/8      -            -     -        -       5            static  0s   blackhole  \n"
            "192.168.1.0/24  0.0.0.0      eth0  12       100     -            kernel  0s   unicast    \n");
}

TEST(FormatRoutesTable, AnonymizedRowsKeepTheRealOrder) {
  redact::Anonymizer a;
  // 9.0.0.0 is replaced first, so its replacement sorts before that of
  // 203.0.113.0 although its real text sorts after it.
  ASSERT_EQ(a.AnonymizeIPString("9.0.0.0"), "198.51.100.0");
  EXPECT_EQ(FormatRoutesTable(routeRows("203.0.113.0/24", "9.0.0.0/8", "203.0.113.1"), true, a),
            "Routes:\n=======\n\n"
            "To               Via           Link  Ifindex  Metric  Link Metric  Proto   Age  Origin     \n"
            "---------------  ------------  ----  -------  ------  -----------  ------  ---  ---------  \n"
            "10.0.0.0/8       -             -     -        -       5            static  0s   blackhole  \n"
            "198.51.100.1/24  0.0.0.0       eth0  12       100     -            kernel  0s   unicast    \n"
            "198.51.100.0/8   198.51.100.2  eth0  12       0       -            boot    0s   unicast    \n");
}

// Feeds the formatter from a route table on top of fake netlink objects, so the expected text also
// depends on how TableRoutes converts the rows.
TEST(FormatRoutesTable, DetailedRowsOfTheRouteTable) {
  auto routes = std::make_shared<netlink::FakeRoutes>();
  auto links = std::make_shared<netlink::FakeLinks>();
  const int eth = links->AddLink("eth0");
  auto row = [&](std::string_view dst, IPAddr gw, uint32_t metric, int protocol) {
    netlink::RouteRow r;
    r.Dst = pfx(dst);
    r.Gw = gw;
    r.Index = eth;
    r.Metric = metric;
    r.Protocol = protocol;
    return r;
  };
  for (const auto& r : {row("0.0.0.0/0", ip("192.168.1.1"), 600, RTPROT_DHCP),
                        row("192.168.1.0/24", IPAddr(), 0, RTPROT_KERNEL), row("fd00::/64", IPAddr(), 256, RTPROT_STATIC)})
    ASSERT_TRUE(routes->AddRoute(r));
  // Declared ahead of the table, which is given a pointer to it.
  ManualExecutor notify;
  // TableRoutes returns a callable; the last pair of parentheses runs it at once.
  auto rows = TableRoutes(std::make_shared<routing::routetable::Table>(routes, links, routing::routetable::TableTimings{},
                                                                       nullptr, &notify))();
  ASSERT_TRUE(rows) << rows.error().Message();
  redact::Anonymizer a;
  EXPECT_EQ(FormatRoutesTable(*rows, false, a),
            "Routes:\n=======\n\n"
            "To              Via          Link  Ifindex  Metric  Link Metric  Proto   Age  Origin   \n"
            "--------------  -----------  ----  -------  ------  -----------  ------  ---  -------  \n"
            "0.0.0.0/0       192.168.1.1  eth0  1        600     -            dhcp    0s   unicast  \n"
            "192.168.1.0/24  0.0.0.0      eth0  1        0       -            kernel  0s   unicast  \n"
            "fd00::/64       ::           eth0  1        256     -            static  0s   unicast  \n");

  // A failing netlink read has to surface as an error. An empty list instead would be printed as
  // "No routes found."
  routes->FailWith(Error("netlink: no buffer space"));
  EXPECT_FALSE(TableRoutes(std::make_shared<routing::routetable::Table>(routes, links))());
}

TEST(FormatInterfaces, FlagsAddressesAndListingFailures) {
  redact::Anonymizer a;
  // Listed as wg0, eth0, lo, dummy0, while the output has to be sorted by name. dummy0 has no
  // flags and must show "0".
  std::vector<InterfaceInfo> ifaces = {
      {3, 1420, "wg0", IFF_UP | IFF_POINTOPOINT | IFF_RUNNING},
      {2, 1500, "eth0", IFF_UP | IFF_BROADCAST | IFF_MULTICAST},
      {1, 65536, "lo", IFF_LOOPBACK},
      {4, 1500, "dummy0", 0},
  };
  // Gives each outcome of a listing: a list with a bad entry in the middle, an error, and an empty
  // list, which leaves the "Addresses:" line with nothing below it.
  AddressLister lister = [](const InterfaceInfo& i) -> Result<std::vector<std::string>> {
    if (i.Name == "eth0") return std::vector<std::string>{"203.0.113.4/24", "not-an-address", "fe80::1/64"};
    if (i.Name == "wg0") return Fail("netlink: operation not permitted");
    return std::vector<std::string>{};
  };
  EXPECT_EQ(FormatInterfaces(ifaces, lister, true, a),
            "Addresses by interface:\n"
            "\nInterface: dummy0\n  Index: 4\n  MTU: 1500\n  Flags: 0\n  Addresses:\n"
            "\nInterface: eth0\n  Index: 2\n  MTU: 1500\n  Flags: up|broadcast|multicast\n  Addresses:\n"
            "    198.51.100.0/24\n"
            "    unparsable address: " +
                Prefix::Parse("not-an-address").error().Message() +
                "\n"
                "    fe80::1/64\n"
                "\nInterface: lo\n  Index: 1\n  MTU: 65536\n  Flags: loopback\n  Addresses:\n"
                "\nInterface: wg0\n  Index: 3\n  MTU: 1420\n  Flags: up|pointtopoint|running\n"
                "  Addresses: could not list them: netlink: operation not permitted\n");
}

TEST(FormatResolvedDomains, UnicodeOrderAndSortedMaskedPrefixes) {
  redact::Anonymizer a;
  EXPECT_EQ(FormatResolvedDomains({}, false, a), "No domain has been resolved yet.\n");
  std::map<netmap::Domain, peerstatus::ResolvedDomainInfo> domains;
  // Has to be printed in its Unicode form, "bücher.example", and sorted by it, after "api".
  domains[netmap::Domain::FromPunycode("xn--bcher-kva.example")] = {{pfx("10.1.0.0/16")}, {}};
  domains[netmap::Domain::FromPunycode("api.example.com")] = {{pfx("203.0.113.9/32"), pfx("10.0.0.0/8")}, {}};
  EXPECT_EQ(FormatResolvedDomains(domains, false, a),
            "Addresses of routed domains:\n============================\n\n"
            "api.example.com:\n  10.0.0.0/8\n  203.0.113.9/32\n\n"
            "b\xc3\xbc" "cher.example:\n  10.1.0.0/16\n\n");
  const std::string anon = FormatResolvedDomains(domains, true, a);
  EXPECT_EQ(anon.find("example"), std::string::npos) << anon;
  EXPECT_NE(anon.find("  10.0.0.0/8\n  198.51.100.0/32\n"), std::string::npos) << anon;
}

// Pins the process to UTC during each test, because the handshake time is formatted in the local
// zone, and puts the old setting back afterwards.
class WGShow : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied into a string, since the pointer from getenv may no longer be valid after setenv.
    if (const char* tz = std::getenv("TZ")) savedTZ_ = tz;
    setenv("TZ", "UTC", 1);
    // Makes the C library read TZ again; localtime_r is not required to do that by itself.
    tzset();
  }
  void TearDown() override {
    // An unset TZ is told apart from an empty one, so the variable is removed again if it did not
    // exist before.
    if (savedTZ_) setenv("TZ", savedTZ_->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }
  std::optional<std::string> savedTZ_;
};

TEST_F(WGShow, PeersEndpointsAndHandshakes) {
  tunnel::peercfg::Stats s;
  s.DeviceName = "vl0";
  s.PublicKey = "DEVKEY=";
  s.ListenPort = 51820;
  tunnel::peercfg::Peer full;
  full.PublicKey = "PEER1=";
  // An IPv4-mapped IPv6 address, printed in brackets with its port.
  full.Endpoint = AddrPort(ip("::ffff:203.0.113.7"), 51820);
  full.AllowedIPs = {pfx("100.64.0.2/32"), pfx("203.0.113.0/24")};
  full.RxBytes = 10;
  full.TxBytes = 20;
  full.LastHandshake = WallTime(std::chrono::seconds(1700000000));
  full.PresharedKey = true;
  // Has neither endpoint, allowed addresses nor preshared key, so those lines must be missing. Its
  // default handshake time is the epoch and prints as 1 January 1970.
  tunnel::peercfg::Peer bare;
  bare.PublicKey = "PEER2=";
  s.Peers = {full, bare};

  redact::Anonymizer a;
  // What follows the first peer's endpoint line, including the whole second peer.
  const std::string peers =
      "  allowed ips: 100.64.0.2/32, 203.0.113.0/24\n"
      "  latest handshake: Tue, 14 Nov 2023 22:13:20 UTC\n"
      "  traffic: 10 B in, 20 B out\n"
      "  preshared key: (hidden)\n"
      "\npeer: PEER2=\n"
      "  latest handshake: Thu, 01 Jan 1970 00:00:00 UTC\n"
      "  traffic: 0 B in, 0 B out\n";
  const std::string head = "interface: vl0\n  public key: DEVKEY=\n  listen port: 51820\n";
  EXPECT_EQ(ToWGShowFormat(s, false, a), head + "\npeer: PEER1=\n  endpoint: [::ffff:203.0.113.7]:51820\n" + peers);
  // The mark was 0 in the first expectation, which therefore has no fwmark line. With masking on,
  // the endpoint's address becomes 100:: and its port stays.
  s.FWMark = 0x51820;
  EXPECT_EQ(ToWGShowFormat(s, true, a),
            head + "  fwmark: 0x51820\n\npeer: PEER1=\n  endpoint: [100::]:51820\n" + peers);
}

}  // namespace
}  // namespace vl::diagnose
