/*
 * Drives a TCPTracker with hand-made packets and checks the states, verdicts and events that come
 * out. The two table tests call the pure functions NextTCPState and FlagsFitState directly; the
 * fixture tests then play whole connections through TrackOutbound, TrackInbound and IsValidInbound
 * and read the result back with GetConnection. Time moves when a test advances the clock in its
 * Env, which is also what lets the sweeps expire flows, so the order of packets and Advance calls
 * decides each outcome. Start and end events collect in that Env and are counted across the whole
 * test.
 */
#include "agent/pktfilter/conntrack/testutil.h"

namespace vl::conntrack {
namespace {

using namespace testing;
using S = TCPState;
constexpr auto kEgress = flowlog::Direction::Egress;
constexpr auto kIngress = flowlog::Direction::Ingress;
// The SYN flag is SY because S already names the state enum here.
constexpr uint8_t F = kTCPFin, SY = kTCPSyn, R = kTCPRst, P = kTCPPsh, A = kTCPAck, U = kTCPUrg;

// `same` says whether the packet travels in the direction that opened the connection, and `conn`
// is that opening direction. A nullopt means the connection stays in its state. With SYN Sent and
// SYN+ACK, for example, same=false is the peer's normal answer and gives Established, while
// same=true gives SYN Received.
TEST(TCPStateTableTest, NextState) {
  struct Case {
    S state;
    uint8_t flags;
    flowlog::Direction conn;
    bool same;
    std::optional<S> next;
  };
  // Rows with several flags pin the order of the checks: in FIN Wait 1 the peer's FIN+ACK must go
  // to Closing, not FIN Wait 2, because FIN is tested before ACK. The last row uses 11, one past
  // Closed (10), which matches no case and so moves nowhere.
  const Case cases[] = {
      {S::New, SY, kEgress, true, S::SynSent},
      {S::New, SY, kIngress, true, S::SynReceived},
      {S::New, SY | P | U, kEgress, true, S::SynSent},
      {S::New, SY | A, kEgress, true, std::nullopt},
      {S::New, A, kEgress, true, std::nullopt},
      {S::SynSent, SY | A, kEgress, false, S::Established},
      {S::SynSent, SY | A, kEgress, true, S::SynReceived},
      {S::SynSent, SY, kEgress, false, std::nullopt},
      {S::SynSent, A, kEgress, false, std::nullopt},
      {S::SynReceived, A, kIngress, true, S::Established},
      {S::SynReceived, A, kIngress, false, std::nullopt},
      {S::SynReceived, SY | A, kIngress, true, std::nullopt},
      {S::Established, F | A, kEgress, true, S::FinWait1},
      {S::Established, F, kEgress, false, S::CloseWait},
      {S::Established, A | P, kEgress, true, std::nullopt},
      {S::FinWait1, F | A, kEgress, false, S::Closing},
      {S::FinWait1, F, kEgress, false, S::Closing},
      {S::FinWait1, A, kEgress, false, S::FinWait2},
      {S::FinWait1, A, kEgress, true, std::nullopt},
      {S::FinWait1, F | A, kEgress, true, std::nullopt},
      {S::FinWait2, F, kEgress, false, S::TimeWait},
      {S::FinWait2, F | A, kEgress, true, S::TimeWait},
      {S::FinWait2, A, kEgress, false, std::nullopt},
      {S::Closing, A, kEgress, true, S::TimeWait},
      {S::Closing, A, kEgress, false, S::TimeWait},
      {S::Closing, F, kEgress, false, std::nullopt},
      {S::CloseWait, F, kEgress, true, S::LastAck},
      {S::CloseWait, F | A, kEgress, false, S::LastAck},
      {S::CloseWait, A, kEgress, true, std::nullopt},
      {S::LastAck, A, kEgress, false, S::Closed},
      {S::LastAck, A, kEgress, true, S::Closed},
      {S::LastAck, F, kEgress, false, std::nullopt},
      {S::TimeWait, SY | A | F, kEgress, true, std::nullopt},
      {S::Closed, SY, kEgress, true, std::nullopt},
      {static_cast<S>(11), A, kEgress, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} flags {:#x} same {}", TCPStateName(c.state), c.flags, c.same));
    EXPECT_EQ(NextTCPState(c.state, c.flags, c.conn, c.same), c.next);
  }
}

TEST(TCPStateTableTest, FlagsFitState) {
  struct Case {
    uint8_t flags;
    // One bit per state New .. Closed.
    uint16_t fits;
  };
  // Eleven states, New = 0 to Closed = 10, take bits 0 to 10, hence 0x7ff.
  constexpr uint16_t kAll = 0x7ff;
  constexpr auto bit = [](S s) { return static_cast<uint16_t>(1u << static_cast<int>(s)); };
  // In these states the ACK flag alone decides, so a bare FIN does not fit them; the three in
  // finOrAck below take a FIN without ACK as well.
  const uint16_t ackStates = bit(S::SynReceived) | bit(S::Established) | bit(S::Closing) | bit(S::TimeWait) |
                             bit(S::LastAck) | bit(S::Closed);
  const uint16_t finOrAck = bit(S::FinWait1) | bit(S::FinWait2) | bit(S::CloseWait);
  // A RST without ACK fits everywhere but SYN Sent, so its mask is 0x7ff with bit 1 cleared,
  // 0x7fd; adding ACK restores the full mask. SYN+FIN, and RST with SYN or FIN, are rejected
  // before the state is looked at, so their masks are 0.
  const Case cases[] = {
      {SY, bit(S::New)},
      {SY | P | U, bit(S::New)},
      {SY | A, static_cast<uint16_t>(bit(S::SynSent) | ackStates | finOrAck)},
      {A, static_cast<uint16_t>(ackStates | finOrAck)},
      {A | P, static_cast<uint16_t>(ackStates | finOrAck)},
      {F, finOrAck},
      {F | A, static_cast<uint16_t>(ackStates | finOrAck)},
      {R, static_cast<uint16_t>(kAll & ~bit(S::SynSent))},
      {R | A, kAll},
      {R | P | U, static_cast<uint16_t>(kAll & ~bit(S::SynSent))},
      {SY | F, 0},
      {R | SY, 0},
      {R | F | A, 0},
      {P, 0},
      {0, 0},
  };
  for (const auto& c : cases) {
    for (int s = 0; s <= 10; ++s) {
      SCOPED_TRACE(fmt::format("flags {:#x} in {}", c.flags, TCPStateName(static_cast<S>(s))));
      // The shift binds tighter than the &, so this reads bit s of the mask. For a lone SYN the
      // mask is 1: s = 0 gives true, s = 1 gives false.
      EXPECT_EQ(FlagsFitState(static_cast<S>(s), c.flags), (c.fits >> s & 1) != 0);
    }
    // A RST is judged before the state's range: it fits an unknown state too.
    const bool plainRst = (c.flags & R) && !(c.flags & (SY | F));
    // 11 and -1 lie just outside the two ends of the enum. Flags other than a plain RST reach the
    // switch, match no case and get false.
    EXPECT_EQ(FlagsFitState(static_cast<S>(11), c.flags), plainRst);
    EXPECT_EQ(FlagsFitState(static_cast<S>(-1), c.flags), plainRst);
  }
  EXPECT_EQ(TCPStateName(S::FinWait2), "FIN Wait 2");
  EXPECT_EQ(TCPStateName(static_cast<S>(11)), "Unknown");
}

// Holds one tracker and helpers for a single connection that this side opens. Tests that need
// other ports or a connection opened by the peer call t_ directly.
class TCPTrackerTest : public ::testing::Test {
 protected:
  // This side's packets of a connection local:5000 → peer:22.
  void out(uint8_t flags, uint64_t size = 60) { t_.TrackOutbound(kLocal, kPeer, 5000, 22, flags, size); }
  // The packet is given as the peer sends it, peer address first; IsValidInbound reverses the key
  // to find the entry that out() created. The result is the verdict on the packet.
  bool in(uint8_t flags, uint64_t size = 60) { return t_.IsValidInbound(kPeer, kLocal, 22, 5000, flags, size); }
  // Gives nullopt when the table holds no entry. A finished connection still reads as Closed until
  // a sweep erases it, so Closed and nullopt are different outcomes.
  std::optional<S> state() const {
    const auto c = t_.GetConnection(kLocal, 5000, kPeer, 22);
    return c ? std::optional<S>(c->State) : std::nullopt;
  }
  // The SYN+ACK already makes the connection Established; the closing ACK only adds to the
  // counters. A failed ASSERT leaves this helper but not the test that called it.
  void handshake() {
    out(SY);
    ASSERT_TRUE(in(SY | A));
    out(A);
    ASSERT_EQ(state(), S::Established);
  }

  // Must stay declared before t_: the tracker takes the events and the clock from it, and members
  // are destroyed in reverse order, so the tracker stops its sweepers while the clock still
  // exists.
  Env env_;
  TCPTracker t_{3h, nullptr, env_.events, env_.clock};
};

TEST_F(TCPTrackerTest, ThisSideOpensAndClosesFirst) {
  out(SY, 74);
  EXPECT_EQ(state(), S::SynSent);
  auto starts = env_.events->OfType(Type::Start);
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].Protocol, flowlog::kProtocolTCP);
  // The counters are updated before the start event is sent, so the event already includes the SYN
  // that opened the flow.
  EXPECT_EQ(starts[0].TxPackets, 1u);
  EXPECT_EQ(starts[0].TxBytes, 74u);
  EXPECT_TRUE(in(SY | A));
  EXPECT_EQ(state(), S::Established);
  out(A);
  EXPECT_TRUE(in(A | P));
  out(F | A);
  EXPECT_EQ(state(), S::FinWait1);
  EXPECT_TRUE(in(A));
  EXPECT_EQ(state(), S::FinWait2);
  EXPECT_EQ(env_.Count(Type::End), 0u);
  EXPECT_TRUE(in(F | A));
  EXPECT_EQ(state(), S::TimeWait);
  ASSERT_EQ(env_.Count(Type::End), 1u);
  const auto end = env_.events->OfType(Type::End)[0];
  EXPECT_EQ(end.FlowID, starts[0].FlowID);
  // Received: SYN+ACK, ACK+PSH, ACK, FIN+ACK. Sent: SYN, ACK, FIN+ACK. The last FIN is in the
  // count because a packet is counted before its transition sends the end event.
  EXPECT_EQ(end.RxPackets, 4u);
  EXPECT_EQ(end.TxPackets, 3u);
  out(A);
  // A RST after Time Wait sends nothing more.
  EXPECT_TRUE(in(R));
  // The RST does move Time Wait to Closed and sets the tombstone, but the end event was already
  // sent on entering Time Wait and is skipped here.
  EXPECT_EQ(env_.Count(Type::End), 1u);
  EXPECT_EQ(env_.Count(Type::Start), 1u);
}

TEST_F(TCPTrackerTest, ThePeerClosesFirst) {
  handshake();
  EXPECT_TRUE(in(F | A));
  EXPECT_EQ(state(), S::CloseWait);
  // An ACK leaves Close Wait alone; it takes a FIN to reach Last ACK.
  out(A);
  out(F | A);
  EXPECT_EQ(state(), S::LastAck);
  EXPECT_EQ(env_.Count(Type::End), 0u);
  EXPECT_TRUE(in(A));
  EXPECT_EQ(state(), S::Closed);
  EXPECT_EQ(env_.Count(Type::End), 1u);
  EXPECT_TRUE(t_.GetConnection(kLocal, 5000, kPeer, 22)->Tombstone);
  // The tombstone still lets replies in for 60 s, then the sweep drops it
  // without another event.
  env_.clock.Advance(60s);
  // Exactly 60 s idle still passes, since the limit must be exceeded. This ACK also renews the
  // last-seen time, so the next 60 s + 1 ns count from here.
  EXPECT_TRUE(in(A));
  env_.clock.Advance(60s + 1ns);
  EXPECT_FALSE(in(A));
  env_.clock.Advance(5min);
  EXPECT_FALSE(state());
  EXPECT_EQ(env_.Count(Type::End), 1u);
}

TEST_F(TCPTrackerTest, PeerOpenedConnectionRetransmitsAndReusesPorts) {
  // TrackInbound stores the key as the packet carries it, peer first, so peerState looks it up in
  // that order.
  auto peerIn = [&](uint8_t flags) { t_.TrackInbound(kPeer, kLocal, 40000, 22, flags, "allow-ssh", 60); };
  auto peerState = [&] { return t_.GetConnection(kPeer, 40000, kLocal, 22)->State; };
  peerIn(SY);
  EXPECT_EQ(peerState(), S::SynReceived);
  // TrackOutbound finds the peer's connection under the reversed key and advances that one instead
  // of opening a second. SYN Received needs an ACK without SYN from the side that opened it.
  t_.TrackOutbound(kLocal, kPeer, 22, 40000, SY | A, 60);  // this side's SYN-ACK changes nothing
  EXPECT_EQ(peerState(), S::SynReceived);
  // A SYN counts as a new connection only past SYN Received, so this one goes to the existing
  // entry and does not replace it.
  peerIn(SY);  // a retransmitted SYN only counts
  EXPECT_EQ(peerState(), S::SynReceived);
  EXPECT_EQ(t_.GetConnection(kPeer, 40000, kLocal, 22)->PacketsRx, 2u);
  peerIn(A);
  EXPECT_EQ(peerState(), S::Established);
  ASSERT_EQ(env_.Count(Type::Start), 1u);
  const auto first = env_.events->OfType(Type::Start)[0];
  EXPECT_EQ(first.RuleID.view(), "allow-ssh");
  EXPECT_EQ(first.Direction, flowlog::Direction::Ingress);

  // A fresh SYN on the established ports ends the old connection and starts
  // a new one.
  peerIn(SY);
  ASSERT_EQ(env_.Count(Type::End), 1u);
  EXPECT_EQ(env_.events->OfType(Type::End)[0].FlowID, first.FlowID);
  ASSERT_EQ(env_.Count(Type::Start), 2u);
  EXPECT_NE(env_.events->OfType(Type::Start)[1].FlowID, first.FlowID);
  EXPECT_EQ(peerState(), S::SynReceived);
}

// Replacing a connection sends an end event unless the old state was Time Wait or Closed, whose
// end has already gone out. That leaves two starts and one end here.
TEST_F(TCPTrackerTest, AFreshSynOnTimeWaitSendsNoSecondEnd) {
  handshake();
  out(F | A);
  EXPECT_TRUE(in(F | A));  // FIN Wait 1 → Closing
  out(A);                   // Closing → Time Wait
  EXPECT_EQ(state(), S::TimeWait);
  ASSERT_EQ(env_.Count(Type::End), 1u);
  out(SY);
  EXPECT_EQ(state(), S::SynSent);
  EXPECT_EQ(env_.Count(Type::End), 1u);
  EXPECT_EQ(env_.Count(Type::Start), 2u);
}

TEST_F(TCPTrackerTest, InboundPacketsWhileSynSent) {
  out(SY);
  EXPECT_FALSE(in(SY));  // to the access rules
  // Without an ACK a RST does not fit SYN Sent, so it is refused before it can close the
  // connection; the RST+ACK below does close it.
  EXPECT_FALSE(in(R));
  EXPECT_EQ(state(), S::SynSent);
  EXPECT_TRUE(in(R | A));
  EXPECT_EQ(state(), S::Closed);
  EXPECT_EQ(env_.Count(Type::End), 1u);
}

// IsValidInbound advances and counts a packet only when its flags fit. A misfit gets through in
// Established alone, and even then leaves the state, the counters and the last-seen time as they
// were.
TEST_F(TCPTrackerTest, FlagsThatDoNotFitAreAcceptedOnlyWhenEstablished) {
  handshake();
  const auto before = t_.GetConnection(kLocal, 5000, kPeer, 22)->PacketsRx;
  EXPECT_TRUE(in(P));  // no ACK: does not fit, accepted, not counted
  EXPECT_EQ(t_.GetConnection(kLocal, 5000, kPeer, 22)->PacketsRx, before);
  out(F | A);
  EXPECT_FALSE(in(P));  // FIN Wait 1: refused
  EXPECT_FALSE(in(SY));
}

TEST_F(TCPTrackerTest, TimeOutsByState) {
  handshake();
  t_.TrackOutbound(kLocal, kPeer, 6000, 22, SY, 60);  // stays in SYN Sent
  // The Time Wait limit is the idle limit divided by 45: 180 min / 45 = 4 min.
  EXPECT_EQ(t_.TimeWaitTimeout(), 4min);
  env_.clock.Advance(5min);  // first sweep: SYN Sent idle 5 min > 60 s
  EXPECT_FALSE(t_.GetConnection(kLocal, 6000, kPeer, 22));
  EXPECT_EQ(env_.Count(Type::End), 1u);
  EXPECT_EQ(state(), S::Established);
  env_.clock.Advance(3h - 5min);  // sweep at exactly 3 h idle: kept
  EXPECT_EQ(state(), S::Established);
  // Now 3 h 5 min idle, past the limit, so the sweep ends the connection: the second end event
  // after the one for port 6000.
  env_.clock.Advance(5min);
  EXPECT_FALSE(state());
  EXPECT_EQ(env_.Count(Type::End), 2u);
}

TEST_F(TCPTrackerTest, TimeWaitExpiresWithoutASecondEnd) {
  handshake();
  out(F | A);
  EXPECT_TRUE(in(A));
  EXPECT_TRUE(in(F | A));
  EXPECT_EQ(state(), S::TimeWait);
  // Five minutes exceed the 4 min Time Wait limit. The sweep swaps the state to Closed, sees that
  // it was Time Wait and erases the entry without an event.
  env_.clock.Advance(5min);
  EXPECT_FALSE(state());
  EXPECT_EQ(env_.Count(Type::End), 1u);
}

// Any packet with SYN set may open an entry, but New moves on only for a SYN without ACK. The flow
// therefore gets its start event and stays in New.
TEST_F(TCPTrackerTest, SynAckFirstStaysNewAndExpires) {
  t_.TrackInbound(kPeer, kLocal, 22, 5000, SY | A, "r", 60);
  const auto c = t_.GetConnection(kPeer, 22, kLocal, 5000);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->State, S::New);
  EXPECT_EQ(env_.Count(Type::Start), 1u);
  // Replies to it: only a SYN without ACK fits New.
  EXPECT_FALSE(t_.IsValidInbound(kLocal, kPeer, 5000, 22, A, 60));
  EXPECT_TRUE(t_.IsValidInbound(kLocal, kPeer, 5000, 22, SY, 60));
  env_.clock.Advance(5min);
  // An unfinished handshake falls under the 60 s limit, so its removal by a sweep sends the end
  // event.
  EXPECT_EQ(env_.Count(Type::End), 1u);
}

TEST_F(TCPTrackerTest, AFirstPacketThatAlsoResetsStartsBeforeItEnds) {
  t_.TrackInbound(kPeer, kLocal, 40000, 22, SY | R, "r", 60);
  const auto events = env_.events->Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].Type, Type::Start);
  EXPECT_EQ(events[1].Type, Type::End);
  EXPECT_EQ(events[0].FlowID, events[1].FlowID);
}

// Without a SYN only this side's plain ACK opens a connection: one it had
// open before the tracker started, taken up as established.
TEST_F(TCPTrackerTest, WithoutSynOnlyThisSidesAckPicksUpAConnection) {
  // PSH and URG do not matter for picking up a connection, while FIN or RST beside the ACK rules
  // it out.
  const struct {
    uint8_t flags;
    bool picked;
  } cases[] = {{A, true}, {A | P, true}, {A | U, true}, {F | A, false}, {R | A, false}, {P, false}, {F, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.flags));
    // A fresh tracker for each case keeps an earlier pick-up out of the table; the events still
    // gather in the shared env_.
    TCPTracker t{3h, nullptr, env_.events, env_.clock};
    t.TrackOutbound(kLocal, kPeer, 5000, 22, c.flags, 60);
    const auto conn = t.GetConnection(kLocal, 5000, kPeer, 22);
    ASSERT_EQ(conn.has_value(), c.picked);
    if (!c.picked) continue;
    EXPECT_EQ(conn->State, S::Established);
    EXPECT_TRUE(t.IsValidInbound(kPeer, kLocal, 22, 5000, A, 60));
  }
  // One start for each of the three picked cases. No ends, because destroying a tracker clears its
  // table without sending events.
  EXPECT_EQ(env_.Count(Type::Start), 3u);
  EXPECT_EQ(env_.Count(Type::End), 0u);

  // A peer's packet without SYN opens nothing.
  t_.TrackInbound(kPeer, kLocal, 1, 2, A, "r", 60);
  EXPECT_FALSE(t_.GetConnection(kPeer, 1, kLocal, 2));

  // A picked-up connection closes like any other.
  out(A);
  out(F | A);
  EXPECT_TRUE(in(F | A));
  out(A);
  EXPECT_EQ(state(), S::TimeWait);
}

// Close empties the table without end events, so the open connection simply disappears. A later
// SYN finds the tracker closed and opens nothing, and the 4 h advance, past the 3 h limit, has
// nothing left to expire.
TEST_F(TCPTrackerTest, EverythingIsHarmlessAfterClose) {
  handshake();
  t_.Close();
  EXPECT_FALSE(in(A));
  out(SY);
  EXPECT_FALSE(state());
  env_.clock.Advance(4h);
  EXPECT_EQ(env_.Count(Type::End), 0u);
}

// The tracer's question gets IsValidInbound's answer, and asking it changes
// nothing: state, counters, last-seen time and events stay as they were.
TEST(TCPTrackerReadOnlyTest, WouldAcceptInboundAnswersWithoutChangingAnything) {
  struct Step {
    bool out;
    uint8_t flags;
  };
  // `idle` is the time that passes between the last step and the question.
  struct History {
    const char* name;
    std::vector<Step> steps;
    Duration idle;
  };
  // The two reset histories lie on either side of the 60 s for which a tombstone still answers: at
  // 0 s the flags are judged against Closed, at 61 s every packet is refused.
  const History histories[] = {
      {"none", {}, 0s},
      {"SYN Sent", {{true, SY}}, 0s},
      {"Established", {{true, SY}, {false, SY | A}, {true, A}}, 0s},
      {"FIN Wait 1", {{true, SY}, {false, SY | A}, {true, F | A}}, 0s},
      {"Close Wait", {{true, SY}, {false, SY | A}, {false, F | A}}, 0s},
      {"reset, just now", {{true, SY}, {false, SY | A}, {false, R}}, 0s},
      {"reset, a while ago", {{true, SY}, {false, SY | A}, {false, R}}, 61s},
  };
  for (const auto& h : histories) {
    for (const uint8_t flags : {uint8_t{SY}, uint8_t(SY | A), uint8_t{A}, uint8_t(F | A), uint8_t{F}, uint8_t{R},
                                uint8_t(R | A), uint8_t(P | A), uint8_t{0}}) {
      SCOPED_TRACE(fmt::format("{}, flags {:#x}", h.name, flags));
      // IsValidInbound may change the connection, so the question and the real packet go to two
      // trackers with the same history, each with its own clock and events. Both are rebuilt for
      // every flag value, so no answer depends on an earlier one.
      Env asked, real;
      TCPTracker a(0s, nullptr, asked.events, asked.clock), b(0s, nullptr, real.events, real.clock);
      for (const auto& s : h.steps) {
        for (TCPTracker* t : {&a, &b}) {
          if (s.out) {
            t->TrackOutbound(kLocal, kPeer, 5000, 443, s.flags, 40);
          } else {
            (void)t->IsValidInbound(kPeer, kLocal, 443, 5000, s.flags, 40);
          }
        }
      }
      asked.clock.Advance(h.idle);
      real.clock.Advance(h.idle);
      const auto before = a.GetConnection(kLocal, 5000, kPeer, 443);
      const size_t events = asked.events->Events().size();
      EXPECT_EQ(a.WouldAcceptInbound(kPeer, kLocal, 443, 5000, flags),
                b.IsValidInbound(kPeer, kLocal, 443, 5000, flags, 40));
      const auto after = a.GetConnection(kLocal, 5000, kPeer, 443);
      ASSERT_EQ(before.has_value(), after.has_value());
      // The "none" history has no connection before or after, so there is nothing to compare.
      if (before) {
        EXPECT_EQ(after->State, before->State);
        EXPECT_EQ(after->Tombstone, before->Tombstone);
        EXPECT_EQ(after->PacketsRx, before->PacketsRx);
        EXPECT_EQ(after->BytesRx, before->BytesRx);
        EXPECT_EQ(after->LastSeen, before->LastSeen);
      }
      EXPECT_EQ(asked.events->Events().size(), events);
    }
  }
}

TEST(TCPTrackerDefaults, TimeOuts) {
  Env env;
  // An idle time of zero selects the defaults, not an immediate time-out; any other value also
  // sets the Time Wait limit, as 90 min / 45 = 2 min shows below.
  TCPTracker zero(Duration::zero(), nullptr, nullptr, env.clock);
  EXPECT_EQ(zero.Timeout(), 3h);
  EXPECT_EQ(zero.TimeWaitTimeout(), 4min);
  TCPTracker given(90min, nullptr, nullptr, env.clock);
  EXPECT_EQ(given.TimeWaitTimeout(), 2min);
}

}  // namespace
}  // namespace vl::conntrack

namespace vl::conntrack {
namespace {

using namespace testing;

TEST(TCPTrackerLogTest, LinesCarryTheKeyAndStateNames) {
  Env env;
  std::mutex mu;
  std::string out;
  auto log = std::make_shared<logqueue::Logger>(
      [&](std::string_view b) {
        std::lock_guard l(mu);
        out.append(b);
      },
      logqueue::Level::Trace, env.clock);
  {
    // The inner scope destroys the tracker, and with it the tracker's reference to the logger, so
    // that log.reset() drops the last one and the queued lines are written before the checks.
    TCPTracker t(3h, log, env.events, env.clock);
    t.TrackOutbound(kLocal, kPeer, 5000, 22, kTCPSyn, 60);
    EXPECT_TRUE(t.IsValidInbound(kPeer, kLocal, 22, 5000, kTCPSyn | kTCPAck, 60));
    // PSH alone does not fit Established: the packet is accepted but logs the warning checked
    // below, with the flags in hex.
    EXPECT_TRUE(t.IsValidInbound(kPeer, kLocal, 22, 5000, kTCPPsh, 60));
  }
  log.reset();  // writes what is queued
  std::lock_guard l(mu);
  EXPECT_NE(out.find(R"x(msg="tcp flow opened (egress): 100.64.0.1:5000 → 100.64.0.2:22")x"), std::string::npos) << out;
  // The key reads local to peer although the SYN+ACK came from the peer, because IsValidInbound
  // logs the reversed key. The direction in brackets is the packet's, not the connection's.
  EXPECT_NE(out.find(R"x(msg="tcp flow 100.64.0.1:5000 → 100.64.0.2:22: SYN Sent -> Established (ingress)")x"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find(R"x(level=warn comp=agent/pktfilter/userspace msg="tcp flow 100.64.0.1:5000 → 100.64.0.2:22: flags 8 do not fit state Established")x"),
            std::string::npos)
      << out;
}

}  // namespace
}  // namespace vl::conntrack
