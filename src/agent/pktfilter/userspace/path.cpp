// The packet path: FilterOutbound and FilterInbound. One decode over the
// caller's buffer (two when undoing DNAT rewrote it); a packet of a tracked
// flow meets only the tracker, never the rules, and allocates nothing.
#include "agent/pktfilter/userspace/userspace.h"
#include "platform/core/compactip.h"
#include "platform/core/rand.h"

namespace vl::pktfilter::userspace {

using packet::Decoded;
using packet::DecodeError;
using packet::Layer;

namespace {

CompactIP srcOf(const Decoded& d) {
  return CompactIP::FromV4Bytes(d.IP.SrcBytes());
}
CompactIP dstOf(const Decoded& d) {
  return CompactIP::FromV4Bytes(d.IP.DstBytes());
}

struct Ports {
  uint16_t src = 0, dst = 0;
};
Ports portsOf(const Decoded& d) {
  if (d.Transport == Layer::TCP) return {d.TCP.SrcPort(), d.TCP.DstPort()};
  if (d.Transport == Layer::UDP) return {d.UDP.SrcPort(), d.UDP.DstPort()};
  return {};
}
// The key under which the forwarder finds the rule of a routed flow: its
// ports, and for ICMP the echo identifier on the peer's side, so that two
// pings between the same addresses keep apart.
Ports ruleKeyOf(const Decoded& d) {
  if (d.Transport == Layer::ICMPv4) return {d.ICMP.ID(), 0};
  return portsOf(d);
}

flowlog::Protocol protocolOf(const Decoded& d) {
  switch (d.Transport) {
    case Layer::TCP: return flowlog::kProtocolTCP;
    case Layer::UDP: return flowlog::kProtocolUDP;
    case Layer::ICMPv4:
    case Layer::ICMPv6: return flowlog::kProtocolICMP;
    default: return 0;
  }
}

std::string_view protocolName(const Decoded& d) {
  switch (d.Transport) {
    case Layer::TCP: return rules::ProtocolTCP;
    case Layer::UDP: return rules::ProtocolUDP;
    case Layer::ICMPv4:
    case Layer::ICMPv6: return rules::ProtocolICMP;
    default: return rules::ProtocolALL;
  }
}

// The destination of a packet whose IPv4 or IPv6 header is whole.
CompactIP packetDst(std::span<const uint8_t> pkt) {
  return (pkt[0] >> 4) == 6 ? CompactIP::FromV6Bytes(pkt.data() + 24) : CompactIP::FromV4Bytes(pkt.data() + 16);
}

uint16_t icmpTypeCode(const Decoded& d) {
  return static_cast<uint16_t>(d.ICMP.Type() << 8 | d.ICMP.Code());
}

}  // namespace

bool Manager::FilterOutbound(std::span<uint8_t> packet, size_t size) {
  return inspectOutbound(packet, size, false);
}

bool Manager::FilterInbound(std::span<uint8_t> packet, size_t size) {
  return inspectInbound(packet, size);
}

// With `dryRun` (the tracer) nothing is tracked, counted or rewritten and a
// hook is only asked: the answer is whether a hook would take the packet.
bool Manager::inspectOutbound(std::span<uint8_t> pkt, size_t size, bool dryRun) {
  Decoded d;
  if (const DecodeError e = packet::Decode(pkt, d); e != DecodeError::None || d.Layers < 2) {
    // Not ours to judge: what the host sends passes (IPv6 included).
    if (!dryRun) {
      if (e != DecodeError::None) decodeErrors_[static_cast<size_t>(e)].fetch_add(1, std::memory_order_relaxed);
      count(Reason::OutboundUndecodable);
      // A later fragment has no transport header, but goes to the same
      // translated address as the first one.
      if (e == DecodeError::None && d.IP.IsFragment()) applyDNATOutbound(pkt, d);
    }
    return false;
  }
  if (d.Transport == Layer::UDP && udpHookDrops(d.UDP.DstPort(), d.IP.Dst(), pkt, dryRun)) {
    if (!dryRun) count(Reason::HookTook);
    return true;
  }
  if (dryRun) return false;
  if (conntrackOn_) {
    switch (d.Transport) {
      case Layer::UDP:
        udpTracker_->TrackOutbound(srcOf(d), dstOf(d), d.UDP.SrcPort(), d.UDP.DstPort(), size);
        break;
      case Layer::TCP:
        tcpTracker_->TrackOutbound(srcOf(d), dstOf(d), d.TCP.SrcPort(), d.TCP.DstPort(), d.TCP.Flags(), size);
        break;
      case Layer::ICMPv4:
        icmpTracker_->TrackOutbound(srcOf(d), dstOf(d), d.ICMP.ID(), icmpTypeCode(d), d.Payload, size);
        break;
      default:
        break;
    }
  }
  applyDNATOutbound(pkt, d);
  return false;
}

bool Manager::inspectInbound(std::span<uint8_t> pkt, size_t size) {
  // Before anything that could let it through: a later fragment, a tracked
  // flow or a rule (an exit route's 0.0.0.0/0 covers 0.0.0.0 too).
  if (packet::HasMartianDestination(pkt)) {
    count(Reason::Martian);
    if (log_->Enabled(logqueue::Level::Trace)) {
      log_->Trace("drop inbound packet to a loopback or unspecified address: {}", packetDst(pkt));
    }
    return true;
  }
  Decoded d;
  if (const DecodeError e = packet::Decode(pkt, d); e != DecodeError::None) {
    decodeErrors_[static_cast<size_t>(e)].fetch_add(1, std::memory_order_relaxed);
    count(Reason::DecodeFailed);
    log_->Trace("decode packet: {}", packet::DecodeErrorText(e));
    return true;
  }
  if (d.Layers < 2) {
    // Only a later fragment comes without its transport header. A first
    // fragment carries it and is judged like a whole packet, so setting
    // the more-fragments flag never takes a packet past the rules.
    if (d.IP.FragOffset() == 0) {
      count(Reason::NoTransport);
      log_->Trace("packet lacks a network or transport layer");
      return true;
    }
    count(Reason::Fragment);
    log_->Trace("IPv4 fragment let through unfiltered: src={} dst={} id={} flags={}", srcOf(d), dstOf(d), d.IP.ID(),
                d.IP.Flags());
    // Its source is restored like that of the first fragment.
    undoDNATInbound(pkt, d);
    return false;
  }
  if (undoDNATInbound(pkt, d)) {
    if (const DecodeError e = packet::Decode(pkt, d); e != DecodeError::None || d.Layers < 2) {
      count(Reason::RedecodeFailed);
      log_->Error("re-reading the packet after undoing DNAT failed: {}", packet::DecodeErrorText(e));
      return true;
    }
  }
  if (conntrackOn_ && trackedFlowAllowed(d, size)) return false;
  // Read before the rules are asked: a change meanwhile leaves the
  // connection with an older generation.
  const uint64_t generation = verdictGeneration_.load(std::memory_order_acquire);
  // A connection the peer opened that the rules let in under this
  // generation: neither the rules nor the local addresses changed since, so
  // they would let this packet in again (forwarded local traffic aside).
  if (conntrackOn_ && !forwardLocal_ && d.Transport == Layer::TCP &&
      tcpTracker_->TrackAdmittedInbound(srcOf(d), dstOf(d), d.TCP.SrcPort(), d.TCP.DstPort(), d.TCP.Flags(), size,
                                        generation)) {
    return false;
  }
  const IPAddr src = d.IP.Src();
  if (localAddrs_.IsLocalIP(d.IP.DstBytes())) return onLocalTraffic(pkt, d, src, size, generation);
  return onRoutedTraffic(pkt, d, src, d.IP.Dst(), size);
}

bool Manager::trackedFlowAllowed(const Decoded& d, size_t size) {
  switch (d.Transport) {
    case Layer::TCP:
      return tcpTracker_->IsValidInbound(srcOf(d), dstOf(d), d.TCP.SrcPort(), d.TCP.DstPort(), d.TCP.Flags(), size);
    case Layer::UDP:
      return udpTracker_->IsValidInbound(srcOf(d), dstOf(d), d.UDP.SrcPort(), d.UDP.DstPort(), size);
    case Layer::ICMPv4:
      return icmpTracker_->IsValidInbound(srcOf(d), dstOf(d), d.ICMP.ID(), d.ICMP.Type(), size);
    default:
      return false;
  }
}

bool Manager::trackedFlowMatches(const Decoded& d) const {
  switch (d.Transport) {
    case Layer::TCP:
      return tcpTracker_->WouldAcceptInbound(srcOf(d), dstOf(d), d.TCP.SrcPort(), d.TCP.DstPort(), d.TCP.Flags());
    case Layer::UDP:
      return udpTracker_->WouldAcceptInbound(srcOf(d), dstOf(d), d.UDP.SrcPort(), d.UDP.DstPort());
    case Layer::ICMPv4:
      return icmpTracker_->WouldAcceptInbound(srcOf(d), dstOf(d), d.ICMP.ID(), d.ICMP.Type());
    default:
      return false;
  }
}

bool Manager::onLocalTraffic(std::span<uint8_t> pkt, const Decoded& d, const IPAddr& src, size_t size,
                             uint64_t generation) {
  const detail::Verdict v = peerRulesDeny(src, pkt, d);
  if (v.deny) {
    count(Reason::PeerRuleDenied);
    if (log_->Enabled(logqueue::Level::Trace)) {
      const Ports p = portsOf(d);
      log_->Trace("access rule {} refused inbound protocol {} traffic from {}:{} to {}:{}", v.ruleID.view(),
                  flowlog::ProtocolText(protocolOf(d)), srcOf(d), p.src, dstOf(d), p.dst);
    }
    storeDropEvent(d, v.ruleID, size);
    return true;
  }
  if (forwardLocal_ && (netstack_ || d.IP.Dst() != iface_->Address().IP)) {
    auto fwd = forwarder_.load();
    if (!fwd) {
      count(Reason::NoForwarder);
      log_->Trace("drop inbound packet, no forwarder");
      return true;
    }
    if (auto r = fwd->InjectIncomingPacket(pkt); !r) {
      log_->Error("hand inbound packet to forwarder: {}", r.error().Message());
    }
    return true;
  }
  if (conntrackOn_) noteInbound(d, v.ruleID.view(), size, generation);
  return false;
}

bool Manager::onRoutedTraffic(std::span<uint8_t> pkt, const Decoded& d, const IPAddr& src, const IPAddr& dst,
                              size_t size) {
  if (!routingOn_.load(std::memory_order_acquire)) {
    count(Reason::RoutingOff);
    log_->Trace("routing is off, so the routed packet from {} to {} is refused", srcOf(d), dstOf(d));
    return true;
  }
  if (useNativeRouter_.load(std::memory_order_acquire)) {
    if (conntrackOn_) noteInbound(d, {}, size);
    return false;
  }
  const Ports p = portsOf(d);
  const detail::Verdict v = routeRulesAllow(src, dst, protocolName(d), p.src, p.dst);
  if (!v.deny) {
    auto fwd = forwarder_.load();
    if (!fwd) {
      count(Reason::NoForwarder);
      log_->Trace("drop routed packet, no forwarder");
      return true;
    }
    const Ports key = ruleKeyOf(d);
    fwd->RegisterRuleID(src, dst, key.src, key.dst, v.ruleID.view());
    if (auto r = fwd->InjectIncomingPacket(pkt); !r) {
      log_->Error("hand routed packet to forwarder: {}", r.error().Message());
      fwd->DeleteRuleID(src, dst, key.src, key.dst);
    }
    return true;
  }
  count(Reason::RouteRuleDenied);
  if (log_->Enabled(logqueue::Level::Trace)) {
    log_->Trace("access rule {} denied a routed packet (protocol {}) from {}:{} to {}:{}", v.ruleID.view(),
                flowlog::ProtocolText(protocolOf(d)), srcOf(d), p.src, dstOf(d), p.dst);
  }
  storeDropEvent(d, v.ruleID, size);
  return true;
}

void Manager::noteInbound(const Decoded& d, std::string_view ruleID, size_t size, uint64_t admittedUnder) {
  switch (d.Transport) {
    case Layer::UDP:
      udpTracker_->TrackInbound(srcOf(d), dstOf(d), d.UDP.SrcPort(), d.UDP.DstPort(), ruleID, size);
      break;
    case Layer::TCP:
      tcpTracker_->TrackInbound(srcOf(d), dstOf(d), d.TCP.SrcPort(), d.TCP.DstPort(), d.TCP.Flags(), ruleID, size,
                                admittedUnder);
      break;
    case Layer::ICMPv4:
      icmpTracker_->TrackInbound(srcOf(d), dstOf(d), d.ICMP.ID(), icmpTypeCode(d), ruleID, d.Payload, size);
      break;
    default:
      break;
  }
}

void Manager::storeDropEvent(const Decoded& d, const detail::RuleID& ruleID, size_t size) {
  flowlog::EventFields e;
  e.FlowID = CryptoRand::UUIDv4Bytes();
  e.Type = flowlog::Type::Drop;
  e.RuleID = ruleID;
  e.Direction = flowlog::Direction::Ingress;
  e.Protocol = protocolOf(d);
  e.SourceIP = srcOf(d);
  e.DestIP = dstOf(d);
  const Ports p = portsOf(d);
  e.SourcePort = p.src;
  e.DestPort = p.dst;
  if (d.Transport == Layer::ICMPv4 || d.Transport == Layer::ICMPv6) {
    e.ICMPType = d.ICMP.Type();
    e.ICMPCode = d.ICMP.Code();
  }
  e.RxPackets = 1;
  e.RxBytes = size;
  flowLogger_->StoreEvent(e);
}

}  // namespace vl::pktfilter::userspace
