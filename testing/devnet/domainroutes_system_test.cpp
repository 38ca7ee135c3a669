// Domain routes in the development network: the map routes app.corp.example
// through agent b, which resolves it (router-resolves-dns) with its own
// resolver, i.e. its DNS service and the match domain corp.example that a
// dnsmasq in the hub answers. A lookup on a goes through a's DNS-route
// interceptor to b's domain forwarder; the answered address becomes a /32
// route into a's tunnel and an allowed IP of b. Withdrawing the route from
// the map takes both away.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <thread>

#include "agent/dns/msg/msg.h"
#include "platform/core/fd.h"
#include "testing/devnet/devnet.h"
#include "testing/dnsmasq/dnsmasq.h"

namespace vl::testing::devnet {
namespace {

using namespace std::chrono_literals;
namespace msg = dns::msg;

constexpr const char* kServiceAddr = "100.64.255.254";  // a's in-tunnel DNS service
constexpr uint16_t kUpstreamPort = 5300;
constexpr const char* kName = "app.corp.example";
constexpr const char* kAddress = "198.51.100.7";

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// One A query over UDP to the in-tunnel service from inside `ns`; the first
// address of the answer, or "" when none came within 5 s.
std::string lookupIn(const netns::Namespace& ns, const std::string& name, uint16_t id) {
  Fd fd;
  if (!ns.RunInside([&] { fd.Reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)); }) || !fd.Valid()) return "";
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(53);
  ::inet_pton(AF_INET, kServiceAddr, &to.sin_addr);
  auto wire = msg::Pack(msg::NewQuery(name, msg::TypeA, id));
  if (!wire) return "";
  if (::sendto(fd.Get(), wire->data(), wire->size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) return "";
  pollfd p{fd.Get(), POLLIN, 0};
  if (::poll(&p, 1, 5000) != 1) return "";
  std::vector<uint8_t> buf(65535);
  const ssize_t n = ::recv(fd.Get(), buf.data(), buf.size(), 0);
  if (n <= 0) return "";
  auto reply = msg::Unpack(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)));
  if (!reply) return "";
  for (const auto& rr : reply->Answer) {
    if (rr.Type == msg::TypeA && rr.Data.size() == 4)
      return fmt::format("{}.{}.{}.{}", rr.Data[0], rr.Data[1], rr.Data[2], rr.Data[3]);
  }
  return "";
}

TEST(DomainRoutes, ALookupOnARoutesTheAnswerThroughB) {
  if (auto r = netns::NamespacesUsable(); !r) GTEST_SKIP() << r.error().Message();
  for (auto [prog, pkg] : {std::pair{"dnsmasq", "dnsmasq"}, std::pair{"wg", "wireguard-tools"}}) {
    if (auto p = netns::RequireProgram(prog, pkg); !p) GTEST_SKIP() << p.error().Message();
  }
  Options o;
  o.tag = "drt";
  controlserver::DNSSettings dns;
  dns.groups.push_back({{fmt::format("{}:{}", kServiceIP, kUpstreamPort)}, false, {"corp.example"}});
  o.dns = dns;
  o.policy = fmt::format("allow all <-> all all\nroute allow all -> {} all via b\nrouter-resolves-dns", kName);
  controlserver::NetworkRouteSpec route;
  route.id = "app";
  route.domains = {kName};
  route.via = "b";
  o.routes = {route};
  if (const char* l = ::getenv("VLT_DEVNET_LOG_LEVEL")) o.logLevel = l;
  auto net = Network::Start(o);
  ASSERT_TRUE(net) << net.error().Message();
  dnsmasq::Options u;
  u.listenIP = kServiceIP;
  u.port = kUpstreamPort;
  u.addresses = {{kName, kAddress}};
  u.ns = &(*net)->Hub();
  auto upstream = dnsmasq::Server::Start(u);
  ASSERT_TRUE(upstream) << upstream.error().Message();

  auto a = (*net)->AddAgent("a");
  ASSERT_TRUE(a) << a.error().Message();
  auto b = (*net)->AddAgent("b");
  ASSERT_TRUE(b) << b.error().Message();
  Agent* A = *a;
  Agent* B = *b;
  (*net)->PublishAll();
  auto logs = [&] {
    std::string out;
    for (const Agent* x : {A, B}) {
      out += "--- " + x->Name() + " allowed IPs: " + x->Ns().Exec({"wg", "show", x->Iface(), "allowed-ips"}).output;
      out += "--- " + x->Name() + " routes: " + x->Ns().Exec({"ip", "route"}).output;
    }
    return out + "--- a:\n" + A->Log() + "\n--- b:\n" + B->Log();
  };
  ASSERT_TRUE(A->WaitPeer(B->PublicKey(), "Connected", 60s)) << logs();

  auto routeOnA = [&] { return A->Ns().Exec({"ip", "route", "show", std::string(kAddress) + "/32"}).output; };
  auto allowedOfB = [&] {
    auto out = A->Ns().Exec({"wg", "show", A->Iface(), "allowed-ips"}).output;
    const auto at = out.find(B->PublicKey());
    if (at == std::string::npos) return std::string();
    return out.substr(at, out.find('\n', at) - at);
  };
  EXPECT_EQ(routeOnA(), "") << "nothing is routed before a lookup";

  // b's forwarder answers once b's own DNS service serves corp.example.
  uint16_t id = 1;
  ASSERT_TRUE(eventually([&] { return lookupIn(A->Ns(), std::string(kName) + ".", id++) == kAddress; }, 60s))
      << logs();
  EXPECT_NE(routeOnA().find(A->Iface()), std::string::npos) << routeOnA() << logs();
  EXPECT_NE(allowedOfB().find(std::string(kAddress) + "/32"), std::string::npos) << allowedOfB() << logs();

  // Withdrawn from the map: the route and the allowed IP go.
  (*net)->SetRoutes({});
  (*net)->PublishAll();
  EXPECT_TRUE(eventually([&] { return routeOnA().empty(); }, 30s)) << routeOnA() << logs();
  EXPECT_TRUE(eventually([&] { return allowedOfB().find(kAddress) == std::string::npos; }, 30s))
      << allowedOfB() << logs();
}

}  // namespace
}  // namespace vl::testing::devnet
