// Network routes in the development network: a LAN (172.31.1.0/24) behind
// agent b, which routes for it; agent a reaches its host through the
// overlay with ping and TCP, undoes the routes a killed run left at its next
// start, and restarts its engine when its namespace's default route changes.
// One network serves every test that runs in the same process.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "platform/core/fd.h"
#include "testing/devnet/devnet.h"

namespace vl::testing::devnet {
namespace {

using namespace std::chrono_literals;

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

sockaddr_in addrOf(const std::string& ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  return a;
}

// A TCP socket made inside `ns` (a socket stays in the namespace it was made in).
Fd tcpSocketIn(const netns::Namespace& ns) {
  Fd fd;
  EXPECT_TRUE(ns.RunInside([&] { fd.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)); }));
  return fd;
}

bool readyWithin(int fd, short events, std::chrono::milliseconds limit) {
  pollfd p{fd, events, 0};
  return ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
}

// Connects from `from` to ip:port and sends `text`; what the listener's
// accepted end reads back within `limit` ("" when the connection or the
// text does not get through).
std::string tcpCarry(const netns::Namespace& from, const Fd& listener, const std::string& ip, uint16_t port,
                     const std::string& text, std::chrono::milliseconds limit) {
  Fd fd = tcpSocketIn(from);
  if (!fd.Valid() || !SetNonBlocking(fd.Get())) return "";
  const sockaddr_in a = addrOf(ip, port);
  if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) return "";
  if (!readyWithin(fd.Get(), POLLOUT, limit)) return "";
  int err = 0;
  socklen_t len = sizeof err;
  ::getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &err, &len);
  if (err != 0) return "";
  if (::send(fd.Get(), text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size())) return "";
  if (!readyWithin(listener.Get(), POLLIN, limit)) return "";
  Fd conn(::accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
  std::string got;
  while (got.size() < text.size() && readyWithin(conn.Get(), POLLIN, limit)) {
    char buf[256];
    const ssize_t n = ::recv(conn.Get(), buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// Two agents, "a" and "b", with a LAN behind b and a map route to it
// through b; one network for the whole test binary.
class LANBehindB : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (auto r = netns::NamespacesUsable(); !r) {
      skip_ = r.error().Message();
      return;
    }
    for (auto [prog, pkg] : {std::pair{"nft", "nftables"}, std::pair{"wg", "wireguard-tools"}}) {
      if (auto r = netns::RequireProgram(prog, pkg); !r) {
        skip_ = r.error().Message();
        return;
      }
    }
    Options o;
    o.tag = "rt";
    o.networkMonitor = true;
    o.logLevel = "debug";  // the tests read route additions and removals in the logs
    // b lets routed traffic through only where a route rule allows it.
    o.policy = "allow all <-> all all\nroute allow all -> 172.31.1.0/24 all via b";
    if (const char* l = ::getenv("VLT_DEVNET_LOG_LEVEL")) o.logLevel = l;
    auto n = Network::Start(o);
    if (!n) {
      error_ = n.error().Message();
      return;
    }
    net_ = std::move(*n).release();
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
  static void TearDownTestSuite() {
    delete net_;
    net_ = nullptr;
  }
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
    return eventually([] { return routeOnA(lan_->subnet).find(A_->Iface()) != std::string::npos; }, 30s) &&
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
  static inline Network* net_ = nullptr;
  static inline Agent* A_ = nullptr;
  static inline Agent* B_ = nullptr;
  static inline const LAN* lan_ = nullptr;
};

TEST_F(LANBehindB, AReachesTheHostBehindBWithPingAndTCP) {
  ASSERT_TRUE(eventually([] { return routeOnA(lan_->subnet).find(A_->Iface()) != std::string::npos; }, 30s))
      << "a never routed " << lan_->subnet << " into its tunnel:\n"
      << routeOnA(lan_->subnet) << logs();
  ASSERT_TRUE(A_->WaitPeer(B_->PublicKey(), "Connected", 30s)) << logs();
  EXPECT_TRUE(A_->Ping(lan_->hostIP, 20)) << logs();

  Fd listener = tcpSocketIn(*lan_->host);
  const sockaddr_in any = addrOf("0.0.0.0", 8080);
  ASSERT_EQ(::bind(listener.Get(), reinterpret_cast<const sockaddr*>(&any), sizeof any), 0);
  ASSERT_EQ(::listen(listener.Get(), 8), 0);
  EXPECT_EQ(tcpCarry(A_->Ns(), listener, lan_->hostIP, 8080, "hello LAN", 10s), "hello LAN") << logs();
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
  ASSERT_TRUE(eventually([&] { return A_->Log().find(kRestart) != std::string::npos; }, 30s)) << A_->Log();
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
