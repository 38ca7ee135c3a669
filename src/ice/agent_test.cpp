// Two agents through the in-memory network with NATs, on a FakeClock:
//
//   A 10.0.0.2 ─ NAT 198.51.100.1 ─┬─ STUN 192.0.2.10:3478
//   B 10.0.1.2 ─ NAT 203.0.113.1 ──┘
//
// Candidates trickle from one agent's handler into the other; A dials and B
// accepts with their outcomes posted to the manual executor, which runs the
// agents' strands too, on the test's own thread as it advances the clock.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <random>
#include <thread>

#include "ice/ice.h"
#include "ice/stun/stun.h"
#include "ice/testing/fake_network.h"
#include "platform/core/executor.h"

namespace vl::ice {
namespace {

using namespace std::chrono_literals;
using testing::FakeNetwork;
using testing::NATType;

const AddrPort kStun = *AddrPort::Parse("192.0.2.10:3478");

struct Peer {
  std::shared_ptr<Net> net;
  std::shared_ptr<testing::FakeUDPMux> mux;  // the shared socket, when used
  std::unique_ptr<Agent> agent;
  std::string ufrag, pwd;
  std::mutex mu;
  std::vector<std::pair<ConnectionState, MonoTime>> states;
  std::vector<Candidate> candidates;
  bool gathered = false;
  std::vector<Duration> rtts;
  std::optional<CandidatePair> selected;

  std::vector<ConnectionState> States() {
    std::lock_guard l(mu);
    std::vector<ConnectionState> out;
    for (auto& [s, t] : states) out.push_back(s);
    return out;
  }
  std::optional<MonoTime> When(ConnectionState s) {
    std::lock_guard l(mu);
    for (auto& [st, t] : states) {
      if (st == s) return t;
    }
    return std::nullopt;
  }
};

struct World {
  FakeClock clock;
  ManualExecutor exec;  // under every agent's strand, run by Step
  std::shared_ptr<FakeNetwork> network = std::make_shared<FakeNetwork>(clock);
  Peer a, b;
  Timings timings;

  explicit World(NATType nat = NATType::PortRestricted) {
    network->AddNAT("a", IPAddr::V4(198, 51, 100, 1), nat);
    network->AddNAT("b", IPAddr::V4(203, 0, 113, 1), nat);
    network->AddStunServer(kStun);
    a.net = network->AddHost("a", {IPAddr::V4(10, 0, 0, 2)});
    b.net = network->AddHost("b", {IPAddr::V4(10, 0, 1, 2)});
    a.ufrag = "ufragAAAAAAAAAAA";
    b.ufrag = "ufragBBBBBBBBBBB";
    a.pwd = "passwordAAAAAAAAAAAAAAAAAAAAAAAA";
    b.pwd = "passwordBBBBBBBBBBBBBBBBBBBBBBBB";
  }
  ~World() {
    // Connections go before their agents, agents before the network and
    // the clock they use.
    up = {};
    a.agent.reset();
    b.agent.reset();
  }

  void Make(Peer& p, Peer& other) {
    AgentConfig cfg;
    cfg.urls = {*URL::Parse("stun:192.0.2.10:3478")};
    cfg.localUfrag = p.ufrag;
    cfg.localPwd = p.pwd;
    cfg.net = p.net;
    cfg.udpMux = p.mux;
    cfg.udpMuxSrflx = p.mux;
    cfg.clock = &clock;
    cfg.executor = &exec;
    cfg.timings = timings;
    auto agent = Agent::New(cfg);
    ASSERT_TRUE(agent) << agent.error().Message();
    p.agent = std::move(*agent);
    p.agent->OnCandidate([this, &p, &other](const std::optional<Candidate>& c) {
      std::lock_guard l(p.mu);
      if (!c) {
        p.gathered = true;
        return;
      }
      p.candidates.push_back(*c);
      // Trickle through the text form, as signalling would.
      auto parsed = UnmarshalCandidate(c->Marshal());
      ASSERT_TRUE(parsed);
      if (other.agent) {
        EXPECT_TRUE(other.agent->AddRemoteCandidate(*parsed));
      }
    });
    p.agent->OnConnectionStateChange([this, &p](ConnectionState s) {
      std::lock_guard l(p.mu);
      p.states.emplace_back(s, clock.Now());
    });
    p.agent->OnSelectedCandidatePairChange([&p](const Candidate& local, const Candidate& remote) {
      std::lock_guard l(p.mu);
      p.selected = CandidatePair{local, remote};
    });
    p.agent->OnSuccessfulSelectedPairBindingResponse([&p](Duration rtt) {
      std::lock_guard l(p.mu);
      p.rtts.push_back(rtt);
    });
  }

  // Time moves in 1 ms steps, and what the clock posted runs after each, so
  // packets are handled when they arrive (the network's latency is 5 ms).
  void Step(Duration d = 10ms) {
    for (Duration t{0}; t < d; t += 1ms) {
      clock.Advance(1ms);
      exec.RunUntilIdle();
    }
  }
  // Advances until `done` or the limit of simulated time.
  bool RunUntil(const std::function<bool()>& done, Duration limit) {
    for (Duration t{0}; t < limit; t += 10ms) {
      if (done()) return true;
      Step();
    }
    return done();
  }

  void Gather() {
    Make(a, b);
    Make(b, a);
    ASSERT_TRUE(a.agent->GatherCandidates());
    ASSERT_TRUE(b.agent->GatherCandidates());
    ASSERT_TRUE(RunUntil(
        [&] {
          std::scoped_lock l(a.mu, b.mu);
          return a.gathered && b.gathered;
        },
        10s));
  }

  // The outcome of a dial or accept, posted to the test's executor.
  struct Outcome {
    std::shared_ptr<std::optional<Result<std::shared_ptr<Conn>>>> r =
        std::make_shared<std::optional<Result<std::shared_ptr<Conn>>>>();
    Agent::ConnectDone Done() const {
      return [r = r](Result<std::shared_ptr<Conn>> got) {
        EXPECT_FALSE(r->has_value()) << "completed twice";
        *r = std::move(got);
      };
    }
    bool Ready() const { return r->has_value(); }
    Result<std::shared_ptr<Conn>> get() const { return r->has_value() ? **r : Fail("no outcome yet"); }
  };
  struct Dialed {
    Outcome a, b;
  };
  Dialed Connect(const Context& ctx = Context::Background()) {
    Dialed d;
    a.agent->DialAsync(ctx, exec, b.ufrag, b.pwd, d.a.Done());
    b.agent->AcceptAsync(ctx, exec, a.ufrag, a.pwd, d.b.Done());
    return d;
  }
  // Gathers, connects (the connections kept in `up`) and lets the pair run
  // three seconds.
  void ConnectAndSettle() {
    Gather();
    up = Connect();
    ASSERT_TRUE(RunUntil([&] { return up.a.Ready() && up.b.Ready(); }, 15s));
    ASSERT_TRUE(up.a.get());
    ASSERT_TRUE(up.b.get());
    RunUntil([] { return false; }, 3s);
  }
  Dialed up;
};

TEST(Agent, ConnectsThroughConeNatsAndCarriesData) {
  World w;
  w.Gather();
  for (Peer* p : {&w.a, &w.b}) {
    std::lock_guard l(p->mu);
    ASSERT_EQ(p->candidates.size(), 2u);
    EXPECT_EQ(p->candidates[0].type, CandidateType::Host);
    EXPECT_EQ(p->candidates[1].type, CandidateType::ServerReflexive);
  }
  auto d = w.Connect();
  EXPECT_FALSE(d.a.Ready()) << "a dial completes only by a post";
  ASSERT_TRUE(w.RunUntil([&] { return d.a.Ready() && d.b.Ready(); }, 15s));
  EXPECT_EQ(w.a.agent->State(), ConnectionState::Connected);
  EXPECT_EQ(w.b.agent->State(), ConnectionState::Connected);
  auto ca = d.a.get();
  auto cb = d.b.get();
  ASSERT_TRUE(ca) << ca.error().Message();
  ASSERT_TRUE(cb) << cb.error().Message();
  w.exec.RunUntilIdle();

  auto pair = w.a.agent->GetSelectedCandidatePair();
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->local.type, CandidateType::ServerReflexive);
  EXPECT_EQ(pair->remote.type, CandidateType::ServerReflexive);
  EXPECT_EQ(pair->remote.address, "203.0.113.1");
  EXPECT_EQ((*ca)->RemoteAddr().String(), pair->remote.address + ":" + std::to_string(pair->remote.port));
  {
    std::lock_guard l(w.a.mu);
    ASSERT_TRUE(w.a.selected);
    EXPECT_EQ(w.a.selected->remote, pair->remote);
  }
  EXPECT_EQ(w.a.States(), (std::vector{ConnectionState::Checking, ConnectionState::Connected}));
  EXPECT_EQ(w.b.States(), (std::vector{ConnectionState::Checking, ConnectionState::Connected}));

  // Data over the selected pair.
  const std::vector<uint8_t> hello = {'h', 'e', 'l', 'l', 'o'};
  ASSERT_TRUE((*ca)->Write(hello));
  w.Step();
  auto done = Context::WithCancel(Context::Background());
  done.cancel();
  std::vector<uint8_t> buf(64);
  auto n = (*cb)->Read(done.ctx, buf);
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n)), hello);

  // Round trips of the keepalives on the selected pair: a keepalive period
  // apart, 10 ms each.
  size_t before;
  {
    std::lock_guard l(w.a.mu);
    before = w.a.rtts.size();
  }
  w.RunUntil([] { return false; }, 12s);
  std::lock_guard l(w.a.mu);
  EXPECT_EQ(w.a.rtts.size() - before, static_cast<size_t>(12s / Timings{}.keepaliveInterval));
  for (Duration r : w.a.rtts) EXPECT_EQ(r, 10ms);
}

TEST(Agent, SharedSocketMuxCarriesHostAndReflexiveCandidates) {
  World w;
  for (Peer* p : {&w.a, &w.b}) {
    auto ifaces = p->net->Interfaces();
    auto sock = p->net->ListenUDP(AddrPort((*ifaces)[0].addrs[0].Addr(), 51820));
    ASSERT_TRUE(sock);
    p->mux = std::make_shared<testing::FakeUDPMux>(*sock, w.exec);
  }
  w.Gather();
  {
    std::lock_guard l(w.a.mu);
    ASSERT_EQ(w.a.candidates.size(), 2u);
    EXPECT_EQ(w.a.candidates[0].Marshal().substr(w.a.candidates[0].Marshal().find(' ')),
              " 1 udp 2130706431 10.0.0.2 51820 typ host");
    // The reflexive candidate's base is the shared socket.
    EXPECT_EQ(w.a.candidates[1].relatedAddress, "10.0.0.2");
    EXPECT_EQ(w.a.candidates[1].relatedPort, 51820);
  }
  EXPECT_EQ(w.a.mux->Conns(), 2u);  // the agent's and the STUN server's
  auto d = w.Connect();
  ASSERT_TRUE(w.RunUntil([&] { return d.a.Ready() && d.b.Ready(); }, 15s));
  ASSERT_TRUE(d.a.get());
  ASSERT_TRUE(d.b.get());
  auto pair = w.b.agent->GetSelectedCandidatePair();
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->remote.address, "198.51.100.1");
  ASSERT_TRUE(w.a.agent->Close());
  EXPECT_EQ(w.a.mux->Conns(), 0u);
}

// The dialer selects while every check of the accepting side is lost: its
// first data is kept on the pair the acceptor answered, and read once the
// acceptor's own check gets through and its accept completes.
TEST(Agent, EarlyDataOnAPairWhoseOwnCheckWasLostIsKept) {
  World w;
  w.Gather();
  std::atomic<bool> lose{true};
  const IPAddr bPublic = IPAddr::V4(203, 0, 113, 1);
  // Lost behind B's NAT, so the NAT has mapped them and lets A's checks in.
  w.network->SetDropFilter([&](const AddrPort& from, const AddrPort&, std::span<const uint8_t> bytes) {
    if (!lose || from.Addr() != bPublic) return false;
    auto m = stun::Message::Parse(bytes);
    return m && m->GetClass() == stun::Class::Request;
  });
  auto d = w.Connect();
  ASSERT_TRUE(w.RunUntil([&] { return d.a.Ready(); }, 15s));
  auto ca = d.a.get();
  ASSERT_TRUE(ca) << ca.error().Message();
  EXPECT_FALSE(d.b.Ready()) << "B selected without a check of its own";
  const std::vector<uint8_t> early = {'e', 'a', 'r', 'l', 'y'};
  ASSERT_TRUE((*ca)->Write(early));
  w.Step(20ms);
  lose = false;
  ASSERT_TRUE(w.RunUntil([&] { return d.b.Ready(); }, 15s));
  auto cb = d.b.get();
  ASSERT_TRUE(cb) << cb.error().Message();
  auto done = Context::WithCancel(Context::Background());
  done.cancel();
  std::vector<uint8_t> buf(64);
  auto n = (*cb)->Read(done.ctx, buf);
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n)), early);
}

TEST(Agent, CutPathGivesDisconnectedThenFailed) {
  World w;
  w.timings.keepaliveInterval = 2s;
  w.timings.disconnectedTimeout = 5s;
  w.timings.failedTimeout = 7s;
  ASSERT_NO_FATAL_FAILURE(w.ConnectAndSettle());
  const MonoTime cut = w.clock.Now();
  w.network->SetDropFilter([](const AddrPort&, const AddrPort&, std::span<const uint8_t>) { return true; });
  ASSERT_TRUE(w.RunUntil([&] { return w.a.When(ConnectionState::Failed).has_value(); }, 20s));
  auto disconnected = w.a.When(ConnectionState::Disconnected);
  auto failed = w.a.When(ConnectionState::Failed);
  ASSERT_TRUE(disconnected);
  EXPECT_GT(*disconnected - cut, 3s);
  EXPECT_LE(*disconnected - cut, 5s + 10ms);
  EXPECT_NEAR(std::chrono::duration<double>(*failed - *disconnected).count(), 7.0, 0.011);
  EXPECT_EQ(w.a.States(), (std::vector{ConnectionState::Checking, ConnectionState::Connected,
                                       ConnectionState::Disconnected, ConnectionState::Failed}));
}

// The default periods: a path that loses one datagram in ten (two lossy
// links) stays Connected for minutes, and a cut one reads as Disconnected
// within about three seconds, which is what moves a peer to its relay.
TEST(Agent, DefaultLivenessRidesOutLossAndNoticesACutSoon) {
  World w;
  ASSERT_NO_FATAL_FAILURE(w.ConnectAndSettle());

  // The filter sees a datagram once more as it leaves its LAN: only the
  // outside copy is lost.
  std::minstd_rand lose(44);
  w.network->SetDropFilter([&](const AddrPort& from, const AddrPort&, std::span<const uint8_t>) {
    const bool inside = from.Addr() == IPAddr::V4(10, 0, 0, 2) || from.Addr() == IPAddr::V4(10, 0, 1, 2);
    return !inside && lose() % 10 == 0;
  });
  w.RunUntil([] { return false; }, 3min);
  for (Peer* p : {&w.a, &w.b}) {
    EXPECT_EQ(p->States(), (std::vector{ConnectionState::Checking, ConnectionState::Connected}))
        << "a lossy path was given up";
  }

  const MonoTime cut = w.clock.Now();
  w.network->SetDropFilter([](const AddrPort&, const AddrPort&, std::span<const uint8_t>) { return true; });
  ASSERT_TRUE(w.RunUntil(
      [&] { return w.a.When(ConnectionState::Disconnected) && w.b.When(ConnectionState::Disconnected); }, 20s));
  for (Peer* p : {&w.a, &w.b}) EXPECT_LE(*p->When(ConnectionState::Disconnected) - cut, 3s + 10ms);
}

TEST(Agent, SymmetricNatsWithoutRelayFail) {
  World w(NATType::Symmetric);
  w.Gather();
  auto d = w.Connect();
  ASSERT_TRUE(w.RunUntil([&] { return d.a.Ready() && d.b.Ready(); }, 15s));
  auto ca = d.a.get();
  auto cb = d.b.get();
  ASSERT_FALSE(ca);
  ASSERT_FALSE(cb);
  EXPECT_EQ(ca.error().Message(), "the ICE connection failed");
  w.exec.RunUntilIdle();
  EXPECT_EQ(w.a.agent->State(), ConnectionState::Failed);
  EXPECT_EQ(w.b.States().back(), ConnectionState::Failed);
}

TEST(Agent, EndedDialLeavesTheAgentFailedAndCloseIsFinal) {
  World w;
  w.Gather();
  auto dial = Context::WithCancel(Context::Background());
  // Only A dials: nobody answers, and the dial is cancelled.
  World::Outcome f;
  w.a.agent->DialAsync(dial.ctx, w.exec, w.b.ufrag, w.b.pwd, f.Done());
  w.RunUntil([] { return false; }, 1s);
  EXPECT_FALSE(f.Ready());
  dial.cancel();
  w.exec.RunUntilIdle();
  auto r = f.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrCanceled));
  EXPECT_EQ(w.a.agent->State(), ConnectionState::Failed);
  // A second dial is refused, also by a post.
  World::Outcome again;
  w.a.agent->DialAsync(Context::Background(), w.exec, w.b.ufrag, w.b.pwd, again.Done());
  EXPECT_FALSE(again.Ready());
  w.exec.RunUntilIdle();
  ASSERT_TRUE(again.Ready());
  EXPECT_FALSE(again.get());

  // An accept that is waiting when the agent closes ends with the close.
  World::Outcome g;
  w.b.agent->AcceptAsync(Context::Background(), w.exec, w.a.ufrag, w.a.pwd, g.Done());
  w.RunUntil([] { return false; }, 100ms);
  ASSERT_TRUE(w.b.agent->Close());
  w.exec.RunUntilIdle();
  auto rb = g.get();
  ASSERT_FALSE(rb);
  EXPECT_EQ(rb.error().Message(), "the ICE agent is closed");
  World::Outcome afterClose;
  w.b.agent->AcceptAsync(Context::Background(), w.exec, w.a.ufrag, w.a.pwd, afterClose.Done());
  w.exec.RunUntilIdle();
  ASSERT_TRUE(afterClose.Ready());
  EXPECT_EQ(afterClose.get().error().Message(), "the ICE agent is closed");

  // An agent destroyed with a dial waiting posts its end once; the dial's
  // context ending afterwards changes nothing.
  World other;
  other.Gather();
  auto late = Context::WithCancel(Context::Background());
  World::Outcome h;
  other.a.agent->DialAsync(late.ctx, other.exec, other.b.ufrag, other.b.pwd, h.Done());
  other.RunUntil([] { return false; }, 100ms);
  other.a.agent.reset();
  late.cancel();
  other.exec.RunUntilIdle();
  ASSERT_TRUE(h.Ready());
  EXPECT_EQ(h.get().error().Message(), "the ICE agent is closed");
  w.exec.RunUntilIdle();
  EXPECT_EQ(w.b.States().back(), ConnectionState::Closed);
  EXPECT_FALSE(w.b.agent->AddRemoteCandidate(w.a.candidates.front()));
  EXPECT_FALSE(w.b.agent->GatherCandidates());
  EXPECT_TRUE(w.b.agent->Close());
}

// Whatever ends a gathering or a dial without a connection, the state
// handler hears Failed, so the owner drops the agent and makes a new one.
TEST(Agent, FailedGatheringOrDialReportsFailed) {
  {
    SCOPED_TRACE("gathering finds no candidate");
    World w;
    w.a.net = w.network->AddHost("a", {});  // no interface address
    w.Make(w.a, w.b);
    ASSERT_TRUE(w.a.agent->GatherCandidates());
    ASSERT_TRUE(w.RunUntil([&] { return w.a.agent->State() == ConnectionState::Failed; }, 10s));
    w.exec.RunUntilIdle();
    EXPECT_EQ(w.a.States(), (std::vector{ConnectionState::Failed}));
  }
  struct Case {
    const char* name;
    std::string ufrag, pwd;
  } cases[] = {
      {"remote credentials missing", "ufragBBBBBBBBBBB", ""},
      {"remote user fragment missing", "", "passwordBBBBBBBBBBBBBBBBBBBBBBBB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    w.Gather();
    World::Outcome r;
    w.a.agent->DialAsync(Context::Background(), w.exec, c.ufrag, c.pwd, r.Done());
    EXPECT_EQ(w.a.agent->State(), ConnectionState::Failed);
    w.exec.RunUntilIdle();
    ASSERT_TRUE(r.Ready());
    EXPECT_FALSE(r.get());
    EXPECT_EQ(w.a.States(), (std::vector{ConnectionState::Failed}));
  }
}

TEST(Agent, DestructionWaitsForAHandlerRunningOnAnotherThread) {
  World w;
  WorkerPool pool(1);
  AgentConfig cfg;
  cfg.localUfrag = w.a.ufrag;
  cfg.localPwd = w.a.pwd;
  cfg.net = w.a.net;
  cfg.clock = &w.clock;
  cfg.executor = &pool;
  auto made = Agent::New(cfg);
  ASSERT_TRUE(made) << made.error().Message();
  std::unique_ptr<Agent> agent = std::move(*made);
  std::latch entered(1);
  std::atomic<bool> release{false}, finished{false};
  agent->OnConnectionStateChange([&](ConnectionState s) {
    if (s != ConnectionState::Closed) return;
    entered.count_down();
    while (!release) std::this_thread::yield();
    finished = true;
  });
  ASSERT_TRUE(agent->Close());
  entered.wait();
  std::atomic<bool> destroyed{false};
  std::thread destroyer([&] {
    agent.reset();
    destroyed = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(destroyed.load()) << "the agent went while its handler ran";
  release = true;
  destroyer.join();
  EXPECT_TRUE(finished.load());
}

}  // namespace
}  // namespace vl::ice
