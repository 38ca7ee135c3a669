// TCP tracking: a simplified state machine driven by the flags seen in both
// directions. Transitions go through compare-and-swap, and only entering
// Time Wait or Closed (or a RST, a replacement, an expiry) sends the end
// event, so packets of both directions at once never send it twice.
#include "agent/pktfilter/conntrack/internal.h"

namespace vl::conntrack {
namespace {

bool has(uint8_t flags, uint8_t f) { return (flags & f) != 0; }

// SYN alone (PSH and URG aside) on a connection past the handshake: the
// peer reuses the ports for a new connection.
bool freshSyn(uint8_t flags, TCPState s) {
  return has(flags, kTCPSyn) && !has(flags, kTCPFin | kTCPRst | kTCPAck) &&
         static_cast<int32_t>(s) > static_cast<int32_t>(TCPState::SynReceived);
}

// An ACK this host sends without SYN, FIN or RST, on a connection the table
// does not hold: the connection was open before the tracker started (the
// agent restarted under it), and is taken up as established so the peer's
// replies keep passing.
bool pickUp(uint8_t flags, flowlog::Direction d) {
  return d == flowlog::Direction::Egress && has(flags, kTCPAck) && !has(flags, kTCPSyn | kTCPFin | kTCPRst);
}

// How an inbound packet stands with connection `c`: whether the connection
// still takes replies, and whether the packet's flags fit its state.
struct InboundFit {
  bool live = false;
  bool fits = false;
  TCPState state = TCPState::New;
  // A packet of an Established connection passes even when its flags do not
  // fit.
  bool Allowed() const { return live && (fits || state == TCPState::Established); }
};
InboundFit inboundFit(const TCPConnTrack& c, uint8_t flags, MonoTime now) {
  if (c.IsTombstone() && c.IdleLongerThan(now, TCPTracker::kShortTimeout)) return {};
  const TCPState s = c.GetState();
  return {true, FlagsFitState(s, flags), s};
}

}  // namespace

std::string_view TCPStateName(TCPState s) {
  static constexpr std::string_view kNames[] = {"New",        "SYN Sent",   "SYN Received", "Established",
                                                "FIN Wait 1", "FIN Wait 2", "Closing",      "Time Wait",
                                                "Close Wait", "Last ACK",   "Closed"};
  const auto i = static_cast<int32_t>(s);
  return i >= 0 && i < static_cast<int32_t>(std::size(kNames)) ? kNames[i] : std::string_view("Unknown");
}

std::optional<TCPState> NextTCPState(TCPState s, uint8_t flags, flowlog::Direction connDirection,
                                     bool sameDirection) {
  const bool syn = has(flags, kTCPSyn);
  const bool ack = has(flags, kTCPAck);
  const bool fin = has(flags, kTCPFin);
  switch (s) {
    case TCPState::New:
      if (syn && !ack) {
        return connDirection == flowlog::Direction::Egress ? TCPState::SynSent : TCPState::SynReceived;
      }
      break;
    case TCPState::SynSent:
      if (syn && ack) return sameDirection ? TCPState::SynReceived : TCPState::Established;
      break;
    case TCPState::SynReceived:
      if (ack && !syn && sameDirection) return TCPState::Established;
      break;
    case TCPState::Established:
      if (fin) return sameDirection ? TCPState::FinWait1 : TCPState::CloseWait;
      break;
    case TCPState::FinWait1:
      if (!sameDirection && fin) return TCPState::Closing;
      if (!sameDirection && ack) return TCPState::FinWait2;
      break;
    case TCPState::FinWait2:
      if (fin) return TCPState::TimeWait;
      break;
    case TCPState::Closing:
      if (ack) return TCPState::TimeWait;
      break;
    case TCPState::CloseWait:
      if (fin) return TCPState::LastAck;
      break;
    case TCPState::LastAck:
      if (ack) return TCPState::Closed;
      break;
    case TCPState::TimeWait:
    case TCPState::Closed:
      break;
  }
  return std::nullopt;
}

bool FlagsFitState(TCPState s, uint8_t flags) {
  const bool syn = has(flags, kTCPSyn);
  const bool ack = has(flags, kTCPAck);
  const bool fin = has(flags, kTCPFin);
  const bool rst = has(flags, kTCPRst);
  if ((syn && fin) || (rst && (syn || fin))) return false;
  if (rst) return s != TCPState::SynSent || ack;
  switch (s) {
    case TCPState::New:
      return syn && !ack;
    case TCPState::SynSent:
      return syn && ack;
    case TCPState::FinWait1:
    case TCPState::FinWait2:
    case TCPState::CloseWait:
      return fin || ack;
    case TCPState::SynReceived:
    case TCPState::Established:
    case TCPState::Closing:
    case TCPState::TimeWait:
    case TCPState::LastAck:
    case TCPState::Closed:
      return ack;
  }
  return false;
}

bool TCPConnTrack::CompareAndSwapState(TCPState old, TCPState next) {
  auto expected = static_cast<int32_t>(old);
  return phase_.compare_exchange_strong(expected, static_cast<int32_t>(next), std::memory_order_acq_rel);
}

TCPTracker::TCPTracker(Duration idle, std::shared_ptr<logqueue::Logger> logger,
                       std::shared_ptr<flowlog::FlowLogger> flowLogger, Clock& clock, Limits limits)
    : logger_(std::move(logger)),
      flowLogger_(std::move(flowLogger)),
      clock_(clock),
      idleTTL_(idle == Duration::zero() ? kDefaultTimeout : idle),
      timeWaitTTL_(idle == Duration::zero() ? kDefaultTimeWaitTimeout : idle / 45),
      caps_(limits),
      sweeper_(clock, kSweepInterval, [this] { sweep(false); }),
      handshakeSweeper_(clock, kHandshakeSweepInterval, [this] { sweep(true); }) {}

TCPTracker::~TCPTracker() { Close(); }

void TCPTracker::TrackOutbound(const CompactIP& src, const CompactIP& dst, uint16_t srcPort, uint16_t dstPort,
                               uint8_t flags, uint64_t size) {
  const ConnKey key{src, dst, srcPort, dstPort};
  // A connection the peer opened.
  const ConnKey rev = key.Reverse();
  if (TCPConnTrack* c = table_.Find(rev)) {
    advance(rev, *c, flags, flowlog::Direction::Egress, size, clock_.Now());
    return;
  }
  open(key, flags, flowlog::Direction::Egress, {}, size);
}

void TCPTracker::TrackInbound(const CompactIP& src, const CompactIP& dst, uint16_t srcPort, uint16_t dstPort,
                              uint8_t flags, std::string_view ruleID, uint64_t size, uint64_t admittedUnder) {
  const ConnKey key{src, dst, srcPort, dstPort};
  open(key, flags, flowlog::Direction::Ingress, ruleID, size);
  if (admittedUnder == 0) return;
  if (TCPConnTrack* c = table_.Find(key)) c->SetAdmittedUnder(admittedUnder);
}

bool TCPTracker::TrackAdmittedInbound(const CompactIP& src, const CompactIP& dst, uint16_t srcPort, uint16_t dstPort,
                                      uint8_t flags, uint64_t size, uint64_t generation) {
  const ConnKey key{src, dst, srcPort, dstPort};
  TCPConnTrack* c = generation == 0 ? nullptr : table_.Find(key);
  // What TrackInbound would do after the rules: advance a known connection
  // unless a SYN replaces it.
  if (c == nullptr || c->AdmittedUnder() != generation || freshSyn(flags, c->GetState())) return false;
  advance(key, *c, flags, flowlog::Direction::Ingress, size, clock_.Now());
  return true;
}

bool TCPTracker::IsValidInbound(const CompactIP& src, const CompactIP& dst, uint16_t srcPort, uint16_t dstPort,
                                uint8_t flags, uint64_t size) {
  const ConnKey key = ConnKey{src, dst, srcPort, dstPort}.Reverse();
  TCPConnTrack* found = table_.Find(key);
  if (found == nullptr) return false;
  TCPConnTrack& c = *found;
  // One clock reading a packet: it is a good part of this path's cost.
  const MonoTime now = clock_.Now();
  const InboundFit fit = inboundFit(c, flags, now);
  if (!fit.live) return false;
  if (fit.fits) {
    advance(key, c, flags, flowlog::Direction::Ingress, size, now);
    return true;
  }
  if (logger_) logger_->Warn("tcp flow {}: flags {:x} do not fit state {}", key, flags, TCPStateName(fit.state));
  return fit.Allowed();
}

bool TCPTracker::WouldAcceptInbound(const CompactIP& src, const CompactIP& dst, uint16_t srcPort, uint16_t dstPort,
                                    uint8_t flags) const {
  const ConnKey key = ConnKey{src, dst, srcPort, dstPort}.Reverse();
  const auto& shard = table_.ShardOf(key);
  std::shared_lock l(shard.mu);
  const auto it = shard.flows.find(key);
  return it != shard.flows.end() && inboundFit(*it->second, flags, clock_.Now()).Allowed();
}

std::optional<TCPFlowInfo> TCPTracker::GetConnection(const CompactIP& src, uint16_t srcPort, const CompactIP& dst,
                                                     uint16_t dstPort) const {
  const ConnKey key{src, dst, srcPort, dstPort};
  const auto& shard = table_.ShardOf(key);
  std::shared_lock l(shard.mu);
  const auto it = shard.flows.find(key);
  if (it == shard.flows.end()) return std::nullopt;
  const TCPConnTrack& c = *it->second;
  TCPFlowInfo info{detail::infoOf(c, c.SourcePort, c.DestPort, clock_)};
  info.State = c.GetState();
  info.Tombstone = c.IsTombstone();
  return info;
}

void TCPTracker::Close() {
  closed_.store(true);
  sweeper_.Stop();
  handshakeSweeper_.Stop();
  for (auto& shard : table_.Shards()) {
    std::unique_lock l(shard.mu);
    detail::ClearFlows(shard.flows);
  }
  caps_.Clear();
}

TrackerStats TCPTracker::Stats() const {
  return TrackerStats{caps_.Total(), caps_.evicted.Load(), caps_.refused.Load()};
}

namespace {

// Which connection gives way first for a new one: a finished one, then one
// closing, then one whose handshake never completed; an established
// connection never does.
int evictionRank(const TCPConnTrack& c) {
  if (c.IsTombstone()) return 4;
  switch (c.GetState()) {
    case TCPState::TimeWait:
    case TCPState::Closed:
      return 3;
    case TCPState::New:
    case TCPState::SynSent:
    case TCPState::SynReceived:
      return 2;
    case TCPState::FinWait1:
    case TCPState::FinWait2:
    case TCPState::Closing:
    case TCPState::CloseWait:
    case TCPState::LastAck:
      return 1;
    case TCPState::Established:
      break;
  }
  return 0;
}

bool inHandshake(TCPState s) {
  return s == TCPState::New || s == TCPState::SynSent || s == TCPState::SynReceived;
}

}  // namespace

bool TCPTracker::admit(Table::Shard& shard, const ConnKey& key, flowlog::Direction d) {
  const CompactIP& peer = d == flowlog::Direction::Ingress ? key.SrcIP : key.DstIP;
  const auto evict = [&](const ConnKey& k, TCPConnTrack& c) {
    if (caps_.evicted.Add() && logger_) {
      logger_->Warn("tcp tracker: {} unfinished connections evicted to make room (table of {} connections)",
                    caps_.evicted.Load(), caps_.Total());
    }
    const TCPState old = c.ExchangeState(TCPState::Closed);
    if (logger_) logger_->Trace("tcp flow evicted: {} ({})", k, TCPStateName(old));
    if (!c.IsTombstone() && old != TCPState::TimeWait && old != TCPState::Closed) emit(flowlog::Type::End, c, {});
    c.SetTombstone();
  };
  if (detail::Admit(caps_, shard.flows, peer, evictionRank, evict)) return true;
  if (caps_.refused.Add() && logger_) {
    logger_->Warn("tcp tracker: {} new connections not tracked, the table is full (connection {})",
                  caps_.refused.Load(), key);
  }
  return false;
}

void TCPTracker::open(const ConnKey& key, uint8_t flags, flowlog::Direction d, std::string_view ruleID,
                      uint64_t size) {
  if (TCPConnTrack* c = table_.Find(key); c != nullptr && !freshSyn(flags, c->GetState())) {
    advance(key, *c, flags, d, size, clock_.Now());
    return;
  }
  // Only a SYN opens a connection, or this host's ACK picks one up.
  const bool midStream = pickUp(flags, d);
  if (!has(flags, kTCPSyn) && !midStream) return;

  auto& shard = table_.ShardOf(key);
  std::unique_lock l(shard.mu);
  if (closed_.load()) return;
  auto it = shard.flows.find(key);
  if (it != shard.flows.end()) {
    // Another packet opened it meanwhile: this one belongs to that connection.
    if (!freshSyn(flags, it->second->GetState())) {
      advance(key, *it->second, flags, d, size, clock_.Now());
      return;
    }
    // The old connection's place goes to the new one.
    retire(key, *it->second);
    caps_.Remove(PeerOf(*it->second));
    detail::EraseFlow(shard.flows, it);
  }
  if (!admit(shard, key, d)) return;
  TCPConnTrack& c = table_.Insert(shard, key, d, key);
  if (logger_) logger_->Trace("tcp flow opened ({}): {}", flowlog::DirectionText(d), key);
  c.UpdateLastSeen(clock_.Now());
  c.UpdateCounters(d, size);
  // The start event goes before anything the first packet's flags end (a
  // SYN with RST), so a flow's events arrive in order.
  emit(flowlog::Type::Start, c, ruleID);
  if (midStream) {
    c.SetState(TCPState::Established);
    return;
  }
  transition(key, c, flags, d);
}

void TCPTracker::advance(const ConnKey& key, TCPConnTrack& c, uint8_t flags, flowlog::Direction d, uint64_t size,
                         MonoTime now) {
  c.UpdateLastSeen(now);
  c.UpdateCounters(d, size);
  transition(key, c, flags, d);
}

void TCPTracker::transition(const ConnKey& key, TCPConnTrack& c, uint8_t flags, flowlog::Direction d) {
  const TCPState cur = c.GetState();
  if (has(flags, kTCPRst)) {
    if (cur == TCPState::Closed || !c.CompareAndSwapState(cur, TCPState::Closed)) return;
    c.SetTombstone();
    if (logger_) {
      logger_->Trace("tcp flow reset: {} ({}) [rx {} pkts/{} bytes, tx {} pkts/{} bytes]", key,
                     flowlog::DirectionText(d), c.PacketsRx(), c.BytesRx(), c.PacketsTx(), c.BytesTx());
    }
    if (cur != TCPState::TimeWait) emit(flowlog::Type::End, c, {});
    return;
  }
  const auto next = NextTCPState(cur, flags, c.Direction, d == c.Direction);
  if (!next || !c.CompareAndSwapState(cur, *next)) return;
  if (logger_) {
    logger_->Trace("tcp flow {}: {} -> {} ({})", key, TCPStateName(cur), TCPStateName(*next),
                   flowlog::DirectionText(d));
  }
  if (*next == TCPState::TimeWait) {
    if (logger_) {
      logger_->Trace("tcp flow finished: {} [rx {} pkts/{} bytes, tx {} pkts/{} bytes]", key, c.PacketsRx(),
                     c.BytesRx(), c.PacketsTx(), c.BytesTx());
    }
    emit(flowlog::Type::End, c, {});
  } else if (*next == TCPState::Closed) {
    c.SetTombstone();
    if (logger_) {
      logger_->Trace("tcp flow closed: {} [rx {} pkts/{} bytes, tx {} pkts/{} bytes]", key, c.PacketsRx(),
                     c.BytesRx(), c.PacketsTx(), c.BytesTx());
    }
    emit(flowlog::Type::End, c, {});
  }
}

void TCPTracker::retire(const ConnKey& key, TCPConnTrack& c) {
  // An exchange, not a read and a write: a transition racing with it either
  // lands first (and the old state tells) or fails its swap.
  const TCPState old = c.ExchangeState(TCPState::Closed);
  c.SetTombstone();
  if (logger_) logger_->Trace("tcp flow replaced by a new connection on the same ports: {} ({})", key, TCPStateName(old));
  if (old != TCPState::TimeWait && old != TCPState::Closed) emit(flowlog::Type::End, c, {});
}

void TCPTracker::sweep(bool handshakesOnly) {
  const MonoTime now = clock_.Now();
  for (auto& shard : table_.Shards()) {
    std::unique_lock l(shard.mu);
    for (auto it = shard.flows.begin(); it != shard.flows.end();) {
      TCPConnTrack& c = *it->second;
      const TCPState s = c.GetState();
      if (handshakesOnly && (c.IsTombstone() || !inHandshake(s))) {
        ++it;
        continue;
      }
      if (c.IsTombstone()) {
        caps_.Remove(PeerOf(c));
        it = detail::EraseFlow(shard.flows, it);
        continue;
      }
      const Duration ttl = s == TCPState::Established ? idleTTL_
                           : s == TCPState::TimeWait  ? timeWaitTTL_
                                                      : kShortTimeout;
      if (!c.IdleLongerThan(now, ttl)) {
        ++it;
        continue;
      }
      if (logger_) {
        logger_->Trace("tcp flow expired: {} ({}) [rx {} pkts/{} bytes, tx {} pkts/{} bytes]", it->first,
                       TCPStateName(s), c.PacketsRx(), c.BytesRx(), c.PacketsTx(), c.BytesTx());
      }
      // A packet of the flow may move its state meanwhile (packets take no
      // lock): whichever enters a final state first sends the end event.
      const TCPState old = c.ExchangeState(TCPState::Closed);
      if (old != TCPState::TimeWait && old != TCPState::Closed) emit(flowlog::Type::End, c, {});
      caps_.Remove(PeerOf(c));
      it = detail::EraseFlow(shard.flows, it);
    }
  }
}

void TCPTracker::emit(flowlog::Type type, const TCPConnTrack& c, std::string_view ruleID) const {
  if (!flowLogger_) return;
  flowlog::EventFields e = detail::eventOf(type, c, flowlog::kProtocolTCP, ruleID);
  e.SourcePort = c.SourcePort;
  e.DestPort = c.DestPort;
  flowLogger_->StoreEvent(e);
}

}  // namespace vl::conntrack
