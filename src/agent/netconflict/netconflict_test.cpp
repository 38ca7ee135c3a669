/*
 * Runs Find on small hand-made snapshots against one shared range and checks which entries
 * survive, in what order, and the exact texts shown to the user. The gateway, interface and route
 * rules each have a test, followed by sorting, IPv6 input and the cut to ten entries.
 */
#include "agent/netconflict/netconflict.h"

#include <gtest/gtest.h>

namespace vl::netconflict {
namespace {

Prefix P(std::string_view s) {
  return Prefix::Parse(s).value();
}
IPAddr A(std::string_view s) {
  return IPAddr::Parse(s).value();
}

const Prefix kRange = P("100.64.0.0/10");

TEST(Find, GatewayInsideRangeBlocks) {
  Local local;
  local.Gateways = {{A("100.64.1.1"), "Ethernet"}, {A("100.64.1.1"), "Wi-Fi"}, {A("192.0.2.1"), "Ethernet"}};
  const auto conflicts = Find(kRange, local);
  ASSERT_EQ(conflicts.size(), 1u);
  const Conflict& c = conflicts[0];
  EXPECT_TRUE(c.Blocking());
  EXPECT_EQ(c.Network, P("100.64.1.1/32"));
  EXPECT_EQ(c.Interface, "Ethernet");
  EXPECT_EQ(c.Label(), "gateway 100.64.1.1 on Ethernet");
  EXPECT_EQ(c.Message(),
            "The default gateway 100.64.1.1 on Ethernet is inside the organization network range 100.64.0.0/10. "
            "Veltrana stays disconnected so that your Internet connection keeps working. Join another network or ask "
            "an administrator to change the range. Veltrana tries again by itself.");
  ASSERT_TRUE(FirstBlocking(conflicts).has_value());
  EXPECT_EQ(*FirstBlocking(conflicts), c);
}

TEST(Find, InterfaceMessages) {
  struct Case {
    std::string prefix;
    std::string network;
    std::string message;
  };
  // The networks lie inside, around and exactly on the range. The last case is about the mapped
  // form only (120 - 96 = 24), and its empty message skips the text check.
  const std::vector<Case> cases = {
      {"100.64.0.1/24", "100.64.0.0/24",
       "The local network 100.64.0.0/24 on Wi-Fi is inside the organization network range 100.64.0.0/10. Devices of "
       "the organization with an address in 100.64.0.0/24 cannot be reached through Veltrana while this network is "
       "in use."},
      {"100.0.0.5/8", "100.0.0.0/8",
       "The local network 100.0.0.0/8 on Wi-Fi contains the organization network range 100.64.0.0/10. While Veltrana "
       "is connected, hosts of that network with an address in 100.64.0.0/10 cannot be reached."},
      {"100.64.0.0/10", "100.64.0.0/10",
       "The local network 100.64.0.0/10 on Wi-Fi is the same as the organization network range. Devices of the "
       "organization and hosts of that network may not be reachable."},
      {"::ffff:100.64.3.1/120", "100.64.3.0/24", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    Local local;
    local.Interfaces = {{"Wi-Fi", P(c.prefix)}};
    const auto found = Find(kRange, local);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].Kind, "interface");
    EXPECT_EQ(found[0].Network, P(c.network));
    EXPECT_FALSE(found[0].Blocking());
    if (!c.message.empty()) {
      EXPECT_EQ(found[0].Message(), c.message);
    }
  }
}

TEST(Find, RouteRules) {
  Local local;
  local.Interfaces = {{"eth0", P("100.64.0.0/16")}, {"eth1", P("100.64.0.7/16")}, {"v6", P("fd00::/8")}};
  local.Routes = {P("100.64.0.0/24"), P("100.64.0.0/16"), P("0.0.0.0/0"),   P("0.0.0.0/1"),    P("128.0.0.0/1"),
                  P("100.65.0.0/16"), P("100.65.0.0/16"), P("100.0.0.0/8"), P("192.0.2.0/24"), P("::ffff:0:0/95")};
  local.Gateways = {{A("fe80::1"), "v6"}};
  const auto found = Find(kRange, local);
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0].Label(), "100.64.0.0/16 on eth0");
  EXPECT_EQ(found[1].Label(), "100.0.0.0/8");
  EXPECT_EQ(found[1].Kind, "route");
  EXPECT_EQ(found[2].Label(), "100.65.0.0/16");
  EXPECT_EQ(found[2].Message(),
            "The route 100.65.0.0/16 is inside the organization network range 100.64.0.0/10. Devices of the "
            "organization with an address in 100.65.0.0/16 cannot be reached through Veltrana while this route is in "
            "place.");
  EXPECT_EQ(found[1].Message(),
            "The route 100.0.0.0/8 contains the organization network range 100.64.0.0/10. While Veltrana is "
            "connected, hosts reached through that route with an address in 100.64.0.0/10 cannot be reached.");
}

TEST(Find, SortsEachListAndIgnoresIPv6) {
  Local local;
  local.Interfaces = {{"b", P("100.64.0.0/16")}, {"a", P("100.64.0.0/12")}, {"c", P("100.70.0.0/16")}};
  local.Routes = {P("100.64.0.0/24")};
  auto found = Find(kRange, local);
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0].Label(), "100.64.0.0/12 on a");
  EXPECT_EQ(found[1].Label(), "100.64.0.0/16 on b");
  EXPECT_EQ(found[2].Label(), "100.70.0.0/16 on c");

  // The snapshot still holds networks that conflict with kRange, so the empty results come from
  // the range check alone.
  EXPECT_TRUE(Find(P("fd00::/8"), local).empty());
  EXPECT_TRUE(Find(Prefix(), local).empty());
  Local v6;
  v6.Interfaces = {{"x", P("fd00::1/64")}};
  v6.Routes = {P("::/0")};
  EXPECT_TRUE(Find(kRange, v6).empty());
}

TEST(Shown, LimitsToTen) {
  // Default-built conflicts will do, because Shown copies and counts entries without looking into
  // them.
  std::vector<Conflict> many(12);
  auto s = Shown(many);
  EXPECT_EQ(s.shown.size(), 10u);
  EXPECT_EQ(s.more, 2u);
  EXPECT_EQ(Shown(std::vector<Conflict>(3)).more, 0u);
  EXPECT_FALSE(FirstBlocking({}).has_value());
}

}  // namespace
}  // namespace vl::netconflict
