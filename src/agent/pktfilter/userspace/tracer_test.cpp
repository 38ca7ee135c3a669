/*
 * Checks the filter's packet tracer: descriptions of packets are turned into bytes, run through
 * the filter as a dry run, and the recorded steps compared with the path a real packet would take.
 * Real traffic is mixed in where a trace needs a tracked flow to find, or to show afterwards that
 * tracing changed nothing. The last test covers the building of the packets and the errors for
 * those that cannot be built. Flow idle times run on the harness clock, which the tests move by
 * hand.
 */
#include <gtest/gtest.h>

#include "agent/pktfilter/userspace/test_fixture.h"

namespace vl::pktfilter::userspace {
namespace {

using namespace testing;
using trace::PacketBuilder;
using trace::PacketStage;
using trace::PacketTrace;

// One step a trace should hold. The message is compared in full, so a change of wording in the
// tracer fails these tests too.
struct Expected {
  PacketStage stage;
  std::string message;
  bool allowed;
};

// Compares a trace with the wanted steps in order. The size check comes first because the loop
// indexes both lists; when it fails it ends this helper only, and the calling test goes on.
void expectSteps(const PacketTrace& t, const std::vector<Expected>& want) {
  ASSERT_EQ(t.Results.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    // Adds the step's index to a failure, which would otherwise point at the same three lines for
    // every step.
    SCOPED_TRACE(i);
    EXPECT_EQ(t.Results[i].Stage, want[i].stage);
    EXPECT_EQ(t.Results[i].Message, want[i].message);
    EXPECT_EQ(t.Results[i].Allowed, want[i].allowed);
  }
}

// A connection attempt from the peer. Direction is left at its default, which the tests rely on to
// be inbound.
PacketBuilder synTo(const IPAddr& dst, uint16_t port) {
  return PacketBuilder{.SrcIP = kPeerIP, .DstIP = dst, .Protocol = "tcp", .SrcPort = 40000, .DstPort = port,
                       .TCPState = trace::TraceTCPState{.SYN = true}};
}

// Follows one filter through growing state: a peer rule, then routing with a route rule, then a
// tracked flow. The blocks depend on that order, since the same UDP packet is traced both before
// and after routing is turned on.
TEST(TracerTest, StageSequences) {
  Harness h;
  auto& m = *h.filter;
  // Limits the destination port only; the source port is left open, so 40000 matches. Port 22 is
  // accepted by this rule, while port 80 falls through to the default.
  ASSERT_TRUE(m.AddPeerFiltering("ssh-rule", kPeerIP, "tcp", std::nullopt, Port{false, {22}}, Action::Accept, ""));
  const std::string got = "Got TCP packet 100.64.0.2:40000 -> 100.64.0.1:";
  {
    auto t = m.TracePacketFromBuilder(synTo(kTunnelIP, 22));
    ASSERT_TRUE(t);
    EXPECT_EQ(t->Protocol, "TCP");
    EXPECT_EQ(t->DestinationPort, 22);
    // A false on the ConnectionTracking step is no drop: it says that no flow vouches for the
    // packet, and the trace goes on to routing and the rules.
    expectSteps(*t, {{PacketStage::Received, got + "22", true},
                     {PacketStage::ConnectionTracking, "Not part of a tracked flow", false},
                     {PacketStage::Routing, "Addressed to this host", true},
                     {PacketStage::PeerACL, "Accepted by peer ACL (ssh-rule)", true},
                     {PacketStage::Completed, "Trace finished", true}});
  }
  {
    auto t = m.TracePacketFromBuilder(synTo(kTunnelIP, 80));
    ASSERT_TRUE(t);
    // No rule matches port 80, so the default denies and there is no rule to name, hence "<no
    // id>". The Completed step is still recorded after a denial and carries the final verdict.
    expectSteps(*t, {{PacketStage::Received, got + "80", true},
                     {PacketStage::ConnectionTracking, "Not part of a tracked flow", false},
                     {PacketStage::Routing, "Addressed to this host", true},
                     {PacketStage::PeerACL, "Denied by peer ACL (<no id>)", false},
                     {PacketStage::Completed, "Dropped: denied by ACL", false}});
  }
  {
    PacketBuilder b{.SrcIP = kPeerIP, .DstIP = IPAddr::V4(10, 0, 0, 1), .Protocol = "udp", .SrcPort = 1, .DstPort = 53,
                    .TCPState = std::nullopt};
    auto t = m.TracePacketFromBuilder(b);
    ASSERT_TRUE(t);
    expectSteps(*t, {{PacketStage::Received, "Got UDP packet 100.64.0.2:1 -> 10.0.0.1:53", true},
                     {PacketStage::ConnectionTracking, "Not part of a tracked flow", false},
                     {PacketStage::Routing, "Routing is off", false},
                     {PacketStage::Completed, "Dropped: routing is off", false}});
  }
  // Routed, allowed by a route rule, with the forwarder running.
  ASSERT_TRUE(m.AddRouteFiltering("route-rule", {*Prefix::Parse("100.64.0.0/16")},
                                  Network{{}, *Prefix::Parse("10.0.0.0/8")}, "udp", {}, {}, Action::Accept));
  ASSERT_TRUE(m.EnableRouting().has_value());
  {
    PacketBuilder b{.SrcIP = kPeerIP, .DstIP = IPAddr::V4(10, 0, 0, 1), .Protocol = "udp", .SrcPort = 1, .DstPort = 53,
                    .TCPState = std::nullopt};
    auto t = m.TracePacketFromBuilder(b);
    ASSERT_TRUE(t);
    expectSteps(*t, {{PacketStage::Received, "Got UDP packet 100.64.0.2:1 -> 10.0.0.1:53", true},
                     {PacketStage::ConnectionTracking, "Not part of a tracked flow", false},
                     {PacketStage::Routing, "Routing is on, checking route ACLs", true},
                     {PacketStage::RouteACL, "Allowed by route ACLs (route-rule)", true},
                     {PacketStage::Forwarding, "Forwarding to proxy-remote", true},
                     {PacketStage::Completed, "Trace finished", true}});
    // Index 4 is the Forwarding step, fifth of the six. The action is optional, so it is checked
    // before it is read.
    ASSERT_TRUE(t->Results[4].ForwarderAction);
    EXPECT_EQ(t->Results[4].ForwarderAction->Action, "proxy-remote");
    EXPECT_EQ(t->Results[4].ForwarderAction->RemoteAddr, "10.0.0.1:53");
    EXPECT_TRUE(h.forwarder->injected.empty());  // a trace hands nothing over
  }
  // A tracked reply: the host opened the connection for real.
  Out(m, TCP(kTunnelIP, kPeerIP, 50000, 443, packet::kTCPSyn));
  {
    // Mirrors the outbound SYN, with addresses and ports swapped. No peer rule accepts port 50000,
    // so the tracked flow alone lets it in, and the trace skips the routing and ACL steps.
    PacketBuilder b{.SrcIP = kPeerIP, .DstIP = kTunnelIP, .Protocol = "tcp", .SrcPort = 443, .DstPort = 50000,
                    .TCPState = trace::TraceTCPState{.SYN = true, .ACK = true}};
    auto t = m.TracePacketFromBuilder(b);
    ASSERT_TRUE(t);
    expectSteps(*t, {{PacketStage::Received, "Got TCP packet 100.64.0.2:443 -> 100.64.0.1:50000", true},
                     {PacketStage::ConnectionTracking,
                      "Belongs to a tracked flow: SYN true, ACK true, RST false, FIN false", true},
                     {PacketStage::Completed, "Allowed as part of a tracked flow", true}});
  }
}

// A trace is a dry run: a hook is asked what it would do (and its answer
// shown), and no flow is recorded, so no reply gets in afterwards.
TEST(TracerTest, HooksAreAskedAndNothingIsTracked) {
  Harness h;
  auto& m = *h.filter;
  const IPAddr dns = IPAddr::V4(100, 64, 255, 254);
  int taken = 0, asked = 0;
  bool wouldTake = true;
  // Captures by reference, so a later change of wouldTake alters the answer without adding the
  // hook again. A call that is no dry run raises taken, which must still be 0 at the end.
  const auto hook = [&](std::span<const uint8_t>, bool dryRun) {
    if (!dryRun) return ++taken > 0;
    ++asked;
    return wouldTake;
  };
  m.AddUDPPacketHook(false, dns, 53, hook);
  PacketBuilder q{.SrcIP = kTunnelIP, .DstIP = dns, .Protocol = "udp", .SrcPort = 40000, .DstPort = 53,
                  .Direction = trace::RuleDirection::Out, .TCPState = std::nullopt};
  auto t = m.TracePacketFromBuilder(q);
  ASSERT_TRUE(t);
  // An outbound trace is short: the Received step, then the verdict at index 1. It has no routing
  // or ACL steps.
  ASSERT_EQ(t->Results.size(), 2u);
  EXPECT_EQ(t->Results[1].Message, "Dropped by an outbound hook");
  EXPECT_FALSE(t->Results[1].Allowed);
  EXPECT_EQ(asked, 1);
  // A hook that would let the packet go on.
  wouldTake = false;
  t = m.TracePacketFromBuilder(q);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Results.back().Message, "Outbound packet, allowed");
  EXPECT_TRUE(t->Results.back().Allowed);
  EXPECT_EQ(asked, 2);
  // Inbound hooks decide among the peer rules, asked the same way.
  m.AddUDPPacketHook(true, kPeerIP, 5353, hook);
  PacketBuilder mdns{.SrcIP = kPeerIP, .DstIP = kTunnelIP, .Protocol = "udp", .SrcPort = 5353, .DstPort = 5353,
                     .TCPState = std::nullopt};
  // wouldTake is still false here, and no peer rule was added for this packet. The hook's answer
  // alone therefore lets it in, where the default would deny.
  t = m.TracePacketFromBuilder(mdns);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Results.back().Message, "Trace finished");
  wouldTake = true;
  t = m.TracePacketFromBuilder(mdns);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Results.back().Message, "Dropped: denied by ACL");
  // Two outbound and two inbound traces, each asking the hook once.
  EXPECT_EQ(asked, 4);
  EXPECT_EQ(taken, 0);
  EXPECT_EQ(m.GetCounters().Of(Reason::HookTook), 0u);

  PacketBuilder web{.SrcIP = kTunnelIP, .DstIP = kPeerIP, .Protocol = "tcp", .SrcPort = 50000, .DstPort = 443,
                    .Direction = trace::RuleDirection::Out, .TCPState = trace::TraceTCPState{.SYN = true}};
  t = m.TracePacketFromBuilder(web);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Results.back().Message, "Outbound packet, allowed");
  // The filter answers true for a drop. Had the traced SYN been recorded as a flow, this SYN-ACK
  // would be its reply and would pass.
  EXPECT_TRUE(In(m, TCP(kPeerIP, kTunnelIP, 443, 50000, packet::kTCPSyn | packet::kTCPAck)));
  EXPECT_TRUE(h.flows->OfType(flowlog::Type::Start).empty());
}

// An inbound trace only looks at tracked flows: a traced RST closes no
// connection and ends no flow, a traced reply keeps no idle flow alive.
TEST(TracerTest, InboundTracesLeaveTrackedFlowsAlone) {
  Harness h;
  auto& m = *h.filter;
  // A connection this host opened, established.
  Out(m, TCP(kTunnelIP, kPeerIP, 50000, 443, packet::kTCPSyn));
  // False means passed: the outbound SYN made the flow this reply belongs to.
  ASSERT_FALSE(In(m, TCP(kPeerIP, kTunnelIP, 443, 50000, packet::kTCPSyn | packet::kTCPAck)));
  Out(m, TCP(kTunnelIP, kPeerIP, 50000, 443, packet::kTCPAck));
  // A UDP exchange and a ping this host started.
  Out(m, UDP(kTunnelIP, kPeerIP, 5000, 53));
  Out(m, ICMP(kTunnelIP, kPeerIP, 8, 1));

  // A traced inbound packet for one of the flows above, with the text its ConnectionTracking step
  // should show. That text varies by protocol: TCP adds its flags, ICMP its id and sequence, UDP
  // nothing.
  struct Case {
    const char* what;
    PacketBuilder packet;
    std::string match;
  } cases[] = {
      {"tcp reset",
       {.SrcIP = kPeerIP, .DstIP = kTunnelIP, .Protocol = "tcp", .SrcPort = 443, .DstPort = 50000,
        .TCPState = trace::TraceTCPState{.RST = true}},
       "Belongs to a tracked flow: SYN false, ACK false, RST true, FIN false"},
      {"udp reply",
       {.SrcIP = kPeerIP, .DstIP = kTunnelIP, .Protocol = "udp", .SrcPort = 53, .DstPort = 5000,
        .TCPState = std::nullopt},
       "Belongs to a tracked flow"},
      {"echo reply",
       {.SrcIP = kPeerIP, .DstIP = kTunnelIP, .Protocol = "icmp", .ICMPType = 0, .TCPState = std::nullopt},
       "Belongs to a tracked flow: ICMP id 1, sequence 1"},
  };
  // Short enough that the UDP and ICMP flows are still tracked, yet long enough to tell a
  // refreshed flow from an untouched one later on.
  h.clock.Advance(std::chrono::seconds(20));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto t = m.TracePacketFromBuilder(c.packet);
    ASSERT_TRUE(t);
    // The Received message is passed back as its own expectation, so for that step only the stage
    // and the verdict are really checked.
    expectSteps(*t, {{PacketStage::Received, t->Results[0].Message, true},
                     {PacketStage::ConnectionTracking, c.match, true},
                     {PacketStage::Completed, "Allowed as part of a tracked flow", true}});
  }
  EXPECT_TRUE(h.flows->OfType(flowlog::Type::End).empty());
  // Past the UDP and ICMP idle limit counted from their last real packet,
  // not from the traces: those flows are over.
  h.clock.Advance(std::chrono::seconds(15));
  // 20 + 15 = 35 seconds after the last real packet, but only 15 after the trace. A trace that
  // refreshed the flow would let this reply through.
  EXPECT_TRUE(In(m, UDP(kPeerIP, kTunnelIP, 53, 5000)));
  EXPECT_TRUE(In(m, ICMP(kPeerIP, kTunnelIP, 0, 1)));
  // Past the time a closed connection still takes replies: the connection
  // goes on.
  h.clock.Advance(std::chrono::seconds(61));
  // 15 + 61 = 76 seconds after the traced reset. If that reset had closed the connection, this
  // packet would be dropped.
  EXPECT_FALSE(In(m, TCP(kPeerIP, kTunnelIP, 443, 50000, packet::kTCPAck, 10)));
}

// Builds packets and decodes them again to check the fields the builder fills in by itself, then
// checks how failures are reported.
TEST(TracerTest, BuildingPackets) {
  auto echo = BuildTracePacket(PacketBuilder{.SrcIP = kPeerIP, .DstIP = kTunnelIP, .Protocol = "icmp", .ICMPType = 8, .TCPState = std::nullopt});
  ASSERT_TRUE(echo);
  packet::Decoded d;
  ASSERT_EQ(packet::Decode(*echo, d), packet::DecodeError::None);
  EXPECT_EQ(d.IP.TTL(), 64);
  // An echo request gets id 1 and sequence 1 although the description names neither; type 11 below
  // is no echo and keeps both at 0.
  EXPECT_EQ(d.ICMP.ID(), 1);
  EXPECT_EQ(d.ICMP.Seq(), 1);
  auto exceeded =
      BuildTracePacket(PacketBuilder{.SrcIP = kPeerIP, .DstIP = kTunnelIP, .Protocol = "icmp", .ICMPType = 11, .TCPState = std::nullopt});
  ASSERT_TRUE(exceeded);
  ASSERT_EQ(packet::Decode(*exceeded, d), packet::DecodeError::None);
  EXPECT_EQ(d.ICMP.ID(), 0);
  EXPECT_EQ(d.ICMP.Seq(), 0);
  auto tcp = BuildTracePacket(PacketBuilder{.SrcIP = kPeerIP, .DstIP = kTunnelIP, .Protocol = "tcp",
                                            .PayloadSize = 100, .TCPState = trace::TraceTCPState{.FIN = true, .URG = true}});
  ASSERT_TRUE(tcp);
  ASSERT_EQ(packet::Decode(*tcp, d), packet::DecodeError::None);
  EXPECT_EQ(d.TCP.Window(), 65535);
  // Compared for equality, so a flag nobody asked for, such as ACK, would fail as well.
  EXPECT_EQ(d.TCP.Flags(), packet::kTCPFin | packet::kTCPUrg);
  EXPECT_EQ(d.Payload.size(), 100u);

  Harness h;
  auto bad = h.filter->TracePacketFromBuilder(PacketBuilder{.SrcIP = kPeerIP, .DstIP = kTunnelIP, .Protocol = "sctp", .TCPState = std::nullopt});
  ASSERT_FALSE(bad);
  // The "trace packet: " prefix comes from the filter's method; the rest is the error of
  // BuildTracePacket.
  EXPECT_EQ(bad.error().Message(), "trace packet: no packet builder for protocol sctp");
  // Mixes an IPv6 source with an IPv4 destination, so the failure comes while encoding, after a
  // builder for udp was found.
  auto v6 = h.filter->TracePacketFromBuilder(
      PacketBuilder{.SrcIP = *IPAddr::Parse("2001:db8::1"), .DstIP = kTunnelIP, .Protocol = "udp", .TCPState = std::nullopt});
  ASSERT_FALSE(v6);
  EXPECT_EQ(v6.error().Message(), "trace packet: encode packet: source address 2001:db8::1 does not fit an IPv4 header");
  // Bytes that do not decode give one denied step.
  const std::vector<uint8_t> junk(10, 0x45);
  // TracePacket returns a plain trace with no error to carry, so a packet that cannot be decoded
  // has to show as a denied Received step. Ten bytes are fewer than the 20 of the smallest IPv4
  // header.
  const PacketTrace t = h.filter->TracePacket(junk, trace::RuleDirection::In);
  ASSERT_EQ(t.Results.size(), 1u);
  EXPECT_EQ(t.Results[0].Stage, PacketStage::Received);
  EXPECT_FALSE(t.Results[0].Allowed);
}

}  // namespace
}  // namespace vl::pktfilter::userspace
