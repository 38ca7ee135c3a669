// Flow logs on the development network: each agent follows the maps'
// flow-log settings and opens its report stream to the hub's collector, over
// TLS and outside its tunnel, with the collector's token; a ping and a TCP
// session through the overlay arrive there as flow records of both agents,
// and a connection the access policy denies as a drop event.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <thread>

#include "platform/core/fd.h"
#include "platform/cryptobox/cryptobox.h"
#include "testing/devnet/devnet.h"
#include "testing/devnet/systemtest.h"

namespace vl::testing::devnet {
namespace {

using namespace std::chrono_literals;
namespace fpb = ::veltrana::flowlog::v1;

std::string v4(const std::string& ip) {
  in_addr a{};
  ::inet_pton(AF_INET, ip.c_str(), &a);
  return std::string(reinterpret_cast<const char*>(&a), 4);
}

// The records of the agent with public key `key`.
std::vector<fpb::FlowReport> of(const flowcollector::FlowCollector& col, const std::string& key) {
  auto raw = cryptobox::ParseKey(key);
  std::vector<fpb::FlowReport> out;
  if (!raw) return out;
  const std::string k(reinterpret_cast<const char*>(raw->data()), raw->size());
  for (const auto& r : col.Reports()) {
    if (r.report.tunnel_key() == k) out.push_back(r.report);
  }
  return out;
}

TEST(FlowLogs, ThePingSessionAndDenialReachTheHubsCollector) {
  if (auto r = SystemTestUsable({{"wg", "wireguard-tools"}}); !r) GTEST_SKIP() << r.error().Message();
  Options o;
  o.tag = "fl";
  o.flowLogs = true;
  o.policy = "allow a -> b tcp 22\nallow a -> b icmp";
  auto net = Network::Start(o);
  ASSERT_TRUE(net) << net.error().Message();
  auto a = (*net)->AddAgent("a");
  ASSERT_TRUE(a) << a.error().Message();
  auto b = (*net)->AddAgent("b");
  ASSERT_TRUE(b) << b.error().Message();
  Agent& A = **a;
  Agent& B = **b;
  (*net)->PublishAll();
  flowcollector::FlowCollector& col = *(*net)->FlowCollector();
  auto logs = [&] { return "--- a:\n" + A.Log() + "\n--- b:\n" + B.Log(); };
  ASSERT_TRUE(col.AwaitStreams(2, 30s)) << logs();
  for (const auto& auth : col.Authorizations()) {
    EXPECT_EQ(auth, std::string("Bearer ") + kFlowSignature + "." + kFlowPayload);
  }
  ASSERT_TRUE(A.WaitPeer(B.PublicKey(), "Connected", 30s)) << logs();
  ASSERT_TRUE(B.WaitPeer(A.PublicKey(), "Connected", 30s)) << logs();

  ASSERT_TRUE(A.Ping(B.OverlayIP())) << logs();

  // A TCP session to b's port 22, closed by both ends.
  Fd listener = ListenIn(B.Ns(), 22);
  Fd client;
  ASSERT_EQ(DialFrom(A.Ns(), B.OverlayIP(), 22, 10s, &client), Dial::Connected) << logs();
  Fd server = AcceptWithin(listener, 10s);
  ASSERT_TRUE(server.Valid());
  const std::string hello = "hello through the overlay";
  ASSERT_EQ(Carry(client, server, hello, 10s), hello);
  const uint16_t clientPort = [&] {
    sockaddr_in local{};
    socklen_t len = sizeof local;
    ::getsockname(client.Get(), reinterpret_cast<sockaddr*>(&local), &len);
    return ntohs(local.sin_port);
  }();
  ::shutdown(client.Get(), SHUT_WR);
  ASSERT_TRUE(ReadyWithin(server.Get(), POLLIN, 10s));
  ::shutdown(server.Get(), SHUT_WR);
  ASSERT_TRUE(ReadyWithin(client.Get(), POLLIN, 10s));
  client.Reset();
  server.Reset();

  // Port 80 is not allowed: b's filter drops the SYN.
  Fd denied;
  EXPECT_NE(DialFrom(A.Ns(), B.OverlayIP(), 80, 3s, &denied), Dial::Connected);

  const std::string aIP = v4(A.OverlayIP()), bIP = v4(B.OverlayIP());
  auto find = [&](const std::vector<fpb::FlowReport>& rs, fpb::FlowKind kind, fpb::FlowDirection dir,
                  uint32_t proto, uint32_t toPort) -> std::optional<fpb::FlowReport> {
    for (const auto& r : rs) {
      const auto& d = r.details();
      if (d.kind() == kind && d.flow_direction() == dir && d.ip_protocol() == proto && d.from_ip() == aIP &&
          d.to_ip() == bIP && (proto == 1 || d.ports().to_port() == toPort)) {
        return r;
      }
    }
    return std::nullopt;
  };
  using fpb::FLOW_DIRECTION_INBOUND;
  using fpb::FLOW_DIRECTION_OUTBOUND;
  using fpb::FLOW_KIND_CLOSED;
  using fpb::FLOW_KIND_DENIED;
  using fpb::FLOW_KIND_OPENED;
  ASSERT_TRUE(Eventually(
      [&] {
        auto ra = of(col, A.PublicKey());
        auto rb = of(col, B.PublicKey());
        return find(ra, FLOW_KIND_OPENED, FLOW_DIRECTION_OUTBOUND, 1, 0) &&
               find(rb, FLOW_KIND_OPENED, FLOW_DIRECTION_INBOUND, 1, 0) &&
               find(ra, FLOW_KIND_CLOSED, FLOW_DIRECTION_OUTBOUND, 6, 22) &&
               find(rb, FLOW_KIND_CLOSED, FLOW_DIRECTION_INBOUND, 6, 22) &&
               find(rb, FLOW_KIND_DENIED, FLOW_DIRECTION_INBOUND, 6, 80);
      },
      30s))
      << logs();
  const auto ra = of(col, A.PublicKey());
  const auto rb = of(col, B.PublicKey());
  // b admitted the ping and the session by the policy's rules.
  EXPECT_FALSE(find(rb, FLOW_KIND_OPENED, FLOW_DIRECTION_INBOUND, 1, 0)->details().access_rule_id().empty());
  const auto opened = find(rb, FLOW_KIND_OPENED, FLOW_DIRECTION_INBOUND, 6, 22);
  ASSERT_TRUE(opened);
  EXPECT_FALSE(opened->details().access_rule_id().empty());
  EXPECT_EQ(opened->details().ports().from_port(), clientPort);
  EXPECT_EQ(find(ra, FLOW_KIND_OPENED, FLOW_DIRECTION_INBOUND, 1, 0), std::nullopt);
  // The session's end carries its counts on both sides: the client sent the
  // payload, the server received it.
  const auto endA = find(ra, FLOW_KIND_CLOSED, FLOW_DIRECTION_OUTBOUND, 6, 22)->details();
  const auto endB = find(rb, FLOW_KIND_CLOSED, FLOW_DIRECTION_INBOUND, 6, 22)->details();
  EXPECT_GE(endA.packets_sent(), 3u);
  EXPECT_GE(endA.bytes_sent(), hello.size());
  EXPECT_GE(endB.packets_received(), 3u);
  EXPECT_GE(endB.bytes_received(), hello.size());
  EXPECT_EQ(endA.ports().from_port(), clientPort);

  for (Agent* x : {&A, &B}) StopAndCheckLog(*x);
}

}  // namespace
}  // namespace vl::testing::devnet
