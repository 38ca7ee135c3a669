#include "agent/pktfilter/conntrack/testutil.h"

namespace vl::conntrack {
namespace {

using namespace testing;

class UDPTrackerTest : public ::testing::Test {
 protected:
  Env env_;
  UDPTracker t_{30s, nullptr, env_.events, env_.clock};
};

TEST_F(UDPTrackerTest, OutboundFlowLetsRepliesInAndReportsStartAndEnd) {
  t_.TrackOutbound(kLocal, kPeer, 5000, 53, 100);
  t_.TrackOutbound(kLocal, kPeer, 5000, 53, 60);  // the same flow: refreshed only
  auto starts = env_.events->OfType(Type::Start);
  ASSERT_EQ(starts.size(), 1u);
  const auto& s = starts[0];
  EXPECT_EQ(s.Protocol, flowlog::kProtocolUDP);
  EXPECT_EQ(s.Direction, flowlog::Direction::Egress);
  EXPECT_EQ(s.SourceIP, kLocal);
  EXPECT_EQ(s.DestIP, kPeer);
  EXPECT_EQ(s.SourcePort, 5000);
  EXPECT_EQ(s.DestPort, 53);
  EXPECT_EQ(s.TxPackets, 1u);
  EXPECT_EQ(s.TxBytes, 100u);
  EXPECT_EQ(s.RxPackets, 0u);
  EXPECT_TRUE(s.RuleID.empty());

  EXPECT_TRUE(t_.IsValidInbound(kPeer, kLocal, 53, 5000, 200));
  EXPECT_FALSE(t_.IsValidInbound(kPeer, kLocal, 54, 5000, 200));
  EXPECT_FALSE(t_.IsValidInbound(kLocal, kPeer, 5000, 53, 200));  // not a reply

  env_.clock.Advance(45s);  // the sweep at 45 s finds it idle longer than 30 s
  const auto ends = env_.events->OfType(Type::End);
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].FlowID, s.FlowID);
  EXPECT_EQ(ends[0].TxPackets, 2u);
  EXPECT_EQ(ends[0].TxBytes, 160u);
  EXPECT_EQ(ends[0].RxPackets, 1u);
  EXPECT_EQ(ends[0].RxBytes, 200u);
  EXPECT_FALSE(t_.GetConnection(kLocal, 5000, kPeer, 53));
}

// This thread found the flow before (packets of a known flow take no lock):
// once the flow left the table, the next packet must not find it again.
TEST_F(UDPTrackerTest, AFlowGoneFromTheTableIsNotFoundByTheThreadThatKnewIt) {
  t_.TrackOutbound(kLocal, kPeer, 5000, 53, 1);
  ASSERT_TRUE(t_.IsValidInbound(kPeer, kLocal, 53, 5000, 1));
  env_.clock.Advance(45s);  // swept
  ASSERT_EQ(env_.Count(Type::End), 1u);
  // The next packet out opens a new flow with its own start event.
  t_.TrackOutbound(kLocal, kPeer, 5000, 53, 1);
  EXPECT_EQ(env_.Count(Type::Start), 2u);
  ASSERT_TRUE(t_.IsValidInbound(kPeer, kLocal, 53, 5000, 1));
  t_.Close();
  EXPECT_FALSE(t_.IsValidInbound(kPeer, kLocal, 53, 5000, 1));
}

TEST_F(UDPTrackerTest, IdleMeansStrictlyLongerThanTheTimeout) {
  t_.TrackOutbound(kLocal, kPeer, 5000, 53, 1);
  env_.clock.Advance(30s);
  EXPECT_TRUE(t_.IsValidInbound(kPeer, kLocal, 53, 5000, 1));  // exactly 30 s: still alive

  t_.TrackOutbound(kLocal, kPeer, 6000, 53, 1);
  env_.clock.Advance(30s + 1ns);
  // A late reply is not valid and does not revive the flow; the sweep ends it.
  EXPECT_FALSE(t_.IsValidInbound(kPeer, kLocal, 53, 6000, 1));
  ASSERT_TRUE(t_.GetConnection(kLocal, 6000, kPeer, 53));
  EXPECT_EQ(t_.GetConnection(kLocal, 6000, kPeer, 53)->PacketsRx, 0u);
  env_.clock.Advance(15s);
  EXPECT_FALSE(t_.GetConnection(kLocal, 6000, kPeer, 53));
}

TEST_F(UDPTrackerTest, SweepBoundaryOnTheFakeClock) {
  t_.TrackOutbound(kLocal, kPeer, 5000, 53, 1);
  // Sweeps at 15 s and 30 s: at 30 s the flow is idle exactly 30 s and stays.
  env_.clock.Advance(30s);
  EXPECT_TRUE(t_.GetConnection(kLocal, 5000, kPeer, 53));
  EXPECT_EQ(env_.Count(Type::End), 0u);
  env_.clock.Advance(15s);
  EXPECT_FALSE(t_.GetConnection(kLocal, 5000, kPeer, 53));
  EXPECT_EQ(env_.Count(Type::End), 1u);
}

TEST_F(UDPTrackerTest, PeerOpenedFlowCarriesTheRuleAndOutboundOnlyRefreshesIt) {
  t_.TrackInbound(kPeer, kLocal, 40000, 8080, "rule-1", 80);
  t_.TrackInbound(kPeer, kLocal, 40000, 8080, "rule-2", 80);
  t_.TrackOutbound(kLocal, kPeer, 8080, 40000, 30);
  const auto events = env_.events->Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].RuleID.view(), "rule-1");
  EXPECT_EQ(events[0].Direction, flowlog::Direction::Ingress);
  EXPECT_EQ(events[0].RxPackets, 1u);
  EXPECT_EQ(events[0].RxBytes, 80u);
  // The reply did not open a flow of its own.
  EXPECT_FALSE(t_.GetConnection(kLocal, 8080, kPeer, 40000));
  const auto info = t_.GetConnection(kPeer, 40000, kLocal, 8080);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->PacketsRx, 2u);
  EXPECT_EQ(info->PacketsTx, 1u);
  EXPECT_EQ(info->BytesTx, 30u);
  EXPECT_EQ(info->LastSeen, env_.clock.WallNow());
  // Nor does this side's reply make inbound packets of the peer's flow valid.
  EXPECT_FALSE(t_.IsValidInbound(kPeer, kLocal, 40000, 8080, 1));
}

TEST_F(UDPTrackerTest, AddressFamiliesAreDifferentKeys) {
  const CompactIP mapped = CompactIP::From(IPAddr::Parse("::ffff:100.64.0.2").value());
  t_.TrackOutbound(kLocal, kPeer, 5000, 53, 1);
  EXPECT_FALSE(t_.IsValidInbound(mapped, kLocal, 53, 5000, 1));
}

TEST_F(UDPTrackerTest, EverythingIsHarmlessAfterClose) {
  t_.TrackOutbound(kLocal, kPeer, 5000, 53, 1);
  t_.Close();
  EXPECT_FALSE(t_.IsValidInbound(kPeer, kLocal, 53, 5000, 1));
  EXPECT_FALSE(t_.GetConnection(kLocal, 5000, kPeer, 53));
  t_.TrackOutbound(kLocal, kPeer, 5001, 53, 1);
  t_.TrackInbound(kPeer, kLocal, 1, 2, "r", 1);
  EXPECT_FALSE(t_.GetConnection(kLocal, 5001, kPeer, 53));
  env_.clock.Advance(10min);
  EXPECT_EQ(env_.Count(Type::End), 0u);
  EXPECT_EQ(env_.events->Events().size(), 1u);
  t_.Close();
}

TEST(UDPTrackerDefaults, ZeroMeansThirtySecondsAndKeyText) {
  Env env;
  UDPTracker t(Duration::zero(), nullptr, nullptr, env.clock);
  EXPECT_EQ(t.Timeout(), 30s);
  t.TrackOutbound(kLocal, kPeer, 1, 2, 3);  // no flow logger: nothing to send to
  EXPECT_TRUE(t.IsValidInbound(kPeer, kLocal, 2, 1, 3));
  const ConnKey k{CompactIP::From(IPAddr::Parse("::ffff:10.0.0.1").value()), CompactIP::V4(10, 0, 0, 2), 5000, 53};
  EXPECT_EQ(k.String(), "10.0.0.1:5000 → 10.0.0.2:53");
}

}  // namespace
}  // namespace vl::conntrack
