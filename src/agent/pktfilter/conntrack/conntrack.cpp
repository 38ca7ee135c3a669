// What the three trackers share: keys, the base record, the sweep timer.
#include "agent/pktfilter/conntrack/conntrack.h"

#include "agent/pktfilter/conntrack/internal.h"
#include "platform/core/rand.h"

namespace vl::conntrack {
// Prints flow keys, counts packets by direction, keeps flow totals against the caps, repeats a
// sweep by re-arming a timer, and copies records into FlowInfo or event fields. Record counters
// are relaxed atomics; FlowCaps and Sweeper each guard their state with their own mutex. Each flow
// TryAdd counts stays counted until Remove or Clear.
std::string ConnKey::String() const {
  return fmt::format("{}:{} → {}:{}", SrcIP.Unmap(), SrcPort, DstIP.Unmap(), DstPort);
}

std::string ICMPConnKey::String() const { return fmt::format("{} → {} (id {})", SrcIP, DstIP, ID); }

BaseConnTrack::BaseConnTrack(flowlog::Direction direction, const CompactIP& source, const CompactIP& dest)
    : FlowId(CryptoRand::UUIDv4Bytes()), Direction(direction), SourceIP(source), DestIP(dest) {}

void BaseConnTrack::UpdateCounters(flowlog::Direction d, uint64_t size) {
  if (d == flowlog::Direction::Egress) {
    packetsTx_.fetch_add(1, std::memory_order_relaxed);
    bytesTx_.fetch_add(size, std::memory_order_relaxed);
  } else {
    packetsRx_.fetch_add(1, std::memory_order_relaxed);
    bytesRx_.fetch_add(size, std::memory_order_relaxed);
  }
}

namespace detail {

FlowCaps::Full FlowCaps::TryAdd(const CompactIP& peer) {
  std::lock_guard l(mu_);
  // Tested before the map is touched, so a full table gains no entry for a new peer; with both
  // caps reached the answer is Total.
  if (total_ >= limits_.maxFlows) return Full::Total;
  size_t& n = perPeer_[peer];
  if (n >= limits_.maxFlowsPerPeer) return Full::Peer;
  ++n;
  ++total_;
  return Full::No;
}

void FlowCaps::Remove(const CompactIP& peer) {
  std::lock_guard l(mu_);
  const auto it = perPeer_.find(peer);
  // A peer without counted flows changes nothing, which keeps total_ equal to the sum of perPeer_
  // and from wrapping below zero.
  if (it == perPeer_.end()) return;
  if (--it->second == 0) perPeer_.erase(it);
  --total_;
}

void FlowCaps::Clear() {
  std::lock_guard l(mu_);
  total_ = 0;
  perPeer_.clear();
}

size_t FlowCaps::Total() const {
  std::lock_guard l(mu_);
  return total_;
}

Sweeper::Sweeper(Clock& clock, Duration interval, std::function<void()> sweep)
    : clock_(clock), interval_(interval), sweep_(std::move(sweep)) {
  arm();
}

void Sweeper::arm() {
  std::lock_guard l(mu_);
  // Read under the mutex Stop sets it under, so a sweep that ends after Stop cannot arm another
  // timer.
  if (stopped_) return;
  // The next timer is set only after sweep_ returns, so sweeps of one Sweeper do not overlap.
  timer_ = clock_.AfterFunc(interval_, [this] {
    sweep_();
    arm();
  });
}

void Sweeper::Stop() {
  Timer t;
  {
    std::lock_guard l(mu_);
    stopped_ = true;
    // Moved out so that the wait below happens without mu_, which a running sweep still needs in
    // arm(); waiting with it held would deadlock.
    t = std::move(timer_);
  }
  // Waits for a sweep that runs right now; it finds the sweeper stopped.
  t.Stop();
}

FlowInfo infoOf(const BaseConnTrack& c, uint16_t srcPort, uint16_t dstPort, Clock& clock) {
  FlowInfo i;
  i.FlowId = c.FlowId;
  i.Direction = c.Direction;
  i.SourceIP = c.SourceIP;
  i.DestIP = c.DestIP;
  i.SourcePort = srcPort;
  i.DestPort = dstPort;
  // Takes the monotonic idle time off the calendar time: last packet at 100 s, now 130 s, calendar
  // 12:00:30 gives 12:00:00.
  i.LastSeen = clock.WallNow() - (clock.Now() - c.LastSeen());
  i.PacketsTx = c.PacketsTx();
  i.PacketsRx = c.PacketsRx();
  i.BytesTx = c.BytesTx();
  i.BytesRx = c.BytesRx();
  return i;
}

flowlog::EventFields eventOf(flowlog::Type type, const BaseConnTrack& c, flowlog::Protocol protocol,
                             std::string_view ruleID) {
  flowlog::EventFields e;
  e.FlowID = c.FlowId;
  e.Type = type;
  e.RuleID.assign(ruleID);
  e.Direction = c.Direction;
  e.Protocol = protocol;
  e.SourceIP = c.SourceIP;
  e.DestIP = c.DestIP;
  // Each counter is loaded on its own, so a packet counted meanwhile may show in some of them
  // only.
  e.RxPackets = c.PacketsRx();
  e.TxPackets = c.PacketsTx();
  e.RxBytes = c.BytesRx();
  e.TxBytes = c.BytesTx();
  return e;
}

}  // namespace detail
}  // namespace vl::conntrack
