/*
 * Drives ICMPTracker with a manual clock and a recording event sink, then checks the text form of
 * ICMPInfo. The tracker tests send packets from either side and read back the start and end
 * events, using IsValidInbound to probe whether a flow is held. Since that probe also counts
 * accepted replies, its calls show up in the expected totals.
 */
#include "agent/pktfilter/conntrack/testutil.h"

namespace vl::conntrack {
namespace {

using namespace testing;

// Packs type and code the way the tracker expects: tc(3, 3) is 3 * 256 + 3 = 771.
constexpr uint16_t tc(uint8_t type, uint8_t code = 0) { return static_cast<uint16_t>(type << 8 | code); }

// env_ must be declared before t_: the tracker is built on its clock and has to be destroyed
// first. The logger is null, so these tests also run the paths without logging.
class ICMPTrackerTest : public ::testing::Test {
 protected:
  Env env_;
  ICMPTracker t_{30s, nullptr, env_.events, env_.clock};
};

TEST_F(ICMPTrackerTest, PingFromThisSide) {
  t_.TrackOutbound(kLocal, kPeer, 7, tc(8), {}, 84);
  ASSERT_EQ(env_.Count(Type::Start), 1u);
  const auto start = env_.events->OfType(Type::Start)[0];
  EXPECT_EQ(start.Protocol, flowlog::kProtocolICMP);
  EXPECT_EQ(start.ICMPType, 8);
  EXPECT_EQ(start.TxPackets, 1u);
  EXPECT_EQ(start.TxBytes, 84u);
  EXPECT_EQ(start.SourcePort, 0);

  EXPECT_TRUE(t_.IsValidInbound(kPeer, kLocal, 7, 0, 84));
  EXPECT_FALSE(t_.IsValidInbound(kPeer, kLocal, 8, 0, 84));  // another id
  EXPECT_FALSE(t_.IsValidInbound(kPeer, kLocal, 7, 3, 84));  // unreachable about it: to the rules
  t_.TrackOutbound(kLocal, kPeer, 7, tc(8), {}, 84);          // the next request refreshes
  EXPECT_TRUE(t_.IsValidInbound(kPeer, kLocal, 7, 0, 84));
  EXPECT_EQ(env_.Count(Type::Start), 1u);

  env_.clock.Advance(30s);  // exactly 30 s idle: kept
  EXPECT_EQ(env_.Count(Type::End), 0u);
  // Now 45 s idle, past the 30 s limit, and a sweep has removed the flow.
  env_.clock.Advance(15s);
  const auto ends = env_.events->OfType(Type::End);
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].FlowID, start.FlowID);
  // Two requests and two accepted replies of 84 bytes each, hence 168 bytes received; the probes
  // that were refused add nothing.
  EXPECT_EQ(ends[0].TxPackets, 2u);
  EXPECT_EQ(ends[0].RxPackets, 2u);
  EXPECT_EQ(ends[0].RxBytes, 168u);
  EXPECT_FALSE(t_.IsValidInbound(kPeer, kLocal, 7, 0, 84));
}

TEST_F(ICMPTrackerTest, PingFromThePeer) {
  t_.TrackInbound(kPeer, kLocal, 9, tc(8), "allow-icmp", {}, 84);
  // Matches the peer's flow through the reversed key, so there is still only one event.
  t_.TrackOutbound(kLocal, kPeer, 9, tc(0), {}, 84);  // this side's reply refreshes
  const auto events = env_.events->Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].RuleID.view(), "allow-icmp");
  EXPECT_EQ(events[0].Direction, flowlog::Direction::Ingress);
  // The peer's next request is not a reply to this side.
  EXPECT_FALSE(t_.IsValidInbound(kPeer, kLocal, 9, 8, 84));
}

// The first two messages share one key, yet each yields its own start with its own id, because
// nothing is stored between them.
TEST_F(ICMPTrackerTest, OtherMessagesAreOneShotStarts) {
  t_.TrackInbound(kPeer, kLocal, 0, tc(3, 3), "r", {}, 56);
  t_.TrackInbound(kPeer, kLocal, 0, tc(3, 3), "r", {}, 56);
  t_.TrackOutbound(kLocal, kPeer, 0, tc(11), {}, 70);
  const auto events = env_.events->Events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_NE(events[0].FlowID, events[1].FlowID);
  EXPECT_EQ(events[0].ICMPType, 3);
  EXPECT_EQ(events[0].ICMPCode, 3);
  EXPECT_EQ(events[0].RxPackets, 1u);
  EXPECT_EQ(events[0].RxBytes, 56u);
  EXPECT_EQ(events[0].TxPackets, 0u);
  EXPECT_EQ(events[2].TxPackets, 1u);
  EXPECT_EQ(events[2].TxBytes, 70u);
  EXPECT_EQ(events[2].Direction, flowlog::Direction::Egress);
  // Far beyond the 30 s idle time: a stored flow would have produced an end event by now.
  env_.clock.Advance(5min);
  EXPECT_EQ(env_.Count(Type::End), 0u);
  // Addresses are swapped so that the reversed key equals that of the first two messages; a stored
  // flow would be found here.
  EXPECT_FALSE(t_.IsValidInbound(kLocal, kPeer, 0, 0, 1));
}

TEST_F(ICMPTrackerTest, EverythingIsHarmlessAfterClose) {
  t_.TrackOutbound(kLocal, kPeer, 7, tc(8), {}, 84);
  t_.Close();
  EXPECT_FALSE(t_.IsValidInbound(kPeer, kLocal, 7, 0, 84));
  // With id 8 this would be a new flow, so it reaches the closed check in open rather than a
  // refresh.
  t_.TrackOutbound(kLocal, kPeer, 8, tc(8), {}, 84);
  EXPECT_FALSE(t_.IsValidInbound(kPeer, kLocal, 8, 0, 84));
  env_.clock.Advance(1min);
  // Neither Close nor the time passing afterwards ends the flow that was open.
  EXPECT_EQ(env_.Count(Type::End), 0u);
}

TEST(ICMPInfoTest, Text) {
  // 20-byte IPv4 header quoting UDP 10.0.0.1:5353 → 10.0.0.2:53, then 8 bytes.
  const std::vector<uint8_t> udp = {0x45, 0, 0, 60, 0, 0, 0, 0, 64, 17, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2,
                                    0x14, 0xe9, 0, 53, 0, 40, 0, 0};
  // Changes only the protocol byte, so the same bytes after the header are read in different ways.
  // As ICMP, the port bytes 0x14 and 0xe9 become type 20 and code 233.
  auto withProto = [&](uint8_t proto) {
    auto p = udp;
    p[9] = proto;
    return p;
  };
  struct Case {
    uint16_t typeCode;
    std::vector<uint8_t> payload;
    std::string text;
  };
  // The cases without a quote cover a payload of 27 bytes, one short; a version nibble of 6
  // instead of 4; a type that does not quote a packet; and a type with no name of its own.
  const Case cases[] = {
      {tc(11), udp, "time exceeded (type 11, code 0) (original: UDP 10.0.0.1:5353 to 10.0.0.2:53)"},
      {tc(3, 3), withProto(6), "destination unreachable (type 3, code 3) (original: TCP 10.0.0.1:5353 to 10.0.0.2:53)"},
      {tc(12), withProto(1),
       "parameter problem (type 12, code 0) (original: ICMP packet from 10.0.0.1 to 10.0.0.2 with type 20 and code 233)"},
      {tc(5, 1), withProto(47), "redirect (type 5, code 1) (original: protocol 47, 10.0.0.1 to 10.0.0.2)"},
      {tc(11), std::vector<uint8_t>(udp.begin(), udp.end() - 1), "time exceeded (type 11, code 0)"},
      {tc(11), [&] { auto p = udp; p[0] = 0x60; return p; }(), "time exceeded (type 11, code 0)"},
      {tc(8), udp, "echo request (type 8, code 0)"},
      {tc(42, 1), {}, "icmp (type 42, code 1)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ICMPInfo::Make(c.typeCode, c.payload).String(), c.text);
  }
  // Only 28 bytes are kept.
  std::vector<uint8_t> longer = udp;
  longer.resize(100, 0xee);
  EXPECT_EQ(ICMPInfo::Make(tc(11), longer).PayloadLen, 28);
  const ICMPConnKey k{CompactIP::V4(10, 0, 0, 1), CompactIP::V4(10, 0, 0, 2), 7};
  EXPECT_EQ(k.String(), "10.0.0.1 → 10.0.0.2 (id 7)");
}

}  // namespace
}  // namespace vl::conntrack
