// WireGuard between two of our devices whose only path is a TURN relay (a
// real coturn on loopback), with nothing between the ICE connection and the
// bind:
//
//   tun A ─ Device A ─ ICEBind A ─ Send ─ ice::Conn::Write (framed on the sender's thread) ─┐
//                         └─ OfferRelayed ◀─ ice::Conn::OnData (agent A's strand) ◀── coturn
//
// No pump thread, no queue per peer: what the agent's strand decodes from
// the TURN socket goes into the bind's relayed ring, dropped and counted
// when that is full.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <future>

#include "agent/traversal/iceagent/iceagent.h"
#include "agent/tunnel/wgbind/wgbind.h"
#include "platform/core/hex.h"
#include "testing/coturn/coturn.h"
#include "wireguard/crypto.h"
#include "wireguard/device.h"
#include "wireguard/testing/fakes.h"

namespace vl::tunnel::wgbind {
namespace {

using namespace std::chrono_literals;

// The relayed ICE connection as the bind's relayed peer.
class ICERelayed final : public RelayedConn {
 public:
  explicit ICERelayed(std::shared_ptr<ice::Conn> c) : c_(std::move(c)) {}
  Result<void> Write(std::span<const uint8_t> packet) override {
    auto r = c_->Write(packet);
    if (!r) return Fail(r.error());
    return {};
  }

 private:
  std::shared_ptr<ice::Conn> c_;
};

struct Node {
  wireguard::Key priv = wireguard::NewPrivateKey();
  wireguard::Key pub = wireguard::PublicKeyOf(priv);
  wireguard::testing::FakeTun tun;
  ICEBind bind;
  wireguard::Device dev;
  traversal::iceagent::Credentials creds = *traversal::iceagent::GenerateICECredentials();
  std::shared_ptr<ice::Conn> conn;
  // Last, so it goes first: its handlers reach the bind.
  std::unique_ptr<ice::Agent> agent;

  explicit Node(const char* tunnelAddr) : bind(nullptr, nullptr, *Prefix::Parse(tunnelAddr)), dev(tun, bind) {}
};

TEST(TurnSystem, WireGuardRunsOverARelayedICEPairWithNothingBetween) {
  auto server = coturn::Server::Start({});
  if (!server) GTEST_SKIP() << server.error().Message();
  auto url = ice::URL::Parse((*server)->TurnURL("udp"));
  ASSERT_TRUE(url);
  url->username = "vltest";
  url->password = "vlsecret";
  traversal::iceagent::Config cfg;
  cfg.StunTurn = std::make_shared<traversal::iceagent::StunTurn>();
  cfg.StunTurn->Store({*url});
  cfg.DisableIPv6Discovery = true;

  Node a("100.64.0.1/16"), b("100.64.0.2/16");
  for (Node* n : {&a, &b}) {
    ASSERT_TRUE(n->dev.IpcSet(fmt::format("private_key={}\nlisten_port=0\n", HexEncode(n->priv))));
    ASSERT_TRUE(n->dev.Up());
    ice::AgentConfig ac =
        traversal::iceagent::BuildAgentConfig({ice::CandidateType::Relay}, n->creds.ufrag, n->creds.pwd, cfg);
    ac.timings.relayAcceptanceMinWait = 1ms;
    auto agent = ice::Agent::New(ac);
    ASSERT_TRUE(agent) << agent.error().Message();
    n->agent = std::move(*agent);
  }
  for (auto [self, other] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
    self->agent->OnCandidate([other](const std::optional<ice::Candidate>& c) {
      if (c) {
        EXPECT_TRUE(other->agent->AddRemoteCandidate(*c));
      }
    });
  }
  for (Node* n : {&a, &b}) ASSERT_TRUE(n->agent->GatherCandidates());
  auto limit = Context::WithTimeout(Context::Background(), SystemClock::Get(), 20s);
  std::promise<Result<std::shared_ptr<ice::Conn>>> da, db;
  a.agent->DialAsync(limit.ctx, WorkerPool::Shared(), b.creds.ufrag, b.creds.pwd,
                     [&](Result<std::shared_ptr<ice::Conn>> r) { da.set_value(std::move(r)); });
  b.agent->AcceptAsync(limit.ctx, WorkerPool::Shared(), a.creds.ufrag, a.creds.pwd,
                       [&](Result<std::shared_ptr<ice::Conn>> r) { db.set_value(std::move(r)); });
  for (auto [n, f] : {std::pair{&a, &da}, std::pair{&b, &db}}) {
    auto c = f->get_future().get();
    ASSERT_TRUE(c) << c.error().Message() << "\n" << (*server)->Log();
    n->conn = *c;
  }

  // Made-up endpoints that only key the binds' relayed tables.
  const AddrPort aSeen(IPAddr::V4(127, 1, 0, 1), 51820), bSeen(IPAddr::V4(127, 1, 0, 2), 51820);
  for (auto [n, peerSeen] : {std::pair{&a, bSeen}, std::pair{&b, aSeen}}) {
    n->bind.SetEndpoint(peerSeen.Addr(), std::make_shared<ICERelayed>(n->conn));
    n->conn->OnData([bind = &n->bind, peerSeen](std::span<const uint8_t> p) { bind->OfferRelayed(peerSeen, p); });
  }
  ASSERT_TRUE(a.dev.IpcSet(
      fmt::format("public_key={}\nendpoint={}\nallowed_ip=100.64.0.2/32\n", HexEncode(b.pub), bSeen.String())));
  ASSERT_TRUE(b.dev.IpcSet(
      fmt::format("public_key={}\nendpoint={}\nallowed_ip=100.64.0.1/32\n", HexEncode(a.pub), aSeen.String())));

  const auto ping = wireguard::testing::IPv4Packet({100, 64, 0, 1}, {100, 64, 0, 2}, 56);
  a.tun.Inject(ping);
  auto got = b.tun.NextWritten(10s);
  ASSERT_TRUE(got) << "nothing over the relayed pair";
  EXPECT_EQ(*got, ping);
  // Full-size packets both ways.
  constexpr int kPackets = 50;
  const auto big = wireguard::testing::IPv4Packet({100, 64, 0, 2}, {100, 64, 0, 1}, 1200);
  for (int i = 0; i < kPackets; ++i) b.tun.Inject(big);
  for (int i = 0; i < kPackets; ++i) {
    got = a.tun.NextWritten(10s);
    ASSERT_TRUE(got) << "A received " << i << " of " << kPackets;
    EXPECT_EQ(*got, big);
  }
  for (Node* n : {&a, &b}) {
    EXPECT_EQ(n->bind.RelayedReceiveDrops(), 0u);
    EXPECT_EQ(n->bind.RelayedDrops(), 0u);
    EXPECT_EQ(n->conn->WriteDrops(), 0u);
  }

  for (Node* n : {&a, &b}) {
    (void)n->agent->Close();
    n->dev.Close();
  }
}

}  // namespace
}  // namespace vl::tunnel::wgbind
