#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <thread>

#include "agent/peerconn/peerconn.h"
#include "agent/peerconn/testing/fakes.h"

namespace vl::peerconn {
namespace {

using namespace std::chrono_literals;
using testing::FakeIceAgent;
using testing::FakeRelayManager;
using testing::FakeRendezvous;
using testing::FakeWGIface;
namespace pb = rendezvouslink::pb;

// Key texts: "C..." is greater than "B..." which is greater than "A...".
const std::string kRemote = "BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB=";
const std::string kLocalControlling = "CCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCC=";
const std::string kLocalControlled = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
const std::string kPeerRelay = "rels://relay-b.test:443";

cryptobox::Key TestPrivateKey() {
  cryptobox::Key k{};
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(i + 1);
  return k;
}

ice::Candidate Cand(ice::CandidateType t, const char* addr) {
  return ice::MakeCandidate(t, *AddrPort::Parse(addr), std::nullopt);
}

class ConnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("VL_RELAY_ONLY");
    ::unsetenv("VL_ICE_RELAY_ONLY");
    ASSERT_TRUE(recorder.AddPeer(kRemote, "", "100.64.0.2").has_value());
    agents->pair = {Cand(ice::CandidateType::Host, "10.0.0.1:51820"),
                    Cand(ice::CandidateType::Host, "203.0.113.7:51820")};
  }
  void TearDown() override {
    conn.reset();
    exec.RunUntilIdle();
  }

  Deps deps() {
    Deps d;
    d.recorder = &recorder;
    d.signaler = signaler;
    d.relays = relays;
    d.agents = testing::FakeIceAgents(agents);
    d.clock = &clock;
    d.executor = &exec;
    d.blockingExecutor = &exec;
    d.rand = &rand;
    d.watcher = watcher.get();
    return d;
  }
  ConnConfig config(const std::string& local) {
    ConnConfig c;
    c.Key = kRemote;
    c.LocalKey = local;
    c.Timeout = 30s;
    c.WgConfig.WgListenPort = 51820;
    c.WgConfig.RemoteKey = kRemote;
    c.WgConfig.WgInterface = wg;
    c.WgConfig.AllowedIps = {*Prefix::Parse("100.64.0.2/32")};
    c.LocalWgPort = 51820;
    return c;
  }
  void open(bool controlling = true) {
    auto c = Conn::New(deps(), config(controlling ? kLocalControlling : kLocalControlled));
    ASSERT_TRUE(c.has_value());
    conn = *c;
    ASSERT_TRUE(conn->Open(Context::Background()).has_value());
    run();
  }
  void run() { exec.RunUntilIdle(); }
  // Moves simulated time in small steps so that handlers armed by handlers
  // fire on time.
  void advance(Duration total, Duration step = 10ms) {
    for (Duration d{0}; d < total; d += step) {
      clock.Advance(step);
      exec.RunUntilIdle();
    }
  }
  OfferAnswer remote(const std::string& relay = "") {
    OfferAnswer oa;
    oa.IceCredentials = {"remoteufragremot", "remotepasswordremotepasswordrem"};
    oa.WgListenPort = 51820;
    oa.Version = "1.0.0";
    oa.RelaySrvAddress = relay;
    return oa;
  }
  // Delivers an answer; both workers act on it.
  void answer(const std::string& relay = "") {
    ASSERT_TRUE(conn->OnRemoteAnswer(remote(relay)));
    run();
  }
  FakeIceAgent* agent() {
    std::lock_guard l(agents->mu);
    return agents->live.empty() ? nullptr : agents->live.back();
  }
  void iceState(ice::ConnectionState s) {
    FakeIceAgent* a = agent();
    ASSERT_NE(a, nullptr);
    a->onState(s);
    run();
  }
  peerstatus::State peer() { return *recorder.GetPeer(kRemote); }
  // ICE comes up (the fake agent dials at once) and the switch settles.
  void iceUp(const std::string& relay = "") {
    answer(relay);
    iceState(ice::ConnectionState::Connected);
    advance(300ms);
  }
  void relayAlreadyOpen() {
    std::lock_guard l(relays->mu);
    relays->openErr = ErrRelayConnAlreadyOpen;
  }
  // A reconnect watcher that hears of the relay link's return when the
  // test calls the returned function. It outlives the test body: what it
  // holds of the link does too.
  std::shared_ptr<std::function<void()>> watchRelayLink() {
    auto back = std::make_shared<std::function<void()>>();
    SRWatcher::Deps wd;
    wd.relays = {[] { return true; }, [back](std::function<void()> fn) { *back = std::move(fn); }};
    wd.clock = &clock;
    wd.executor = &exec;
    watcher = std::make_unique<SRWatcher>(wd);
    watcher->Start();
    return back;
  }
  // This side's relay link goes down; its instance address is returned.
  std::string dropRelayLink() {
    const std::string instance = relays->instance;
    {
      std::lock_guard l(relays->mu);
      relays->instance.clear();
    }
    relays->FireClose(instance);
    run();
    return instance;
  }
  void relayOnlyUp() {
    std::lock_guard l(agents->mu);
    agents->makeErr = Error::Sentinel("no agent");
  }

  FakeClock clock;
  ManualExecutor exec;
  Rand rand{7};
  peerstatus::Status recorder{"", peerstatus::Deps{&clock, &exec}};
  std::shared_ptr<FakeWGIface> wg = std::make_shared<FakeWGIface>();
  FakeRendezvous rv;
  std::shared_ptr<Signaler> signaler = std::make_shared<Signaler>(rv, TestPrivateKey());
  std::shared_ptr<FakeRelayManager> relays = std::make_shared<FakeRelayManager>();
  std::shared_ptr<FakeIceAgent::Shared> agents = std::make_shared<FakeIceAgent::Shared>();
  std::unique_ptr<SRWatcher> watcher;  // none unless a test makes one
  std::shared_ptr<Conn> conn;
};

// ---------------------------------------------------------------------------
// Opening and closing

TEST_F(ConnTest, NewConnNeedsAnAllowedPrefix) {
  ConnConfig c = config(kLocalControlling);
  c.WgConfig.AllowedIps.clear();
  auto made = Conn::New(deps(), c);
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().Message(), "peer has no allowed IPs");
}

TEST_F(ConnTest, OpenTwiceStartsOnceAndFreesTheSlot) {
  sysutil::SemaphoreGroup limiter(1);
  Deps d = deps();
  d.limiter = &limiter;
  conn = *Conn::New(d, config(kLocalControlling));
  ASSERT_TRUE(conn->Open(Context::Background()).has_value());
  // The slot is held until the first offer's jitter has passed, so a
  // second Open must give its own slot back or it would wait forever.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), SystemClock::Get(), 2s);
  advance(400ms);
  ASSERT_TRUE(conn->Open(ctx).has_value());
  ASSERT_TRUE(conn->Open(ctx).has_value());
  run();
  EXPECT_EQ(rv.Sent(pb::Negotiation::KIND_OFFER).size(), 1u);
  conn->Close(false);
  EXPECT_TRUE(limiter.Wait(ctx).has_value()) << "a start slot stayed taken";
}

TEST_F(ConnTest, CloseOfAClosedConnectionTouchesNothing) {
  conn = *Conn::New(deps(), config(kLocalControlling));
  conn->Close(true);
  run();
  EXPECT_TRUE(rv.sent.empty());
  EXPECT_TRUE(wg->removed.empty());
  EXPECT_EQ(peer().ConnStatus, peerstatus::ConnStatus::Idle);
}

TEST_F(ConnTest, CloseSendsOneIdleNoticeOnlyWhenAsked) {
  for (bool idle : {false, true}) {
    SCOPED_TRACE(idle);
    rv.sent.clear();
    open();
    conn->Close(idle);
    run();
    EXPECT_EQ(rv.Sent(pb::Negotiation::KIND_ENTER_IDLE).size(), idle ? 1u : 0u);
    EXPECT_EQ(peer().ConnStatus, peerstatus::ConnStatus::Idle);
    EXPECT_FALSE(conn->IsOpen());
  }
}

TEST_F(ConnTest, CloseDoesNotWaitForASendInFlight) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> sending{0};
  rv.beforeSend = [&] {
    sending.fetch_add(1);
    released.wait();
  };
  BlockingPool pool(BlockingPool::Options{2, 16});
  rv.asyncPool = &pool;
  conn = *Conn::New(deps(), config(kLocalControlling));
  ASSERT_TRUE(conn->Open(Context::Background()));
  advance(400ms);
  const MonoTime until = SystemClock::Get().Now() + 60s;  // a watchdog
  while (sending.load() == 0 && SystemClock::Get().Now() < until) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(sending.load(), 1) << "the first offer is being sent";
  // The send stays blocked until after Close: a Close that waited for it
  // would never return (the test's watchdog ends it).
  conn->Close(false);
  EXPECT_FALSE(conn->IsOpen());
  release.set_value();
  pool.Stop();
  run();
}

TEST_F(ConnTest, DisconnectedHookRunsOnlyWhenAPathWasUp) {
  struct Case {
    const char* name;
    bool relayUp;
    int calls;
  };
  for (const Case& c : {Case{"no path", false, 0}, Case{"relay path", true, 1}}) {
    SCOPED_TRACE(c.name);
    relayOnlyUp();
    open();
    int calls = 0;
    conn->SetOnDisconnected([&](const std::string& key) {
      EXPECT_EQ(key, kRemote);
      ++calls;
    });
    if (c.relayUp) {
      answer(kPeerRelay);
      advance(150ms);
      ASSERT_EQ(conn->RelayState(), WorkerStatus::Connected);
    }
    conn->Close(false);
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(conn->RelayState(), WorkerStatus::Disconnected);
    EXPECT_EQ(conn->ActivePriority(), ConnPriority::None);
  }
}

TEST_F(ConnTest, BothSidesDeriveTheSameInitialPresharedKey) {
  auto a = DeterministicPSK(kLocalControlling, kRemote);
  auto b = DeterministicPSK(kRemote, kLocalControlling);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  // The greater key text comes first.
  EXPECT_EQ(std::string(a->begin(), a->begin() + 16), kLocalControlling.substr(0, 16));
  EXPECT_EQ(std::string(a->begin() + 16, a->end()), kRemote.substr(0, 16));
  EXPECT_FALSE(DeterministicPSK("short", kRemote).has_value());
}

TEST_F(ConnTest, PresharedKeyChoice) {
  const tunnel::peercfg::Key staticKey{9};
  struct Case {
    const char* name;
    bool localPQ;
    bool peerPQ;
    bool permissive;
    bool wantDerived;  // else the static key
  };
  for (const Case& c :
       {Case{"post-quantum off", false, true, false, false}, Case{"both sides on", true, true, false, true},
        Case{"peer off, strict", true, false, false, true}, Case{"peer off, permissive", true, false, true, false}}) {
    SCOPED_TRACE(c.name);
    ConnConfig cfg = config(kLocalControlling);
    cfg.WgConfig.PreSharedKey = staticKey;
    if (c.localPQ) cfg.RosenpassConfig.PubKey = {1, 2, 3};
    cfg.RosenpassConfig.PermissiveMode = c.permissive;
    relayOnlyUp();
    conn = *Conn::New(deps(), cfg);
    ASSERT_TRUE(conn->Open(Context::Background()).has_value());
    OfferAnswer oa = remote(kPeerRelay);
    if (c.peerPQ) oa.RosenpassPubKey = {4, 5, 6};
    ASSERT_TRUE(conn->OnRemoteAnswer(oa));
    run();
    auto updates = wg->TakeUpdates();
    ASSERT_EQ(updates.size(), 1u);
    ASSERT_TRUE(updates[0].psk.has_value());
    EXPECT_EQ(*updates[0].psk, c.wantDerived ? *DeterministicPSK(kLocalControlling, kRemote) : staticKey);
    conn->Close(false);
  }
}

TEST_F(ConnTest, CountersContinueAcrossOpenings) {
  open();
  advance(400ms);
  conn->Close(false);
  ASSERT_TRUE(conn->Open(Context::Background()).has_value());
  advance(400ms);
  EXPECT_NE(conn->Counters().Line().find("offers_sent=2"), std::string::npos) << conn->Counters().Line();
}

// ---------------------------------------------------------------------------
// Offers and answers

TEST_F(ConnTest, OffersArrivingWhileOneIsAnsweredWaitAndTheNewestIsAnswered) {
  relayOnlyUp();
  open(false);  // the controlled side opens on the relay each offer names
  // All arrive before the first answer is sent: the first is answered, the
  // second is replaced by the third, and the answer does not displace it.
  ASSERT_TRUE(conn->OnRemoteOffer(remote("rels://first.test:443")));
  ASSERT_TRUE(conn->OnRemoteOffer(remote("rels://second.test:443")));
  ASSERT_TRUE(conn->OnRemoteOffer(remote("rels://third.test:443")));
  ASSERT_TRUE(conn->OnRemoteAnswer(remote("rels://answer.test:443")));
  run();
  EXPECT_EQ(rv.Sent(pb::Negotiation::KIND_ANSWER).size(), 2u);
  EXPECT_EQ(relays->opened, (std::vector<std::string>{"rels://first.test:443", "rels://third.test:443"}));

  ASSERT_TRUE(conn->OnRemoteAnswer(remote(kPeerRelay)));
  run();
  EXPECT_EQ(rv.Sent(pb::Negotiation::KIND_ANSWER).size(), 2u) << "an answer is not answered";
  EXPECT_EQ(relays->opened.size(), 3u) << "an answer reaches the workers at once";
  conn->Close(false);
  EXPECT_FALSE(conn->OnRemoteOffer(remote(kPeerRelay))) << "a closed connection takes no offer";
}

TEST_F(ConnTest, FailedReplyIsNotHandedOn) {
  relayOnlyUp();
  open();
  rv.sendResults.push_back([]() -> Result<void> { return Fail("rendezvous: boom"); });
  ASSERT_TRUE(conn->OnRemoteOffer(remote(kPeerRelay)));
  run();
  EXPECT_TRUE(relays->opened.empty());
  ASSERT_TRUE(conn->OnRemoteOffer(remote(kPeerRelay))) << "the loop waits again after a failed reply";
  run();
  EXPECT_EQ(relays->opened.size(), 1u);
}

TEST_F(ConnTest, OffersOfOneOpeningShareCredentialsAndANewOpeningHasNewOnes) {
  open();
  advance(400ms);
  ASSERT_TRUE(conn->OnRemoteOffer(remote()));
  run();
  auto offers = rv.Sent(pb::Negotiation::KIND_OFFER);
  auto answers = rv.Sent(pb::Negotiation::KIND_ANSWER);
  ASSERT_EQ(offers.size(), 1u);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(offers[0].negotiation().content(), answers[0].negotiation().content());
  EXPECT_EQ(offers[0].negotiation().relay_url(), relays->instance);
  EXPECT_TRUE(offers[0].negotiation().post_quantum().handshake_key().empty());
  conn->Close(false);
  open();
  advance(400ms);
  offers = rv.Sent(pb::Negotiation::KIND_OFFER);
  ASSERT_EQ(offers.size(), 2u);
  EXPECT_NE(offers[0].negotiation().content(), offers[1].negotiation().content());
}

TEST_F(ConnTest, NoOfferWhileTheRendezvousServiceIsNotReady) {
  rv.ready = false;
  relayOnlyUp();
  open();
  advance(400ms);
  EXPECT_TRUE(rv.Sent(pb::Negotiation::KIND_OFFER).empty());
  ASSERT_TRUE(conn->OnRemoteOffer(remote()));
  run();
  EXPECT_EQ(rv.Sent(pb::Negotiation::KIND_ANSWER).size(), 1u) << "the answer is still tried";
}

TEST_F(ConnTest, OfferAnswerRoundTripsThroughTheEnvelope) {
  OfferAnswer oa = remote(kPeerRelay);
  oa.RosenpassPubKey = {1, 2, 3};
  oa.RosenpassAddr = ":9000";
  ASSERT_TRUE(signaler->SignalOffer(oa, kRemote).has_value());
  auto sent = rv.Sent(pb::Negotiation::KIND_OFFER);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].recipient_key(), kRemote);
  auto back = OfferAnswerFromEnvelope(sent[0]);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->IceCredentials.UFrag, oa.IceCredentials.UFrag);
  EXPECT_EQ(back->IceCredentials.Pwd, oa.IceCredentials.Pwd);
  EXPECT_EQ(back->RosenpassPubKey, oa.RosenpassPubKey);
  EXPECT_EQ(back->RosenpassAddr, oa.RosenpassAddr);
  EXPECT_EQ(back->RelaySrvAddress, kPeerRelay);
  EXPECT_EQ(back->WgListenPort, 51820);
}

// ---------------------------------------------------------------------------
// Offer schedule

TEST_F(ConnTest, OfferScheduleTickSequence) {
  relayOnlyUp();
  relays->hasAddress = false;
  open();
  const MonoTime start = clock.Now();
  std::vector<Duration> times;
  size_t seen = 0;
  for (Duration d{0}; d < 70s; d += 10ms) {
    clock.Advance(10ms);
    run();
    const size_t n = rv.Sent(pb::Negotiation::KIND_OFFER).size();
    for (; seen < n; ++seen) times.push_back(clock.Now() - start);
  }
  ASSERT_GE(times.size(), 7u);
  EXPECT_LT(times[0], 310ms) << "the first offer leaves within the jitter";
  // Then 3 s of quiet, the back-off's first tick consumed at once, and waits
  // of about 0.8, 1.6, 3.2, 6.4, 12.8, 25.6 s, then the 30 s time-out.
  const std::vector<Duration> want = {800ms, 1600ms, 3200ms, 6400ms, 12800ms, 25600ms};
  Duration prev = times[0] + 3s;
  for (size_t i = 0; i < want.size() && i + 1 < times.size(); ++i) {
    const Duration gap = times[i + 1] - prev;
    EXPECT_GE(gap, want[i] * 9 / 10 - 20ms) << "offer " << i + 1;
    EXPECT_LE(gap, want[i] * 11 / 10 + 20ms) << "offer " << i + 1;
    prev = times[i + 1];
  }
}

TEST_F(ConnTest, OfferScheduleRestartsOnICEDownAndStaysQuietWhileAllPathsAreUp) {
  relays->hasAddress = false;  // ICE alone makes every path
  open();
  advance(3500ms);
  iceUp();
  ASSERT_TRUE(conn->AllPathsUp());
  const size_t before = rv.Sent(pb::Negotiation::KIND_OFFER).size();
  advance(40s);
  EXPECT_EQ(rv.Sent(pb::Negotiation::KIND_OFFER).size(), before) << "no offers while every path is up";

  iceState(ice::ConnectionState::Failed);
  ASSERT_FALSE(conn->AllPathsUp());
  // The schedule starts over: the next offer about 0.8 s later, not 30 s.
  advance(1s);
  EXPECT_EQ(rv.Sent(pb::Negotiation::KIND_OFFER).size(), before + 1);
}

TEST_F(ConnTest, PeerWhoseFirstOfferIsLostIsReachedOnARepeat) {
  relays->hasAddress = false;
  rv.sendResults.push_back([]() -> Result<void> { return Fail(rendezvouslink::ErrRecipientNotConnected); });
  open();
  advance(400ms);
  ASSERT_EQ(rv.Sent(pb::Negotiation::KIND_OFFER).size(), 1u);
  advance(4s);
  ASSERT_EQ(rv.Sent(pb::Negotiation::KIND_OFFER).size(), 2u) << "the schedule offers again";
  iceUp();  // the peer answers the repeat
  EXPECT_EQ(conn->ActivePriority(), ConnPriority::PriorityICEP2P);
}

TEST_F(ConnTest, RelayOnlyModeNeverBuildsICEAndKeepsOffering) {
  for (const char* value : {"True", "1", "true"}) {
    SCOPED_TRACE(value);
    ::setenv("VL_RELAY_ONLY", value, 1);
    agents->madeWith.clear();
    open();
    answer(kPeerRelay);
    const bool off = std::string(value) == "true";
    EXPECT_EQ(agents->madeWith.empty(), off);
    if (off) {
      advance(150ms);
      const size_t before = rv.Sent(pb::Negotiation::KIND_OFFER).size();
      advance(6s);
      EXPECT_GT(rv.Sent(pb::Negotiation::KIND_OFFER).size(), before) << "the link test needs ICE";
    }
    conn->Close(false);
  }
}

// ---------------------------------------------------------------------------
// Path switching, row by row

TEST_F(ConnTest, RelayActiveThenDirectICETakesOver) {
  open(true);
  int hooks = 0;
  conn->SetOnConnected([&](auto&&...) { ++hooks; });
  {
    std::lock_guard l(agents->mu);
    agents->dialErr = Error::Sentinel("not yet");
  }
  answer(kPeerRelay);  // relay comes up; the ICE dial fails
  advance(150ms);
  ASSERT_EQ(conn->ActivePriority(), ConnPriority::PriorityRelay);
  EXPECT_TRUE(peer().Relayed);
  EXPECT_EQ(peer().RelayServerAddress, relays->instance) << "the controlling side uses its own relay";
  auto ups = wg->TakeUpdates();
  ASSERT_EQ(ups.size(), 1u);
  EXPECT_EQ(ups[0].endpoint, wg->Proxy(0)->EndpointAddr());
  wg->proxyLog->Take();
  {
    std::lock_guard l(agents->mu);
    agents->dialErr.reset();
  }
  relayAlreadyOpen();
  answer(kPeerRelay);
  iceState(ice::ConnectionState::Connected);
  const AddrPort direct = *AddrPort::Parse("203.0.113.7:51820");
  ASSERT_EQ(wg->Endpoint(kRemote), direct);
  // A relayed packet queued before the pause arrives after the switch:
  // WireGuard roams back to the relay, whose proxy now drops what the peer
  // sends. Once the switch settles, WireGuard is on the direct path again.
  wg->Roam(kRemote, wg->Proxy(0)->EndpointAddr());
  advance(150ms);
  EXPECT_EQ(conn->ActivePriority(), ConnPriority::PriorityICEP2P);
  EXPECT_EQ(wg->Endpoint(kRemote), direct);
  ups = wg->TakeUpdates();
  ASSERT_FALSE(ups.empty());
  for (const auto& u : ups) EXPECT_EQ(u.endpoint, direct);
  EXPECT_EQ(wg->proxyLog->Take(), std::vector<std::string>{"127.1.0.1:51820 pause"});
  EXPECT_EQ(conn->RelayState(), WorkerStatus::Connected) << "the relay stays as standby";
  EXPECT_EQ(peer().ConnStatus, peerstatus::ConnStatus::Connected);
  EXPECT_FALSE(peer().Relayed);
  EXPECT_EQ(hooks, 2);
  // The relayed path's watch stopped: no handshake for a long time does not
  // drop the standby relay.
  advance(40s, 100ms);
  EXPECT_EQ(conn->RelayState(), WorkerStatus::Connected);
}

TEST_F(ConnTest, ICEOverOwnTURNGoesThroughAProxy) {
  relays->hasAddress = false;
  agents->pair = {Cand(ice::CandidateType::Relay, "198.51.100.1:3478"),
                  Cand(ice::CandidateType::Host, "203.0.113.7:51820")};
  open();
  iceUp();
  EXPECT_EQ(conn->ActivePriority(), ConnPriority::PriorityICETurn);
  auto ups = wg->TakeUpdates();
  ASSERT_FALSE(ups.empty());
  ASSERT_NE(wg->Proxy(0), nullptr);
  for (const auto& u : ups) EXPECT_EQ(u.endpoint, wg->Proxy(0)->EndpointAddr());
  EXPECT_EQ(wg->proxyLog->Take(), std::vector<std::string>{"127.1.0.1:51820 work"});
  EXPECT_TRUE(peer().Relayed);
  EXPECT_EQ(peer().LocalIceCandidateType, "relay");
}

TEST_F(ConnTest, ICEOverRemoteTURNUsesTheAddressDirectly) {
  relays->hasAddress = false;
  agents->pair = {Cand(ice::CandidateType::Host, "10.0.0.1:51820"),
                  Cand(ice::CandidateType::Relay, "198.51.100.9:49152")};
  agents->dialRemote = "198.51.100.9:49152";
  open();
  iceUp();
  EXPECT_EQ(conn->ActivePriority(), ConnPriority::PriorityICETurn);
  auto ups = wg->TakeUpdates();
  ASSERT_FALSE(ups.empty());
  for (const auto& u : ups) EXPECT_EQ(u.endpoint, *AddrPort::Parse("198.51.100.9:49152"));
  EXPECT_EQ(wg->Proxy(0), nullptr);
}

TEST_F(ConnTest, ICEActiveThenRelayIsStandby) {
  open(false);
  int hooks = 0;
  conn->SetOnConnected([&](auto&&...) { ++hooks; });
  {
    std::lock_guard l(relays->mu);
    relays->openErr = Error::Sentinel("relay not yet");
  }
  iceUp(kPeerRelay);
  ASSERT_EQ(conn->ActivePriority(), ConnPriority::PriorityICEP2P);
  wg->TakeUpdates();
  hooks = 0;
  {
    std::lock_guard l(relays->mu);
    relays->openErr.reset();
  }
  answer(kPeerRelay);  // the ICE agent is still running: only the relay acts
  advance(150ms);
  EXPECT_EQ(relays->opened.back(), kPeerRelay) << "the controlled side uses the peer's relay";
  EXPECT_EQ(conn->RelayState(), WorkerStatus::Connected);
  EXPECT_EQ(conn->ActivePriority(), ConnPriority::PriorityICEP2P);
  EXPECT_TRUE(wg->TakeUpdates().empty());
  EXPECT_TRUE(wg->proxyLog->Take().empty()) << "a standby proxy is not started";
  EXPECT_EQ(hooks, 0);
  EXPECT_EQ(peer().RelayServerAddress, kPeerRelay);

  // ICE lost: WireGuard moves to the standby relay and the watch starts.
  iceState(ice::ConnectionState::Failed);
  EXPECT_EQ(conn->ActivePriority(), ConnPriority::PriorityRelay);
  auto ups = wg->TakeUpdates();
  ASSERT_EQ(ups.size(), 1u);
  EXPECT_EQ(ups[0].endpoint, wg->Proxy(0)->EndpointAddr());
  EXPECT_EQ(wg->proxyLog->Take(), std::vector<std::string>{"127.1.0.1:51820 work"});
  EXPECT_EQ(conn->ICEState(), WorkerStatus::Disconnected);
  EXPECT_EQ(peer().ConnStatus, peerstatus::ConnStatus::Connected);
  advance(31s, 100ms);
  EXPECT_EQ(conn->RelayState(), WorkerStatus::Disconnected) << "the watch started and found no handshake";
}

// A relay restart takes the relay path away on both sides while ICE holds,
// and the offers and answers meanwhile carry no relay address. Once the
// relay link is back the peer is asked again, so that the relay stands by
// when the direct path fails later and the traffic moves to it at once.
TEST_F(ConnTest, AfterARelayRestartTheStandbyRelayReturnsAndTakesOverWhenICEFails) {
  auto relayBack = watchRelayLink();
  open();
  advance(3500ms);  // the offer schedule runs and listens to the watcher
  iceUp(kPeerRelay);
  ASSERT_EQ(conn->ActivePriority(), ConnPriority::PriorityICEP2P);
  ASSERT_EQ(conn->RelayState(), WorkerStatus::Connected) << "the relay stands by";
  // The peer answers each offer of the schedule, with its relay address
  // while it has a relay link.
  size_t answered = rv.Sent(pb::Negotiation::KIND_OFFER).size();
  auto peerAnswers = [&](const std::string& relay) {
    for (; answered < rv.Sent(pb::Negotiation::KIND_OFFER).size(); ++answered) answer(relay);
  };

  const std::string instance = dropRelayLink();
  ASSERT_EQ(conn->RelayState(), WorkerStatus::Disconnected);
  advance(2s);
  peerAnswers("");
  advance(40s);
  peerAnswers("");
  ASSERT_TRUE(conn->AllPathsUp()) << "with no relay on the peer's side ICE alone is enough";

  {
    std::lock_guard l(relays->mu);
    relays->instance = instance;
  }
  ASSERT_TRUE(*relayBack);
  (*relayBack)();
  run();
  advance(2s);
  peerAnswers(kPeerRelay);
  advance(150ms);
  EXPECT_EQ(conn->RelayState(), WorkerStatus::Connected) << "the relay stands by again";
  EXPECT_EQ(conn->ActivePriority(), ConnPriority::PriorityICEP2P);

  iceState(ice::ConnectionState::Failed);
  EXPECT_EQ(conn->ActivePriority(), ConnPriority::PriorityRelay);
}

// This side's relay link drops while ICE holds; the peer's offer is answered
// meanwhile without a relay address, so the peer takes the relay path for
// impossible. Once the link is back the peer must hear of the address again,
// though every path this side sees is up: otherwise the pair has no standby
// relay when ICE fails.
TEST_F(ConnTest, APeerAnsweredWithoutOurRelayHearsOfItOnceTheLinkIsBack) {
  auto relayBack = watchRelayLink();
  open();
  advance(3500ms);
  iceUp(kPeerRelay);
  ASSERT_EQ(conn->RelayState(), WorkerStatus::Connected);

  const std::string instance = dropRelayLink();
  // The peer's offer is answered while the link is down; the link is back
  // by the time the answer has gone, so this side opens the relay path for
  // the offer and sees every path up.
  rv.beforeSend = [&] {
    std::lock_guard l(relays->mu);
    relays->instance = instance;
  };
  ASSERT_TRUE(conn->OnRemoteOffer(remote(kPeerRelay)));
  run();
  rv.beforeSend = nullptr;
  advance(150ms);
  auto answers = rv.Sent(pb::Negotiation::KIND_ANSWER);
  ASSERT_FALSE(answers.empty());
  ASSERT_EQ(OfferAnswerFromEnvelope(answers.back())->RelaySrvAddress, "") << "answered while the link was down";
  ASSERT_EQ(conn->RelayState(), WorkerStatus::Connected);
  ASSERT_TRUE(conn->AllPathsUp());
  const size_t before = rv.Sent(pb::Negotiation::KIND_OFFER).size();
  (*relayBack)();
  run();
  advance(2s);
  auto offers = rv.Sent(pb::Negotiation::KIND_OFFER);
  ASSERT_GT(offers.size(), before) << "the peer hears of this side's relay";
  EXPECT_EQ(OfferAnswerFromEnvelope(offers.back())->RelaySrvAddress, instance);
  // Told once: the schedule is quiet again while every path is up.
  const size_t told = offers.size();
  advance(40s);
  EXPECT_EQ(rv.Sent(pb::Negotiation::KIND_OFFER).size(), told);
}

TEST_F(ConnTest, ICELostWithoutRelayLeavesNoPath) {
  relays->hasAddress = false;
  open();
  iceUp();
  wg->TakeUpdates();
  iceState(ice::ConnectionState::Disconnected);
  EXPECT_EQ(conn->ActivePriority(), ConnPriority::None);
  EXPECT_TRUE(wg->TakeUpdates().empty()) << "the WireGuard endpoint stays";
  EXPECT_EQ(peer().ConnStatus, peerstatus::ConnStatus::Connecting);
  EXPECT_TRUE(peer().LocalIceCandidateType.empty());
  // A new offer makes a new agent.
  answer();
  EXPECT_EQ(agents->madeWith.size(), 2u);
}

TEST_F(ConnTest, RelayLostWhileICEActiveKeepsThePriority) {
  open(false);
  iceUp(kPeerRelay);
  ASSERT_EQ(conn->ActivePriority(), ConnPriority::PriorityICEP2P);
  ASSERT_EQ(conn->RelayState(), WorkerStatus::Connected);
  wg->Proxy(0)->FireDisconnect();
  run();
  EXPECT_EQ(conn->RelayState(), WorkerStatus::Disconnected);
  EXPECT_EQ(conn->ActivePriority(), ConnPriority::PriorityICEP2P);
  EXPECT_EQ(peer().ConnStatus, peerstatus::ConnStatus::Connected);
  // The same loss reported again by the relay server changes nothing more.
  relays->FireClose(kPeerRelay);
  run();
  EXPECT_EQ(conn->RelayState(), WorkerStatus::Disconnected);
}

TEST_F(ConnTest, FailedWireGuardUpdateLeavesTheRelayInCharge) {
  open(true);
  {
    std::lock_guard l(agents->mu);
    agents->dialErr = Error::Sentinel("not yet");
  }
  answer(kPeerRelay);
  advance(150ms);
  ASSERT_EQ(conn->ActivePriority(), ConnPriority::PriorityRelay);
  wg->proxyLog->Take();
  {
    std::lock_guard l(agents->mu);
    agents->dialErr.reset();
  }
  wg->updateResults.push_back([]() -> Result<void> { return Fail("device gone"); });
  relayAlreadyOpen();
  answer(kPeerRelay);
  advance(150ms);
  EXPECT_EQ(conn->ActivePriority(), ConnPriority::PriorityRelay);
  EXPECT_EQ(conn->ICEState(), WorkerStatus::Disconnected);
  EXPECT_EQ(wg->proxyLog->Take(), (std::vector<std::string>{"127.1.0.1:51820 pause", "127.1.0.1:51820 work"}))
      << "the relay proxy is resumed";
  // The ICE agent that never carried traffic goes: the relay keeps its rank.
  iceState(ice::ConnectionState::Connected);
  iceState(ice::ConnectionState::Failed);
  EXPECT_EQ(conn->ActivePriority(), ConnPriority::PriorityRelay);
  EXPECT_TRUE(peer().Relayed);
  EXPECT_EQ(peer().ConnStatus, peerstatus::ConnStatus::Connected);
}

TEST_F(ConnTest, PathsReportedAfterCloseChangeNothing) {
  open(true);
  // The relayed link opens and the ICE dial ends, but their results reach
  // the connection only after it closed.
  ASSERT_TRUE(conn->OnRemoteAnswer(remote(kPeerRelay)));
  while ((relays->opened.empty() || agents->dials == 0) && exec.RunOne()) {
  }
  ASSERT_EQ(relays->opened.size(), 1u);
  conn->Close(false);
  wg->TakeUpdates();
  run();
  advance(200ms);
  EXPECT_EQ(conn->ActivePriority(), ConnPriority::None);
  for (auto& c : relays->conns) EXPECT_GE(c->Closes(), 1) << "a relayed link opened for a closed connection is closed";
  EXPECT_TRUE(wg->TakeUpdates().empty());
  EXPECT_EQ(peer().ConnStatus, peerstatus::ConnStatus::Idle);
}

// ---------------------------------------------------------------------------
// ICE worker

TEST_F(ConnTest, OneAgentAtATimeAndANewOneAfterLoss) {
  relays->hasAddress = false;
  open(true);
  iceUp();
  answer();
  EXPECT_EQ(agents->madeWith.size(), 1u) << "an offer while the agent runs is ignored";
  EXPECT_EQ(agents->retries, 1) << "an offer while the agent runs retries its failed checks";
  EXPECT_EQ(agents->dials, 1);
  EXPECT_EQ(agents->accepts, 0) << "the controlling side dials";
  iceState(ice::ConnectionState::Failed);
  EXPECT_EQ(agents->closed, 1);
  answer();
  EXPECT_EQ(agents->madeWith.size(), 2u);
}

// A peer that comes back with a new session (it restarted, or its side
// opened again) holds none of the keys WireGuard has for it: the session
// restarts at once, so the next packet handshakes, and the ICE agent checking
// the old credentials makes way for one built for the new offer. The first
// offer of an opening of ours is no such sign.
TEST_F(ConnTest, PeerWithANewSessionRestartsTheWireGuardSessionAndTheAgent) {
  relays->hasAddress = false;
  open(true);
  iceUp();
  answer();
  EXPECT_TRUE(wg->keyChanges.empty()) << "the same session again restarted it";

  OfferAnswer restarted = remote();
  restarted.IceCredentials = {"newufragnewufrag", "newpasswordnewpasswordnewpasswo"};
  ASSERT_TRUE(conn->OnRemoteOffer(restarted));
  run();
  ASSERT_EQ(wg->keyChanges.size(), 1u);
  EXPECT_EQ(wg->keyChanges[0].key, kRemote);
  EXPECT_TRUE(wg->keyChanges[0].restartSession);
  EXPECT_EQ(wg->keyChanges[0].psk, tunnel::peercfg::Key{}) << "no preshared key is configured";
  EXPECT_EQ(agents->closed, 1);
  ASSERT_EQ(agents->madeWith.size(), 2u) << "the new offer waited for the old agent to fail";

  conn->Close(false);
  run();
  ASSERT_TRUE(conn->Open(Context::Background()).has_value());
  run();
  ASSERT_TRUE(conn->OnRemoteAnswer(remote()));
  run();
  EXPECT_EQ(wg->keyChanges.size(), 1u) << "the first answer of a new opening restarted the session";
}

TEST_F(ConnTest, ControlledSideAccepts) {
  relays->hasAddress = false;
  open(false);
  answer();
  EXPECT_EQ(agents->accepts, 1);
  EXPECT_EQ(agents->dials, 0);
}

TEST_F(ConnTest, AgentThatCannotGatherOrConnectIsDropped) {
  relays->hasAddress = false;
  open(true);
  {
    std::lock_guard l(agents->mu);
    agents->gatherErr = Error::Sentinel("no sockets");
  }
  answer();
  EXPECT_EQ(agents->closed, 1);
  {
    std::lock_guard l(agents->mu);
    agents->gatherErr.reset();
    agents->dialErr = Error::Sentinel("the ICE connection failed");
  }
  answer();
  EXPECT_EQ(agents->madeWith.size(), 2u) << "a later offer makes a new agent";
  EXPECT_EQ(agents->closed, 2);
  answer();
  EXPECT_EQ(agents->madeWith.size(), 3u);
  EXPECT_EQ(conn->ICEState(), WorkerStatus::Disconnected) << "no path from an agent that never connected";
}

TEST_F(ConnTest, CandidateTypesAsked) {
  struct Case {
    const char* name;
    bool localRelay;
    const char* peerRelay;
    bool forceRelay;
    std::vector<ice::CandidateType> want;
  };
  using T = ice::CandidateType;
  const std::vector<Case> cases = {
      {"default", false, "", false, {T::Host, T::ServerReflexive, T::Relay}},
      {"forced relay", false, "", true, {T::Relay}},
      {"both sides have relays", true, kPeerRelay.c_str(), true, {T::Host, T::ServerReflexive}},
      {"only the peer has a relay", false, kPeerRelay.c_str(), false, {T::Host, T::ServerReflexive, T::Relay}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    relays->hasAddress = c.localRelay;
    if (c.forceRelay) {
      ::setenv("VL_ICE_RELAY_ONLY", "TRUE", 1);
    } else {
      ::unsetenv("VL_ICE_RELAY_ONLY");
    }
    agents->madeWith.clear();
    open();
    answer(c.peerRelay);
    ASSERT_EQ(agents->madeWith.size(), 1u);
    EXPECT_EQ(agents->madeWith[0], c.want);
    conn->Close(false);
  }
}

TEST_F(ConnTest, RemoteCandidatesInsideRoutedNetworksAreDropped) {
  netmap::HAMap routes;
  auto routed = std::make_shared<netmap::Route>();
  routed->Network = *Prefix::Parse("10.0.0.0/24");
  auto exit = std::make_shared<netmap::Route>();
  exit->Network = *Prefix::Parse("0.0.0.0/0");
  routes[netmap::HAUniqueID("net|10.0.0.0/24")] = {routed};
  routes[netmap::HAUniqueID("exit|0.0.0.0/0")] = {exit};
  routes[netmap::HAUniqueID("empty")] = {};

  relays->hasAddress = false;
  open();
  conn->OnRemoteCandidate(Cand(ice::CandidateType::Host, "10.0.0.6:51820"), routes);
  run();
  answer();
  EXPECT_TRUE(agents->remoteAdded.empty()) << "one that came before the agent is checked too";
  conn->OnRemoteCandidate(Cand(ice::CandidateType::Host, "10.0.0.5:51820"), routes);
  conn->OnRemoteCandidate(Cand(ice::CandidateType::Host, "192.0.2.1:51820"), routes);
  ice::Candidate named = Cand(ice::CandidateType::Host, "192.0.2.2:51820");
  named.address = "peer.example";
  conn->OnRemoteCandidate(named, routes);
  run();
  ASSERT_EQ(agents->remoteAdded.size(), 2u);
  EXPECT_EQ(agents->remoteAdded[0].address, "192.0.2.1");
  EXPECT_EQ(agents->remoteAdded[1].address, "peer.example");
}

// The peer trickles its candidates on their own path, which can overtake its
// offer: the agent that the offer makes still gets them (a bounded number),
// and a new opening starts without those of the last.
TEST_F(ConnTest, CandidatesThatComeBeforeTheAgentReachIt) {
  relays->hasAddress = false;
  open();
  for (int i = 1; i <= 20; ++i) {
    conn->OnRemoteCandidate(Cand(ice::CandidateType::Host, fmt::format("192.0.2.{}:51820", i).c_str()), {});
  }
  run();
  EXPECT_TRUE(agents->remoteAdded.empty());
  answer();
  ASSERT_EQ(agents->remoteAdded.size(), 16u);
  EXPECT_EQ(agents->remoteAdded.front().address, "192.0.2.1");
  EXPECT_EQ(agents->remoteAdded.back().address, "192.0.2.16");
  conn->OnRemoteCandidate(Cand(ice::CandidateType::Host, "198.51.100.1:51820"), {});
  run();
  ASSERT_EQ(agents->remoteAdded.size(), 17u) << "once the agent exists, straight to it";

  conn->Close(false);
  run();
  agents->remoteAdded.clear();
  ASSERT_TRUE(conn->Open(Context::Background()).has_value());
  run();
  conn->OnRemoteCandidate(Cand(ice::CandidateType::Host, "198.51.100.2:51820"), {});
  run();
  conn->Close(false);
  run();
  ASSERT_TRUE(conn->Open(Context::Background()).has_value());
  run();
  answer();
  EXPECT_TRUE(agents->remoteAdded.empty()) << "a new opening takes nothing of the last";
  conn->Close(false);
}

TEST_F(ConnTest, PortHintIsSentOncePerAgent) {
  relays->hasAddress = false;
  open();
  answer();
  FakeIceAgent* a = agent();
  ASSERT_NE(a, nullptr);
  auto srflx = [](const char* addr, const char* base) {
    return ice::MakeCandidate(ice::CandidateType::ServerReflexive, *AddrPort::Parse(addr), *AddrPort::Parse(base));
  };
  a->onCand(srflx("198.51.100.20:51820", "10.0.0.1:51820"));  // same port: no hint
  a->onCand(srflx("198.51.100.20:40001", "10.0.0.1:51820"));  // hint
  a->onCand(srflx("198.51.100.20:40002", "10.0.0.1:51820"));  // already sent
  a->onCand(std::nullopt);
  run();
  auto cands = rv.Sent(pb::Negotiation::KIND_CANDIDATE);
  ASSERT_EQ(cands.size(), 4u);
  auto hint = ice::UnmarshalCandidate(cands[2].negotiation().content());
  ASSERT_TRUE(hint.has_value());
  EXPECT_EQ(hint->address, "198.51.100.20");
  EXPECT_EQ(hint->port, 51820) << "the public address with the local WireGuard port";
  EXPECT_EQ(hint->type, ice::CandidateType::ServerReflexive);
}

// ---------------------------------------------------------------------------
// Relay worker

TEST_F(ConnTest, RelayNeedsAnAddressOnBothSides) {
  open();
  answer();  // the peer has no relay
  EXPECT_TRUE(relays->opened.empty());
  iceState(ice::ConnectionState::Connected);
  advance(150ms);
  EXPECT_TRUE(conn->AllPathsUp()) << "no relay path is possible, ICE alone is enough";
  iceState(ice::ConnectionState::Failed);
  answer(kPeerRelay);
  EXPECT_EQ(relays->opened.size(), 1u);
  advance(150ms);
  iceState(ice::ConnectionState::Connected);
  advance(150ms);
  EXPECT_TRUE(conn->AllPathsUp());
}

TEST_F(ConnTest, RelayAlreadyOpenKeepsTheExistingPath) {
  relayOnlyUp();
  open();
  answer(kPeerRelay);
  advance(150ms);
  ASSERT_EQ(conn->RelayState(), WorkerStatus::Connected);
  {
    std::lock_guard l(relays->mu);
    relays->openErr = ErrRelayConnAlreadyOpen;
  }
  wg->TakeUpdates();
  answer(kPeerRelay);
  advance(150ms);
  EXPECT_TRUE(wg->TakeUpdates().empty()) << "no second path report";
  EXPECT_EQ(conn->RelayState(), WorkerStatus::Connected);
}

TEST_F(ConnTest, RelayServerLossStopsTheWatchAndDropsThePath) {
  relayOnlyUp();
  open();
  answer(kPeerRelay);
  advance(150ms);
  ASSERT_EQ(conn->ActivePriority(), ConnPriority::PriorityRelay);
  relays->FireClose(relays->instance);
  run();
  EXPECT_EQ(conn->RelayState(), WorkerStatus::Disconnected);
  EXPECT_EQ(conn->ActivePriority(), ConnPriority::None);
  EXPECT_EQ(peer().ConnStatus, peerstatus::ConnStatus::Connecting);
}

// ---------------------------------------------------------------------------
// Handshake watch of the relayed path

// The watch belongs to the relayed link it watches: a link lost and another
// in its place gets a watch of its own, not the rest of the old one's (whose
// first check, due just after the new link came up, dropped it at once).
TEST_F(ConnTest, ANewRelayedLinkGetsAWatchOfItsOwn) {
  relayOnlyUp();
  wg->SetHandshake(kRemote, WallTime{});
  open();
  answer(kPeerRelay);
  advance(150ms);
  ASSERT_EQ(conn->ActivePriority(), ConnPriority::PriorityRelay);
  advance(29s, 500ms);
  wg->Proxy(0)->FireDisconnect();
  run();
  ASSERT_EQ(conn->RelayState(), WorkerStatus::Disconnected);
  answer(kPeerRelay);
  advance(150ms);
  ASSERT_EQ(conn->ActivePriority(), ConnPriority::PriorityRelay);
  advance(5s, 500ms);
  EXPECT_EQ(conn->RelayState(), WorkerStatus::Connected) << "the old link's watch judged the new one";
  advance(30s, 500ms);
  EXPECT_EQ(conn->RelayState(), WorkerStatus::Disconnected) << "the new link is not watched";
}

TEST_F(ConnTest, HandshakeWatchCases) {
  struct Case {
    const char* name;
    // Sets the peer's handshake time, given the watch's start (wall time).
    std::function<void(FakeWGIface&, WallTime start, Duration sinceStart)> handshakes;
    Duration watchFor;
    bool dropped;
    Duration notBefore{0};  // the earliest drop
  };
  const std::vector<Case> cases = {
      {"no handshake ever", [](FakeWGIface& w, WallTime, Duration) { w.SetHandshake(kRemote, WallTime{}); }, 31s, true},
      {"no new handshake within 30 s after a stale one",
       [](FakeWGIface& w, WallTime s, Duration) { w.SetHandshake(kRemote, s - 200s); }, 31s, true},
      // A session that was live at the switch keeps its handshake until
      // 210 s after it; without a new one by then the path goes.
      {"a live session's handshake stands until 210 s after it",
       [](FakeWGIface& w, WallTime s, Duration) { w.SetHandshake(kRemote, s - 5s); }, 300s, true, 200s},
      {"a handshake every 120 s passes",
       [](FakeWGIface& w, WallTime s, Duration d) {
         w.SetHandshake(kRemote, d < 10s ? s - 5s : s + 10s + (d - 10s) / 120s * 120s);
       },
       700s, false},
      {"a handshake ahead of the clock",
       [](FakeWGIface& w, WallTime s, Duration d) { w.SetHandshake(kRemote, s + d + 60s); }, 31s, true},
      {"a handshake too old",
       [](FakeWGIface& w, WallTime s, Duration d) { w.SetHandshake(kRemote, d < 1s ? s : s - 300s); }, 31s, true},
      {"statistics unreadable",
       [](FakeWGIface& w, WallTime s, Duration d) {
         w.SetHandshake(kRemote, s);
         if (d > 1s) w.statsErr = Error::Sentinel("device gone");
       },
       31s, true},
      {"handshakes stop after a while",
       [](FakeWGIface& w, WallTime s, Duration d) {
         if (d < 200s)
           w.SetHandshake(kRemote, s + std::chrono::duration_cast<std::chrono::seconds>(d) / 20s * 20s + 1s);
       },
       500s, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    wg = std::make_shared<FakeWGIface>();
    relayOnlyUp();
    const WallTime start = clock.WallNow();
    c.handshakes(*wg, start, 0s);
    open();
    answer(kPeerRelay);
    advance(150ms);
    ASSERT_EQ(conn->ActivePriority(), ConnPriority::PriorityRelay);
    const MonoTime t0 = clock.Now();
    bool dropped = false;
    while (clock.Now() - t0 < c.watchFor && !dropped) {
      advance(500ms, 500ms);
      c.handshakes(*wg, start, clock.Now() - t0);
      dropped = conn->RelayState() == WorkerStatus::Disconnected;
    }
    EXPECT_EQ(dropped, c.dropped);
    EXPECT_GE(clock.Now() - t0, c.notBefore);
    if (c.dropped) {
      EXPECT_GE(relays->conns.back()->Closes(), 1) << "the stale relayed link is closed";
    }
    conn->Close(false);
  }
}

// ---------------------------------------------------------------------------
// Keepalive arming

TEST_F(ConnTest, KeepaliveArming) {
  struct Case {
    const char* name;
    bool controlling;
    std::optional<Duration> handshakeAt;  // after the first endpoint update
    Duration wantOnBy;
    Duration notBefore;
  };
  for (const Case& c : {Case{"handshake, controlling", true, 1s, 1260ms, 990ms},
                        Case{"handshake, other side", false, 1s, 1260ms, 990ms},
                        Case{"no handshake, controlling", true, std::nullopt, 2010ms, 1990ms},
                        Case{"no handshake, other side", false, std::nullopt, 10010ms, 9990ms}}) {
    SCOPED_TRACE(c.name);
    wg = std::make_shared<FakeWGIface>();
    relayOnlyUp();
    open(c.controlling);
    answer(kPeerRelay);
    ASSERT_EQ(wg->TakeUpdates().size(), 1u);
    const MonoTime t0 = clock.Now();
    std::optional<Duration> onAt;
    while (clock.Now() - t0 < 11s && !onAt) {
      if (c.handshakeAt && clock.Now() - t0 >= *c.handshakeAt) wg->SetHandshake(kRemote, clock.WallNow());
      advance(10ms);
      for (const auto& u : wg->TakeUpdates()) {
        if (u.keepAlive == 25s && !u.endpoint && !u.psk) onAt = clock.Now() - t0;
      }
    }
    ASSERT_TRUE(onAt.has_value());
    EXPECT_LE(*onAt, c.wantOnBy);
    EXPECT_GE(*onAt, c.notBefore);
    conn->Close(false);
  }
}

TEST_F(ConnTest, KeepaliveStaysOffWhenClosedDuringArming) {
  relayOnlyUp();
  open(false);
  answer(kPeerRelay);
  wg->TakeUpdates();
  advance(1s);
  conn->Close(false);
  advance(12s, 100ms);
  for (const auto& u : wg->TakeUpdates()) EXPECT_NE(u.keepAlive, 25s);
}

}  // namespace
}  // namespace vl::peerconn
