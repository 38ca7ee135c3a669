// The trackers' caps under floods: a peer fills only its own share, flows
// that never completed give way first, established flows stay, and what is
// turned away is counted and logged at powers of two.
#include <mutex>
#include <string>

#include "agent/pktfilter/conntrack/testutil.h"

namespace vl::conntrack {
namespace {

using namespace testing;
constexpr uint8_t SY = kTCPSyn, A = kTCPAck;
const CompactIP kOther = CompactIP::V4(100, 64, 0, 3);
constexpr Limits kSmall{.maxFlows = 64, .maxFlowsPerPeer = 16};

// A connection `peer` opens to this side's port 22 and completes.
void establishFrom(TCPTracker& t, const CompactIP& peer, uint16_t port) {
  t.TrackInbound(peer, kLocal, port, 22, SY, "r", 60);
  t.TrackOutbound(kLocal, peer, 22, port, SY | A, 60);
  t.TrackInbound(peer, kLocal, port, 22, A, "r", 60);
}

size_t countLines(const std::string& text, std::string_view needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST(TrackerLimitsTest, ASynFloodFromOnePeerStaysWithinItsShare) {
  Env env;
  std::mutex mu;
  std::string lines;
  auto log = std::make_shared<logqueue::Logger>(
      [&](std::string_view b) {
        std::lock_guard l(mu);
        lines.append(b);
      },
      logqueue::Level::Info, env.clock);
  auto tracker = std::make_unique<TCPTracker>(3h, log, env.events, env.clock, kSmall);
  TCPTracker& t = *tracker;
  for (uint16_t p = 1; p <= 4; ++p) establishFrom(t, kPeer, p);
  constexpr int kFlood = 1000;
  for (int i = 0; i < kFlood; ++i) t.TrackInbound(kPeer, kLocal, static_cast<uint16_t>(10000 + i), 22, SY, "r", 60);

  const TrackerStats st = t.Stats();
  EXPECT_LE(st.Flows, kSmall.maxFlowsPerPeer);
  EXPECT_GT(st.Evicted, 0u);
  // Every SYN was either tracked or counted as turned away.
  EXPECT_EQ(st.Flows - 4 + st.Evicted + st.Refused, static_cast<uint64_t>(kFlood));
  // The evicted connections ended with their end events.
  EXPECT_EQ(env.Count(Type::End), st.Evicted);
  for (uint16_t p = 1; p <= 4; ++p) {
    const auto c = t.GetConnection(kPeer, p, kLocal, 22);
    ASSERT_TRUE(c) << p;
    EXPECT_EQ(c->State, TCPState::Established);
  }
  // Another peer still gets its connections tracked.
  establishFrom(t, kOther, 7);
  ASSERT_TRUE(t.GetConnection(kOther, 7, kLocal, 22));
  EXPECT_EQ(t.GetConnection(kOther, 7, kLocal, 22)->State, TCPState::Established);

  tracker.reset();
  log.reset();  // writes what is queued
  std::lock_guard l(mu);
  // Logged at 1, 2, 4, ...: a handful of lines, not one per SYN.
  const size_t evictLines = countLines(lines, "unfinished connections evicted");
  EXPECT_GE(evictLines, 1u) << lines;
  EXPECT_LE(evictLines, 10u) << lines;
}

TEST(TrackerLimitsTest, EstablishedConnectionsAreNeverEvicted) {
  Env env;
  TCPTracker t(3h, nullptr, env.events, env.clock, kSmall);
  for (uint16_t p = 1; p <= kSmall.maxFlowsPerPeer; ++p) establishFrom(t, kPeer, p);
  t.TrackInbound(kPeer, kLocal, 999, 22, SY, "r", 60);
  EXPECT_FALSE(t.GetConnection(kPeer, 999, kLocal, 22));
  EXPECT_EQ(t.Stats().Refused, 1u);
  EXPECT_EQ(t.Stats().Evicted, 0u);
  EXPECT_EQ(env.Count(Type::End), 0u);
  // The total cap: other peers fill the rest with handshakes; a new peer's
  // SYN takes the place of one of them.
  for (uint8_t host = 10; host < 13; ++host) {
    for (uint16_t p = 1; p <= kSmall.maxFlowsPerPeer; ++p) {
      t.TrackInbound(CompactIP::V4(100, 64, 1, host), kLocal, p, 22, SY, "r", 60);
    }
  }
  EXPECT_EQ(t.Stats().Flows, kSmall.maxFlows);
  const CompactIP fresh = CompactIP::V4(100, 64, 2, 1);
  int tracked = 0;
  for (uint16_t p = 1; p <= 8; ++p) {
    t.TrackInbound(fresh, kLocal, p, 22, SY, "r", 60);
    tracked += t.GetConnection(fresh, p, kLocal, 22) ? 1 : 0;
  }
  EXPECT_GT(tracked, 0);
  EXPECT_EQ(t.Stats().Flows, kSmall.maxFlows);
  for (uint16_t p = 1; p <= kSmall.maxFlowsPerPeer; ++p) EXPECT_TRUE(t.GetConnection(kPeer, p, kLocal, 22)) << p;
}

TEST(TrackerLimitsTest, HandshakesThatNeverCompleteExpireOnTheirOwnLimit) {
  Env env;
  TCPTracker t(3h, nullptr, env.events, env.clock);
  establishFrom(t, kPeer, 1);
  t.TrackInbound(kPeer, kLocal, 2, 22, SY, "r", 60);   // SYN only
  t.TrackOutbound(kLocal, kPeer, 3000, 443, SY, 60);   // this side's SYN, never answered
  env.clock.Advance(TCPTracker::kShortTimeout + TCPTracker::kHandshakeSweepInterval);
  EXPECT_FALSE(t.GetConnection(kPeer, 2, kLocal, 22));
  EXPECT_FALSE(t.GetConnection(kLocal, 3000, kPeer, 443));
  EXPECT_EQ(env.Count(Type::End), 2u);
  EXPECT_EQ(t.Stats().Flows, 1u);
  EXPECT_TRUE(t.GetConnection(kPeer, 1, kLocal, 22));
}

TEST(TrackerLimitsTest, UDPAndICMPFloodsGiveWayBeforeAnsweredFlows) {
  Env env;
  UDPTracker udp(30s, nullptr, env.events, env.clock, kSmall);
  ICMPTracker icmp(30s, nullptr, env.events, env.clock, kSmall);
  // Four answered flows each.
  for (uint16_t p = 1; p <= 4; ++p) {
    udp.TrackOutbound(kLocal, kPeer, p, 53, 60);
    ASSERT_TRUE(udp.IsValidInbound(kPeer, kLocal, 53, p, 60));
    icmp.TrackOutbound(kLocal, kPeer, p, kICMPEchoRequest << 8, {}, 60);
    ASSERT_TRUE(icmp.IsValidInbound(kPeer, kLocal, p, kICMPEchoReply, 60));
  }
  for (int i = 0; i < 1000; ++i) {
    udp.TrackInbound(kPeer, kLocal, static_cast<uint16_t>(10000 + i), 9, "r", 60);
    icmp.TrackInbound(kPeer, kLocal, static_cast<uint16_t>(10000 + i), kICMPEchoRequest << 8, "r", {}, 60);
  }
  for (const TrackerStats& st : {udp.Stats(), icmp.Stats()}) {
    EXPECT_LE(st.Flows, kSmall.maxFlowsPerPeer);
    EXPECT_GT(st.Evicted, 0u);
    EXPECT_EQ(st.Flows - 4 + st.Evicted + st.Refused, 1000u);
  }
  for (uint16_t p = 1; p <= 4; ++p) {
    EXPECT_TRUE(udp.GetConnection(kLocal, p, kPeer, 53)) << p;
    EXPECT_TRUE(icmp.IsValidInbound(kPeer, kLocal, p, kICMPEchoReply, 60)) << p;
  }
  // Another peer's flow is still tracked.
  udp.TrackOutbound(kLocal, kOther, 7, 53, 60);
  EXPECT_TRUE(udp.IsValidInbound(kOther, kLocal, 53, 7, 60));
  icmp.TrackOutbound(kLocal, kOther, 7, kICMPEchoRequest << 8, {}, 60);
  EXPECT_TRUE(icmp.IsValidInbound(kOther, kLocal, 7, kICMPEchoReply, 60));
}

}  // namespace
}  // namespace vl::conntrack
