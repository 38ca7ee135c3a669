#include <gtest/gtest.h>

#include "agent/pktfilter/userspace/test_fixture.h"

namespace vl::pktfilter::userspace {
namespace {

using namespace testing;
using trace::PacketBuilder;
using trace::PacketStage;
using trace::PacketTrace;

struct Expected {
  PacketStage stage;
  std::string message;
  bool allowed;
};

void expectSteps(const PacketTrace& t, const std::vector<Expected>& want) {
  ASSERT_EQ(t.Results.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(t.Results[i].Stage, want[i].stage);
    EXPECT_EQ(t.Results[i].Message, want[i].message);
    EXPECT_EQ(t.Results[i].Allowed, want[i].allowed);
  }
}

PacketBuilder synTo(const IPAddr& dst, uint16_t port) {
  return PacketBuilder{.SrcIP = kPeerIP, .DstIP = dst, .Protocol = "tcp", .SrcPort = 40000, .DstPort = port,
                       .TCPState = trace::TraceTCPState{.SYN = true}};
}

TEST(TracerTest, StageSequences) {
  Harness h;
  auto& m = *h.filter;
  ASSERT_TRUE(m.AddPeerFiltering("ssh-rule", kPeerIP, "tcp", std::nullopt, Port{false, {22}}, Action::Accept, ""));
  const std::string got = "Got TCP packet 100.64.0.2:40000 -> 100.64.0.1:";
  {
    auto t = m.TracePacketFromBuilder(synTo(kTunnelIP, 22));
    ASSERT_TRUE(t);
    EXPECT_EQ(t->Protocol, "TCP");
    EXPECT_EQ(t->DestinationPort, 22);
    expectSteps(*t, {{PacketStage::Received, got + "22", true},
                     {PacketStage::ConnectionTracking, "Not part of a tracked flow", false},
                     {PacketStage::Routing, "Addressed to this host", true},
                     {PacketStage::PeerACL, "Accepted by peer ACL (ssh-rule)", true},
                     {PacketStage::Completed, "Trace finished", true}});
  }
  {
    auto t = m.TracePacketFromBuilder(synTo(kTunnelIP, 80));
    ASSERT_TRUE(t);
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
    ASSERT_TRUE(t->Results[4].ForwarderAction);
    EXPECT_EQ(t->Results[4].ForwarderAction->Action, "proxy-remote");
    EXPECT_EQ(t->Results[4].ForwarderAction->RemoteAddr, "10.0.0.1:53");
    EXPECT_TRUE(h.forwarder->injected.empty());  // a trace hands nothing over
  }
  // A tracked reply: the host opened the connection for real.
  Out(m, TCP(kTunnelIP, kPeerIP, 50000, 443, packet::kTCPSyn));
  {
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

// An outbound trace is a dry run: the hook is asked, not called, and no
// flow is recorded, so no reply gets in afterwards.
TEST(TracerTest, OutboundIsADryRun) {
  Harness h;
  auto& m = *h.filter;
  const IPAddr dns = IPAddr::V4(100, 64, 255, 254);
  int calls = 0;
  m.AddUDPPacketHook(false, dns, 53, [&](std::span<const uint8_t>) { return ++calls > 0; });
  PacketBuilder q{.SrcIP = kTunnelIP, .DstIP = dns, .Protocol = "udp", .SrcPort = 40000, .DstPort = 53,
                  .Direction = trace::RuleDirection::Out, .TCPState = std::nullopt};
  auto t = m.TracePacketFromBuilder(q);
  ASSERT_TRUE(t);
  ASSERT_EQ(t->Results.size(), 2u);
  EXPECT_EQ(t->Results[1].Message, "Dropped by an outbound hook");
  EXPECT_FALSE(t->Results[1].Allowed);
  EXPECT_EQ(calls, 0);

  PacketBuilder web{.SrcIP = kTunnelIP, .DstIP = kPeerIP, .Protocol = "tcp", .SrcPort = 50000, .DstPort = 443,
                    .Direction = trace::RuleDirection::Out, .TCPState = trace::TraceTCPState{.SYN = true}};
  t = m.TracePacketFromBuilder(web);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Results.back().Message, "Outbound packet, allowed");
  EXPECT_TRUE(In(m, TCP(kPeerIP, kTunnelIP, 443, 50000, packet::kTCPSyn | packet::kTCPAck)));
  EXPECT_TRUE(h.flows->OfType(flowlog::Type::Start).empty());
}

TEST(TracerTest, BuildingPackets) {
  auto echo = BuildTracePacket(PacketBuilder{.SrcIP = kPeerIP, .DstIP = kTunnelIP, .Protocol = "icmp", .ICMPType = 8, .TCPState = std::nullopt});
  ASSERT_TRUE(echo);
  packet::Decoded d;
  ASSERT_EQ(packet::Decode(*echo, d), packet::DecodeError::None);
  EXPECT_EQ(d.IP.TTL(), 64);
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
  EXPECT_EQ(d.TCP.Flags(), packet::kTCPFin | packet::kTCPUrg);
  EXPECT_EQ(d.Payload.size(), 100u);

  Harness h;
  auto bad = h.filter->TracePacketFromBuilder(PacketBuilder{.SrcIP = kPeerIP, .DstIP = kTunnelIP, .Protocol = "sctp", .TCPState = std::nullopt});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "trace packet: no packet builder for protocol sctp");
  auto v6 = h.filter->TracePacketFromBuilder(
      PacketBuilder{.SrcIP = *IPAddr::Parse("2001:db8::1"), .DstIP = kTunnelIP, .Protocol = "udp", .TCPState = std::nullopt});
  ASSERT_FALSE(v6);
  EXPECT_EQ(v6.error().Message(), "trace packet: encode packet: source address 2001:db8::1 does not fit an IPv4 header");
  // Bytes that do not decode give one denied step.
  const std::vector<uint8_t> junk(10, 0x45);
  const PacketTrace t = h.filter->TracePacket(junk, trace::RuleDirection::In);
  ASSERT_EQ(t.Results.size(), 1u);
  EXPECT_EQ(t.Results[0].Stage, PacketStage::Received);
  EXPECT_FALSE(t.Results[0].Allowed);
}

}  // namespace
}  // namespace vl::pktfilter::userspace
