#include "agent/engine/peers/peers.h"

#include <gtest/gtest.h>

#include "agent/peerconn/testing/fakes.h"

namespace vl::engine::peers {
namespace {

using namespace std::chrono_literals;
namespace pb = rendezvouslink::pb;

const std::string kLocal = "CCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCC=";
const std::string kPeerA = "BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB=";
const std::string kPeerB = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";

cryptobox::Key TestPrivateKey() {
  cryptobox::Key k{};
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(i + 1);
  return k;
}

class PeersTest : public ::testing::Test {
 protected:
  void TearDown() override {
    peers.reset();
    exec.RunUntilIdle();
  }

  std::unique_ptr<PeerConns> make(bool up = true) {
    Options o;
    o.localKey = kLocal;
    o.wgPort = 51821;
    o.preSharedKey = tunnel::peercfg::Key{7};
    o.rosenpassPermissive = true;
    o.ifaceBlackList = {"docker0"};
    o.disableIPv6Discovery = true;
    o.stunTurn = stunTurn;
    o.natMappings = [this] {
      ++natCalls;
      return std::vector<std::string>{"198.51.100.7"};
    };
    o.tunnel = [this, up]() -> std::optional<Tunnel> {
      if (!up) return std::nullopt;
      return Tunnel{wg, nullptr, nullptr};
    };
    o.deps.recorder = &recorder;
    o.deps.signaler = std::make_shared<peerconn::Signaler>(rv, TestPrivateKey());
    o.deps.agents = peerconn::testing::FakeIceAgents(agents);
    o.deps.clock = &clock;
    o.deps.executor = &exec;
    o.deps.blockingExecutor = &exec;
    o.deps.rand = &rand;
    return std::make_unique<PeerConns>(std::move(o));
  }

  FakeClock clock;
  ManualExecutor exec;
  Rand rand{11};
  peerstatus::Status recorder{"", peerstatus::Deps{&clock, &exec}};
  std::shared_ptr<peerconn::testing::FakeWGIface> wg = std::make_shared<peerconn::testing::FakeWGIface>();
  std::shared_ptr<peerconn::testing::FakeIceAgent::Shared> agents =
      std::make_shared<peerconn::testing::FakeIceAgent::Shared>();
  peerconn::testing::FakeRendezvous rv;
  std::shared_ptr<traversal::iceagent::StunTurn> stunTurn = std::make_shared<traversal::iceagent::StunTurn>();
  int natCalls = 0;
  std::unique_ptr<PeerConns> peers;
};

TEST_F(PeersTest, ConfigCarriesTheEngineSettings) {
  peers = make();
  const std::vector<Prefix> allowed = {*Prefix::Parse("100.64.0.9/32"), *Prefix::Parse("10.9.0.0/16")};
  auto c = peers->ConfigFor(kPeerA, allowed, "0.9.1");
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->Key, kPeerA);
  EXPECT_EQ(c->LocalKey, kLocal);
  EXPECT_EQ(c->AgentVersion, "0.9.1");
  EXPECT_EQ(c->WgConfig.WgListenPort, 51821);
  EXPECT_EQ(c->LocalWgPort, 51821);
  EXPECT_EQ(c->WgConfig.RemoteKey, kPeerA);
  EXPECT_EQ(c->WgConfig.WgInterface, wg);
  EXPECT_EQ(c->WgConfig.AllowedIps, allowed);
  EXPECT_EQ(c->WgConfig.PreSharedKey, tunnel::peercfg::Key{7});
  EXPECT_TRUE(c->RosenpassConfig.PubKey.empty());
  EXPECT_TRUE(c->RosenpassConfig.Addr.empty());
  EXPECT_TRUE(c->RosenpassConfig.PermissiveMode);
  // The holder itself: a later list reaches agents made afterwards.
  EXPECT_EQ(c->ICEConfig.StunTurn, stunTurn);
  EXPECT_EQ(c->ICEConfig.InterfaceBlackList, std::vector<std::string>{"docker0"});
  EXPECT_TRUE(c->ICEConfig.DisableIPv6Discovery);
  EXPECT_EQ(c->ICEConfig.NATExternalIPs, std::vector<std::string>{"198.51.100.7"});

  // The time-out is 30 s plus 0 to 14.999 s, drawn anew per connection, and
  // the NAT mappings are computed again for each.
  std::set<Duration> seen;
  for (int i = 0; i < 200; ++i) {
    auto t = peers->ConfigFor(kPeerA, allowed, "")->Timeout;
    EXPECT_GE(t, 30s);
    EXPECT_LT(t, 45s);
    EXPECT_EQ(t % 1ms, Duration{0});
    seen.insert(t);
  }
  EXPECT_GT(seen.size(), 150u);
  EXPECT_EQ(natCalls, 201);
}

TEST_F(PeersTest, AddFailuresSayWhy) {
  struct Case {
    bool up;
    std::vector<Prefix> allowed;
    const char* error;
  };
  const Case cases[] = {
      {false, {*Prefix::Parse("100.64.0.9/32")}, "build connection for peer: the tunnel interface is not up"},
      {true, {}, "build connection for peer: peer has no allowed IPs"},
  };
  for (const auto& tc : cases) {
    peers = make(tc.up);
    auto r = peers->Add(Context::Background(), kPeerA, tc.allowed, "");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), tc.error);
    EXPECT_FALSE(peers->Has(kPeerA));
    EXPECT_TRUE(peers->Keys().empty());
  }
}

TEST_F(PeersTest, AddOpensRemoveClosesAndMessagesReachTheirConnection) {
  peers = make();
  ASSERT_TRUE(recorder.AddPeer(kPeerA, "", "100.64.0.9"));
  ASSERT_TRUE(recorder.AddPeer(kPeerB, "", "100.64.0.10"));
  ASSERT_TRUE(peers->Add(Context::Background(), kPeerA, {*Prefix::Parse("100.64.0.9/32")}, "1.0"));
  ASSERT_TRUE(peers->Add(Context::Background(), kPeerB, {*Prefix::Parse("100.64.0.10/32")}, "1.1"));
  // A second add of a stored key keeps the first connection.
  auto first = peers->Conn(kPeerA);
  ASSERT_TRUE(peers->Add(Context::Background(), kPeerA, {*Prefix::Parse("100.64.0.99/32")}, "2.0"));
  EXPECT_EQ(peers->Conn(kPeerA), first);
  EXPECT_EQ(peers->AgentVersion(kPeerA), "1.0");
  EXPECT_EQ(peers->AllowedIPs(kPeerB), std::vector<Prefix>{*Prefix::Parse("100.64.0.10/32")});
  EXPECT_EQ(peers->Keys().size(), 2u);
  EXPECT_TRUE(first->IsOpen());
  EXPECT_TRUE(peers->Conn(kPeerB)->IsOpen());

  // An offer from B is answered to B alone.
  core::OfferAnswer offer{"remoteufragremot", "remotepasswordremotepasswordrem", 51820, "1.1", "", "", ""};
  peers->OnRemoteOffer(kPeerB, offer);
  peers->OnRemoteOffer("unknownunknownunknownunknownunknownunknown0=", offer);
  exec.RunUntilIdle();
  auto answers = rv.Sent(pb::Negotiation::KIND_ANSWER);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].recipient_key(), kPeerB);

  peers->Remove(kPeerA);
  exec.RunUntilIdle();
  EXPECT_FALSE(peers->Has(kPeerA));
  EXPECT_FALSE(first->IsOpen());
  EXPECT_EQ(peers->AgentVersion(kPeerA), std::nullopt);
  EXPECT_EQ(peers->Keys(), std::vector<std::string>{kPeerB});
  // Closed without an idle notice to the peer.
  EXPECT_TRUE(rv.Sent(pb::Negotiation::KIND_ENTER_IDLE).empty());
}

}  // namespace
}  // namespace vl::engine::peers
