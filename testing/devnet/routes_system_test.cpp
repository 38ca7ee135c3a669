// Network routes in the development network: a LAN (172.31.1.0/24) behind
// agent b, which routes for it; agent a reaches its host through the
// overlay with ping and TCP, undoes the routes a killed run left at its next
// start, and restarts its engine when its namespace's default route changes.
// One network serves every test that runs in the same process.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>

#include "platform/core/fd.h"
#include "testing/devnet/devnet.h"
#include "testing/devnet/systemtest.h"

namespace vl::testing::devnet {
namespace {

using namespace std::chrono_literals;

// Two agents, "a" and "b", with a LAN behind b and a map route to it
// through b; one network for the whole test binary.
class LANBehindB : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (auto r = SystemTestUsable({{"nft", "nftables"}, {"wg", "wireguard-tools"}}); !r) {
      skip_ = r.error().Message();
      return;
    }
    Options o;
    o.tag = "rt";
    o.networkMonitor = true;
    o.logLevel = "debug";  // the tests read route additions and removals in the logs
    // b lets routed traffic through only where a route rule allows it.
    o.policy = "allow all <-> all all\nroute allow all -> 172.31.1.0/24 all via b";
    auto n = StartNetwork(o);
    if (!n) {
      error_ = n.error().Message();
      return;
    }
    net_ = std::move(*n);
    auto a = net_->AddAgent("a");
    auto b = net_->AddAgent("b");
    if (!a || !b) {
      error_ = a ? b.error().Message() : a.error().Message();
      return;
    }
    A_ = *a;
    B_ = *b;
    auto lan = net_->AddLAN(*B_);
    if (!lan) {
      error_ = lan.error().Message();
      return;
    }
    lan_ = *lan;
    net_->SetRoutes({controlserver::RouteVia("lan", lan_->subnet, "b")});
    net_->PublishAll();
  }
  static void TearDownTestSuite() { net_.reset(); }
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    ASSERT_TRUE(error_.empty()) << error_;
  }

  // What `ip route show <subnet>` prints in a's namespace.
  static std::string routeOnA(const std::string& subnet) {
    return A_->Ns().Exec({"ip", "route", "show", subnet}).output;
  }

  // a's route to the LAN leads into its tunnel and the LAN host answers.
  static bool lanReachable() {
    return Eventually([] { return routeOnA(lan_->subnet).find(A_->Iface()) != std::string::npos; }, 30s) &&
           A_->WaitPeer(B_->PublicKey(), "Connected", 30s) && A_->Ping(lan_->hostIP, 20);
  }

  static std::string logs() {
    std::string out;
    for (const Agent* x : {A_, B_}) {
      out += "--- " + x->Name() + " allowed IPs: " + x->Ns().Exec({"wg", "show", x->Iface(), "allowed-ips"}).output;
      out += "--- " + x->Name() + " routes: " + x->Ns().Exec({"ip", "route"}).output;
    }
    return out + "--- a:\n" + A_->Log() + "\n--- b:\n" + B_->Log();
  }

  static inline std::string skip_, error_;
  static inline std::unique_ptr<Network> net_;
  static inline Agent* A_ = nullptr;
  static inline Agent* B_ = nullptr;
  static inline const LAN* lan_ = nullptr;
};

TEST_F(LANBehindB, AReachesTheHostBehindBWithPingAndTCP) {
  ASSERT_TRUE(Eventually([] { return routeOnA(lan_->subnet).find(A_->Iface()) != std::string::npos; }, 30s))
      << "a never routed " << lan_->subnet << " into its tunnel:\n"
      << routeOnA(lan_->subnet) << logs();
  ASSERT_TRUE(A_->WaitPeer(B_->PublicKey(), "Connected", 30s)) << logs();
  EXPECT_TRUE(A_->Ping(lan_->hostIP, 20)) << logs();

  Fd listener = ListenIn(*lan_->host, 8080);
  Fd client;
  ASSERT_EQ(DialFrom(A_->Ns(), lan_->hostIP, 8080, 10s, &client), Dial::Connected) << logs();
  Fd server = AcceptWithin(listener, 10s);
  ASSERT_TRUE(server.Valid()) << logs();
  EXPECT_EQ(Carry(client, server, "hello LAN", 10s), "hello LAN") << logs();
}

// The kill leaves a's exclusion route to the control server in the table
// (the tunnel's routes go with its interface); the next run finds it in its
// saved route state and removes it before it adds its own again (an add of a
// route still there would fail).
TEST_F(LANBehindB, ARunKilledWithRoutesAppliedIsUndoneAtTheNextStart) {
  ASSERT_TRUE(lanReachable()) << logs();
  const std::string exclusion = std::string(kServiceIP) + "/32";
  ASSERT_NE(A_->Ns().Exec({"ip", "route", "show", kServiceIP}).output.find("metric 1"), std::string::npos);
  const size_t before = A_->Log().size();
  ASSERT_TRUE(A_->KillAndRestart());
  ASSERT_TRUE(lanReachable()) << logs();

  const std::string run = A_->Log().substr(before);
  const size_t removed = run.find("removing the route for " + exclusion);
  const size_t added = run.find("adding the route for " + exclusion);
  ASSERT_NE(removed, std::string::npos) << "the killed run's route was not removed:\n" << run;
  ASSERT_NE(added, std::string::npos) << run;
  EXPECT_LT(removed, added) << run;
  EXPECT_EQ(run.find("File exists"), std::string::npos) << run;
  // One row: the new run's own.
  const std::string rows = A_->Ns().Exec({"ip", "route", "show", kServiceIP}).output;
  EXPECT_EQ(std::count(rows.begin(), rows.end(), '\n'), 1) << rows;
}

// The routes a adds (its exclusion routes, the LAN's route) do not count as
// a network change; a new default route does, and the engine restarts once
// the changes settle, then routes the LAN again.
TEST_F(LANBehindB, ANewDefaultRouteRestartsTheEngine) {
  constexpr std::string_view kRestart = "netchange: network changed, restarting engine";
  ASSERT_TRUE(lanReachable()) << logs();
  EXPECT_EQ(A_->Log().find(kRestart), std::string::npos) << "a restarted on its own routes:\n" << A_->Log();

  // Another gateway on a's link: a second address of the hub's side.
  auto r = net_->Hub().Exec({"ip", "addr", "add", "10.88.1.254/24", "dev", "dn1"});
  ASSERT_EQ(r.status, 0) << r.output;
  r = A_->Ns().Exec({"ip", "route", "replace", "default", "via", "10.88.1.254"});
  ASSERT_EQ(r.status, 0) << r.output;
  ASSERT_TRUE(Eventually([&] { return A_->Log().find(kRestart) != std::string::npos; }, 30s)) << A_->Log();
  // Not at once: the monitor waits 2 s for the changes to settle (the log's
  // times are whole seconds).
  const std::string log = A_->Log();
  const size_t seen = log.find("netchange: default route changed, next hop 10.88.1.254");
  const size_t restart = log.find(kRestart);
  ASSERT_LT(seen, restart) << log;
  auto timeOf = [&](size_t at) { return log.substr(log.rfind("time=", at) + 5, 20); };
  EXPECT_LT(timeOf(seen), timeOf(restart)) << log;
  EXPECT_TRUE(lanReachable()) << logs();
}

}  // namespace
}  // namespace vl::testing::devnet
