/*
 * Checks how SysOps writes and takes back host routes, working against a fake route table and fake
 * links. Fixture wires the fakes, a fixed tunnel and a list of local prefixes into one SysOps, and
 * rows() renders the table as text to compare. The tests go from refused prefixes through default
 * routes split in halves to counted exclusion routes, which SetupRouting, the connection hooks and
 * CleanupRouting add and drop in that order. One test dials a real loopback socket from two
 * threads to run the registered hooks. The last one reads a saved state back and removes its
 * route.
 */
#include "agent/routing/sysops/sysops.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>

#include "platform/directnet/directnet.h"

namespace vl::routing::sysops {
namespace {

// The literal must parse, because the result is dereferenced directly; the same holds for A.
Prefix P(std::string_view s) { return *Prefix::Parse(s); }
IPAddr A(std::string_view s) { return *IPAddr::Parse(s); }

class Tunnel final : public TunnelView {
 public:
  IPAddr IP() const override { return A("100.64.0.1"); }
  Prefix Network() const override {
    // Runs on the caller's thread before the answer is given, so a test can hold up whoever asks
    // for the tunnel's range.
    if (onNetwork) onNetwork();
    return P("100.64.0.0/16");
  }
  std::string Name() const override { return "vl0"; }
  std::function<void()> onNetwork;  // set before use
};

//   eth0 (1): default via 192.0.2.1, host address 192.168.1.10/24
//   vl0  (2): the tunnel, 100.64.0.1/16
struct Fixture {
  Fixture() {
    // The order of these two calls matters: the fake numbers links from 1, and the expected rows
    // spell out dev 1 for eth0 and dev 2 for vl0.
    eth = links->AddLink("eth0");
    vl0 = links->AddLink("vl0");
    netlink::RouteRow def;
    def.Dst = P("0.0.0.0/0");
    def.Gw = A("192.0.2.1");
    def.Index = eth;
    (void)routes->AddRoute(def);
    // Process ID and test name keep the directories of tests that run side by side apart.
    dir = std::filesystem::temp_directory_path() / ("vl-sysops-" + std::to_string(getpid()) + "-" +
                                                    ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir);
  }
  ~Fixture() { std::filesystem::remove_all(dir); }

  // The rows of the fake table as "dst via gw dev index".
  std::vector<std::string> rows() {
    std::vector<std::string> out;
    const auto list = routes->ListRoutes();
    for (const auto& r : *list) {
      out.push_back(fmt::format("{} via {} dev {}", r.Dst.String(), r.Gw.IsValid() ? r.Gw.String() : "-", r.Index));
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  Interface tunnel() { return table->InterfaceOf(vl0); }

  std::shared_ptr<netlink::FakeRoutes> routes = std::make_shared<netlink::FakeRoutes>();
  std::shared_ptr<netlink::FakeLinks> links = std::make_shared<netlink::FakeLinks>();
  // Declared before the table, which is given its address: members are built in this order and
  // destroyed in reverse.
  ManualExecutor notify;
  std::shared_ptr<routetable::Table> table = std::make_shared<routetable::Table>(
      routes, links, routetable::TableTimings{}, nullptr, &notify);
  std::vector<Prefix> local{P("192.168.1.10/24")};
  std::shared_ptr<Tunnel> tunnelView = std::make_shared<Tunnel>();
  // The lambda reads `local` at each call and holds this fixture's address, so a Fixture must stay
  // where it was built.
  SysOps ops{table, tunnelView, [this]() -> Result<std::vector<Prefix>> { return local; }};
  int eth = 0, vl0 = 0;
  std::filesystem::path dir;
};

TEST(ValidateRouteTest, Refusals) {
  for (auto [p, ok] : std::vector<std::pair<std::string, bool>>{
           {"0.0.0.0/0", true},     {"::/0", true},          {"10.0.0.0/8", true},     {"2001:db8::/32", true},
           {"127.0.0.0/8", false},  {"::1/128", false},      {"169.254.0.0/16", false}, {"fe80::/10", false},
           {"224.0.0.0/24", false}, {"224.0.0.0/4", false},  {"ff01::1/128", false},   {"ff02::1/128", false},
           {"ff0e::/16", false},    {"0.0.0.0/8", false},    {"::/8", false},          {"100.64.3.0/24", false},
       }) {
    auto r = ValidateRoute(P(p), P("100.64.0.0/16"));
    EXPECT_EQ(r.has_value(), ok) << p;
    if (!r) {
      EXPECT_TRUE(Is(r.error(), routetable::ErrRouteNotAllowed)) << p;
    }
  }
  // An empty prefix is refused too, even with no tunnel range to compare it with.
  EXPECT_FALSE(ValidateRoute(Prefix(), Prefix()));
}

TEST(SysOpsTest, DefaultRouteAsHalves) {
  Fixture f;
  ASSERT_TRUE(f.ops.AddVPNRoute(P("0.0.0.0/0"), f.tunnel()));
  const auto before = f.rows();
  EXPECT_EQ(before, (std::vector<std::string>{"0.0.0.0/0 via 192.0.2.1 dev 1", "0.0.0.0/1 via - dev 2",
                                              "128.0.0.0/1 via - dev 2", "8000::/1 via - dev 2", "::/1 via - dev 2"}));
  ASSERT_TRUE(f.ops.RemoveVPNRoute(P("0.0.0.0/0"), f.tunnel()));
  EXPECT_EQ(f.rows(), (std::vector<std::string>{"0.0.0.0/0 via 192.0.2.1 dev 1"}));
  ASSERT_TRUE(f.ops.AddVPNRoute(P("::/0"), f.tunnel()));
  ASSERT_TRUE(f.ops.AddVPNRoute(P("10.9.0.0/16"), f.tunnel()));
  EXPECT_EQ(f.rows().size(), 4u);
  ASSERT_TRUE(f.ops.RemoveVPNRoute(P("::/0"), f.tunnel()));
  // Removing halves that are gone gathers every failure.
  auto gone = f.ops.RemoveVPNRoute(P("::/0"), f.tunnel());
  // Both ::/1 and 8000::/1 are missing now, hence two failures in one error.
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Message().starts_with("2 steps failed:")) << gone.error().Message();
  EXPECT_TRUE(Is(f.ops.AddVPNRoute(P("127.0.0.0/8"), f.tunnel()).error(), routetable::ErrRouteNotAllowed));
}

TEST(SysOpsTest, RefusedHalfIsUndone) {
  Fixture f;
  // This is the second IPv4 half, so the first is already in the table when the refusal comes and
  // has to be rolled back.
  f.routes->FailAdd(P("128.0.0.0/1"), Error("refused"));
  auto v4 = f.ops.AddVPNRoute(P("0.0.0.0/0"), f.tunnel());
  ASSERT_FALSE(v4);
  EXPECT_EQ(v4.error().Message(), "refused");
  EXPECT_EQ(f.rows().size(), 1u);  // 0.0.0.0/1 taken back

  // Passing nullopt lifts the earlier refusal, which leaves an IPv6 half as the one that fails.
  f.routes->FailAdd(P("128.0.0.0/1"), std::nullopt);
  f.routes->FailAdd(P("8000::/1"), Error("refused"));
  // Refused IPv6 halves (a host without IPv6 on the tunnel): the IPv4 halves
  // stand and the route counts as written, so that its removal takes them
  // away again and touches no IPv6 half it did not write.
  ASSERT_TRUE(f.ops.AddVPNRoute(P("0.0.0.0/0"), f.tunnel()));
  EXPECT_EQ(f.rows(), (std::vector<std::string>{"0.0.0.0/0 via 192.0.2.1 dev 1", "0.0.0.0/1 via - dev 2",
                                                "128.0.0.0/1 via - dev 2"}));
  ASSERT_TRUE(f.ops.RemoveVPNRoute(P("0.0.0.0/0"), f.tunnel()));
  EXPECT_EQ(f.rows(), (std::vector<std::string>{"0.0.0.0/0 via 192.0.2.1 dev 1"}));
  // Asked for on its own, ::/0 has no IPv4 halves to stand on, so the same refusal is an error
  // here. 8000::/1 is written after ::/1, hence "half 2".
  auto blocking = f.ops.AddVPNRoute(P("::/0"), f.tunnel());
  ASSERT_FALSE(blocking);
  EXPECT_EQ(blocking.error().Message(), "half 2 of the blocking route was refused: refused");
}

TEST(SysOpsTest, ExclusionRoutesAreSharedAndSaved) {
  Fixture f;
  cleanupstate::Manager store((f.dir / "state.json").string());
  netlink::RouteRow intoTunnel;
  intoTunnel.Dst = P("198.51.100.0/24");
  intoTunnel.Index = f.vl0;
  ASSERT_TRUE(f.routes->AddRoute(intoTunnel));

  // A LAN server, the tunnel's own range and loopback are skipped quietly.
  ASSERT_TRUE(f.ops.SetupRouting({A("203.0.113.5"), A("192.168.1.20"), A("100.64.0.9"), A("127.0.0.1")}, &store));
  auto counter = f.ops.Exclusions();
  ASSERT_TRUE(counter);
  // The address is counted as a /32, and the one reference belongs to setup's own "init" entry.
  EXPECT_EQ(counter->Get(P("203.0.113.5/32"))->Count, 1);
  EXPECT_FALSE(counter->Get(P("192.168.1.20/32")));
  ASSERT_TRUE(store.GetState("route_state"));

  // A destination whose route enters the tunnel goes through the startup next hop.
  ASSERT_TRUE(f.ops.OnDial(Context::Background(), "c1", {A("198.51.100.7")}));
  ASSERT_TRUE(f.ops.OnDial(Context::Background(), "c2", {A("203.0.113.5")}));
  // A write counts like a dial under its own connection ID, so c1 and c3 together give the count
  // of 2 checked below.
  ASSERT_TRUE(f.ops.OnWrite("c3", A("198.51.100.7")));
  auto rows = f.rows();
  EXPECT_NE(std::find(rows.begin(), rows.end(), "198.51.100.7/32 via 192.0.2.1 dev 1"), rows.end());
  EXPECT_NE(std::find(rows.begin(), rows.end(), "203.0.113.5/32 via 192.0.2.1 dev 1"), rows.end());
  EXPECT_EQ(counter->Get(P("198.51.100.7/32"))->Count, 2);

  // c3 forgets its destination and then closes: its one reference goes once,
  // and c1's stays.
  ASSERT_TRUE(f.ops.OnAddressRemove("c3", P("198.51.100.7/32")));
  ASSERT_TRUE(f.ops.OnClose("c3"));
  EXPECT_EQ(counter->Get(P("198.51.100.7/32"))->Count, 1);
  ASSERT_TRUE(f.ops.OnClose("c2"));
  EXPECT_EQ(counter->Get(P("203.0.113.5/32"))->Count, 1);  // "init" keeps it
  // c1 held the last reference, so the count falls to zero and the entry goes.
  ASSERT_TRUE(f.ops.OnClose("c1"));
  EXPECT_FALSE(counter->Get(P("198.51.100.7/32")));

  auto json = store.GetState("route_state")->MarshalJSON();
  ASSERT_TRUE(json);
  // With the three connections closed, only init's address is left in both maps. ShutdownState
  // reads the same layout back in the last test.
  EXPECT_EQ(*json,
            R"({"refCountMap":{"203.0.113.5/32":{"Count":1,"Out":{"IP":"192.0.2.1","Intf":{"Index":1,"MTU":1500,)"
            R"("Name":"eth0","HardwareAddr":null,"Flags":0}}}},"idMap":{"init":["203.0.113.5/32"]}})");

  ASSERT_TRUE(f.ops.CleanupRouting(&store));
  EXPECT_EQ(f.rows(), (std::vector<std::string>{"0.0.0.0/0 via 192.0.2.1 dev 1", "198.51.100.0/24 via - dev 2"}));
  EXPECT_FALSE(store.GetState("route_state"));
  ASSERT_TRUE(f.ops.CleanupRouting(&store));  // again: nothing to flush
}

TEST(SysOpsTest, StackModeAndCleanupBeforeSetup) {
  Fixture f;
  ASSERT_TRUE(f.ops.CleanupRouting(nullptr));
  // The environment is shared by the whole process, so the variable is set around SetupRouting
  // alone.
  setenv("VL_USERSPACE_STACK", "true", 1);
  ASSERT_TRUE(f.ops.SetupRouting({A("203.0.113.5")}, nullptr));
  unsetenv("VL_USERSPACE_STACK");
  // The variable is gone by now, yet this dial must add no row either: the table is expected to
  // hold just the host default.
  ASSERT_TRUE(f.ops.OnDial(Context::Background(), "c1", {A("203.0.113.6")}));
  EXPECT_FALSE(f.ops.Exclusions()->Get(P("203.0.113.5/32")));
  EXPECT_EQ(f.rows().size(), 1u);
  ASSERT_TRUE(f.ops.CleanupRouting(nullptr));
}

// The registered hooks run without a lock of ours: while one connection's
// dial hook waits on the host (here the tunnel's range, read for the
// exclusion route), another connection's dial goes through.
TEST(SysOpsTest, DialHooksOfTwoConnectionsDoNotWaitForEachOther) {
  Fixture f;
  ASSERT_TRUE(f.ops.SetupRouting({}, nullptr));
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> first{true};
  // Installed after SetupRouting, so nothing that setup does can use up `first`.
  f.tunnelView->onNetwork = [&] {
    // exchange lets exactly one caller through to the wait, and later callers return at once. A
    // second set_value on `entered` would throw.
    if (!first.exchange(false)) return;
    entered.set_value();
    released.wait();
  };
  const int srv = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, so the kernel picks a free one and getsockname reads it back below.
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sin;
  ASSERT_EQ(::bind(srv, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
  // No accept is needed, as the kernel completes both connections into the backlog.
  ASSERT_EQ(::listen(srv, 4), 0);
  ASSERT_EQ(::getsockname(srv, reinterpret_cast<sockaddr*>(&sin), &len), 0);
  const std::string addr = fmt::format("127.0.0.1:{}", ntohs(sin.sin_port));
  const directnet::Dialer dialer = directnet::NewDialer();
  auto dial = [&] { return dialer.DialContext(Context::Background(), "tcp", addr); };

  auto waiting = std::async(std::launch::async, dial);
  ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto other = std::async(std::launch::async, dial);
  // The first dial is let go only after this check, so a second dial that had to wait for it would
  // run into the timeout. The 30 seconds are a ceiling, not an expected time.
  EXPECT_EQ(other.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "held behind the first hook";
  release.set_value();
  EXPECT_TRUE(waiting.get());
  EXPECT_TRUE(other.get());
  ::close(srv);
  ASSERT_TRUE(f.ops.CleanupRouting(nullptr));
}

TEST(ShutdownStateTest, SavedRoutesAreRemovedThroughTheirNextHop) {
  Fixture f;
  // Adds links until one has index 12, the index in the JSON below. Each name uses the index
  // before it: if0 gets 3, if3 gets 4, and so on until if11 gets 12, which matches the saved name.
  const int twelve = [&] {
    int idx = 0;
    while (idx < 12) idx = f.links->AddLink(fmt::format("if{}", idx));
    return idx;
  }();
  netlink::RouteRow saved;
  saved.Dst = P("203.0.113.5/32");
  saved.Gw = A("192.168.1.1");
  saved.Index = twelve;
  ASSERT_TRUE(f.routes->AddRoute(saved));
  ShutdownState st(nullptr, f.table);
  ASSERT_TRUE(st.UnmarshalJSON(
      R"({"refCountMap":{"203.0.113.5/32":{"Count":1,"Out":{"IP":"192.168.1.1","Intf":{"Index":12,"MTU":1500,)"
      R"("Name":"if11","HardwareAddr":"AgAAAAAB","Flags":3}}}},"idMap":{"init":["203.0.113.5/32"]}})"));
  auto again = st.MarshalJSON();
  ASSERT_TRUE(again);
  EXPECT_NE(again->find(R"("HardwareAddr":"AgAAAAAB")"), std::string::npos) << *again;
  ASSERT_TRUE(st.Cleanup());
  EXPECT_EQ(f.rows(), (std::vector<std::string>{"0.0.0.0/0 via 192.0.2.1 dev 1"}));
  // An unreadable next hop fails the call instead of being skipped.
  EXPECT_FALSE(st.UnmarshalJSON(R"({"refCountMap":{"203.0.113.5/32":{"Out":{"IP":"not an address"}}}})"));
}

}  // namespace
}  // namespace vl::routing::sysops
