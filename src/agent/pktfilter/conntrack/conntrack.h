// Connection tracking of the user-space packet filter: per-flow state for
// TCP, UDP and ICMPv4 through the tunnel.
//
// The packet path calls the trackers with decoded fields (addresses, ports,
// TCP flags, ICMP type/code/id, the packet's size and the id of the access
// rule that let it in), never with raw packets:
//
//   FilterOutbound ── TrackOutbound ──┐           ┌── sweep timer (Clock; only posts)
//   FilterInbound ─── IsValidInbound ─┼─▶ tracker ┤   removes idle flows, sends end events
//                 └── TrackInbound ───┘   │       └── FlowLogger::StoreEvent (never waits)
//                                         └── logqueue::Logger (never waits)
//
// A flow is keyed by its first packet. A reply that comes in from the tunnel
// for a flow this side opened is valid inbound (IsValidInbound looks up the
// reversed key); every flow sends exactly one start event when it is made
// and at most one end event.
//
// Threads: any number of packet-path threads call every operation at once;
// the sweep runs on the clock's executor (the shared worker pool) beside
// them; Close from the owner. Each table is split into 16 shards, each under
// its own reader-writer lock, and records are held by shared ownership. A
// packet thread keeps a small cache of the records it found (and of the keys
// it found absent): a packet of a flow that thread has seen takes no lock,
// and updates the record's atomics. A record removed from its table is
// marked unlinked first, so a cached one is looked up again; a key found
// absent is looked up again once its shard had an insertion. A lookup that
// misses the cache holds the shard's lock shared; insertion, removal, the
// sweep and Close hold it exclusively, one shard at a time. State changes of
// a record are compare-and-swaps, so a packet racing with the sweep or an
// eviction never sends a second end event. Events and log lines are handed
// over while a lock may be held; both never wait. A packet of a known flow
// allocates nothing.
//
// Caps: each table holds at most Limits::maxFlows flows, and at most
// Limits::maxFlowsPerPeer of one peer (the flow's address on the tunnel
// side: the source of an inbound flow, the destination of an outbound one).
// A new flow beyond a cap takes the place of the least useful flow of the
// same shard (of the same peer when that peer is at its cap): one that
// never completed (a TCP handshake, a UDP or ICMP exchange without an
// answer), the longest idle first; established flows are never evicted, so
// when there is no such flow the new one is not tracked (its packet is
// judged by the rules alone). Evictions (with their end events) and
// refusals are counted and logged at powers of two.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include <fmt/format.h>

#include "agent/flowlog/flowlog.h"
#include "agent/pktfilter/logqueue/logqueue.h"
#include "platform/core/clock.h"
#include "platform/core/compactip.h"
#include "platform/core/dropcount.h"

namespace vl::conntrack {

using flowlog::Direction;

namespace detail {

// The hash of a flow key: both addresses (their 16 bytes) and `extra` (the
// ports or the echo identifier), asymmetric, so a key and its reverse
// differ. Inline: each packet of a tracked flow hashes a key once or twice.
inline uint64_t MixBits(uint64_t h) {
  h ^= h >> 30;
  h *= 0xbf58476d1ce4e5b9ULL;
  h ^= h >> 27;
  h *= 0x94d049bb133111ebULL;
  return h ^ (h >> 31);
}
inline size_t HashFlowKey(const CompactIP& src, const CompactIP& dst, uint64_t extra) {
  uint64_t w[4];
  std::memcpy(&w[0], src.Bytes16().data(), 16);
  std::memcpy(&w[2], dst.Bytes16().data(), 16);
  const uint64_t h = MixBits(w[0] * 0x9e3779b97f4a7c15ULL ^ w[1]);
  return static_cast<size_t>(MixBits(h ^ w[2] * 0xc2b2ae3d27d4eb4fULL ^ w[3] ^ extra * 0x165667b19e3779f9ULL));
}

}  // namespace detail

// The key of a TCP or UDP flow: the first packet's addresses and ports.
struct ConnKey {
  CompactIP SrcIP;
  CompactIP DstIP;
  uint16_t SrcPort = 0;
  uint16_t DstPort = 0;

  ConnKey Reverse() const { return ConnKey{DstIP, SrcIP, DstPort, SrcPort}; }
  // "10.0.0.1:5000 → 10.0.0.2:53"; IPv4-mapped addresses print as IPv4.
  std::string String() const;
  size_t Hash() const { return detail::HashFlowKey(SrcIP, DstIP, uint64_t{SrcPort} << 16 | DstPort); }
  friend bool operator==(const ConnKey&, const ConnKey&) = default;
};

// The key of an ICMP echo flow: the first message's addresses and the echo
// identifier.
struct ICMPConnKey {
  CompactIP SrcIP;
  CompactIP DstIP;
  uint16_t ID = 0;

  ICMPConnKey Reverse() const { return ICMPConnKey{DstIP, SrcIP, ID}; }
  // "10.0.0.1 → 10.0.0.2 (id 7)".
  std::string String() const;
  size_t Hash() const { return detail::HashFlowKey(SrcIP, DstIP, ID); }
  friend bool operator==(const ICMPConnKey&, const ICMPConnKey&) = default;
};

// What every flow record holds. The identity fields are fixed at creation;
// the last-seen time and the counters are atomics changed by packets.
class BaseConnTrack {
 public:
  // A fresh random FlowId; last seen 0 and every counter 0.
  BaseConnTrack(flowlog::Direction direction, const CompactIP& source, const CompactIP& dest);
  BaseConnTrack(const BaseConnTrack&) = delete;
  BaseConnTrack& operator=(const BaseConnTrack&) = delete;

  const flowlog::UUID FlowId;
  const flowlog::Direction Direction;
  const CompactIP SourceIP;
  const CompactIP DestIP;

  void UpdateLastSeen(MonoTime now) { lastActive_.store(now.time_since_epoch().count(), std::memory_order_relaxed); }
  // Egress counts as sent (Tx), anything else as received (Rx).
  void UpdateCounters(flowlog::Direction d, uint64_t size);
  MonoTime LastSeen() const { return MonoTime(Duration(lastActive_.load(std::memory_order_relaxed))); }
  // Strictly longer than `d` since the last packet.
  bool IdleLongerThan(MonoTime now, Duration d) const { return now - LastSeen() > d; }

  // The record left its table (swept, evicted, replaced, closed): a packet
  // thread that still holds it looks the flow up again.
  bool Unlinked() const { return unlinked_.load(std::memory_order_acquire); }
  void Unlink() { unlinked_.store(true, std::memory_order_release); }

  uint64_t PacketsTx() const { return packetsTx_.load(std::memory_order_relaxed); }
  uint64_t PacketsRx() const { return packetsRx_.load(std::memory_order_relaxed); }
  uint64_t BytesTx() const { return bytesTx_.load(std::memory_order_relaxed); }
  uint64_t BytesRx() const { return bytesRx_.load(std::memory_order_relaxed); }

 private:
  // Monotonic nanoseconds (the tracker's clock); idle tests do not follow
  // changes of the calendar time.
  std::atomic<int64_t> lastActive_{0};
  std::atomic<uint64_t> packetsTx_{0};
  std::atomic<uint64_t> packetsRx_{0};
  std::atomic<uint64_t> bytesTx_{0};
  std::atomic<uint64_t> bytesRx_{0};
  std::atomic<bool> unlinked_{false};
};

// A copy of a flow record taken under the table's lock.
struct FlowInfo {
  flowlog::UUID FlowId{};
  flowlog::Direction Direction = flowlog::Direction::Ingress;
  CompactIP SourceIP;
  CompactIP DestIP;
  uint16_t SourcePort = 0;
  uint16_t DestPort = 0;
  // The last packet's time in calendar time.
  WallTime LastSeen;
  uint64_t PacketsTx = 0;
  uint64_t PacketsRx = 0;
  uint64_t BytesTx = 0;
  uint64_t BytesRx = 0;
};

// The caps of one tracker's table.
struct Limits {
  size_t maxFlows = 65536;        // every flow of the table
  size_t maxFlowsPerPeer = 16384;  // the flows of one peer address
};

// What a tracker holds and has turned away.
struct TrackerStats {
  size_t Flows = 0;
  uint64_t Evicted = 0;  // flows removed early to make room
  uint64_t Refused = 0;  // new flows not tracked: no room and nothing to evict
};

// The peer a flow belongs to: the tunnel side's address.
inline const CompactIP& PeerOf(const BaseConnTrack& c) {
  return c.Direction == flowlog::Direction::Ingress ? c.SourceIP : c.DestIP;
}

namespace detail {

// The flow counts of one table against its Limits. Thread-safe; its lock is
// taken inside a shard's lock and nothing is called under it.
class FlowCaps {
 public:
  enum class Full { No, Peer, Total };
  explicit FlowCaps(Limits limits) : limits_(limits) {}
  // Counts a new flow of `peer` when both caps allow it; else says which
  // cap is reached and counts nothing.
  Full TryAdd(const CompactIP& peer);
  void Remove(const CompactIP& peer);
  void Clear();
  size_t Total() const;

  DropCount evicted;
  DropCount refused;

 private:
  const Limits limits_;
  mutable std::mutex mu_;  // guards the two below
  size_t total_ = 0;
  std::unordered_map<CompactIP, size_t, CompactIPHash> perPeer_;
};

// Removes a flow from its shard, whose lock the caller holds exclusively;
// a packet thread that still holds the record looks the flow up again.
template <typename Map>
typename Map::iterator EraseFlow(Map& flows, typename Map::iterator it) {
  it->second->Unlink();
  return flows.erase(it);
}
template <typename Map>
void ClearFlows(Map& flows) {
  for (auto& [key, rec] : flows) rec->Unlink();
  flows.clear();
}

// How many flows of a shard are looked at to find one to evict.
inline constexpr size_t kEvictScan = 256;

// The flow of `flows` to evict for a new flow of `peer` (of that peer only
// when `samePeer`): the highest `rank` (0: never evicted), the longest idle
// among equals; end() when none of the first kEvictScan qualifies.
template <typename Map, typename Rank>
typename Map::iterator PickVictim(Map& flows, const CompactIP& peer, bool samePeer, Rank rank) {
  auto best = flows.end();
  int bestRank = 0;
  size_t looked = 0;
  for (auto it = flows.begin(); it != flows.end() && looked < kEvictScan; ++it, ++looked) {
    if (samePeer && PeerOf(*it->second) != peer) continue;
    const int r = rank(*it->second);
    if (r == 0) continue;
    if (best == flows.end() || r > bestRank || (r == bestRank && it->second->LastSeen() < best->second->LastSeen())) {
      best = it;
      bestRank = r;
    }
  }
  return best;
}

// Makes room for a new flow of `peer` in a shard whose exclusive lock the
// caller holds, evicting at most one flow (`onEvict(key, record)` runs just
// before it is erased) and counting the new flow; false when there is no
// room.
template <typename Map, typename Rank, typename OnEvict>
bool Admit(FlowCaps& caps, Map& flows, const CompactIP& peer, Rank rank, OnEvict onEvict) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    const FlowCaps::Full full = caps.TryAdd(peer);
    if (full == FlowCaps::Full::No) return true;
    if (attempt == 1) break;
    const auto victim = PickVictim(flows, peer, full == FlowCaps::Full::Peer, rank);
    if (victim == flows.end()) break;
    onEvict(victim->first, *victim->second);
    caps.Remove(PeerOf(*victim->second));
    EraseFlow(flows, victim);
  }
  return false;
}

// Gives every table its own number, so that a thread's cache never takes a
// record of one table for another's.
inline std::atomic<uint64_t> nextTableId{1};

// A table split into shards by key hash, each under its own lock, with a
// lock-free path for flows the calling thread has found before (Find).
template <typename Key, typename Record>
class ShardedTable {
 public:
  static constexpr size_t kShards = 16;
  // Records (or absent keys) each thread keeps per record type, for every
  // table of that type: direct-mapped by key hash.
  static constexpr size_t kCacheSlots = 128;
  struct KeyHash {
    size_t operator()(const Key& k) const { return k.Hash(); }
  };
  using Map = std::unordered_map<Key, std::shared_ptr<Record>, KeyHash>;
  struct alignas(64) Shard {
    mutable std::shared_mutex mu;
    Map flows;
    // Insertions so far (written with mu held exclusively): a key found
    // absent stays absent while this is unchanged.
    std::atomic<uint64_t> inserts{0};
  };

  ShardedTable() : id_(nextTableId.fetch_add(1, std::memory_order_relaxed)) {}
  ShardedTable(const ShardedTable&) = delete;
  ShardedTable& operator=(const ShardedTable&) = delete;

  Shard& ShardOf(const Key& k) { return shards_[(k.Hash() >> 59) & (kShards - 1)]; }
  const Shard& ShardOf(const Key& k) const { return shards_[(k.Hash() >> 59) & (kShards - 1)]; }
  std::array<Shard, kShards>& Shards() { return shards_; }

  // The live record of `k`, or null; from any thread, without a lock when
  // this thread's cache answers. The record stays valid memory until this
  // thread's next Find on a table of this type (its cache holds it), even
  // if it is removed meanwhile: the caller sees a packet that raced with
  // the removal as one that came just before it.
  Record* Find(const Key& k) {
    const size_t h = k.Hash();
    Shard& s = shards_[(h >> 59) & (kShards - 1)];
    CacheEntry& e = cache().slots[h & (kCacheSlots - 1)];
    if (e.table == id_ && e.key == k &&
        (e.rec ? !e.rec->Unlinked() : e.inserts == s.inserts.load(std::memory_order_acquire))) {
      return e.rec.get();
    }
    std::shared_ptr<Record> old = std::move(e.rec);  // freed outside the lock if it was the last hold
    {
      std::shared_lock l(s.mu);
      const auto it = s.flows.find(k);
      if (it != s.flows.end()) e.rec = it->second;
      e.inserts = s.inserts.load(std::memory_order_relaxed);
    }
    e.table = id_;
    e.key = k;
    return e.rec.get();
  }

  // Adds a record for `k`, absent from `s`, whose lock the caller holds
  // exclusively.
  template <typename... Args>
  Record& Insert(Shard& s, const Key& k, Args&&... args) {
    auto rec = std::make_shared<Record>(std::forward<Args>(args)...);
    Record& r = *rec;
    s.flows.emplace(k, std::move(rec));
    s.inserts.fetch_add(1, std::memory_order_release);
    return r;
  }

 private:
  struct CacheEntry {
    uint64_t table = 0;  // 0: empty
    uint64_t inserts = 0;  // of the key's shard, when the key was found absent
    Key key{};
    std::shared_ptr<Record> rec;  // null: found absent
  };
  struct Cache {
    std::array<CacheEntry, kCacheSlots> slots;
  };
  static Cache& cache() {
    thread_local Cache c;
    return c;
  }

  const uint64_t id_;
  std::array<Shard, kShards> shards_;
};

// Runs `sweep` every `interval` on the clock's executor until Stop.
class Sweeper {
 public:
  Sweeper(Clock& clock, Duration interval, std::function<void()> sweep);
  ~Sweeper() { Stop(); }
  Sweeper(const Sweeper&) = delete;
  Sweeper& operator=(const Sweeper&) = delete;
  // Waits for a sweep running at that moment; no sweep starts afterwards.
  void Stop();

 private:
  void arm();
  Clock& clock_;
  const Duration interval_;
  const std::function<void()> sweep_;
  std::mutex mu_;  // guards the two members below
  Timer timer_;
  bool stopped_ = false;
};

}  // namespace detail

// ---------------------------------------------------------------- UDP

class UDPConnTrack : public BaseConnTrack {
 public:
  UDPConnTrack(flowlog::Direction direction, const ConnKey& key)
      : BaseConnTrack(direction, key.SrcIP, key.DstIP), SourcePort(key.SrcPort), DestPort(key.DstPort) {}
  const uint16_t SourcePort;
  const uint16_t DestPort;
};

class UDPTracker {
 public:
  static constexpr Duration kDefaultTimeout = std::chrono::seconds(30);
  static constexpr Duration kSweepInterval = std::chrono::seconds(15);

  // `idle` 0 means 30 s. `logger` may be null (no log lines). Starts the
  // sweep (every 15 s on `clock`).
  UDPTracker(Duration idle, std::shared_ptr<logqueue::Logger> logger, std::shared_ptr<flowlog::FlowLogger> flowLogger,
             Clock& clock = SystemClock::Get(), Limits limits = {});
  ~UDPTracker();
  UDPTracker(const UDPTracker&) = delete;
  UDPTracker& operator=(const UDPTracker&) = delete;

  // An outbound packet the filter let out: refreshes the flow the peer opened
  // (reversed key) or opens (or refreshes) this side's flow.
  void TrackOutbound(const CompactIP& src, const CompactIP& dst, uint16_t srcPort, uint16_t dstPort, uint64_t size);
  // An inbound packet the filter let in by `ruleID` (empty: no rule was
  // consulted): opens or refreshes the flow keyed by the packet.
  void TrackInbound(const CompactIP& src, const CompactIP& dst, uint16_t srcPort, uint16_t dstPort,
                    std::string_view ruleID, uint64_t size);
  // Whether an inbound packet is a reply to a flow this side opened and that
  // is not idle longer than Timeout(); counts it when it is.
  bool IsValidInbound(const CompactIP& src, const CompactIP& dst, uint16_t srcPort, uint16_t dstPort, uint64_t size);
  // What IsValidInbound would answer, without counting the packet or
  // refreshing the flow (a packet trace asks this).
  bool WouldAcceptInbound(const CompactIP& src, const CompactIP& dst, uint16_t srcPort, uint16_t dstPort) const;
  // The flow keyed exactly so (note the order: each end's address and
  // port); nothing is refreshed.
  std::optional<FlowInfo> GetConnection(const CompactIP& src, uint16_t srcPort, const CompactIP& dst,
                                        uint16_t dstPort) const;
  Duration Timeout() const { return idleTTL_; }
  TrackerStats Stats() const;
  // Ends the sweep and drops every flow without end events; afterwards
  // nothing is tracked and nothing is found. Idempotent.
  void Close();

 private:
  using Table = detail::ShardedTable<ConnKey, UDPConnTrack>;
  bool refresh(const ConnKey& key, flowlog::Direction d, uint64_t size);
  void open(const ConnKey& key, flowlog::Direction d, std::string_view ruleID, uint64_t size);
  bool admit(Table::Shard& shard, const ConnKey& key, flowlog::Direction d);
  void sweep();
  void emit(flowlog::Type type, const UDPConnTrack& rec, std::string_view ruleID) const;

  const std::shared_ptr<logqueue::Logger> logger_;
  const std::shared_ptr<flowlog::FlowLogger> flowLogger_;
  Clock& clock_;
  const Duration idleTTL_;
  std::atomic<bool> closed_{false};
  detail::FlowCaps caps_;
  mutable Table table_;
  detail::Sweeper sweeper_;
};

// ---------------------------------------------------------------- TCP

// TCP flags as the packet path passes them: one byte of the header's flags.
inline constexpr uint8_t kTCPFin = 0x01;
inline constexpr uint8_t kTCPSyn = 0x02;
inline constexpr uint8_t kTCPRst = 0x04;
inline constexpr uint8_t kTCPPsh = 0x08;
inline constexpr uint8_t kTCPAck = 0x10;
inline constexpr uint8_t kTCPUrg = 0x20;

enum class TCPState : int32_t {
  New = 0,
  SynSent = 1,
  SynReceived = 2,
  Established = 3,
  FinWait1 = 4,
  FinWait2 = 5,
  Closing = 6,
  TimeWait = 7,
  CloseWait = 8,
  LastAck = 9,
  Closed = 10,
};
// "New", "SYN Sent", ... "Closed"; "Unknown" for any other value.
std::string_view TCPStateName(TCPState s);

// The next state of a connection for a packet without RST, or none.
// `sameDirection`: the packet travels the way the connection's first packet
// did.
std::optional<TCPState> NextTCPState(TCPState s, uint8_t flags, flowlog::Direction connDirection, bool sameDirection);
// Whether an inbound packet's flags are plausible in state `s`.
bool FlagsFitState(TCPState s, uint8_t flags);

class TCPConnTrack : public BaseConnTrack {
 public:
  TCPConnTrack(flowlog::Direction direction, const ConnKey& key)
      : BaseConnTrack(direction, key.SrcIP, key.DstIP), SourcePort(key.SrcPort), DestPort(key.DstPort) {}
  const uint16_t SourcePort;
  const uint16_t DestPort;

  TCPState GetState() const { return static_cast<TCPState>(phase_.load(std::memory_order_acquire)); }
  void SetState(TCPState s) { phase_.store(static_cast<int32_t>(s), std::memory_order_release); }
  // Changes the state only if it still is `old`.
  bool CompareAndSwapState(TCPState old, TCPState next);
  // Sets the state and returns the one before.
  TCPState ExchangeState(TCPState next) {
    return static_cast<TCPState>(phase_.exchange(static_cast<int32_t>(next), std::memory_order_acq_rel));
  }
  // The connection is over and waits for the sweep.
  bool IsTombstone() const { return removed_.load(std::memory_order_acquire); }
  void SetTombstone() { removed_.store(true, std::memory_order_release); }
  // The generation of the filter's verdicts under which its rules last let
  // a packet of this connection in (TrackInbound); 0: none.
  uint64_t AdmittedUnder() const { return admittedUnder_.load(std::memory_order_relaxed); }
  void SetAdmittedUnder(uint64_t generation) { admittedUnder_.store(generation, std::memory_order_relaxed); }

 private:
  std::atomic<int32_t> phase_{0};
  std::atomic<bool> removed_{false};
  std::atomic<uint64_t> admittedUnder_{0};
};

struct TCPFlowInfo : FlowInfo {
  TCPState State = TCPState::New;
  bool Tombstone = false;
};

class TCPTracker {
 public:
  static constexpr Duration kDefaultTimeout = std::chrono::hours(3);
  static constexpr Duration kDefaultTimeWaitTimeout = std::chrono::minutes(4);
  // Time-out of every state but Established and Time Wait, and how long a
  // tombstoned connection still lets replies in.
  static constexpr Duration kShortTimeout = std::chrono::seconds(60);
  static constexpr Duration kSweepInterval = std::chrono::minutes(5);
  // How often connections whose handshake never finished (New, SYN Sent,
  // SYN Received) are looked at: they go once idle longer than
  // kShortTimeout, not only at the next full sweep.
  static constexpr Duration kHandshakeSweepInterval = std::chrono::seconds(10);

  // `idle` 0 means 3 h (Time Wait then 4 min); otherwise Time Wait lasts
  // idle / 45. Starts the sweeps (every 5 min, and every 10 s for
  // handshakes, on `clock`).
  TCPTracker(Duration idle, std::shared_ptr<logqueue::Logger> logger, std::shared_ptr<flowlog::FlowLogger> flowLogger,
             Clock& clock = SystemClock::Get(), Limits limits = {});
  ~TCPTracker();
  TCPTracker(const TCPTracker&) = delete;
  TCPTracker& operator=(const TCPTracker&) = delete;

  void TrackOutbound(const CompactIP& src, const CompactIP& dst, uint16_t srcPort, uint16_t dstPort, uint8_t flags,
                     uint64_t size);
  // `admittedUnder` (nonzero): the generation of the filter's verdicts under
  // which its rules let this packet in, kept on the connection for
  // TrackAdmittedInbound.
  void TrackInbound(const CompactIP& src, const CompactIP& dst, uint16_t srcPort, uint16_t dstPort, uint8_t flags,
                    std::string_view ruleID, uint64_t size, uint64_t admittedUnder = 0);
  // An inbound packet of a connection keyed by it whose last packet let in
  // by the rules came under verdict generation `generation` (nonzero): the
  // rules would let this one in too, so it is counted as TrackInbound counts
  // it, and the answer is true. False, with nothing done, when the
  // connection is unknown, was let in under another generation, or the
  // packet is a SYN that starts the connection anew: the caller asks the
  // rules. No lock when this thread has met the connection before.
  bool TrackAdmittedInbound(const CompactIP& src, const CompactIP& dst, uint16_t srcPort, uint16_t dstPort,
                            uint8_t flags, uint64_t size, uint64_t generation);
  // Whether an inbound packet belongs to a connection this side opened and
  // its flags fit the connection's state (an Established connection accepts
  // any flags, with a warning, without counting the packet).
  bool IsValidInbound(const CompactIP& src, const CompactIP& dst, uint16_t srcPort, uint16_t dstPort, uint8_t flags,
                      uint64_t size);
  // What IsValidInbound would answer, without counting the packet, moving
  // the connection's state (a traced RST closes nothing), refreshing it or
  // logging (a packet trace asks this).
  bool WouldAcceptInbound(const CompactIP& src, const CompactIP& dst, uint16_t srcPort, uint16_t dstPort,
                          uint8_t flags) const;
  // The connection keyed exactly so; nothing is refreshed.
  std::optional<TCPFlowInfo> GetConnection(const CompactIP& src, uint16_t srcPort, const CompactIP& dst,
                                           uint16_t dstPort) const;
  Duration Timeout() const { return idleTTL_; }
  Duration TimeWaitTimeout() const { return timeWaitTTL_; }
  TrackerStats Stats() const;
  void Close();

 private:
  using Table = detail::ShardedTable<ConnKey, TCPConnTrack>;
  void open(const ConnKey& key, uint8_t flags, flowlog::Direction d, std::string_view ruleID, uint64_t size);
  void advance(const ConnKey& key, TCPConnTrack& c, uint8_t flags, flowlog::Direction d, uint64_t size, MonoTime now);
  void transition(const ConnKey& key, TCPConnTrack& c, uint8_t flags, flowlog::Direction d);
  void retire(const ConnKey& key, TCPConnTrack& c);
  bool admit(Table::Shard& shard, const ConnKey& key, flowlog::Direction d);
  // Every connection (`handshakesOnly`: those still in their handshake).
  void sweep(bool handshakesOnly);
  void emit(flowlog::Type type, const TCPConnTrack& c, std::string_view ruleID) const;

  const std::shared_ptr<logqueue::Logger> logger_;
  const std::shared_ptr<flowlog::FlowLogger> flowLogger_;
  Clock& clock_;
  const Duration idleTTL_;
  const Duration timeWaitTTL_;
  std::atomic<bool> closed_{false};
  detail::FlowCaps caps_;
  mutable Table table_;
  detail::Sweeper sweeper_;
  detail::Sweeper handshakeSweeper_;
};

// ---------------------------------------------------------------- ICMP

inline constexpr uint8_t kICMPEchoReply = 0;
inline constexpr uint8_t kICMPEchoRequest = 8;

// What the tracker keeps of one ICMP message for its log line.
struct ICMPInfo {
  static constexpr size_t kMaxPayload = 28;
  // Type in the high byte, code in the low byte.
  uint16_t TypeCode = 0;
  // The first bytes after the 8-byte ICMP header.
  std::array<uint8_t, kMaxPayload> PayloadData{};
  uint8_t PayloadLen = 0;

  static ICMPInfo Make(uint16_t typeCode, std::span<const uint8_t> payload);
  // The type and code's text, with the quoted packet of an error message:
  // "time exceeded (type 11, code 0) (original: UDP 10.0.0.1:5353 to 10.0.0.2:53)".
  std::string String() const;
};

class ICMPConnTrack : public BaseConnTrack {
 public:
  ICMPConnTrack(flowlog::Direction direction, const ICMPConnKey& key, uint8_t code)
      : BaseConnTrack(direction, key.SrcIP, key.DstIP), ICMPCode(code) {}
  const uint8_t ICMPType = kICMPEchoRequest;
  const uint8_t ICMPCode;
};

class ICMPTracker {
 public:
  static constexpr Duration kDefaultTimeout = std::chrono::seconds(30);
  static constexpr Duration kSweepInterval = std::chrono::seconds(15);

  ICMPTracker(Duration idle, std::shared_ptr<logqueue::Logger> logger, std::shared_ptr<flowlog::FlowLogger> flowLogger,
              Clock& clock = SystemClock::Get(), Limits limits = {});
  ~ICMPTracker();
  ICMPTracker(const ICMPTracker&) = delete;
  ICMPTracker& operator=(const ICMPTracker&) = delete;

  // `typeCode`: type in the high byte, code in the low byte; `payload`: what
  // follows the 8-byte ICMP header (only the first 28 bytes are looked at).
  void TrackOutbound(const CompactIP& src, const CompactIP& dst, uint16_t id, uint16_t typeCode,
                     std::span<const uint8_t> payload, uint64_t size);
  void TrackInbound(const CompactIP& src, const CompactIP& dst, uint16_t id, uint16_t typeCode, std::string_view ruleID,
                    std::span<const uint8_t> payload, uint64_t size);
  // Only an echo reply to an echo flow this side opened (not idle longer
  // than Timeout()) is valid; it is counted.
  bool IsValidInbound(const CompactIP& src, const CompactIP& dst, uint16_t id, uint8_t icmpType, uint64_t size);
  // What IsValidInbound would answer, without counting the message or
  // refreshing the flow (a packet trace asks this).
  bool WouldAcceptInbound(const CompactIP& src, const CompactIP& dst, uint16_t id, uint8_t icmpType) const;
  Duration Timeout() const { return idleTTL_; }
  TrackerStats Stats() const;
  void Close();

 private:
  using Table = detail::ShardedTable<ICMPConnKey, ICMPConnTrack>;
  bool refresh(const ICMPConnKey& key, flowlog::Direction d, uint64_t size);
  void open(const ICMPConnKey& key, uint16_t typeCode, flowlog::Direction d, std::string_view ruleID,
            std::span<const uint8_t> payload, uint64_t size);
  bool admit(Table::Shard& shard, const ICMPConnKey& key, flowlog::Direction d);
  void sweep();
  void emit(flowlog::Type type, const ICMPConnTrack& c, std::string_view ruleID) const;
  void emitStart(const ICMPConnKey& key, uint16_t typeCode, flowlog::Direction d, std::string_view ruleID,
                 uint64_t size) const;

  const std::shared_ptr<logqueue::Logger> logger_;
  const std::shared_ptr<flowlog::FlowLogger> flowLogger_;
  Clock& clock_;
  const Duration idleTTL_;
  std::atomic<bool> closed_{false};
  detail::FlowCaps caps_;
  mutable Table table_;
  detail::Sweeper sweeper_;
};

}  // namespace vl::conntrack

template <>
struct fmt::formatter<vl::conntrack::ConnKey> : fmt::formatter<std::string_view> {
  auto format(const vl::conntrack::ConnKey& k, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(k.String(), ctx);
  }
};
template <>
struct fmt::formatter<vl::conntrack::ICMPConnKey> : fmt::formatter<std::string_view> {
  auto format(const vl::conntrack::ICMPConnKey& k, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(k.String(), ctx);
  }
};
template <>
struct fmt::formatter<vl::conntrack::ICMPInfo> : fmt::formatter<std::string_view> {
  auto format(const vl::conntrack::ICMPInfo& i, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(i.String(), ctx);
  }
};
