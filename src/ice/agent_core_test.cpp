// The protocol core on simulated time: two cores joined by a tiny wire that
// moves each transmit to the socket bound to its destination after 10 ms.
#include "ice/agent_core.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace vl::ice {
namespace {

using namespace std::chrono_literals;
using stun::Builder;
using stun::Class;
using stun::Method;

struct Node {
  explicit Node(CoreConfig cfg) : core(std::move(cfg)) {}
  AgentCore core;
  std::map<SocketID, AddrPort> sockets;
  std::vector<std::pair<MonoTime, CoreEvent>> events;
  std::vector<Transmit> sent;  // everything it sent, for inspection

  std::vector<ConnectionState> States() const {
    std::vector<ConnectionState> out;
    for (const auto& [t, e] : events) {
      if (auto* s = std::get_if<EvState>(&e)) out.push_back(s->state);
    }
    return out;
  }
  std::optional<MonoTime> When(ConnectionState s) const {
    for (const auto& [t, e] : events) {
      if (auto* st = std::get_if<EvState>(&e); st && st->state == s) return t;
    }
    return std::nullopt;
  }
  std::vector<Candidate> Candidates() const {
    std::vector<Candidate> out;
    for (const auto& [t, e] : events) {
      if (auto* c = std::get_if<EvCandidate>(&e)) out.push_back(c->candidate);
    }
    return out;
  }
  size_t Count(size_t index) const {
    return std::count_if(events.begin(), events.end(), [&](const auto& e) { return e.second.index() == index; });
  }
};

CoreConfig Config(std::string ufrag, Timings t = {}) {
  CoreConfig c;
  c.localUfrag = ufrag;
  c.localPwd = ufrag + "-password-0123456789abcdef";
  c.timings = t;
  c.tieBreaker = std::hash<std::string>{}(ufrag);
  return c;
}

struct Sim {
  MonoTime now = MonoTime(std::chrono::hours(1));
  Duration latency = 10ms;
  std::vector<Node*> nodes;
  // 1:1 address translation: what a receiver sees instead of the sender's
  // address, and the reverse for packets sent to it.
  std::map<AddrPort, AddrPort> seenAs;
  std::function<bool(const AddrPort&, const AddrPort&)> drop;
  // Drops the transmits for which it returns true (after the tap saw them).
  std::function<bool(const Transmit&)> dropTransmit;
  // Sees every transmit before it is delivered.
  std::function<void(const Transmit&)> tap;
  struct Flight {
    MonoTime at;
    Node* node;
    SocketID socket;
    AddrPort from;
    std::vector<uint8_t> bytes;
  };
  std::vector<Flight> flights;

  void pump() {
    for (Node* n : nodes) {
      while (auto t = n->core.PollTransmit()) {
        n->sent.push_back(*t);
        if (tap) tap(*t);
        AddrPort from = n->sockets[t->socket];
        if (auto it = seenAs.find(from); it != seenAs.end()) from = it->second;
        AddrPort to = t->to;
        for (const auto& [inside, outside] : seenAs) {
          if (outside == to) to = inside;
        }
        if (drop && drop(from, to)) continue;
        if (dropTransmit && dropTransmit(*t)) continue;
        for (Node* m : nodes) {
          for (const auto& [id, addr] : m->sockets) {
            if (addr == to) flights.push_back(Flight{now + latency, m, id, from, t->bytes});
          }
        }
      }
      while (auto e = n->core.PollEvent()) n->events.emplace_back(now, std::move(*e));
    }
  }

  void Run(Duration d) {
    const MonoTime until = now + d;
    for (;;) {
      pump();
      std::optional<MonoTime> next;
      for (const Flight& f : flights) next = next ? std::min(*next, f.at) : f.at;
      for (Node* n : nodes) {
        if (auto t = n->core.NextTimeout()) next = next ? std::min(*next, *t) : *t;
      }
      if (!next || *next > until) break;
      now = std::max(now, *next);
      std::vector<Flight> due;
      for (auto it = flights.begin(); it != flights.end();) {
        if (it->at <= now) {
          due.push_back(std::move(*it));
          it = flights.erase(it);
        } else {
          ++it;
        }
      }
      for (Flight& f : due) f.node->core.HandleReceive(now, f.socket, f.from, f.bytes);
      for (Node* n : nodes) {
        if (auto t = n->core.NextTimeout(); t && *t <= now) n->core.HandleTimeout(now);
      }
    }
    now = until;
    pump();
  }
};

const AddrPort kA = *AddrPort::Parse("192.0.2.1:5000");
const AddrPort kB = *AddrPort::Parse("192.0.2.2:6000");

// Two nodes with one host socket each; candidates exchanged as given.
struct Pair {
  Node a, b;
  Sim sim;
  explicit Pair(Timings t = {}) : Pair(Config("aaaa", t), Config("bbbb", t)) {}
  Pair(CoreConfig ca, CoreConfig cb) : a(std::move(ca)), b(std::move(cb)) {
    sim.nodes = {&a, &b};
    a.sockets[1] = kA;
    b.sockets[1] = kB;
    a.core.AddSocket(1, kA);
    b.core.AddSocket(1, kB);
    a.core.AddHostCandidates(sim.now, 1, {kA});
    b.core.AddHostCandidates(sim.now, 1, {kB});
    a.core.FinishGathering(sim.now);
    b.core.FinishGathering(sim.now);
  }
  void Exchange(bool toA = true, bool toB = true) {
    if (toB) {
      for (const Candidate& c : a.core.LocalCandidates()) ASSERT_TRUE(b.core.AddRemoteCandidate(sim.now, c));
    }
    if (toA) {
      for (const Candidate& c : b.core.LocalCandidates()) ASSERT_TRUE(a.core.AddRemoteCandidate(sim.now, c));
    }
  }
  void Start(bool aControlling = true, bool bControlling = false) {
    ASSERT_TRUE(a.core.StartChecking(sim.now, aControlling, "bbbb", "bbbb-password-0123456789abcdef"));
    ASSERT_TRUE(b.core.StartChecking(sim.now, bControlling, "aaaa", "aaaa-password-0123456789abcdef"));
  }
};

// The periods these tests were written for; the defaults are shorter.
Timings SlowKeepalive() {
  Timings t;
  t.keepaliveInterval = 4s;
  t.disconnectedTimeout = 6s;
  t.failedTimeout = 6s;
  return t;
}

TEST(AgentCore, ConnectsHostToHostAndKeepsAlive) {
  Pair p(SlowKeepalive());
  p.Exchange();
  p.Start();
  p.sim.Run(1s);
  EXPECT_EQ(p.a.core.State(), ConnectionState::Connected);
  EXPECT_EQ(p.b.core.State(), ConnectionState::Connected);
  ASSERT_TRUE(p.a.core.SelectedPair());
  EXPECT_EQ(p.a.core.SelectedPair()->remote.address, "192.0.2.2");
  EXPECT_EQ(p.b.core.SelectedPair()->remote.port, 5000);
  EXPECT_EQ(p.a.States(), (std::vector{ConnectionState::Checking, ConnectionState::Connected}));

  // Keepalive Binding requests every 4 s on the selected pair, each answered
  // with a round-trip report of two hops.
  const size_t rttBefore = p.a.Count(4);
  const size_t sentBefore = p.a.sent.size();
  p.sim.Run(20s);
  EXPECT_EQ(p.a.Count(4) - rttBefore, 5u);
  for (const auto& [t, e] : p.a.events) {
    if (auto* r = std::get_if<EvRTT>(&e)) {
      EXPECT_EQ(r->rtt, 20ms);
    }
  }
  size_t requests = 0;
  for (size_t i = sentBefore; i < p.a.sent.size(); ++i) {
    auto m = stun::Message::Parse(p.a.sent[i].bytes);
    ASSERT_TRUE(m);
    if (m->GetClass() == Class::Request) {
      ++requests;
      EXPECT_EQ(p.a.sent[i].to, kB);
      EXPECT_FALSE(m->Has(stun::USE_CANDIDATE));
    }
  }
  EXPECT_EQ(requests, 5u);
  EXPECT_EQ(p.a.core.State(), ConnectionState::Connected);
}

TEST(AgentCore, SilenceGivesDisconnectedThenFailedAfterTheConfiguredTimes) {
  Timings t;
  t.keepaliveInterval = 1s;
  t.disconnectedTimeout = 3s;
  t.failedTimeout = 5s;
  Pair p(t);
  p.Exchange();
  p.Start();
  p.sim.Run(2s);
  ASSERT_EQ(p.a.core.State(), ConnectionState::Connected);
  const MonoTime cut = p.sim.now;
  p.sim.drop = [](const AddrPort&, const AddrPort&) { return true; };
  p.sim.Run(20s);
  auto disconnected = p.a.When(ConnectionState::Disconnected);
  auto failed = p.a.When(ConnectionState::Failed);
  ASSERT_TRUE(disconnected && failed);
  // Silence counts from the last answer, at most one keepalive before the cut.
  EXPECT_GT(*disconnected - cut, 2s);
  EXPECT_LE(*disconnected - cut, 3s);
  EXPECT_EQ(*failed - *disconnected, 5s);
  EXPECT_EQ(p.a.States().back(), ConnectionState::Failed);
  EXPECT_EQ(p.b.States(), (std::vector{ConnectionState::Checking, ConnectionState::Connected,
                                       ConnectionState::Disconnected, ConnectionState::Failed}));
  // Nothing more once failed: no keepalives, no timers.
  const size_t sent = p.a.sent.size();
  p.sim.Run(10s);
  EXPECT_EQ(p.a.sent.size(), sent);
  EXPECT_FALSE(p.a.core.NextTimeout());
}

TEST(AgentCore, DisconnectedRecoversWhenThePeerAnswersAgain) {
  Timings t;
  t.keepaliveInterval = 1s;
  t.disconnectedTimeout = 3s;
  t.failedTimeout = 5s;
  Pair p(t);
  p.Exchange();
  p.Start();
  p.sim.Run(2s);
  p.sim.drop = [](const AddrPort&, const AddrPort&) { return true; };
  p.sim.Run(4s);
  ASSERT_EQ(p.a.core.State(), ConnectionState::Disconnected);
  p.sim.drop = nullptr;
  p.sim.Run(2s);
  EXPECT_EQ(p.a.core.State(), ConnectionState::Connected);
  EXPECT_EQ(p.b.core.State(), ConnectionState::Connected);
}

TEST(AgentCore, CheckingWithoutAPathFails) {
  Pair p;  // no candidates exchanged
  p.Start();
  p.sim.Run(11s);
  EXPECT_EQ(p.a.core.State(), ConnectionState::Checking);
  p.sim.Run(1s);
  EXPECT_EQ(p.a.core.State(), ConnectionState::Failed);
  EXPECT_EQ(p.b.core.State(), ConnectionState::Failed);
}

// Checks that all gave up while the path was cut leave both sides silent;
// the peer's next offer or answer, reaching only one side, brings them
// back, and the retried checks have the whole checking time again.
TEST(AgentCore, FailedChecksGoAgainWhenThePeerSignals) {
  Pair p;
  p.Exchange();
  p.sim.drop = [](const AddrPort&, const AddrPort&) { return true; };
  p.Start();
  p.sim.Run(5s);
  p.sim.drop = nullptr;
  const size_t sentA = p.a.sent.size(), sentB = p.b.sent.size();
  p.sim.Run(5s);
  ASSERT_EQ(p.a.core.State(), ConnectionState::Checking);
  ASSERT_EQ(p.b.core.State(), ConnectionState::Checking);
  EXPECT_EQ(p.a.sent.size(), sentA) << "every check had given up";
  EXPECT_EQ(p.b.sent.size(), sentB);

  p.a.core.RetryFailedPairs(p.sim.now);
  p.sim.Run(1s);
  EXPECT_EQ(p.a.core.State(), ConnectionState::Connected);
  EXPECT_EQ(p.b.core.State(), ConnectionState::Connected);

  // Cut for good: retried at 10 s, checking ends 12 s after the retry.
  Pair q;
  q.Exchange();
  q.sim.drop = [](const AddrPort&, const AddrPort&) { return true; };
  q.Start();
  q.sim.Run(10s);
  q.a.core.RetryFailedPairs(q.sim.now);
  q.sim.Run(11900ms);
  EXPECT_EQ(q.a.core.State(), ConnectionState::Checking);
  q.sim.Run(200ms);
  EXPECT_EQ(q.a.core.State(), ConnectionState::Failed);
  ASSERT_TRUE(q.b.When(ConnectionState::Failed));
  EXPECT_EQ(*q.b.When(ConnectionState::Failed) - *q.a.When(ConnectionState::Checking), 12s)
      << "b, not retried, keeps its first time";
}

TEST(AgentCore, LearnsPeerReflexiveCandidates) {
  Pair p;
  // A sits behind a 1:1 translation and signals nothing B could reach.
  const AddrPort outside = *AddrPort::Parse("198.51.100.1:7000");
  p.sim.seenAs[kA] = outside;
  p.Exchange(/*toA=*/true, /*toB=*/false);
  p.Start();
  p.sim.Run(3s);
  ASSERT_EQ(p.a.core.State(), ConnectionState::Connected);
  ASSERT_EQ(p.b.core.State(), ConnectionState::Connected);
  EXPECT_EQ(p.b.core.SelectedPair()->remote.type, CandidateType::PeerReflexive);
  EXPECT_EQ(p.b.core.SelectedPair()->remote.address, "198.51.100.1");
  // A learnt its own outside address from B's answer.
  EXPECT_EQ(p.a.core.SelectedPair()->local.type, CandidateType::PeerReflexive);
  EXPECT_EQ(p.a.core.SelectedPair()->local.port, 7000);
  // Peer-reflexive local candidates are not announced.
  EXPECT_EQ(p.a.core.LocalCandidates().size(), 1u);
}

TEST(AgentCore, RoleConflictIsResolved) {
  for (bool controlling : {true, false}) {
    Pair p;
    p.Exchange();
    p.Start(controlling, controlling);
    p.sim.Run(5s);
    EXPECT_EQ(p.a.core.State(), ConnectionState::Connected) << controlling;
    EXPECT_EQ(p.b.core.State(), ConnectionState::Connected) << controlling;
    EXPECT_NE(p.a.core.Controlling(), p.b.core.Controlling()) << controlling;
  }
}

bool IsRequest(const Transmit& t, uint16_t attr = 0) {
  auto m = stun::Message::Parse(t.bytes);
  return m && m->GetClass() == Class::Request && (attr == 0 || m->Has(attr));
}

// A check from the peer for a pair whose own check is in flight triggers a
// new check of that pair, so a lost first check costs one round trip, not
// the 500 ms retransmission.
TEST(AgentCore, LostFirstCheckIsReplacedWhenThePeersCheckArrives) {
  Pair p;
  p.Exchange();
  int fromA = 0;
  // Both nodes send from socket 1: A's requests are those to B.
  p.sim.dropTransmit = [&](const Transmit& t) { return t.to == kB && IsRequest(t) && fromA++ == 0; };
  const MonoTime start = p.sim.now;
  p.Start();
  p.sim.Run(2s);
  ASSERT_EQ(fromA > 0, true);
  ASSERT_EQ(p.a.core.State(), ConnectionState::Connected);
  ASSERT_EQ(p.b.core.State(), ConnectionState::Connected);
  EXPECT_LT(*p.a.When(ConnectionState::Connected) - start, 200ms);
  EXPECT_LT(*p.b.When(ConnectionState::Connected) - start, 200ms);
}

// After a role switch every check the agent sends claims its new role: a check
// in flight when it switched is not retransmitted with the old one (which
// would cost a role-conflict round trip). The winner has a second address, so
// the loser checks two pairs; its first check on the first pair is lost and
// nothing of the winner's arrives on that pair, so the retransmission of that
// check is the only check left there. The switch comes from the winner's check
// on the other pair, or from its role-conflict answer to the loser's check on
// the other pair.
TEST(AgentCore, ChecksInFlightDoNotKeepTheOldRoleAfterASwitch) {
  for (const bool switchOnAnswer : {false, true}) {
    SCOPED_TRACE(switchOnAnswer ? "switched by a role-conflict answer" : "switched by the peer's check");
    Pair p;
    const bool aWins = std::hash<std::string>{}("aaaa") >= std::hash<std::string>{}("bbbb");
    Node& winner = aWins ? p.a : p.b;
    Node& loser = aWins ? p.b : p.a;
    const AddrPort loserAddr = aWins ? kB : kA;
    const AddrPort winnerFirst = aWins ? kA : kB;
    const AddrPort winnerSecond = *AddrPort::Parse("192.0.2.3:7000");
    winner.sockets[2] = winnerSecond;
    winner.core.AddSocket(2, winnerSecond);
    winner.core.AddHostCandidates(p.sim.now, 2, {winnerSecond});
    p.Exchange();

    // (loser's role when the check left, whether it claimed controlling)
    std::vector<std::pair<bool, bool>> loserChecks;
    size_t roleConflicts = 0;
    p.sim.tap = [&](const Transmit& t) {
      if (t.to != loserAddr && IsRequest(t)) {
        loserChecks.emplace_back(loser.core.Controlling(), IsRequest(t, stun::ICE_CONTROLLING));
      }
      auto m = stun::Message::Parse(t.bytes);
      if (t.to == loserAddr && m && m->GetClass() == Class::ErrorResponse) {
        auto ec = m->Error();
        if (ec && ec->code == stun::CODE_ROLE_CONFLICT) ++roleConflicts;
      }
    };
    p.sim.dropTransmit = [&](const Transmit& t) {
      if (!IsRequest(t)) return false;
      if (t.to == loserAddr) {
        // Nothing of the winner's on the first pair; in the answer case none
        // of its checks before the loser switched.
        return t.socket == 1 || (switchOnAnswer && loser.core.Controlling());
      }
      // The loser's checks claiming the old role: lost on the first pair, and
      // on both when the switch is to come from the winner's check.
      return IsRequest(t, stun::ICE_CONTROLLING) && (t.to == winnerFirst || !switchOnAnswer);
    };
    p.Start(true, true);
    p.sim.Run(3s);
    ASSERT_FALSE(loser.core.Controlling());
    EXPECT_EQ(roleConflicts > 0, switchOnAnswer);
    EXPECT_EQ(p.a.core.State(), ConnectionState::Connected);
    EXPECT_EQ(p.b.core.State(), ConnectionState::Connected);
    ASSERT_TRUE(std::any_of(loserChecks.begin(), loserChecks.end(), [](const auto& c) { return c.first; }))
        << "the loser sent no check before it switched";
    for (size_t i = 0; i < loserChecks.size(); ++i) {
      const auto& [controlling, claimsControlling] = loserChecks[i];
      EXPECT_EQ(claimsControlling, controlling) << "check " << i << " of the loser claimed the other role";
    }
  }
}

// Data is taken on any valid pair: the peer may select (and send) before this
// side has selected. Data from elsewhere is still dropped.
TEST(AgentCore, DataOnAValidPairIsAcceptedBeforeSelection) {
  Pair p;
  p.Exchange();
  // No nomination reaches B, so B validates its pair but selects none.
  p.sim.dropTransmit = [&](const Transmit& t) { return IsRequest(t, stun::USE_CANDIDATE); };
  const std::vector<uint8_t> data = {0x17, 0x03, 0x03, 0x00, 0x01};
  const AddrPort stranger = *AddrPort::Parse("192.0.2.9:9000");
  auto delivered = [&](const AddrPort& from) {
    const size_t before = p.b.Count(5);
    p.b.core.HandleReceive(p.sim.now, 1, from, data);
    p.sim.Run(1ms);
    return p.b.Count(5) - before;
  };
  EXPECT_EQ(delivered(kA), 0u) << "no valid pair yet";
  p.Start();
  p.sim.Run(1s);
  ASSERT_FALSE(p.b.core.SelectedPair());
  EXPECT_EQ(delivered(kA), 1u);
  EXPECT_EQ(delivered(stranger), 0u);
  EXPECT_EQ(p.b.core.Stats().dataDropped, 2u);
}

// Before B has a valid pair, data from A is taken on a pair whose check from
// A it answered (A may have selected it) or whose own check is in flight
// (its answer may be late or lost); data from elsewhere is still dropped.
TEST(AgentCore, DataOnAPairBeingCheckedIsAcceptedBeforeItIsValid) {
  struct Case {
    const char* name;
    bool loseChecksOfB;    // B answers A, but A never hears B's checks
    bool loseAllOfA;       // B's checks stay in flight, unanswered
  } cases[] = {
      {"B answered A's check, B's own checks lost", true, false},
      {"B's check in flight, nothing of A's arrives", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    p.Exchange();
    p.sim.dropTransmit = [&](const Transmit& t) {
      if (c.loseChecksOfB && t.to == kA && IsRequest(t)) return true;
      return c.loseAllOfA && t.to == kB;
    };
    const std::vector<uint8_t> data = {0x17, 0x03, 0x03, 0x00, 0x01};
    auto delivered = [&](const AddrPort& from) {
      const size_t before = p.b.Count(5);
      p.b.core.HandleReceive(p.sim.now, 1, from, data);
      p.sim.Run(1ms);
      return p.b.Count(5) - before;
    };
    p.Start();
    p.sim.Run(300ms);
    ASSERT_FALSE(p.b.core.SelectedPair());
    EXPECT_EQ(delivered(kA), 1u);
    EXPECT_EQ(delivered(*AddrPort::Parse("192.0.2.9:9000")), 0u);
  }
}

TEST(AgentCore, ServerReflexiveAnswerMustMatchAnOutstandingRequest) {
  Node n(Config("aaaa"));
  MonoTime now = MonoTime(std::chrono::hours(1));
  const AddrPort local = *AddrPort::Parse("0.0.0.0:51820");
  const AddrPort server = *AddrPort::Parse("192.0.2.9:3478");
  n.core.AddSocket(1, local);
  n.core.AddHostCandidates(now, 1, {*AddrPort::Parse("10.0.0.2:51820")});
  n.core.StartServerReflexive(now, 1, 1, server);
  n.core.FinishGathering(now);
  std::optional<Transmit> request;
  while (auto t = n.core.PollTransmit()) request = t;
  ASSERT_TRUE(request);
  EXPECT_EQ(request->to, server);
  const auto id = stun::Message::Parse(request->bytes)->Transaction();

  auto answer = [&](const stun::TransactionID& tid, const AddrPort& mapped) {
    Builder b(Method::Binding, Class::SuccessResponse, tid);
    b.AddXorAddress(stun::XOR_MAPPED_ADDRESS, mapped).AddFingerprint();
    return std::move(b).Finish();
  };
  const AddrPort spoofed = *AddrPort::Parse("203.0.113.66:1");
  // A forged answer with another transaction id, and the right id from
  // another address: neither is believed.
  n.core.HandleReceive(now, 1, server, answer(stun::NewTransactionID(), spoofed));
  n.core.HandleReceive(now, 1, *AddrPort::Parse("192.0.2.10:3478"), answer(id, spoofed));
  EXPECT_EQ(n.core.LocalCandidates().size(), 1u);
  EXPECT_EQ(n.core.Stats().unmatched, 2u);

  const AddrPort mapped = *AddrPort::Parse("198.51.100.4:40001");
  n.core.HandleReceive(now, 1, server, answer(id, mapped));
  auto cands = n.core.LocalCandidates();
  ASSERT_EQ(cands.size(), 2u);
  EXPECT_EQ(cands[1].type, CandidateType::ServerReflexive);
  EXPECT_EQ(cands[1].address, "198.51.100.4");
  EXPECT_EQ(cands[1].port, 40001);
  EXPECT_EQ(cands[1].relatedAddress, "0.0.0.0");
  EXPECT_EQ(cands[1].relatedPort, 51820);
  // A late duplicate changes nothing.
  n.core.HandleReceive(now, 1, server, answer(id, spoofed));
  EXPECT_EQ(n.core.LocalCandidates().size(), 2u);
  std::vector<CoreEvent> events;
  while (auto e = n.core.PollEvent()) events.push_back(std::move(*e));
  ASSERT_EQ(events.size(), 3u);  // host, srflx, end of gathering
  EXPECT_TRUE(std::holds_alternative<EvGatheringDone>(events[2]));
}

TEST(AgentCore, GatheringThatFindsNothingFails) {
  CoreConfig cfg = Config("aaaa");
  cfg.candidateTypes = {CandidateType::Relay};
  Node n(cfg);
  MonoTime now = MonoTime(std::chrono::hours(1));
  n.core.AddSocket(7, *AddrPort::Parse("10.0.0.2:40000"));
  URL url = *URL::Parse("turn:192.0.2.9:3478");
  url.username = "u";
  url.password = "p";
  n.core.StartRelay(now, 7, *AddrPort::Parse("192.0.2.9:3478"), url);
  n.core.FinishGathering(now);
  for (int i = 0; i < 100 && n.core.State() != ConnectionState::Failed; ++i) {
    while (n.core.PollTransmit()) {
    }
    now = *n.core.NextTimeout();
    n.core.HandleTimeout(now);
  }
  EXPECT_EQ(n.core.State(), ConnectionState::Failed);
  std::vector<CoreEvent> events;
  while (auto e = n.core.PollEvent()) events.push_back(std::move(*e));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<EvGatheringDone>(events[0]));
  EXPECT_EQ(std::get<EvState>(events[1]).state, ConnectionState::Failed);
}

// A TURN server that grants the allocation after the gathering gave up on it
// gets it back at once (a Refresh with lifetime 0) instead of keeping it
// until it expires.
TEST(AgentCore, RelayGrantedAfterGatheringGaveUpIsReleased) {
  CoreConfig cfg = Config("aaaa");
  cfg.candidateTypes = {CandidateType::Relay};
  Node n(cfg);
  MonoTime now = MonoTime(std::chrono::hours(1));
  const AddrPort server = *AddrPort::Parse("192.0.2.9:3478");
  n.core.AddSocket(7, *AddrPort::Parse("10.0.0.2:40000"));
  URL url = *URL::Parse("turn:192.0.2.9:3478");
  url.username = "u";
  url.password = "p";
  n.core.StartRelay(now, 7, server, url);
  n.core.FinishGathering(now);
  auto request = [&]() -> std::optional<stun::Message> {
    std::optional<stun::Message> last;
    while (auto t = n.core.PollTransmit()) {
      EXPECT_EQ(t->to, server);
      if (auto m = stun::Message::Parse(t->bytes); m && m->GetClass() == Class::Request) last = *m;
    }
    return last;
  };
  auto first = request();
  ASSERT_TRUE(first && first->Is(Method::Allocate, Class::Request));
  Builder unauthorized(Method::Allocate, Class::ErrorResponse, first->Transaction());
  unauthorized.AddErrorCode(401, "Unauthorized").AddString(stun::REALM, "example.org").AddString(stun::NONCE, "n1");
  n.core.HandleReceive(now, 7, server, std::move(unauthorized).Finish());
  auto second = request();
  ASSERT_TRUE(second && second->Is(Method::Allocate, Class::Request) && second->Username());
  // No answer until the gathering has given up.
  for (int i = 0; i < 100 && n.core.State() != ConnectionState::Failed; ++i) {
    (void)request();
    now = *n.core.NextTimeout();
    n.core.HandleTimeout(now);
  }
  ASSERT_EQ(n.core.State(), ConnectionState::Failed);
  (void)request();
  Builder granted(Method::Allocate, Class::SuccessResponse, second->Transaction());
  granted.AddXorAddress(stun::XOR_RELAYED_ADDRESS, *AddrPort::Parse("192.0.2.9:50000"))
      .AddXorAddress(stun::XOR_MAPPED_ADDRESS, *AddrPort::Parse("198.51.100.1:40000"))
      .AddUint32(stun::LIFETIME, 600)
      .AddIntegrity(stun::LongTermKey("u", "example.org", "p"));
  n.core.HandleReceive(now, 7, server, std::move(granted).Finish());
  auto release = request();
  ASSERT_TRUE(release && release->Is(Method::Refresh, Class::Request));
  EXPECT_EQ(release->Uint32(stun::LIFETIME), 0u);
  EXPECT_TRUE(n.core.LocalCandidates().empty());
}

TEST(AgentCore, BadChecksAreAnsweredOrDroppedWithoutAStateChange) {
  Pair p;
  p.Exchange();
  ASSERT_TRUE(p.b.core.StartChecking(p.sim.now, false, "aaaa", "aaaa-password-0123456789abcdef"));
  while (p.b.core.PollTransmit()) {
  }
  const auto key = stun::ShortTermKey("bbbb-password-0123456789abcdef");
  auto request = [&](std::function<void(Builder&)> attrs, std::optional<std::vector<uint8_t>> mac, bool fp) {
    Builder b(Method::Binding, Class::Request, stun::NewTransactionID());
    attrs(b);
    if (mac) b.AddIntegrity(*mac);
    if (fp) b.AddFingerprint();
    return std::move(b).Finish();
  };
  auto user = [](const char* u) {
    return [u](Builder& b) { b.AddString(stun::USERNAME, u).AddUint32(stun::PRIORITY, 1); };
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    int answerCode;  // 0: no answer
  };
  const Case cases[] = {
      {"no fingerprint", request(user("bbbb:aaaa"), key, false), 0},
      {"wrong password", request(user("bbbb:aaaa"), stun::ShortTermKey("guess"), true), 401},
      {"wrong ufrag", request(user("cccc:aaaa"), key, true), 401},
      {"wrong remote ufrag", request(user("bbbb:zzzz"), key, true), 401},
      {"no integrity", request(user("bbbb:aaaa"), std::nullopt, true), 400},
      {"no priority", request([](Builder& b) { b.AddString(stun::USERNAME, "bbbb:aaaa"); }, key, true), 400},
      {"unknown attribute",
       request(
           [](Builder& b) { b.AddString(stun::USERNAME, "bbbb:aaaa").AddUint32(stun::PRIORITY, 1).AddEmpty(0x7f01); },
           key, true),
       420},
      {"answer to nothing",
       [&] {
         Builder b(Method::Binding, Class::SuccessResponse, stun::NewTransactionID());
         b.AddXorAddress(stun::XOR_MAPPED_ADDRESS, kB)
             .AddIntegrity(stun::ShortTermKey("aaaa-password-0123456789abcdef"));
         b.AddFingerprint();
         return std::move(b).Finish();
       }(),
       0},
      {"truncated", std::vector<uint8_t>{0, 1, 0, 8, 0x21, 0x12, 0xa4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0},
       0},
      {"not STUN", std::vector<uint8_t>{1, 2, 3}, 0},
  };
  for (const Case& c : cases) {
    p.b.core.HandleReceive(p.sim.now, 1, kA, c.bytes);
    EXPECT_FALSE(p.b.core.LastDrop().empty()) << c.name;
    auto t = p.b.core.PollTransmit();
    if (c.answerCode == 0) {
      EXPECT_FALSE(t) << c.name;
      continue;
    }
    ASSERT_TRUE(t) << c.name;
    auto m = stun::Message::Parse(t->bytes);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->GetClass(), Class::ErrorResponse) << c.name;
    EXPECT_EQ(m->Error()->code, c.answerCode) << c.name;
    if (c.answerCode == 420) {
      EXPECT_EQ(*m->UnknownAttributes(), std::vector<uint16_t>{0x7f01});
    }
    EXPECT_FALSE(p.b.core.PollTransmit()) << c.name;
  }
  EXPECT_EQ(p.b.core.State(), ConnectionState::Checking);
  EXPECT_FALSE(p.b.core.SelectedPair());
  const CoreStats& s = p.b.core.Stats();
  EXPECT_EQ(s.unauthenticated, 4u);
  EXPECT_EQ(s.unmatched, 1u);
  EXPECT_EQ(s.malformed, 4u);
  EXPECT_EQ(s.dataDropped, 1u);
}

TEST(AgentCore, NatOneToOneMapping) {
  struct Case {
    std::vector<std::string> entries;
    const char* local;
    const char* want;  // "" no mapping; null: the list is refused
  };
  for (const Case& c : {
           Case{{"203.0.113.1"}, "10.0.0.2", "203.0.113.1"},
           Case{{"203.0.113.1"}, "2001:db8::1", ""},
           Case{{"203.0.113.1/10.0.0.2", "203.0.113.2/10.0.0.3"}, "10.0.0.3", "203.0.113.2"},
           Case{{"203.0.113.1/10.0.0.2"}, "10.0.0.9", ""},
           Case{{"203.0.113.1", "2001:db8::9"}, "2001:db8::1", "2001:db8::9"},
           Case{{"203.0.113.1", "203.0.113.2"}, "", nullptr},
           Case{{"203.0.113.1", "203.0.113.2/10.0.0.2"}, "", nullptr},
           Case{{"203.0.113.1/2001:db8::1"}, "", nullptr},
           Case{{"nonsense"}, "", nullptr},
       }) {
    auto m = NAT1To1Mapper::Parse(c.entries);
    if (c.want == nullptr) {
      EXPECT_FALSE(m) << c.entries[0];
      continue;
    }
    ASSERT_TRUE(m) << m.error().Message();
    auto got = m->Map(*IPAddr::Parse(c.local));
    EXPECT_EQ(got ? got->String() : "", c.want) << c.local;
  }
  CoreConfig cfg = Config("aaaa");
  cfg.nat = *NAT1To1Mapper::Parse({"203.0.113.1"});
  AgentCore core(cfg);
  core.AddSocket(1, *AddrPort::Parse("10.0.0.2:51820"));
  core.AddHostCandidates(MonoTime(), 1, {*AddrPort::Parse("10.0.0.2:51820")});
  ASSERT_EQ(core.LocalCandidates().size(), 1u);
  EXPECT_EQ(core.LocalCandidates()[0].address, "203.0.113.1");
  EXPECT_EQ(core.LocalCandidates()[0].port, 51820);
}

TEST(AgentCore, RemoteCandidatesThatCannotBeUsedAreRefused) {
  Pair p;
  for (const char* line :
       {"candidate:1 1 udp 2130706431 peer.local 5000 typ host", "candidate:1 1 tcp 2130706431 192.0.2.7 5000 typ host",
        "candidate:1 2 udp 2130706431 192.0.2.7 5000 typ host", "candidate:1 1 udp 2130706431 0.0.0.0 5000 typ host",
        "candidate:1 1 udp 2130706431 192.0.2.7 0 typ host"}) {
    auto c = UnmarshalCandidate(line);
    ASSERT_TRUE(c) << line;
    EXPECT_FALSE(p.a.core.AddRemoteCandidate(p.sim.now, *c)) << line;
  }

  // Beyond the limit a new candidate is refused; the ones kept can be
  // signalled again.
  const size_t limit = CoreConfig{}.maxRemoteCandidates;
  auto host = [](size_t i) {
    return MakeCandidate(CandidateType::Host, AddrPort(*IPAddr::Parse("198.51.100.7"), static_cast<uint16_t>(1000 + i)),
                         std::nullopt, 1);
  };
  for (size_t i = 0; i < limit; ++i) ASSERT_TRUE(p.a.core.AddRemoteCandidate(p.sim.now, host(i))) << i;
  EXPECT_FALSE(p.a.core.AddRemoteCandidate(p.sim.now, host(limit)));
  EXPECT_TRUE(p.a.core.AddRemoteCandidate(p.sim.now, host(0)));
  EXPECT_EQ(p.a.core.Sizes().remoteCandidates, limit);
  EXPECT_EQ(p.a.core.Sizes().pairs, limit);
  EXPECT_EQ(p.a.core.Stats().refused, 1u);
}

// A peer that holds the credentials still cannot make the core grow without
// bound: checks from thousands of source ports, and answers that each name
// another mapped address, are refused beyond the limits, while the pair in
// use stays selected and alive. Once with the default limits, once with a
// pair limit that is reached first.
TEST(AgentCore, FloodOfChecksFromDistinctPortsStaysWithinTheLimits) {
  constexpr int kSignalled = 60;
  constexpr int kChecks = 5000;
  const size_t defaultPairs = CoreConfig{}.maxPairs;
  for (const size_t maxPairs : {defaultPairs, size_t{40}}) {
    SCOPED_TRACE(maxPairs);
    CoreConfig cb = Config("bbbb");
    cb.maxPairs = maxPairs;
    Pair p(Config("aaaa"), cb);
    p.Exchange();
    p.Start();
    p.sim.Run(1s);
    ASSERT_EQ(p.b.core.State(), ConnectionState::Connected);
    const CandidatePair selected = *p.b.core.SelectedPair();
    const auto bKey = stun::ShortTermKey("bbbb-password-0123456789abcdef");
    const auto aKey = stun::ShortTermKey("aaaa-password-0123456789abcdef");

    // B's checks towards the flooding ports come back from where they went,
    // each naming a mapped address never seen before.
    uint16_t nextMapped = 1;
    size_t answered = 0;
    p.sim.tap = [&](const Transmit& t) {
      if (t.to.Addr() != kA.Addr() || t.to.Port() == kA.Port()) return;
      auto m = stun::Message::Parse(t.bytes);
      if (!m || m->GetClass() != Class::Request) return;
      Builder b(Method::Binding, Class::SuccessResponse, m->Transaction());
      b.AddXorAddress(stun::XOR_MAPPED_ADDRESS, AddrPort(*IPAddr::Parse("203.0.113.5"), nextMapped++));
      b.AddIntegrity(aKey).AddFingerprint();
      p.sim.flights.push_back(Sim::Flight{p.sim.now + p.sim.latency, &p.b, 1, t.to, std::move(b).Finish()});
      ++answered;
    };

    // The first ports were signalled: their checks are answered and B checks
    // them back, which gives it more answers than the local limit.
    for (int i = 0; i < kSignalled; ++i) {
      ASSERT_TRUE(p.b.core.AddRemoteCandidate(
          p.sim.now, MakeCandidate(CandidateType::Host, AddrPort(kA.Addr(), static_cast<uint16_t>(20000 + i)),
                                   std::nullopt, static_cast<uint16_t>(i))));
    }
    size_t answers = 0;
    auto checkFrom = [&](uint16_t port) {
      Builder b(Method::Binding, Class::Request, stun::NewTransactionID());
      b.AddString(stun::USERNAME, "bbbb:aaaa").AddUint32(stun::PRIORITY, 1000);
      b.AddIntegrity(bKey).AddFingerprint();
      p.b.core.HandleReceive(p.sim.now, 1, AddrPort(kA.Addr(), port), std::move(b).Finish());
      while (auto t = p.b.core.PollTransmit()) {
        auto m = stun::Message::Parse(t->bytes);
        if (m && m->GetClass() == Class::SuccessResponse) ++answers;
      }
    };
    for (int i = 0; i < kChecks; ++i) {
      checkFrom(static_cast<uint16_t>(20000 + i));
      if (i % 250 == 0) p.sim.Run(200ms);  // B checks the pairs it kept
    }
    p.sim.Run(5s);

    const CoreSizes s = p.b.core.Sizes();
    const size_t reflexive = cb.maxPeerReflexive;
    if (maxPairs == defaultPairs) {
      EXPECT_EQ(answers, kSignalled + reflexive);
      EXPECT_EQ(s.remoteCandidates, 1 + kSignalled + reflexive);
      EXPECT_GT(answered, reflexive);  // enough answers to reach the local limit
      EXPECT_EQ(s.localCandidates, 1 + reflexive);
    } else {
      EXPECT_EQ(s.pairs, maxPairs);
      EXPECT_EQ(answers, maxPairs - 1);  // only the signalled ports that got a pair
    }
    EXPECT_LE(s.localCandidates, 1 + reflexive);
    EXPECT_LE(s.remoteCandidates, 1 + kSignalled + reflexive);
    EXPECT_LE(s.pairs, maxPairs);
    EXPECT_GE(p.b.core.Stats().refused, kChecks - kSignalled - reflexive);
    EXPECT_EQ(p.b.core.State(), ConnectionState::Connected);
    EXPECT_EQ(p.a.core.State(), ConnectionState::Connected);
    ASSERT_TRUE(p.b.core.SelectedPair());
    EXPECT_EQ(p.b.core.SelectedPair()->remote.Marshal(), selected.remote.Marshal());

    // Signalling the ports first learnt from checks frees peer-reflexive
    // places that new checks fill again; the signalled ones still stop at
    // their own limit, so the remotes stay bounded.
    const size_t bothLimits = cb.maxRemoteCandidates + cb.maxPeerReflexive;
    for (int i = kSignalled; i < kSignalled + 2 * static_cast<int>(cb.maxPeerReflexive); ++i) {
      (void)p.b.core.AddRemoteCandidate(
          p.sim.now, MakeCandidate(CandidateType::Host, AddrPort(kA.Addr(), static_cast<uint16_t>(20000 + i)),
                                   std::nullopt, static_cast<uint16_t>(i)));
      checkFrom(static_cast<uint16_t>(40000 + i));
    }
    EXPECT_LE(p.b.core.Sizes().remoteCandidates, bothLimits);
  }
}

}  // namespace
}  // namespace vl::ice
