// ICMPv4 tracking: echo exchanges are flows keyed by the addresses and the
// echo id; every other message is reported once, as a start event of its own.
#include <algorithm>

#include "agent/pktfilter/conntrack/internal.h"
#include "platform/core/rand.h"

namespace vl::conntrack {
namespace {

// The type sits in the high byte and the code in the low one: 0x0303 is type 3, code 3, and 0x0800
// is an echo request with code 0.
uint8_t typeOf(uint16_t typeCode) { return static_cast<uint8_t>(typeCode >> 8); }
uint8_t codeOf(uint16_t typeCode) { return static_cast<uint8_t>(typeCode & 0xff); }

std::string_view typeName(uint8_t type) {
  switch (type) {
    case 0:
      return "echo reply";
    case 3:
      return "destination unreachable";
    case 4:
      return "source quench";
    case 5:
      return "redirect";
    case 8:
      return "echo request";
    case 9:
      return "router advertisement";
    case 10:
      return "router solicitation";
    case 11:
      return "time exceeded";
    case 12:
      return "parameter problem";
    case 13:
      return "timestamp";
    case 14:
      return "timestamp reply";
  }
  return "icmp";
}

bool quotesPacket(uint8_t type) { return type == 3 || type == 5 || type == 11 || type == 12; }

// The packet an error message quotes (a 20-byte IPv4 header and 8 bytes of
// what followed), or "" when the payload is not that.
std::string quotedText(const ICMPInfo& info) {
  // A payload cut short by even one byte is rejected here, so the fixed offsets read below, up to
  // p[23], never reach the zero padding of PayloadData.
  if (info.PayloadLen < ICMPInfo::kMaxPayload) return {};
  const auto& p = info.PayloadData;
  if ((p[0] >> 4) != 4) return {};
  const CompactIP src = CompactIP::FromV4Bytes(&p[12]);
  const CompactIP dst = CompactIP::FromV4Bytes(&p[16]);
  // Ports are in network byte order, so the first byte is the high one: 0x14, 0xe9 gives 0x14e9,
  // which is 5353.
  const auto port = [&](size_t at) { return static_cast<uint16_t>(p[at] << 8 | p[at + 1]); };
  // p[9] is the protocol field of the quoted IPv4 header. It decides how the bytes from p[20] on
  // are read: as type and code for ICMP, as two ports for TCP and UDP. For other protocols they
  // are not interpreted.
  switch (p[9]) {
    case 1:
      return fmt::format("ICMP packet from {} to {} with type {} and code {}", src, dst, p[20], p[21]);
    case 6:
      return fmt::format("TCP {}:{} to {}:{}", src, port(20), dst, port(22));
    case 17:
      return fmt::format("UDP {}:{} to {}:{}", src, port(20), dst, port(22));
  }
  return fmt::format("protocol {}, {} to {}", p[9], src, dst);
}

}  // namespace

// Keeps at most kMaxPayload bytes, so a 100-byte payload is stored as its first 28. PayloadLen
// records how many were copied, which is how quotedText tells a full quote from a short one.
ICMPInfo ICMPInfo::Make(uint16_t typeCode, std::span<const uint8_t> payload) {
  ICMPInfo info;
  info.TypeCode = typeCode;
  const size_t n = std::min(payload.size(), kMaxPayload);
  std::copy_n(payload.begin(), n, info.PayloadData.begin());
  info.PayloadLen = static_cast<uint8_t>(n);
  return info;
}

std::string ICMPInfo::String() const {
  const uint8_t type = typeOf(TypeCode);
  std::string text = fmt::format("{} (type {}, code {})", typeName(type), type, codeOf(TypeCode));
  if (quotesPacket(type)) {
    // A quote that cannot be read comes back empty, and the text then falls through to the plain
    // type and code form.
    const std::string quoted = quotedText(*this);
    if (!quoted.empty()) return fmt::format("{} (original: {})", text, quoted);
  }
  return text;
}

// An idle time of zero selects kDefaultTimeout rather than expiring flows at once. The sweeper's
// callback holds a bare this pointer, so the sweeper has to be stopped before the tracker goes
// away.
ICMPTracker::ICMPTracker(Duration idle, std::shared_ptr<logqueue::Logger> logger,
                         std::shared_ptr<flowlog::FlowLogger> flowLogger, Clock& clock, Limits limits)
    : logger_(std::move(logger)),
      flowLogger_(std::move(flowLogger)),
      clock_(clock),
      idleTTL_(idle == Duration::zero() ? kDefaultTimeout : idle),
      caps_(limits),
      sweeper_(clock, kSweepInterval, [this] { sweep(); }) {}

// Close may already have been called by the owner; running it again finds empty shards.
ICMPTracker::~ICMPTracker() { Close(); }

// The reversed key is tried first. If the peer opened {peer, local, 9}, this side's reply arrives
// as {local, peer, 9}, and its reverse finds that flow, so the reply counts as Tx there instead of
// producing a start event.
void ICMPTracker::TrackOutbound(const CompactIP& src, const CompactIP& dst, uint16_t id, uint16_t typeCode,
                                std::span<const uint8_t> payload, uint64_t size) {
  const ICMPConnKey key{src, dst, id};
  // An echo flow the peer opened only gets refreshed.
  if (refresh(key.Reverse(), flowlog::Direction::Egress, size)) return;
  open(key, typeCode, flowlog::Direction::Egress, {}, payload, size);
}

// The reversed key is not tried here, unlike in TrackOutbound; matching inbound packets to flows
// this side opened is done by IsValidInbound.
void ICMPTracker::TrackInbound(const CompactIP& src, const CompactIP& dst, uint16_t id, uint16_t typeCode,
                               std::string_view ruleID, std::span<const uint8_t> payload, uint64_t size) {
  open(ICMPConnKey{src, dst, id}, typeCode, flowlog::Direction::Ingress, ruleID, payload, size);
}

// Not a pure query: accepting a reply also renews the flow and counts the packet as Rx. Use
// WouldAcceptInbound to ask without these effects.
bool ICMPTracker::IsValidInbound(const CompactIP& src, const CompactIP& dst, uint16_t id, uint8_t icmpType,
                                 uint64_t size) {
  // Error messages about this side's flows are left to the access rules.
  if (icmpType != kICMPEchoReply) return false;
  const ICMPConnKey key = ICMPConnKey{src, dst, id}.Reverse();
  ICMPConnTrack* c = table_.Find(key);
  if (c == nullptr) return false;
  const MonoTime now = clock_.Now();
  // A flow past its idle time may still be in the table until the next sweep. It is refused but
  // left in place, so that sweep still emits its end event.
  if (c->IdleLongerThan(now, idleTTL_)) return false;
  c->UpdateLastSeen(now);
  c->UpdateCounters(flowlog::Direction::Ingress, size);
  return true;
}

// Makes the same decision as IsValidInbound but changes neither the last-seen time nor the
// counters, and reads the flow under the shard's shared lock.
bool ICMPTracker::WouldAcceptInbound(const CompactIP& src, const CompactIP& dst, uint16_t id, uint8_t icmpType) const {
  if (icmpType != kICMPEchoReply) return false;
  const ICMPConnKey key = ICMPConnKey{src, dst, id}.Reverse();
  const auto& shard = table_.ShardOf(key);
  std::shared_lock l(shard.mu);
  const auto it = shard.flows.find(key);
  return it != shard.flows.end() && !it->second->IdleLongerThan(clock_.Now(), idleTTL_);
}

// The flag must be set before the shards are cleared. open checks it again under the shard lock,
// so a concurrent insert either lands before that shard is cleared or sees the flag and gives up.
// Flows dropped here get no end event.
void ICMPTracker::Close() {
  closed_.store(true);
  sweeper_.Stop();
  for (auto& shard : table_.Shards()) {
    std::unique_lock l(shard.mu);
    detail::ClearFlows(shard.flows);
  }
  caps_.Clear();
}

TrackerStats ICMPTracker::Stats() const {
  return TrackerStats{caps_.Total(), caps_.evicted.Load(), caps_.refused.Load()};
}

// Expects the caller to hold the shard's exclusive lock. The peer is the remote address, whichever
// side opened the flow: the source for ingress, the destination for egress. Flows with packets in
// only one direction rank 1, those with both rank 0.
bool ICMPTracker::admit(Table::Shard& shard, const ICMPConnKey& key, flowlog::Direction d) {
  const CompactIP& peer = d == flowlog::Direction::Ingress ? key.SrcIP : key.DstIP;
  // An echo that was never answered is the one to give up.
  const auto rank = [](const ICMPConnTrack& c) { return c.PacketsRx() == 0 || c.PacketsTx() == 0 ? 1 : 0; };
  const auto evict = [&](const ICMPConnKey& k, const ICMPConnTrack& c) {
    // Add comes first in the condition so that evictions are counted even without a logger; its
    // result limits how often the warning is written.
    if (caps_.evicted.Add() && logger_) {
      logger_->Warn("icmp tracker: {} unanswered echo flows evicted to make room (table of {} flows)",
                    caps_.evicted.Load(), caps_.Total());
    }
    if (logger_) logger_->Trace("icmp flow evicted: {}", k);
    // The record is still intact here, so the end event carries its final counters.
    emit(flowlog::Type::End, c, {});
  };
  if (detail::Admit(caps_, shard.flows, peer, rank, evict)) return true;
  if (caps_.refused.Add() && logger_) {
    logger_->Warn("icmp tracker: {} new echo flows not tracked, the table is full (flow {})", caps_.refused.Load(),
                  key);
  }
  return false;
}

// Does nothing and returns false when the flow is absent, which lets callers go on to create it.
// Idle time is not checked, so a flow the sweep has not reached yet is simply renewed.
bool ICMPTracker::refresh(const ICMPConnKey& key, flowlog::Direction d, uint64_t size) {
  ICMPConnTrack* c = table_.Find(key);
  if (c == nullptr) return false;
  c->UpdateLastSeen(clock_.Now());
  c->UpdateCounters(d, size);
  return true;
}

void ICMPTracker::open(const ICMPConnKey& key, uint16_t typeCode, flowlog::Direction d, std::string_view ruleID,
                       std::span<const uint8_t> payload, uint64_t size) {
  if (refresh(key, d, size)) return;
  // One-shot messages never reach the check under the lock below, so this one is what silences
  // them after Close.
  if (closed_.load()) return;
  // Decided once, so the payload is copied and formatted only when trace logging is on.
  const bool wantLog = logger_ && logger_->Enabled(logqueue::Level::Trace);
  // Only an echo request creates a table entry. An echo reply that matches no flow is also
  // reported as a one-shot start.
  if (typeOf(typeCode) != kICMPEchoRequest) {
    if (wantLog) {
      logger_->Trace("icmp flow opened ({}): {}, {}", flowlog::DirectionText(d), key, ICMPInfo::Make(typeCode, payload));
    }
    emitStart(key, typeCode, d, ruleID, size);
    return;
  }
  auto& shard = table_.ShardOf(key);
  std::unique_lock l(shard.mu);
  // Close may have cleared this shard between the first check and taking the lock; inserting now
  // would leave a flow behind in a closed tracker.
  if (closed_.load()) return;
  if (const auto it = shard.flows.find(key); it != shard.flows.end()) {
    // A concurrent request of the same new flow got here first.
    it->second->UpdateLastSeen(clock_.Now());
    it->second->UpdateCounters(d, size);
    return;
  }
  // A refused flow leaves no record and no start event, so IsValidInbound will not accept its
  // reply.
  if (!admit(shard, key, d)) return;
  ICMPConnTrack& c = table_.Insert(shard, key, d, key, codeOf(typeCode));
  // The first packet is counted before the event is emitted, so the start event already shows one
  // packet and its size.
  c.UpdateLastSeen(clock_.Now());
  c.UpdateCounters(d, size);
  if (wantLog) {
    logger_->Trace("icmp flow opened ({}): {}, {}", flowlog::DirectionText(d), key, ICMPInfo::Make(typeCode, payload));
  }
  emit(flowlog::Type::Start, c, ruleID);
}

void ICMPTracker::sweep() {
  const MonoTime now = clock_.Now();
  for (auto& shard : table_.Shards()) {
    std::unique_lock l(shard.mu);
    for (auto it = shard.flows.begin(); it != shard.flows.end();) {
      const ICMPConnTrack& c = *it->second;
      if (!c.IdleLongerThan(now, idleTTL_)) {
        ++it;
        continue;
      }
      if (logger_) {
        logger_->Trace("icmp flow expired: {} [rx {} pkts/{} bytes, tx {} pkts/{} bytes]", it->first, c.PacketsRx(),
                       c.BytesRx(), c.PacketsTx(), c.BytesTx());
      }
      // c refers to the record that EraseFlow removes, so the event and the peer lookup must both
      // come before the erase.
      emit(flowlog::Type::End, c, {});
      caps_.Remove(PeerOf(c));
      it = detail::EraseFlow(shard.flows, it);
    }
  }
}

void ICMPTracker::emit(flowlog::Type type, const ICMPConnTrack& c, std::string_view ruleID) const {
  if (!flowLogger_) return;
  flowlog::EventFields e = detail::eventOf(type, c, flowlog::kProtocolICMP, ruleID);
  e.ICMPType = c.ICMPType;
  e.ICMPCode = c.ICMPCode;
  flowLogger_->StoreEvent(e);
}

void ICMPTracker::emitStart(const ICMPConnKey& key, uint16_t typeCode, flowlog::Direction d, std::string_view ruleID,
                            uint64_t size) const {
  if (!flowLogger_) return;
  flowlog::EventFields e;
  // No record exists to supply an id, so each message gets a fresh one; two identical messages
  // yield two unrelated events.
  e.FlowID = CryptoRand::UUIDv4Bytes();
  e.Type = flowlog::Type::Start;
  e.RuleID.assign(ruleID);
  e.Direction = d;
  e.Protocol = flowlog::kProtocolICMP;
  e.SourceIP = key.SrcIP;
  e.DestIP = key.DstIP;
  e.ICMPType = typeOf(typeCode);
  e.ICMPCode = codeOf(typeCode);
  // The single packet is counted on one side only: an inbound 56-byte message gives RxPackets 1
  // and RxBytes 56.
  if (d == flowlog::Direction::Ingress) {
    e.RxPackets = 1;
    e.RxBytes = size;
  } else {
    e.TxPackets = 1;
    e.TxBytes = size;
  }
  flowLogger_->StoreEvent(e);
}

}  // namespace vl::conntrack
