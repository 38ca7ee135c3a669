// Network routes in the development network: a LAN (172.31.1.0/24) behind
// agent b, which routes for it; agent a reaches its host through the
// overlay with ping and TCP.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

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

}  // namespace
}  // namespace vl::testing::devnet
