// The packet tracer: builds a real packet from a description and walks it
// through the packet path's decisions without acting on it. An inbound
// trace asks the same questions as FilterInbound, but only looks at tracked
// flows (a traced RST closes no connection, a traced reply keeps no flow
// alive); an outbound trace asks a hook what it would do with the packet in
// a dry run, tracks nothing and rewrites nothing, so a trace never opens a
// pin-hole for replies. Hooks on the inbound side are asked the same way.
#include <fmt/format.h>

#include "agent/pktfilter/userspace/userspace.h"

namespace vl::pktfilter::userspace {

using packet::Decoded;
using packet::Layer;
using trace::PacketStage;

namespace {

Result<std::array<uint8_t, 4>> v4Bytes(const IPAddr& ip, std::string_view which) {
  const IPAddr a = ip.Unmap();
  if (!a.Is4()) return Fail(fmt::format("{} address {} does not fit an IPv4 header", which, ip.String()));
  return a.Bytes4();
}

}  // namespace

// The packet a trace describes: IPv4 with TTL 64; TCP with window 65535 and
// the given flags; UDP; ICMPv4 with identifier and sequence 1 for echoes.
Result<std::vector<uint8_t>> BuildTracePacket(const trace::PacketBuilder& b) {
  packet::IPv4Fields ip;
  uint8_t proto = 0;
  if (b.Protocol == rules::ProtocolTCP) {
    proto = packet::kProtoTCP;
  } else if (b.Protocol == rules::ProtocolUDP) {
    proto = packet::kProtoUDP;
  } else if (b.Protocol == rules::ProtocolICMP) {
    proto = packet::kProtoICMPv4;
  } else {
    // Reached for "all" too: a real packet needs one definite protocol.
    return Fail(fmt::format("no packet builder for protocol {}", b.Protocol));
  }
  auto src = v4Bytes(b.SrcIP, "source");
  if (!src) return Fail(Wrap("encode packet", src.error()));
  auto dst = v4Bytes(b.DstIP, "destination");
  if (!dst) return Fail(Wrap("encode packet", dst.error()));
  ip.Src = *src;
  ip.Dst = *dst;
  // A negative size counts as no payload. Cast directly, -1 would become a huge size_t.
  const size_t payloadSize = b.PayloadSize > 0 ? static_cast<size_t>(b.PayloadSize) : 0;
  // Limits the size before the buffer is allocated. Headers are not counted yet, so a payload just
  // under the limit gets past this and is caught by the empty result of the builder further down.
  if (payloadSize > packet::kMaxIPv4Packet) return Fail("encode packet: payload too long for an IPv4 packet");
  const std::vector<uint8_t> payload(payloadSize, 0);
  std::vector<uint8_t> out;
  switch (proto) {
    case packet::kProtoTCP: {
      packet::TCPFields t{.SrcPort = b.SrcPort, .DstPort = b.DstPort, .Window = 65535};
      // Without a TCPState the segment carries no flags at all; no SYN is assumed.
      if (b.TCPState) {
        const auto& s = *b.TCPState;
        t.Flags = static_cast<uint8_t>((s.FIN ? packet::kTCPFin : 0) | (s.SYN ? packet::kTCPSyn : 0) |
                                       (s.RST ? packet::kTCPRst : 0) | (s.PSH ? packet::kTCPPsh : 0) |
                                       (s.ACK ? packet::kTCPAck : 0) | (s.URG ? packet::kTCPUrg : 0));
      }
      out = packet::BuildTCP(ip, t, payload);
      break;
    }
    case packet::kProtoUDP:
      out = packet::BuildUDP(ip, {.SrcPort = b.SrcPort, .DstPort = b.DstPort}, payload);
      break;
    default: {
      // Types 0 and 8 are echo reply and echo request. Other types get 0 for both identifier and
      // sequence.
      const bool echo = b.ICMPType == 0 || b.ICMPType == 8;
      out = packet::BuildICMPv4(ip, {.Type = b.ICMPType, .Code = b.ICMPCode, .ID = uint16_t(echo ? 1 : 0),
                                     .Seq = uint16_t(echo ? 1 : 0)},
                                payload);
      break;
    }
  }
  if (out.empty()) return Fail("encode packet: payload too long for an IPv4 packet");
  return out;
}

Result<trace::PacketTrace> Manager::TracePacketFromBuilder(const trace::PacketBuilder& builder) {
  auto pkt = BuildTracePacket(builder);
  if (!pkt) return Fail(Wrap("trace packet", pkt.error()));
  return TracePacket(*pkt, builder.Direction);
}

trace::PacketTrace Manager::TracePacket(std::span<const uint8_t> pkt, trace::RuleDirection direction) {
  trace::PacketTrace t;
  t.Direction = direction;
  Decoded d;
  const packet::DecodeError e = packet::Decode(pkt, d);
  // An IP header that decodes without a transport header after it is not a decode error but is
  // still refused, as the later steps need ports or ICMP fields. Such a trace ends with the
  // Received result alone, without a Completed one.
  if (e != packet::DecodeError::None || d.Layers < 2) {
    const std::string_view why = e != packet::DecodeError::None ? packet::DecodeErrorText(e) : "no transport layer";
    t.AddResult(PacketStage::Received, fmt::format("Cannot decode packet: {}", why), false, now());
    return t;
  }
  t.SourceIP = d.IP.Src();
  t.DestinationIP = d.IP.Dst();
  // Only TCP and UDP fill in the ports; for ICMP they keep their initial values, and the summary
  // line prints them all the same.
  if (d.Transport == Layer::TCP) {
    t.Protocol = "TCP";
    t.SourcePort = d.TCP.SrcPort();
    t.DestinationPort = d.TCP.DstPort();
  } else if (d.Transport == Layer::UDP) {
    t.Protocol = "UDP";
    t.SourcePort = d.UDP.SrcPort();
    t.DestinationPort = d.UDP.DstPort();
  } else if (d.Transport == Layer::ICMPv4) {
    t.Protocol = "ICMP";
  }
  t.AddResult(PacketStage::Received,
              fmt::format("Got {} packet {}:{} -> {}:{}", t.Protocol, t.SourceIP.String(), t.SourcePort,
                          t.DestinationIP.String(), t.DestinationPort),
              true, now());
  if (direction == trace::RuleDirection::Out) {
    // The hook check gets a copy, since pkt is read-only to this function.
    std::vector<uint8_t> copy(pkt.begin(), pkt.end());
    // The last argument asks for a dry run. A true result means that a hook would keep the packet
    // from leaving.
    if (inspectOutbound(copy, 0, true)) {
      t.AddResult(PacketStage::Completed, "Dropped by an outbound hook", false, now());
    } else {
      t.AddResult(PacketStage::Completed, "Outbound packet, allowed", true, now());
    }
    return t;
  }
  traceIngress(t, pkt, d);
  return t;
}

void Manager::traceIngress(trace::PacketTrace& t, std::span<const uint8_t> pkt, const Decoded& d) {
  // Comes first, so neither a tracked flow nor an accept rule can let such a destination through.
  if (packet::HasMartianDestination(pkt)) {
    t.AddResult(PacketStage::Routing, "Loopback or unspecified destination, never taken from a peer", false, now());
    t.AddResult(PacketStage::Completed, "Dropped: loopback or unspecified destination", false, now());
    return;
  }
  // With tracking off the trace has no ConnectionTracking entry at all, rather than a failed one.
  if (conntrackOn_) {
    // A match ends the trace as allowed, without asking peer or route rules.
    if (trackedFlowMatches(d)) {
      std::string msg = "Belongs to a tracked flow";
      if (d.Transport == Layer::TCP) {
        // The flags are printed as true or false: a SYN-ACK, 0x12, reads "SYN true, ACK true, RST
        // false, FIN false".
        const uint8_t f = d.TCP.Flags();
        msg = fmt::format("{}: SYN {}, ACK {}, RST {}, FIN {}", msg, (f & packet::kTCPSyn) != 0,
                          (f & packet::kTCPAck) != 0, (f & packet::kTCPRst) != 0, (f & packet::kTCPFin) != 0);
      } else if (d.Transport == Layer::ICMPv4) {
        msg = fmt::format("{}: ICMP id {}, sequence {}", msg, d.ICMP.ID(), d.ICMP.Seq());
      }
      t.AddResult(PacketStage::ConnectionTracking, std::move(msg), true, now());
      t.AddResult(PacketStage::Completed, "Allowed as part of a tracked flow", true, now());
      return;
    }
    // The false here records only that no flow matched. It is not a drop, and the packet goes on
    // to the destination check.
    t.AddResult(PacketStage::ConnectionTracking, "Not part of a tracked flow", false, now());
  }
  // Checked before the routing switch, so packets for this host are judged by the peer rules even
  // when routing is off.
  if (localAddrs_.IsLocalIP(d.IP.DstBytes())) {
    traceLocalDelivery(t, pkt, d);
    return;
  }
  if (!routingOn_.load()) {
    t.AddResult(PacketStage::Routing, "Routing is off", false, now());
    t.AddResult(PacketStage::Completed, "Dropped: routing is off", false, now());
    return;
  }
  t.AddResult(PacketStage::Routing, "Routing is on, checking route ACLs", true, now());
  // With the native router in use the trace stops at the handover: the RouteACL entry is marked as
  // passed although no route rule was evaluated.
  if (!useNativeRouter_.load()) {
    traceRouteACLs(t, d);
    return;
  }
  t.AddResult(PacketStage::RouteACL, "The kernel routes this packet, route ACLs are not checked here", true, now());
  t.AddResult(PacketStage::Forwarding, "Handed to the kernel router", true, now());
  t.AddResult(PacketStage::Completed, "Trace finished", true, now());
}

namespace {

// A verdict that no rule decided has an empty ID, so the message gets a visible placeholder
// instead of empty brackets.
std::string idText(const detail::RuleID& id) {
  return id.empty() ? std::string("<no id>") : std::string(id.view());
}

}  // namespace

void Manager::traceLocalDelivery(trace::PacketTrace& t, std::span<const uint8_t> pkt, const Decoded& d) {
  t.AddResult(PacketStage::Routing, "Addressed to this host", true, now());
  // Makes the same decision as for live traffic, with dryRun set so that inbound hooks know they
  // are only being asked.
  const detail::Verdict v = peerRulesDeny(d.IP.Src(), pkt, d, /*dryRun=*/true);
  if (v.deny) {
    t.AddResult(PacketStage::PeerACL, fmt::format("Denied by peer ACL ({})", idText(v.ruleID)), false, now());
    t.AddResult(PacketStage::Completed, "Dropped: denied by ACL", false, now());
    return;
  }
  t.AddResult(PacketStage::PeerACL, fmt::format("Accepted by peer ACL ({})", idText(v.ruleID)), true, now());
  // Acceptance by the peer rules is not the end in netstack mode. With local forwarding off the
  // packet goes to the netstack, and with it on a missing forwarder still means a drop. Outside
  // netstack mode the trace finishes right after the ACL entry.
  if (netstack_) {
    if (!forwardLocal_) {
      t.AddResult(PacketStage::Completed, "Delivered to the netstack", true, now());
      return;
    }
    if (!forwarder_.load()) {
      t.AddResult(PacketStage::Completed, "Dropped: forwarder not running", false, now());
      return;
    }
    t.AddResultWithForwarder(PacketStage::Forwarding, "Forwarding to proxy-local", true,
                             trace::ForwarderAction{"proxy-local", "127.0.0.1", std::nullopt}, now());
  }
  t.AddResult(PacketStage::Completed, "Trace finished", true, now());
}

void Manager::traceRouteACLs(trace::PacketTrace& t, const Decoded& d) {
  // The ports stay 0 for ICMP and the protocol stays "all" for transports not named below, so the
  // rule lookup gets defined values in any case.
  uint16_t sPort = 0, dPort = 0;
  std::string_view proto = rules::ProtocolALL;
  if (d.Transport == Layer::TCP) {
    proto = rules::ProtocolTCP;
    sPort = d.TCP.SrcPort();
    dPort = d.TCP.DstPort();
  } else if (d.Transport == Layer::UDP) {
    proto = rules::ProtocolUDP;
    sPort = d.UDP.SrcPort();
    dPort = d.UDP.DstPort();
  } else if (d.Transport == Layer::ICMPv4 || d.Transport == Layer::ICMPv6) {
    proto = rules::ProtocolICMP;
  }
  const detail::Verdict v = routeRulesAllow(d.IP.Src(), d.IP.Dst(), proto, sPort, dPort);
  // The verdict carries a deny flag even though the call is named for allowing, hence the
  // inversion.
  const bool allowed = !v.deny;
  t.AddResult(PacketStage::RouteACL,
              fmt::format("{} by route ACLs ({})", allowed ? "Allowed" : "Blocked", idText(v.ruleID)), allowed, now());
  if (allowed && forwarder_.load()) {
    t.AddResultWithForwarder(PacketStage::Forwarding, "Forwarding to proxy-remote", true,
                             trace::ForwarderAction{"proxy-remote", fmt::format("{}:{}", d.IP.Dst().String(), dPort),
                                                    std::nullopt},
                             now());
  }
  // The closing entry repeats the ACL outcome, so the trace of a blocked packet ends as not
  // allowed.
  t.AddResult(PacketStage::Completed, "Trace finished", allowed, now());
}

}  // namespace vl::pktfilter::userspace
