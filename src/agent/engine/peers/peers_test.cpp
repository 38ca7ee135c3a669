#include "agent/engine/peers/peers.h"

#include <future>
#include <thread>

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

  std::unique_ptr<PeerConns> make(bool up = true, std::optional<PostQuantum> pq = std::nullopt, bool onDemand = false,
                                  bool rosenpass = false) {
    Options o;
    o.onDemand = onDemand;
    o.rosenpass = rosenpass;
    if (pq) o.postQuantum = [pq] { return pq; };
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
    o.blocking = &opens;
    o.startSlots = startSlots;
    return std::make_unique<PeerConns>(std::move(o));
  }

  // Runs the queued handlers and the on-demand opens they hand to the
  // blocking pool, then what those opens queued: the pool has one thread, so
  // a fence job runs after every open posted before it.
  void settle() {
    exec.RunUntilIdle();
    std::promise<void> fence;
    ASSERT_TRUE(opens.TryPost([&fence] { fence.set_value(); }));
    fence.get_future().wait();
    exec.RunUntilIdle();
  }

  // One high-availability group: the routing peers `keys` of one network.
  static netmap::HAMap haGroup(const std::vector<std::string>& keys) {
    netmap::HAMap groups;
    int metric = 100;
    for (const auto& key : keys) {
      auto r = std::make_shared<netmap::Route>();
      r->ID = "lan";
      r->NetID = "lan";
      r->Network = *Prefix::Parse("10.9.0.0/16");
      r->Peer = key;
      r->Metric = metric;
      metric += 100;
      groups[r->GetHAUniqueID()].push_back(r);
    }
    return groups;
  }

  // The connection to `key` comes up over ICE after the peer's offer.
  void connect(const std::string& key) {
    peers->OnRemoteOffer(key, {"remoteufragremot", "remotepasswordremotepasswordrem", 51820, "1.1", "", "", ""});
    exec.RunUntilIdle();
    peerconn::testing::FakeIceAgent* a = nullptr;
    {
      std::lock_guard l(agents->mu);
      ASSERT_FALSE(agents->live.empty());
      a = agents->live.back();
    }
    a->onState(ice::ConnectionState::Connected);
    for (int i = 0; i < 30; ++i) {
      clock.Advance(10ms);
      exec.RunUntilIdle();
    }
    ASSERT_TRUE(peers->Conn(key)->IsConnected()) << key;
  }
  peerstatus::ConnStatus status(const std::string& key) { return recorder.GetPeer(key)->ConnStatus; }

  FakeClock clock;
  ManualExecutor exec;
  BlockingPool opens{BlockingPool::Options{.maxThreads = 1}};
  Rand rand{11};
  peerstatus::Status recorder{"", peerstatus::Deps{&clock, &exec}};
  std::shared_ptr<peerconn::testing::FakeWGIface> wg = std::make_shared<peerconn::testing::FakeWGIface>();
  std::shared_ptr<peerconn::testing::FakeIceAgent::Shared> agents =
      std::make_shared<peerconn::testing::FakeIceAgent::Shared>();
  peerconn::testing::FakeRendezvous rv;
  std::shared_ptr<traversal::iceagent::StunTurn> stunTurn = std::make_shared<traversal::iceagent::StunTurn>();
  int natCalls = 0;
  int startSlots = 200;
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

// With the post-quantum manager running, its key and port go into every
// connection's offers and answers.
TEST_F(PeersTest, PostQuantumManagerReachesTheConfig) {
  PostQuantum pq;
  pq.pubKey = {1, 2, 3};
  pq.port = 40123;
  peers = make(true, pq);
  auto c = peers->ConfigFor(kPeerA, {*Prefix::Parse("100.64.0.9/32")}, "");
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->RosenpassConfig.PubKey, pq.pubKey);
  EXPECT_EQ(c->RosenpassConfig.Addr, ":40123");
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
  settle();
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

// A peer that says it leaves (or goes idle) is closed at once, so its paths
// and the routes it carries do not wait for their time-outs. Unless the
// on-demand manager watches it (here: off, or the peer is always on), it
// opens again and answers the peer's next offer.
TEST_F(PeersTest, APeerThatLeavesIsClosedAtOnceAndAwaitsItsNextOffer) {
  ASSERT_TRUE(recorder.AddPeer(kPeerA, "", "100.64.0.9"));
  ASSERT_TRUE(recorder.AddPeer(kPeerB, "", "100.64.0.10"));
  for (const bool onDemand : {false, true}) {
    SCOPED_TRACE(onDemand ? "always on under on-demand connections" : "on-demand connections off");
    peers = make(true, std::nullopt, onDemand);
    peers->OnDemand()->Start(Context::Background());
    ASSERT_TRUE(peers->Add(Context::Background(), kPeerA, {*Prefix::Parse("100.64.0.9/32")}, "development"));
    ASSERT_TRUE(peers->Add(Context::Background(), kPeerB, {*Prefix::Parse("100.64.0.10/32")}, "development"));
    peers->OnDemand()->SetExcludeList({kPeerA, kPeerB});
    settle();
    ASSERT_TRUE(peers->Conn(kPeerA)->IsOpen());
    connect(kPeerA);
    connect(kPeerB);
    ASSERT_EQ(status(kPeerA), peerstatus::ConnStatus::Connected);

    const size_t notices = rv.Sent(pb::Negotiation::KIND_ENTER_IDLE).size();
    peers->Deactivate(Context::Background(), kPeerA);
    settle();
    EXPECT_FALSE(peers->Conn(kPeerA)->IsConnected());
    EXPECT_EQ(status(kPeerA), peerstatus::ConnStatus::Connecting) << "its paths still read as up";
    EXPECT_TRUE(peers->Conn(kPeerA)->IsOpen()) << "nothing would answer the peer when it comes back";
    EXPECT_EQ(rv.Sent(pb::Negotiation::KIND_ENTER_IDLE).size(), notices) << "the notice went back to the peer";
    EXPECT_EQ(status(kPeerB), peerstatus::ConnStatus::Connected);

    const size_t answers = rv.Sent(pb::Negotiation::KIND_ANSWER).size();
    connect(kPeerA);
    EXPECT_EQ(rv.Sent(pb::Negotiation::KIND_ANSWER).size(), answers + 1);
    peers->OnDemand()->HaltOnDemand();
    exec.RunUntilIdle();
  }
}

// Before a stop, the peers of connected connections are told that this
// device leaves; the completion runs once, when every send has ended, also
// after a failed one.
TEST_F(PeersTest, LeavingIsAnnouncedToConnectedPeers) {
  peers = make();
  int done = 0;
  peers->AnnounceLeaving([&] { ++done; });
  EXPECT_EQ(done, 1) << "nobody to tell";

  ASSERT_TRUE(recorder.AddPeer(kPeerA, "", "100.64.0.9"));
  ASSERT_TRUE(recorder.AddPeer(kPeerB, "", "100.64.0.10"));
  const std::string kPeerC = "DDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDD=";
  ASSERT_TRUE(recorder.AddPeer(kPeerC, "", "100.64.0.11"));
  int n = 9;
  for (const auto& key : {kPeerA, kPeerB, kPeerC}) {
    ASSERT_TRUE(peers->Add(Context::Background(), key, {*Prefix::Parse(fmt::format("100.64.0.{}/32", n++))}, "1.0"));
  }
  settle();
  connect(kPeerA);
  connect(kPeerC);  // B still waits for an offer
  rv.sendResults.push_back([]() -> Result<void> { return Fail(rendezvouslink::ErrRecipientNotConnected); });
  peers->AnnounceLeaving([&] { ++done; });
  exec.RunUntilIdle();
  EXPECT_EQ(done, 2);
  std::set<std::string> told;
  for (const auto& m : rv.Sent(pb::Negotiation::KIND_ENTER_IDLE)) told.insert(m.recipient_key());
  EXPECT_EQ(told, (std::set<std::string>{kPeerA, kPeerC}));
  EXPECT_TRUE(peers->Conn(kPeerA)->IsConnected()) << "announcing closes nothing; the stop does";
}

// The on-demand bridge: which switches run the manager, and where each new
// connection goes while it runs.
TEST_F(PeersTest, OnDemandRunsOnlyWithItsSwitchAndNeverWithPostQuantumKeys) {
  struct Case {
    const char* name;
    bool local, rosenpass, remote;
    bool running;
  } cases[] = {
      {"local switch", true, false, false, true},
      {"local switch wins over the server's off", true, false, false, true},
      {"server's switch", false, false, true, true},
      {"post-quantum keys", true, true, true, false},
      {"off", false, false, false, false},
  };
  for (const auto& tc : cases) {
    peers = make(true, std::nullopt, tc.local, tc.rosenpass);
    auto bridge = peers->OnDemand();
    bridge->Start(Context::Background());
    ASSERT_TRUE(bridge->UpdatedRemoteFeatureFlag(tc.remote));
    EXPECT_EQ(peers->OnDemandRunning(), tc.running) << tc.name;
    bridge->HaltOnDemand();
    EXPECT_FALSE(peers->OnDemandRunning()) << tc.name;
  }
}

TEST_F(PeersTest, OnDemandKeepsSupportedPeersClosedAndTheServerSwitchOpensThem) {
  peers = make(true, std::nullopt, false, false);
  auto bridge = peers->OnDemand();
  bridge->Start(Context::Background());
  bridge->SetExcludeList({kPeerA});  // not running: nothing
  ASSERT_TRUE(peers->Add(Context::Background(), kPeerA, {*Prefix::Parse("100.64.0.9/32")}, "development"));
  settle();
  EXPECT_TRUE(peers->Conn(kPeerA)->IsOpen());

  // The server turns it on: open peers are taken over as active.
  ASSERT_TRUE(bridge->UpdatedRemoteFeatureFlag(true));
  ASSERT_TRUE(peers->OnDemandRunning());
  ASSERT_TRUE(peers->Add(Context::Background(), kPeerB, {*Prefix::Parse("100.64.0.10/32")}, "0.44.9"));
  settle();
  EXPECT_TRUE(peers->Conn(kPeerB)->IsOpen()) << "a release without on-demand support opens without traffic";
  const std::string kPeerC = "DDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDD=";
  ASSERT_TRUE(peers->Add(Context::Background(), kPeerC, {*Prefix::Parse("100.64.0.11/32")}, "v0.45.0"));
  EXPECT_FALSE(peers->Conn(kPeerC)->IsOpen()) << "a supported peer waits for traffic";
  // A remote request opens it; the server switching off opens every peer.
  peers->Activate(Context::Background(), kPeerC);
  settle();
  EXPECT_TRUE(peers->Conn(kPeerC)->IsOpen());
  peers->Conn(kPeerC)->Close(false);
  ASSERT_TRUE(bridge->UpdatedRemoteFeatureFlag(false));
  EXPECT_FALSE(peers->OnDemandRunning());
  settle();
  EXPECT_TRUE(peers->Conn(kPeerC)->IsOpen());
}

// The server switching on-demand connections off opens every peer. An open
// may wait for a start slot, which only another connection's progress frees:
// the switch, made under the engine's lock, must not wait for it.
TEST_F(PeersTest, SwitchingOnDemandOffWaitsForNoStartSlot) {
  startSlots = 1;
  peers = make(true, std::nullopt, false, false);
  auto bridge = peers->OnDemand();
  bridge->Start(Context::Background());
  // A opens and holds the one slot until its first offer goes out, after a
  // jitter on the clock this test has not moved yet.
  ASSERT_TRUE(peers->Add(Context::Background(), kPeerA, {*Prefix::Parse("100.64.0.9/32")}, "development"));
  ASSERT_TRUE(bridge->UpdatedRemoteFeatureFlag(true));
  ASSERT_TRUE(peers->Add(Context::Background(), kPeerB, {*Prefix::Parse("100.64.0.10/32")}, "development"));
  ASSERT_FALSE(peers->Conn(kPeerB)->IsOpen());

  auto off = std::async(std::launch::async, [&] { return bridge->UpdatedRemoteFeatureFlag(false); });
  EXPECT_EQ(off.wait_for(10s), std::future_status::ready) << "the switch waited for a start slot";
  // The opens then go one at a time: each waits for the slot that the
  // connection before it frees with its first offer, so the clock moves
  // until the pool has done them all (and the wait above ended, if any).
  std::promise<void> fence;
  auto opened = fence.get_future();
  ASSERT_TRUE(opens.TryPost([&fence] { fence.set_value(); }));
  const auto done = [](auto& f) { return f.wait_for(1ms) == std::future_status::ready; };
  for (int i = 0; i < 3000 && !(done(opened) && done(off)); ++i) {
    clock.Advance(10ms);
    exec.RunUntilIdle();
  }
  ASSERT_TRUE(done(opened) && done(off));
  EXPECT_TRUE(off.get());
  EXPECT_TRUE(peers->Conn(kPeerB)->IsOpen());
  exec.RunUntilIdle();
}

// A new peer opens at once unless on-demand connections keep it closed, but
// the open may wait for a start slot, which only another connection's
// progress frees: the engine adds peers under its lock and must not wait.
TEST_F(PeersTest, AddingAPeerWaitsForNoStartSlot) {
  startSlots = 1;
  peers = make();
  // A opens and holds the one slot until its first offer goes out, after a
  // jitter on the clock this test has not moved yet.
  ASSERT_TRUE(peers->Add(Context::Background(), kPeerA, {*Prefix::Parse("100.64.0.9/32")}, "1.0"));
  settle();
  ASSERT_TRUE(peers->Conn(kPeerA)->IsOpen());

  auto added = std::async(std::launch::async, [&] {
    return peers->Add(Context::Background(), kPeerB, {*Prefix::Parse("100.64.0.10/32")}, "1.0");
  });
  EXPECT_EQ(added.wait_for(10s), std::future_status::ready) << "the add waited for a start slot";
  std::promise<void> fence;
  auto opened = fence.get_future();
  ASSERT_TRUE(opens.TryPost([&fence] { fence.set_value(); }));
  const auto done = [](auto& f) { return f.wait_for(1ms) == std::future_status::ready; };
  for (int i = 0; i < 3000 && !(done(opened) && done(added)); ++i) {
    clock.Advance(10ms);
    exec.RunUntilIdle();
  }
  ASSERT_TRUE(done(opened) && done(added));
  EXPECT_TRUE(added.get());
  EXPECT_TRUE(peers->Conn(kPeerB)->IsOpen()) << "opened once A's first offer freed the slot";
  exec.RunUntilIdle();
}

// An open the blocking pool refuses (every thread busy, the queue full) is
// tried again on the clock, whether or not another peer comes.
TEST_F(PeersTest, AnOpenThePoolRefusesIsTriedAgain) {
  peers = make();
  std::promise<void> release;
  auto held = release.get_future().share();
  ASSERT_TRUE(opens.TryPost([held] { held.wait(); }));
  int queued = 0;
  while (opens.TryPost([] {})) ++queued;
  ASSERT_GT(queued, 0);
  ASSERT_TRUE(peers->Add(Context::Background(), kPeerA, {*Prefix::Parse("100.64.0.9/32")}, "1.0"));
  release.set_value();
  // The queue empties as the pool's thread works through it.
  std::promise<void> drained;
  while (!opens.TryPost([&drained] { drained.set_value(); })) std::this_thread::yield();
  drained.get_future().wait();
  settle();
  EXPECT_FALSE(peers->Conn(kPeerA)->IsOpen()) << "refused, not yet tried again";
  clock.Advance(PeerConns::kOpenRetry);
  settle();
  EXPECT_TRUE(peers->Conn(kPeerA)->IsOpen());
}

// The server switching on-demand connections off closes the manager, which
// waits for the handler running on its strand (here one making a watched
// peer's listener, held in its tunnel call): the switch, made under the
// engine's lock, must not wait for it. The peers open once it has closed.
TEST_F(PeersTest, SwitchingOnDemandOffWaitsForNoManagerHandler) {
  peers = make(true, std::nullopt, false, false);
  auto bridge = peers->OnDemand();
  bridge->Start(Context::Background());
  ASSERT_TRUE(bridge->UpdatedRemoteFeatureFlag(true));
  std::promise<void> inTunnel, release;
  auto held = inTunnel.get_future();
  auto released = release.get_future().share();
  wg->updateResults.push_back([&inTunnel, released]() -> Result<void> {
    inTunnel.set_value();
    released.wait();
    return {};
  });
  ASSERT_TRUE(peers->Add(Context::Background(), kPeerB, {*Prefix::Parse("100.64.0.10/32")}, "development"));
  auto handler = std::async(std::launch::async, [&] { exec.RunUntilIdle(); });
  ASSERT_EQ(held.wait_for(30s), std::future_status::ready) << "no listener was made";

  auto off = std::async(std::launch::async, [&] { return bridge->UpdatedRemoteFeatureFlag(false); });
  const bool answered = off.wait_for(10s) == std::future_status::ready;
  EXPECT_FALSE(peers->OnDemandRunning());
  release.set_value();
  EXPECT_TRUE(answered) << "the switch waited for the manager's strand";
  EXPECT_TRUE(off.get());
  handler.wait();
  settle();
  EXPECT_TRUE(peers->Conn(kPeerB)->IsOpen());
}

// The route groups of each map reach the manager through the bridge: the
// routing peers of one network wake together, others stay closed.
TEST_F(PeersTest, OnDemandWakesTheRoutingPeersOfOneNetworkTogether) {
  peers = make(true, std::nullopt, true, false);
  auto bridge = peers->OnDemand();
  const netmap::HAMap groups = haGroup({kPeerA, kPeerB});
  bridge->Start(Context::Background());
  ASSERT_TRUE(peers->OnDemandRunning());
  const std::string kPeerC = "DDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDD=";
  int n = 9;
  for (const auto& key : {kPeerA, kPeerB, kPeerC}) {
    ASSERT_TRUE(peers->Add(Context::Background(), key, {*Prefix::Parse(fmt::format("100.64.0.{}/32", n++))},
                           "development"));
    EXPECT_FALSE(peers->Conn(key)->IsOpen());
  }
  bridge->UpdateRouteHAMap(groups);
  peers->Activate(Context::Background(), kPeerC);
  settle();
  EXPECT_TRUE(peers->Conn(kPeerC)->IsOpen());
  EXPECT_FALSE(peers->Conn(kPeerB)->IsOpen()) << "a peer outside the group woke it";
  peers->Activate(Context::Background(), kPeerB);
  settle();
  EXPECT_TRUE(peers->Conn(kPeerB)->IsOpen());
  EXPECT_TRUE(peers->Conn(kPeerA)->IsOpen()) << "the other routing peer of the network stayed closed";
  bridge->HaltOnDemand();
  exec.RunUntilIdle();
}

// A connection that the manager opened (here as a member of a woken group)
// lives on the engine's context, not the manager's run: when the control
// server switches on-demand connections off, a path it is building goes on.
TEST_F(PeersTest, ConnectionsTheManagerOpenedOutliveItsRun) {
  peers = make(true, std::nullopt, false, false);
  auto bridge = peers->OnDemand();
  bridge->Start(Context::Background());
  ASSERT_TRUE(bridge->UpdatedRemoteFeatureFlag(true));
  ASSERT_TRUE(peers->Add(Context::Background(), kPeerA, {*Prefix::Parse("100.64.0.9/32")}, "development"));
  ASSERT_TRUE(peers->Add(Context::Background(), kPeerB, {*Prefix::Parse("100.64.0.10/32")}, "development"));
  bridge->UpdateRouteHAMap(haGroup({kPeerA, kPeerB}));
  peers->Activate(Context::Background(), kPeerB);
  settle();
  ASSERT_TRUE(peers->Conn(kPeerA)->IsOpen()) << "the manager did not open the group member";

  // A's ICE attempt waits for a path until its context ends.
  {
    std::lock_guard l(agents->mu);
    agents->unreachable = true;
  }
  peers->OnRemoteOffer(kPeerA, {"remoteufragremot", "remotepasswordremotepasswordrem", 51820, "1.1", "", "", ""});
  exec.RunUntilIdle();
  int closedBefore = 0;
  {
    std::lock_guard l(agents->mu);
    ASSERT_EQ(agents->dials + agents->accepts, 1);
    closedBefore = agents->closed;
  }

  ASSERT_TRUE(bridge->UpdatedRemoteFeatureFlag(false));
  settle();
  EXPECT_TRUE(peers->Conn(kPeerA)->IsOpen());
  std::lock_guard l(agents->mu);
  EXPECT_EQ(agents->closed, closedBefore) << "switching on-demand connections off cut the connection's path off";
}

TEST(OnDemandThreshold, FromTheEnvironmentInWholeMinutes) {
  const std::pair<const char*, std::optional<Duration>> cases[] = {
      {"0", std::nullopt}, {"-5", std::nullopt}, {"x", std::nullopt}, {"30", 30min}};
  for (const auto& [value, want] : cases) {
    ::setenv("VL_ON_DEMAND_IDLE_MIN", value, 1);
    EXPECT_EQ(InactivityThresholdEnv(), want) << value;
  }
  ::unsetenv("VL_ON_DEMAND_IDLE_MIN");
  EXPECT_EQ(InactivityThresholdEnv(), std::nullopt);
}

}  // namespace
}  // namespace vl::engine::peers
