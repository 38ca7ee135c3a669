/*
 * Keeps a sharded table of UDP flows, keyed by the addresses and ports of the packet that opened
 * each one, so that replies to outbound traffic can be let in. Tracked packets refresh a known
 * flow or go through open(), which adds a new one under its shard's lock once admit() has found
 * room. A periodic sweep removes flows idle longer than the timeout. Start and end events leave
 * through emit() while the flow's shard is locked.
 */
#include "agent/pktfilter/conntrack/internal.h"

namespace vl::conntrack {

// A zero idle time selects kDefaultTimeout. Both loggers may be null: their uses are guarded.
UDPTracker::UDPTracker(Duration idle, std::shared_ptr<logqueue::Logger> logger,
                       std::shared_ptr<flowlog::FlowLogger> flowLogger, Clock& clock, Limits limits)
    : logger_(std::move(logger)),
      flowLogger_(std::move(flowLogger)),
      clock_(clock),
      idleTTL_(idle == Duration::zero() ? kDefaultTimeout : idle),
      caps_(limits),
      sweeper_(clock, kSweepInterval, [this] { sweep(); }) {}

UDPTracker::~UDPTracker() { Close(); }

void UDPTracker::TrackOutbound(const CompactIP& src, const CompactIP& dst, uint16_t srcPort, uint16_t dstPort,
                               uint64_t size) {
  const ConnKey key{src, dst, srcPort, dstPort};
  // A flow the peer opened only gets refreshed.
  if (refresh(key.Reverse(), flowlog::Direction::Egress, size)) return;
  open(key, flowlog::Direction::Egress, {}, size);
}

// The key is stored as the packet came, unreversed, so a flow opened here never makes
// IsValidInbound() accept the peer's further packets.
void UDPTracker::TrackInbound(const CompactIP& src, const CompactIP& dst, uint16_t srcPort, uint16_t dstPort,
                              std::string_view ruleID, uint64_t size) {
  open(ConnKey{src, dst, srcPort, dstPort}, flowlog::Direction::Ingress, ruleID, size);
}

bool UDPTracker::IsValidInbound(const CompactIP& src, const CompactIP& dst, uint16_t srcPort, uint16_t dstPort,
                                uint64_t size) {
  // Flows are stored in the opener's direction: a packet from peer:53 to local:5000 looks up
  // local:5000 to peer:53.
  const ConnKey key = ConnKey{src, dst, srcPort, dstPort}.Reverse();
  UDPConnTrack* c = table_.Find(key);
  if (c == nullptr) return false;
  const MonoTime now = clock_.Now();
  // A late reply is judged by the rules; the sweep removes the old flow.
  if (c->IdleLongerThan(now, idleTTL_)) return false;
  c->UpdateLastSeen(now);
  c->UpdateCounters(flowlog::Direction::Ingress, size);
  return true;
}

// The same test as IsValidInbound(), but it neither refreshes the flow nor counts a packet.
bool UDPTracker::WouldAcceptInbound(const CompactIP& src, const CompactIP& dst, uint16_t srcPort,
                                    uint16_t dstPort) const {
  const ConnKey key = ConnKey{src, dst, srcPort, dstPort}.Reverse();
  const auto& shard = table_.ShardOf(key);
  std::shared_lock l(shard.mu);
  const auto it = shard.flows.find(key);
  return it != shard.flows.end() && !it->second->IdleLongerThan(clock_.Now(), idleTTL_);
}

// Takes the key in the opener's direction. A flow past its timeout is still returned until the
// sweep removes it.
std::optional<FlowInfo> UDPTracker::GetConnection(const CompactIP& src, uint16_t srcPort, const CompactIP& dst,
                                                  uint16_t dstPort) const {
  const ConnKey key{src, dst, srcPort, dstPort};
  const auto& shard = table_.ShardOf(key);
  std::shared_lock l(shard.mu);
  const auto it = shard.flows.find(key);
  if (it == shard.flows.end()) return std::nullopt;
  return detail::infoOf(*it->second, it->second->SourcePort, it->second->DestPort, clock_);
}

void UDPTracker::Close() {
  // Set before the shards are cleared: an open() that locks a shard after its clearing sees the
  // flag and adds nothing. Flows cleared here send no end event.
  closed_.store(true);
  sweeper_.Stop();
  for (auto& shard : table_.Shards()) {
    std::unique_lock l(shard.mu);
    detail::ClearFlows(shard.flows);
  }
  caps_.Clear();
}

TrackerStats UDPTracker::Stats() const {
  return TrackerStats{caps_.Total(), caps_.evicted.Load(), caps_.refused.Load()};
}

bool UDPTracker::admit(Table::Shard& shard, const ConnKey& key, flowlog::Direction d) {
  // The remote side is the source of a flow opened inbound and the destination of one opened
  // outbound.
  const CompactIP& peer = d == flowlog::Direction::Ingress ? key.SrcIP : key.DstIP;
  // A flow that never had an answer is the one to give up.
  const auto rank = [](const UDPConnTrack& c) { return c.PacketsRx() == 0 || c.PacketsTx() == 0 ? 1 : 0; };
  const auto evict = [&](const ConnKey& k, const UDPConnTrack& c) {
    if (caps_.evicted.Add() && logger_) {
      logger_->Warn("udp tracker: {} flows without an answer evicted to make room (table of {} flows)",
                    caps_.evicted.Load(), caps_.Total());
    }
    if (logger_) logger_->Trace("udp flow evicted: {}", k);
    emit(flowlog::Type::End, c, {});
  };
  if (detail::Admit(caps_, shard.flows, peer, rank, evict)) return true;
  if (caps_.refused.Add() && logger_) {
    logger_->Warn("udp tracker: {} new flows not tracked, the table is full (flow {})", caps_.refused.Load(), key);
  }
  return false;
}

// Idle time is not tested here, so a tracked packet revives an expired flow that the sweep has not
// reached yet.
bool UDPTracker::refresh(const ConnKey& key, flowlog::Direction d, uint64_t size) {
  UDPConnTrack* c = table_.Find(key);
  if (c == nullptr) return false;
  c->UpdateLastSeen(clock_.Now());
  c->UpdateCounters(d, size);
  return true;
}

void UDPTracker::open(const ConnKey& key, flowlog::Direction d, std::string_view ruleID, uint64_t size) {
  // Tried before the shard's exclusive lock is taken; only a miss goes on to the locked lookup
  // below.
  if (refresh(key, d, size)) return;
  auto& shard = table_.ShardOf(key);
  std::unique_lock l(shard.mu);
  // Checked under the lock: Close clears every shard after setting it.
  if (closed_.load()) return;
  if (const auto it = shard.flows.find(key); it != shard.flows.end()) {
    // Another packet of the same new flow got here first: this one is
    // counted in that flow, which has sent its start event.
    it->second->UpdateLastSeen(clock_.Now());
    it->second->UpdateCounters(d, size);
    return;
  }
  if (!admit(shard, key, d)) return;
  UDPConnTrack& rec = table_.Insert(shard, key, d, key);
  rec.UpdateLastSeen(clock_.Now());
  // Counted before the event is sent, so the start event includes the opening packet: 100 bytes
  // out give TxPackets 1 and TxBytes 100.
  rec.UpdateCounters(d, size);
  if (logger_) logger_->Trace("udp flow opened ({}): {}", flowlog::DirectionText(d), key);
  emit(flowlog::Type::Start, rec, ruleID);
}

void UDPTracker::sweep() {
  const MonoTime now = clock_.Now();
  for (auto& shard : table_.Shards()) {
    std::unique_lock l(shard.mu);
    for (auto it = shard.flows.begin(); it != shard.flows.end();) {
      const UDPConnTrack& rec = *it->second;
      // Strictly longer: with a 30 s timeout and sweeps every 15 s, a flow last seen at 0 s stays
      // at 30 s and goes at 45 s.
      if (!rec.IdleLongerThan(now, idleTTL_)) {
        ++it;
        continue;
      }
      if (logger_) {
        logger_->Trace("udp flow expired: {} [rx {} pkts/{} bytes, tx {} pkts/{} bytes]", it->first, rec.PacketsRx(),
                       rec.BytesRx(), rec.PacketsTx(), rec.BytesTx());
      }
      // The event and the peer's count both read rec, so they come before the erase.
      emit(flowlog::Type::End, rec, {});
      caps_.Remove(PeerOf(rec));
      it = detail::EraseFlow(shard.flows, it);
    }
  }
}

// Callers hold the shard's exclusive lock, so StoreEvent() runs under it.
void UDPTracker::emit(flowlog::Type type, const UDPConnTrack& rec, std::string_view ruleID) const {
  if (!flowLogger_) return;
  flowlog::EventFields e = detail::eventOf(type, rec, flowlog::kProtocolUDP, ruleID);
  e.SourcePort = rec.SourcePort;
  e.DestPort = rec.DestPort;
  flowLogger_->StoreEvent(e);
}

}  // namespace vl::conntrack
