#include <gtest/gtest.h>
#include <tins/ip.h>

#include "agent/pktfilter/userspace/test_fixture.h"

namespace vl::pktfilter::userspace {
namespace {

using namespace testing;
using packet::kTCPAck;
using packet::kTCPFin;
using packet::kTCPSyn;

std::vector<uint8_t> withByte(std::vector<uint8_t> p, size_t at, uint8_t v) {
  p[at] = v;
  return p;
}

std::vector<uint8_t> laterFragment(const IPAddr& src, const IPAddr& dst) {
  return packet::BuildIPv4({.Src = b4(src), .Dst = b4(dst), .ID = 7, .FragOffset = 10}, packet::kProtoTCP,
                           std::vector<uint8_t>(40, 0));
}

std::vector<uint8_t> firstFragment(const IPAddr& src, const IPAddr& dst, uint16_t dport) {
  return packet::BuildTCP({.Src = b4(src), .Dst = b4(dst), .ID = 7, .Flags = packet::kIPv4MoreFragments},
                          {.SrcPort = 1000, .DstPort = dport, .Flags = kTCPSyn}, std::vector<uint8_t>(16, 0));
}

// Each step is one packet through the filter and the verdict expected; the
// filter allows TCP 22 from the peer and nothing else.
struct Step {
  const char* what;
  bool inbound;
  std::vector<uint8_t> pkt;
  bool dropped;
};

TEST(PacketPathTest, CraftedPackets) {
  const IPAddr remote = IPAddr::V4(100, 64, 0, 9);
  const IPAddr gre = IPAddr::V4(100, 64, 0, 4);
  const std::vector<Step> steps = {
      {"peer opens allowed port", true, TCP(kPeerIP, kTunnelIP, 40000, 22, kTCPSyn), false},
      {"our reply", false, TCP(kTunnelIP, kPeerIP, 22, 40000, kTCPSyn | kTCPAck), false},
      {"peer continues", true, TCP(kPeerIP, kTunnelIP, 40000, 22, kTCPAck), false},
      {"peer to another port", true, TCP(kPeerIP, kTunnelIP, 40000, 80, kTCPSyn), true},
      {"we open a connection out", false, TCP(kTunnelIP, remote, 50000, 443, kTCPSyn), false},
      {"its reply needs no rule", true, TCP(remote, kTunnelIP, 443, 50000, kTCPSyn | kTCPAck), false},
      {"a stranger on that port is refused", true, TCP(kOtherPeerIP, kTunnelIP, 443, 50000, kTCPSyn | kTCPAck), true},
      {"we ping", false, ICMP(kTunnelIP, remote, 8, 99), false},
      {"the echo reply comes back", true, ICMP(remote, kTunnelIP, 0, 99), false},
      {"an unmatched echo reply", true, ICMP(remote, kTunnelIP, 0, 98), true},
      {"they ping us", true, ICMP(remote, kTunnelIP, 8, 5), true},
      {"time exceeded passes", true, ICMP(remote, kTunnelIP, 11), false},
      {"we send UDP out", false, UDP(kTunnelIP, remote, 5000, 53), false},
      {"its answer comes back", true, UDP(remote, kTunnelIP, 53, 5000), false},
      {"UDP from elsewhere", true, UDP(remote, kTunnelIP, 53, 5001), true},
      {"later fragment passes unfiltered", true, laterFragment(remote, kTunnelIP), false},
      {"first fragment is judged", true, firstFragment(remote, kTunnelIP, 80), true},
      {"first fragment of an allowed flow", true, firstFragment(kPeerIP, kTunnelIP, 22), false},
      {"GRE is dropped", true, packet::BuildIPv4({.Src = b4(gre), .Dst = b4(kTunnelIP)}, 47, std::vector<uint8_t>(8)),
       true},
      {"GRE flagged as a fragment is still dropped", true,
       packet::BuildIPv4({.Src = b4(gre), .Dst = b4(kTunnelIP), .Flags = packet::kIPv4MoreFragments}, 47,
                         std::vector<uint8_t>(8)),
       true},
      {"GRE out passes", false, packet::BuildIPv4({.Src = b4(kTunnelIP), .Dst = b4(gre)}, 47, std::vector<uint8_t>(8)),
       false},
      {"truncated in", true, std::vector<uint8_t>(12, 0x45), true},
      {"truncated out passes", false, std::vector<uint8_t>(12, 0x45), false},
      {"IPv6 in", true, withByte(withByte(std::vector<uint8_t>(60, 0), 0, 0x60), 24, 0x20), true},
      {"IPv6 out passes", false, withByte(std::vector<uint8_t>(60, 0), 0, 0x60), false},
      {"bad header length", true, withByte(TCP(kPeerIP, kTunnelIP, 40000, 22, kTCPSyn), 0, 0x4f), true},
      {"oversized", true, std::vector<uint8_t>(70000, 0x45), true},
      {"routed before routing is on", true, TCP(kPeerIP, IPAddr::V4(10, 0, 0, 1), 1, 22, kTCPSyn), true},
  };
  Harness h;
  ASSERT_TRUE(h.filter->AddPeerFiltering("ssh", kPeerIP, "tcp", std::nullopt, Port{false, {22}}, Action::Accept, ""));
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    EXPECT_EQ(s.inbound ? In(*h.filter, s.pkt) : Out(*h.filter, s.pkt), s.dropped);
  }
  const Counters c = h.filter->GetCounters();
  EXPECT_EQ(c.Of(Reason::Fragment), 1u);
  EXPECT_EQ(c.Of(Reason::NoTransport), 2u);
  EXPECT_EQ(c.Of(Reason::DecodeFailed), 4u);
  EXPECT_EQ(c.Of(packet::DecodeError::Oversized), 1u);
  EXPECT_EQ(c.Of(packet::DecodeError::NotIPv4), 2u);
  EXPECT_EQ(c.Of(Reason::OutboundUndecodable), 3u);
  EXPECT_EQ(c.Of(Reason::RoutingOff), 1u);
  EXPECT_EQ(c.Of(Reason::PeerRuleDenied), 6u);
  EXPECT_EQ(h.flows->OfType(flowlog::Type::Drop).size(), 6u);
  // The peer's connection started a tracked flow carrying the rule's id.
  bool started = false;
  for (const auto& e : h.flows->OfType(flowlog::Type::Start)) started |= e.RuleID.view() == "ssh";
  EXPECT_TRUE(started);
}

// A connection the peer opened meets the rules with its first packets;
// its later ones are counted by the tracker alone, until a rule or this
// host's addresses change: then the next packet is judged again.
TEST(PacketPathTest, ConnectionsThePeerOpenedFollowRuleChanges) {
  Harness h;
  auto ssh = h.filter->AddPeerFiltering("ssh", kPeerIP, "tcp", std::nullopt, Port{false, {22}}, Action::Accept, "");
  ASSERT_TRUE(ssh);
  ASSERT_TRUE(h.filter->AddPeerFiltering("lan", kPeerIP, "tcp", std::nullopt, Port{false, {80}}, Action::Accept, ""));
  const auto data = [](const IPAddr& dst, uint16_t port) { return TCP(kPeerIP, dst, 40000, port, kTCPAck, 100); };
  for (const auto& [dst, port] : {std::pair{kTunnelIP, uint16_t{22}}, std::pair{kLanIP, uint16_t{80}}}) {
    EXPECT_FALSE(In(*h.filter, TCP(kPeerIP, dst, 40000, port, kTCPSyn)));
    EXPECT_FALSE(Out(*h.filter, TCP(dst, kPeerIP, port, 40000, kTCPSyn | kTCPAck)));
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(In(*h.filter, data(dst, port)));
  }
  EXPECT_EQ(h.filter->GetCounters().Of(Reason::PeerRuleDenied), 0u);

  // The rule goes: the connection's next packet is refused, and again after.
  ASSERT_TRUE(h.filter->DeletePeerRule((*ssh)[0]));
  EXPECT_TRUE(In(*h.filter, data(kTunnelIP, 22)));
  EXPECT_TRUE(In(*h.filter, data(kTunnelIP, 22)));
  EXPECT_EQ(h.filter->GetCounters().Of(Reason::PeerRuleDenied), 2u);
  ASSERT_TRUE(h.filter->AddPeerFiltering("ssh2", kPeerIP, "tcp", std::nullopt, Port{false, {22}}, Action::Accept, ""));
  EXPECT_FALSE(In(*h.filter, data(kTunnelIP, 22)));
  EXPECT_FALSE(In(*h.filter, data(kTunnelIP, 22)));

  // A SYN on the same ports starts a new connection: the rules see it, the
  // old one ends with every packet it was let in with counted.
  EXPECT_FALSE(In(*h.filter, TCP(kPeerIP, kTunnelIP, 40000, 22, kTCPSyn)));
  ASSERT_EQ(h.flows->OfType(flowlog::Type::Start).size(), 3u);
  EXPECT_EQ(h.flows->OfType(flowlog::Type::Start).back().RuleID.view(), "ssh2");
  const auto ends = h.flows->OfType(flowlog::Type::End);
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].RxPackets, 6u);  // the SYN and the five let in; not the two refused
  EXPECT_EQ(ends[0].TxPackets, 1u);

  // The LAN address stops being this host's: the packet to it is routed,
  // and routing is off.
  h.ifaces = {};
  ASSERT_TRUE(h.filter->UpdateLocalIPs());
  EXPECT_TRUE(In(*h.filter, data(kLanIP, 80)));
  EXPECT_EQ(h.filter->GetCounters().Of(Reason::RoutingOff), 1u);
}

std::vector<uint8_t> ipv6To(std::array<uint8_t, 16> dst) {
  std::vector<uint8_t> p(60, 0);
  p[0] = 0x60;
  p[6] = packet::kProtoTCP;
  p[8] = 0x20;  // from 2000::1
  p[23] = 1;
  std::copy(dst.begin(), dst.end(), p.begin() + 24);
  return p;
}

// A device that serves an exit route (0.0.0.0/0 for everyone), forwards
// local traffic and takes anything from any peer: a packet to a loopback or
// unspecified address is still dropped first, counted, and never reaches
// the forwarder or a tracker; so is its trace.
TEST(PacketPathTest, LoopbackAndUnspecifiedDestinationsAreDropped) {
  Harness h(Vars{{"VL_HOST_FWD", "true"}});
  auto& m = *h.filter;
  ASSERT_TRUE(m.AddPeerFiltering("", IPAddr::V4(0, 0, 0, 0), "all", {}, {}, Action::Accept, ""));
  ASSERT_TRUE(m.AddRouteFiltering("exit", {*Prefix::Parse("0.0.0.0/0")}, Network{{}, *Prefix::Parse("0.0.0.0/0")},
                                  "all", {}, {}, Action::Accept));
  ASSERT_TRUE(m.EnableRouting().has_value());
  // The set-up forwards what it should.
  ASSERT_TRUE(In(m, TCP(kPeerIP, IPAddr::V4(10, 0, 0, 1), 40000, 22, kTCPSyn)));
  ASSERT_TRUE(In(m, TCP(kPeerIP, kLanIP, 40000, 22, kTCPSyn)));
  ASSERT_EQ(h.forwarder->injected.size(), 2u);

  // A connection opened from the loopback gets no reply through either.
  Out(m, TCP(IPAddr::V4(127, 0, 0, 1), kPeerIP, 5000, 443, kTCPSyn));
  struct Case {
    const char* what;
    std::vector<uint8_t> pkt;
  } cases[] = {
      {"0.0.0.0:22", TCP(kPeerIP, IPAddr::V4(0, 0, 0, 0), 40000, 22, kTCPSyn)},
      {"0.1.2.3:22", TCP(kPeerIP, IPAddr::V4(0, 1, 2, 3), 40000, 22, kTCPSyn)},
      {"127.0.0.1:22", TCP(kPeerIP, IPAddr::V4(127, 0, 0, 1), 40000, 22, kTCPSyn)},
      {"reply to the loopback's connection", TCP(kPeerIP, IPAddr::V4(127, 0, 0, 1), 443, 5000, kTCPSyn | kTCPAck)},
      {"127.255.255.254:53 UDP", UDP(kPeerIP, IPAddr::V4(127, 255, 255, 254), 40000, 53)},
      {"0.0.0.0 UDP", UDP(kPeerIP, IPAddr::V4(0, 0, 0, 0), 40000, 53)},
      {"127.0.0.1 echo", ICMP(kPeerIP, IPAddr::V4(127, 0, 0, 1), 8)},
      {"later fragment to 127.0.0.1", laterFragment(kPeerIP, IPAddr::V4(127, 0, 0, 1))},
      {"first fragment to 0.0.0.0", firstFragment(kPeerIP, IPAddr::V4(0, 0, 0, 0), 22)},
      {"IPv6 ::", ipv6To({})},
      {"IPv6 ::1", ipv6To({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1})},
      {"IPv6 ::ffff:127.0.0.1", ipv6To({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1})},
  };
  const size_t drops = h.flows->OfType(flowlog::Type::Drop).size();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(In(m, c.pkt));
  }
  EXPECT_EQ(h.forwarder->injected.size(), 2u);
  EXPECT_EQ(m.GetCounters().Of(Reason::Martian), std::size(cases));
  EXPECT_EQ(h.flows->OfType(flowlog::Type::Drop).size(), drops);  // dropped before any rule

  // Addresses next to those ranges are routed as before.
  EXPECT_TRUE(In(m, TCP(kPeerIP, IPAddr::V4(1, 0, 0, 1), 40000, 22, kTCPSyn)));
  EXPECT_TRUE(In(m, TCP(kPeerIP, IPAddr::V4(126, 255, 255, 255), 40000, 22, kTCPSyn)));
  EXPECT_TRUE(In(m, TCP(kPeerIP, IPAddr::V4(128, 0, 0, 0), 40000, 22, kTCPSyn)));
  EXPECT_EQ(h.forwarder->injected.size(), 5u);

  auto t = m.TracePacketFromBuilder(trace::PacketBuilder{.SrcIP = kPeerIP, .DstIP = IPAddr::V4(0, 0, 0, 0),
                                                         .Protocol = "tcp", .SrcPort = 40000, .DstPort = 22,
                                                         .TCPState = trace::TraceTCPState{.SYN = true}});
  ASSERT_TRUE(t);
  ASSERT_FALSE(t->Results.empty());
  EXPECT_EQ(t->Results.back().Message, "Dropped: loopback or unspecified destination");
  EXPECT_FALSE(t->Results.back().Allowed);
}

// Without tracking, replies are judged by the rules alone.
TEST(PacketPathTest, NoConnectionTracking) {
  Harness h(Vars{{"VL_NO_CONNTRACK", "true"}});
  auto& m = *h.filter;
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(Out(m, TCP(kTunnelIP, kPeerIP, 50000, 443, kTCPSyn)));
    EXPECT_TRUE(In(m, TCP(kPeerIP, kTunnelIP, 443, 50000, kTCPSyn | kTCPAck)));
  }
  ASSERT_TRUE(m.AddPeerFiltering("", IPAddr::V4(0, 0, 0, 0), "tcp", Port{false, {443}}, std::nullopt,
                                 Action::Accept, ""));
  EXPECT_FALSE(In(m, TCP(kPeerIP, kTunnelIP, 443, 50000, kTCPAck)));
  EXPECT_TRUE(h.flows->OfType(flowlog::Type::Start).empty());
}

TEST(PacketPathTest, LocalForwarding) {
  {
    // Outside the stack mode the tunnel address stays with the host; other
    // local addresses go to the forwarder.
    Harness h(Vars{{"VL_HOST_FWD", "true"}});
    auto& m = *h.filter;
    ASSERT_TRUE(m.AddPeerFiltering("", kPeerIP, "all", {}, {}, Action::Accept, ""));
    EXPECT_FALSE(In(m, TCP(kPeerIP, kTunnelIP, 1, 22, kTCPSyn)));
    EXPECT_TRUE(In(m, TCP(kPeerIP, kLanIP, 1, 22, kTCPSyn)));  // no forwarder yet
    EXPECT_EQ(m.GetCounters().Of(Reason::NoForwarder), 1u);
    ASSERT_TRUE(m.EnableRouting().has_value());
    EXPECT_TRUE(In(m, TCP(kPeerIP, kLanIP, 1, 22, kTCPSyn)));
    EXPECT_EQ(h.forwarder->injected.size(), 1u);
  }
  {
    // The stack mode with local forwarding starts its forwarder at once and
    // keeps it when routing goes off.
    Harness h(Vars{{"VL_USERSPACE_STACK", "true"}, {"VL_USERSPACE_HOST_FWD", "true"}});
    auto& m = *h.filter;
    EXPECT_EQ(h.forwardersMade, 1);
    ASSERT_TRUE(m.AddPeerFiltering("", kPeerIP, "all", {}, {}, Action::Accept, ""));
    EXPECT_TRUE(In(m, TCP(kPeerIP, kTunnelIP, 1, 22, kTCPSyn)));
    ASSERT_TRUE(m.EnableRouting().has_value());
    ASSERT_TRUE(m.DisableRouting().has_value());
    EXPECT_FALSE(h.forwarder->stopped);
    EXPECT_TRUE(In(m, TCP(kPeerIP, kTunnelIP, 2, 22, kTCPSyn)));
    EXPECT_EQ(h.forwarder->injected.size(), 2u);
  }
}

// libtins rewrites nothing: it only recomputes what the checksums of our
// translated packets should be.
void expectValid(const std::vector<uint8_t>& pkt) {
  Tins::IP parsed(pkt.data(), static_cast<uint32_t>(pkt.size()));
  const Tins::PDU::serialization_type again = parsed.serialize();
  EXPECT_EQ(std::vector<uint8_t>(again.begin(), again.end()), pkt);
}

TEST(DNATTest, RoundTrip) {
  Harness h;
  auto& m = *h.filter;
  const IPAddr host = IPAddr::V4(10, 0, 0, 5), target = IPAddr::V4(10, 9, 9, 9);
  ASSERT_TRUE(m.AddInternalDNATMapping(host, target).has_value());
  struct Case {
    const char* name;
    std::vector<uint8_t> out, reply;
  } cases[] = {
      {"tcp", TCP(kTunnelIP, host, 50000, 443, kTCPSyn, 11), TCP(target, kTunnelIP, 443, 50000, kTCPSyn | kTCPAck, 3)},
      {"udp", UDP(kTunnelIP, host, 5000, 53, 17), UDP(target, kTunnelIP, 53, 5000, 30)},
      {"icmp", ICMP(kTunnelIP, host, 8, 42), ICMP(target, kTunnelIP, 0, 42)},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(m.FilterOutbound(c.out, c.out.size()));
    EXPECT_EQ(IPAddr::V4(c.out[16], c.out[17], c.out[18], c.out[19]), target);
    expectValid(c.out);
    // The reply is judged with the host-side source restored: it belongs to
    // the tracked flow and passes.
    EXPECT_FALSE(m.FilterInbound(c.reply, c.reply.size()));
    EXPECT_EQ(IPAddr::V4(c.reply[12], c.reply[13], c.reply[14], c.reply[15]), host);
    expectValid(c.reply);
  }

  auto noSum = UDP(kTunnelIP, host, 5000, 53);
  StoreBE16(noSum.data() + 26, 0);
  std::vector<uint8_t> p = noSum;
  m.FilterOutbound(p, p.size());
  EXPECT_EQ(LoadBE16(p.data() + 26), 0);  // none sent, none added

  ASSERT_TRUE(m.RemoveInternalDNATMapping(host).has_value());
  auto plain = TCP(kTunnelIP, host, 50001, 443, kTCPSyn);
  const auto before = plain;
  m.FilterOutbound(plain, plain.size());
  EXPECT_EQ(plain, before);
  auto again = m.RemoveInternalDNATMapping(host);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "no DNAT entry for 10.0.0.5");
}

// Splits a whole IPv4 packet (20-byte header) in two fragments, the first
// with `firstLen` bytes of its payload (a multiple of 8).
std::vector<std::vector<uint8_t>> fragment(const std::vector<uint8_t>& whole, size_t firstLen) {
  std::vector<std::vector<uint8_t>> out;
  const std::pair<size_t, size_t> parts[] = {{20, 20 + firstLen}, {20 + firstLen, whole.size()}};
  for (const auto& [from, to] : parts) {
    std::vector<uint8_t> f(whole.begin(), whole.begin() + 20);
    f.insert(f.end(), whole.begin() + static_cast<ptrdiff_t>(from), whole.begin() + static_cast<ptrdiff_t>(to));
    StoreBE16(f.data() + 2, static_cast<uint16_t>(f.size()));
    StoreBE16(f.data() + 6, static_cast<uint16_t>((from - 20) / 8 | (to < whole.size() ? 0x2000 : 0)));
    StoreBE16(f.data() + 10, 0);
    StoreBE16(f.data() + 10, packet::ChecksumIPv4Header(std::span<const uint8_t>(f).first(20)));
    out.push_back(std::move(f));
  }
  return out;
}

// The datagram the receiver puts back together, its header checked first.
std::vector<uint8_t> reassemble(const std::vector<std::vector<uint8_t>>& frags) {
  std::vector<uint8_t> whole(frags[0].begin(), frags[0].begin() + 20);
  for (const auto& f : frags) {
    EXPECT_EQ(packet::ChecksumIPv4Header(std::span<const uint8_t>(f).first(20)), LoadBE16(f.data() + 10));
    EXPECT_TRUE(std::equal(f.begin() + 12, f.begin() + 20, frags[0].begin() + 12)) << "the fragments' addresses differ";
    whole.insert(whole.end(), f.begin() + 20, f.end());
  }
  StoreBE16(whole.data() + 2, static_cast<uint16_t>(whole.size()));
  StoreBE16(whole.data() + 6, 0);
  StoreBE16(whole.data() + 10, 0);
  StoreBE16(whole.data() + 10, packet::ChecksumIPv4Header(std::span<const uint8_t>(whole).first(20)));
  return whole;
}

// Every fragment of a mapped flow is translated, both ways, and the
// reassembled datagram's checksums hold (the ICMP checksum covers no
// address, so it stays as the sender made it).
TEST(DNATTest, FragmentsOfAMappedFlow) {
  Harness h;
  auto& m = *h.filter;
  const IPAddr host = IPAddr::V4(10, 0, 0, 5), target = IPAddr::V4(10, 9, 9, 9);
  ASSERT_TRUE(m.AddInternalDNATMapping(host, target).has_value());
  const std::vector<uint8_t> body(40, 0x5a);
  const auto at = [](const IPAddr& a, const IPAddr& b) { return packet::IPv4Fields{.Src = b4(a), .Dst = b4(b), .ID = 9}; };
  struct Case {
    const char* name;
    std::vector<uint8_t> out, reply;
  } cases[] = {
      {"tcp", packet::BuildTCP(at(kTunnelIP, host), {.SrcPort = 50000, .DstPort = 443, .Flags = kTCPSyn}, body),
       packet::BuildTCP(at(target, kTunnelIP), {.SrcPort = 443, .DstPort = 50000, .Flags = kTCPSyn | kTCPAck}, body)},
      {"udp", packet::BuildUDP(at(kTunnelIP, host), {.SrcPort = 5000, .DstPort = 53}, body),
       packet::BuildUDP(at(target, kTunnelIP), {.SrcPort = 53, .DstPort = 5000}, body)},
      {"icmp", packet::BuildICMPv4(at(kTunnelIP, host), {.Type = 8, .ID = 42, .Seq = 1}, body),
       packet::BuildICMPv4(at(target, kTunnelIP), {.Type = 0, .ID = 42, .Seq = 1}, body)},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = fragment(c.out, 24);
    for (auto& f : out) {
      EXPECT_FALSE(m.FilterOutbound(f, f.size()));
      EXPECT_EQ(IPAddr::V4(f[16], f[17], f[18], f[19]), target);
    }
    expectValid(reassemble(out));
    auto in = fragment(c.reply, 24);
    for (auto& f : in) {
      EXPECT_FALSE(m.FilterInbound(f, f.size()));  // the first as a tracked reply, the second unfiltered
      EXPECT_EQ(IPAddr::V4(f[12], f[13], f[14], f[15]), host);
    }
    expectValid(reassemble(in));
  }
}

TEST(DNATTest, MappingRules) {
  Harness h;
  auto& m = *h.filter;
  auto local = m.AddInternalDNATMapping(IPAddr::V4(10, 0, 0, 5), kTunnelIP);
  ASSERT_FALSE(local);
  EXPECT_EQ(local.error().Message(), "DNAT target 100.64.0.1 is a local address");
  EXPECT_EQ(m.AddInternalDNATMapping(IPAddr(), IPAddr::V4(10, 0, 0, 1)).error().Message(),
            "DNAT needs two valid addresses");
  // Mapping a host-side address again leaves no reply translation from the
  // first target behind.
  const IPAddr host = IPAddr::V4(10, 0, 0, 5);
  ASSERT_TRUE(m.AddInternalDNATMapping(host, IPAddr::V4(10, 9, 9, 9)).has_value());
  ASSERT_TRUE(m.AddInternalDNATMapping(host, IPAddr::V4(10, 9, 9, 8)).has_value());
  auto stale = UDP(IPAddr::V4(10, 9, 9, 9), kTunnelIP, 53, 5000);
  const auto before = stale;
  (void)In(m, stale);
  EXPECT_EQ(std::vector<uint8_t>(stale.begin(), stale.begin() + 20), std::vector<uint8_t>(before.begin(), before.begin() + 20));
  EXPECT_EQ(m.AddDNATRule({}).error().Message(), "the userspace filter has no NAT support");
  EXPECT_EQ(m.DeleteDNATRule(nullptr).error().Message(), "the userspace filter has no NAT support");
}

// Many threads through both directions while the rules change.
TEST(PacketPathTest, ConcurrentTrafficAndRuleChanges) {
  Harness h;
  auto& m = *h.filter;
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        const uint16_t port = static_cast<uint16_t>(10000 + t * 3000 + i % 500);
        Out(m, TCP(kTunnelIP, kPeerIP, port, 443, kTCPSyn));
        In(m, TCP(kPeerIP, kTunnelIP, 443, port, kTCPSyn | kTCPAck));
        In(m, UDP(kPeerIP, kTunnelIP, port, 53));
      }
    });
  }
  for (int i = 0; i < 200; ++i) {
    auto r = m.AddPeerFiltering("x", kPeerIP, "udp", {}, {}, Action::Accept, "");
    ASSERT_TRUE(r);
    ASSERT_TRUE(m.DeletePeerRule((*r)[0]).has_value());
  }
  for (auto& t : threads) t.join();
}

}  // namespace
}  // namespace vl::pktfilter::userspace
