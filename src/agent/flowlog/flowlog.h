// Flow events: what the packet filter's producers (connection trackers,
// packet path, host forwarder) hand to the flow event logger.
//
// An EventFields is a fixed-size value (no pointers, no heap), so producers
// copy it into a bounded queue without allocating. Handing an event over
// (FlowLogger::StoreEvent) never waits and never fails: what the logger
// cannot take is dropped.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/core/clock.h"
#include "platform/core/compactip.h"
#include "platform/core/executor.h"
#include "platform/core/netaddr.h"

namespace vl::flowlog {

// The kind of a flow event.
enum class Type : int32_t { Start = 1, End = 2, Drop = 3 };

// Where the flow's first packet (or the refused packet) travelled: in from
// the tunnel or out into it.
enum class Direction : int32_t { Ingress = 1, Egress = 2 };
// "ingress", "egress", "unknown" for any other value.
std::string_view DirectionText(Direction d);

// IP protocol number.
using Protocol = uint8_t;
inline constexpr Protocol kProtocolICMP = 1;
inline constexpr Protocol kProtocolTCP = 6;
inline constexpr Protocol kProtocolUDP = 17;
inline constexpr Protocol kProtocolSCTP = 132;
// "ICMP", "TCP", "UDP", "SCTP", else the number in decimal.
std::string ProtocolText(Protocol p);

using UUID = std::array<uint8_t, 16>;

// A short byte string held inline (rule ids, resource ids). The ids of this
// system are at most 36 bytes (UUID text); longer input is cut at kCapacity.
class ShortBytes {
 public:
  static constexpr size_t kCapacity = 48;
  ShortBytes() = default;
  explicit ShortBytes(std::string_view s) { assign(s); }
  void assign(std::string_view s) {
    size_ = static_cast<uint8_t>(s.size() < kCapacity ? s.size() : kCapacity);
    for (size_t i = 0; i < size_; ++i) data_[i] = static_cast<char>(s[i]);
  }
  std::string_view view() const { return std::string_view(data_.data(), size_); }
  bool empty() const { return size_ == 0; }
  friend bool operator==(const ShortBytes& a, const ShortBytes& b) { return a.view() == b.view(); }

 private:
  std::array<char, kCapacity> data_{};
  uint8_t size_ = 0;
};

// One flow observation as a producer hands it over.
struct EventFields {
  UUID FlowID{};
  flowlog::Type Type = flowlog::Type::Start;
  // The access rule that admitted or refused the flow; may be empty.
  ShortBytes RuleID;
  flowlog::Direction Direction = flowlog::Direction::Ingress;
  flowlog::Protocol Protocol = 0;
  CompactIP SourceIP;
  CompactIP DestIP;
  // Set by the logger for addresses outside the tunnel network; producers
  // leave them empty.
  ShortBytes SourceResourceID;
  ShortBytes DestResourceID;
  uint16_t SourcePort = 0;
  uint16_t DestPort = 0;
  uint8_t ICMPType = 0;
  uint8_t ICMPCode = 0;
  uint64_t RxPackets = 0;
  uint64_t TxPackets = 0;
  uint64_t RxBytes = 0;
  uint64_t TxBytes = 0;
};

// A stored event: the logger's own id and completion time with the fields.
struct Event {
  UUID ID{};
  WallTime Timestamp;
  EventFields Fields;
};

// What producers and the flow manager hold. StoreEvent is called from any
// number of packet-path threads at once and must return without waiting.
class FlowLogger {
 public:
  virtual ~FlowLogger() = default;
  virtual void Close() = 0;
  virtual void DeleteEvents(std::span<const UUID> ids) = 0;
  virtual void Enable() = 0;
  virtual std::vector<std::shared_ptr<const Event>> GetEvents() = 0;
  virtual void StoreEvent(const EventFields& fields) = 0;
  virtual void UpdateConfig(bool collectDNS, bool collectExitNode) = 0;
};

// Takes nothing and stores nothing: the logger in place while flow logging
// is not built. Thread-safe.
class NopLogger final : public FlowLogger {
 public:
  void Close() override {}
  void DeleteEvents(std::span<const UUID>) override {}
  void Enable() override {}
  std::vector<std::shared_ptr<const Event>> GetEvents() override { return {}; }
  void StoreEvent(const EventFields&) override {}
  void UpdateConfig(bool, bool) override {}
};


// ---------------------------------------------------------------------------
// The logger and its store
//
//   producers ──StoreEvent──▶ ring of 100 fixed slots ──▶ drain task ──────▶ Memory store
//   (two atomic reads and a      (lock-free, many writers,   on the logger's   (the manager's send
//    copy into a slot; full or    one reader; full: the      strand: id, time, timer reads, its
//    disabled: dropped)           event is dropped+counted)  resource ids,     receipts delete)
//                                                            unknown-device,
//                                                            DNS and exit filters
//
// Only the push that finds no drain pending posts one (the strand's queue
// may allocate then); every other push, and every push while a drain is
// pending or running, allocates nothing. A drain completes at most a ring's
// worth of records per handler and posts itself again while records remain.

// Capacity of the event queue between producers and the logger's drain.
inline constexpr size_t kQueueCapacity = 100;
// The store keeps at most this many events; beyond it the oldest go (while
// the collector cannot be reached the store would otherwise grow without
// end).
inline constexpr size_t kStoreCapacity = 100000;

// What the logger reads of the status recorder. Thread-safe; called from
// the logger's strand only. A lookup must not block (it holds a worker of
// the shared pool).
class PeerRecorder {
 public:
  virtual ~PeerRecorder() = default;
  struct RouteMatch {
    std::string ID;            // empty when nothing matches
    bool DefaultRoute = false;  // the match is a /0 route (exit-node traffic)
  };
  // The resource of the route (or resolved domain) that holds `addr`.
  virtual RouteMatch LookupRoute(const IPAddr& addr) = 0;
  struct PeerAnswer {
    bool IsPeer = false;
    bool Synced = false;  // the peer list has been synced
  };
  virtual PeerAnswer IsPeerAddr(const IPAddr& addr) = 0;
};

// The overlay addresses that belong to no device: the network address, the
// last address and the one below it (the agent's in-tunnel DNS service).
// Empty without an overlay.
std::vector<IPAddr> ReservedOverlayAddrs(const std::optional<Prefix>& overlay);

// The event store. Thread-safe.
class Store {
 public:
  virtual ~Store() = default;
  // Removes every event; the store stays usable.
  virtual void Close() = 0;
  // Ids not stored are ignored.
  virtual void DeleteEvents(std::span<const UUID> ids) = 0;
  // A snapshot of the stored events, in no fixed order; events are shared.
  virtual std::vector<std::shared_ptr<const Event>> GetEvents() = 0;
  // Stores under the event's ID, replacing an event with the same id.
  virtual void StoreEvent(std::shared_ptr<const Event> event) = 0;
};

// The in-memory store: a map by id under one mutex, bounded by `capacity`
// (the oldest event gives way and is counted).
class Memory final : public Store {
 public:
  explicit Memory(size_t capacity = kStoreCapacity);
  void Close() override;
  void DeleteEvents(std::span<const UUID> ids) override;
  std::vector<std::shared_ptr<const Event>> GetEvents() override;
  void StoreEvent(std::shared_ptr<const Event> event) override;
  size_t Size() const;
  // Events given up at the capacity.
  uint64_t Dropped() const;

 private:
  struct UUIDHash {
    size_t operator()(const UUID& u) const;
  };
  struct Entry {
    std::shared_ptr<const Event> event;
    std::list<UUID>::iterator order;
  };
  const size_t capacity_;
  mutable std::mutex mu_;
  std::unordered_map<UUID, Entry, UUIDHash> events_;
  std::list<UUID> order_;  // oldest first
  uint64_t dropped_ = 0;
};

namespace detail {

// A bounded ring of EventFields for many producers and one consumer.
// TryPush never waits or allocates; a full ring refuses. Each record carries
// the epoch it was pushed in, so the consumer can tell records of an earlier
// enabling apart. A "drain pending" mark tells producers whether the
// consumer must be scheduled: the push that sets it schedules it, and only
// the consumer clears it, once it finds the ring empty.
class EventQueue {
 public:
  EventQueue();
  // False when full. `schedule` is set when this push took the pending mark:
  // the caller then schedules the consumer.
  bool TryPush(const EventFields& fields, uint32_t epoch, bool& schedule);
  // Consumer only.
  bool TryPop(EventFields& out, uint32_t& epoch);
  // Consumer only, after TryPop found nothing: gives the pending mark up.
  // True when a record came in meanwhile and the mark was taken back, so the
  // consumer goes on (false: a later push schedules it again).
  bool Idle();

 private:
  struct Slot {
    std::atomic<uint64_t> seq{0};
    uint32_t epoch = 0;
    EventFields fields;
  };
  bool ready() const;
  std::array<Slot, kQueueCapacity> slots_;
  alignas(64) std::atomic<uint64_t> enqueue_{0};
  alignas(64) std::atomic<uint64_t> dequeue_{0};  // consumer only
  alignas(64) std::atomic<bool> pending_{false};  // a drain is scheduled or running
};

}  // namespace detail

// The flow event logger. StoreEvent is called from any thread and never
// waits; the records are completed and stored by a drain task on the
// logger's strand (over `under`), posted when records are queued: the logger
// has no thread of its own. Enable and Close return at once, whatever the
// drain is doing: `mu_` (short sections only, never held across a lookup)
// orders them against the drain's store writes, so nothing of a closed
// enabling is stored after Close. The destructor waits for a running drain.
// Thread-safe.
class Logger final : public FlowLogger {
 public:
  // `peers` may be null (no lookups, nothing counts as an unknown device);
  // `overlay` is the tunnel network, none without a tunnel interface;
  // `under` runs the logger's strand.
  Logger(std::shared_ptr<PeerRecorder> peers, std::optional<Prefix> overlay, Clock& clock = SystemClock::Get(),
         Executor& under = WorkerPool::Shared(), size_t storeCapacity = kStoreCapacity);
  ~Logger() override;
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void Close() override;
  void DeleteEvents(std::span<const UUID> ids) override;
  void Enable() override;
  std::vector<std::shared_ptr<const Event>> GetEvents() override;
  void StoreEvent(const EventFields& fields) override;
  void UpdateConfig(bool collectDNS, bool collectExitNode) override;

  bool Enabled() const { return enabled_.load(std::memory_order_acquire); }
  // Events refused because the queue was full.
  uint64_t QueueDropped() const { return queueDropped_.load(std::memory_order_relaxed); }
  // Events given up at the store's capacity.
  uint64_t StoreDropped() const { return store_.Dropped(); }
  // Events taken off the queue by the drain (stored, filtered out, or left
  // behind by an earlier enabling).
  uint64_t Completed() const { return completed_.load(std::memory_order_acquire); }

 private:
  void drain();
  void record(const EventFields& fields, uint32_t epoch);
  bool toUnknownDevice(const EventFields& fields) const;

  const std::shared_ptr<PeerRecorder> peers_;
  const std::optional<Prefix> overlay_;
  const std::vector<IPAddr> overlayReserved_;
  Clock& clock_;
  Memory store_;
  detail::EventQueue queue_;

  std::mutex mu_;  // over enabling, closing and the drain's store writes; taken before the store's
  std::atomic<bool> enabled_{false};
  std::atomic<uint32_t> epoch_{0};
  std::atomic<bool> collectDNS_{false};
  std::atomic<bool> collectExitNode_{false};
  std::atomic<uint64_t> queueDropped_{0};
  std::atomic<uint64_t> completed_{0};
  Strand strand_;  // the drain; closed first
};

// ---------------------------------------------------------------------------
// The flow manager

// The flow-log settings from the control server.
struct FlowConfig {
  std::string URL;
  Duration Interval{0};
  bool Enabled = false;
  // Kernel connection tracker counters; the user-space trackers always
  // count, so this has no effect here.
  bool Counters = false;
  std::string TokenPayload;
  std::string TokenSignature;
  bool DNSCollection = false;
  bool ExitNodeCollection = false;
};

// (Linked from vl_flowlog_manager, which speaks the flow-log wire messages.)
// Follows the control server's flow-log settings. While flow logging is on,
// a state machine on the manager's strand keeps one collector stream open
// (reopened with back-off when it ends), sends every stored event each
// interval on a timer, and deletes each event the collector acknowledges.
// The name lookup of a new collector runs on the blocking pool and posts
// back; every wait is a completion on the strand, and no thread of the
// manager sleeps or waits on the collector.
//
// Update, SendUnsentOnClose and Close are for one owner (the engine) and
// return without waiting on the collector: a delivery Close starts completes
// by running Close's `done`. `mu_` guards the settings for short sections
// and is never held across a call into the logger, the strand's work or the
// collector. Thread-safe.
class Manager {
 public:
  // `overlay`: the tunnel network (none without a tunnel interface);
  // `publicKey`: this device's WireGuard public key, sent with every report;
  // `peers`: the status recorder's lookups, or null. `clock` runs the send
  // timer and the stream's back-off; `under` runs the manager's and the
  // logger's strands; `blocking` takes the name lookups.
  Manager(std::optional<Prefix> overlay, std::array<uint8_t, 32> publicKey, std::shared_ptr<PeerRecorder> peers,
          Clock& clock = SystemClock::Get(), Executor& under = WorkerPool::Shared(),
          BlockingPool& blocking = BlockingPool::Shared());
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // The logger, for the packet filter, the trackers and the host forwarder.
  std::shared_ptr<FlowLogger> GetLogger() const { return logger_; }
  const Logger& GetFlowLogger() const { return *logger_; }

  // Applies new settings; none changes nothing. Enabled settings with an
  // interval of zero or less are refused and the previous ones stay. A
  // collector URL that cannot be used is returned with the new settings
  // current; a name that does not resolve is logged (the same settings
  // again try again).
  Result<void> Update(const std::optional<FlowConfig>& settings);
  // Close first delivers what is stored, on a connection of its own, until
  // `deadline`; the first deadline asked for wins.
  void SendUnsentOnClose(WallTime deadline);
  // Ends the collector stream and the send timer and returns. A delivery
  // asked for then runs, until its deadline, and flow logging stops and the
  // store empties once it ends; without one they do at once. `done` (may be
  // empty) runs after that, on `under`, never inside this call. A delivery
  // under way holds what it uses and goes on if the manager goes first.
  void Close(std::function<void()> done);

  // Collector clients made so far for the regular connection.
  int ClientsMade() const;

 private:
  class Core;
  class FinalSend;

  const std::array<uint8_t, 32> publicKey_;
  Clock& clock_;
  Executor& under_;
  BlockingPool& blocking_;
  const std::shared_ptr<Logger> logger_;
  const std::shared_ptr<Strand> strand_;
  const std::unique_ptr<Core> core_;  // on strand_

  mutable std::mutex mu_;
  std::optional<FlowConfig> cfg_;
  std::optional<WallTime> sendBy_;
  bool connecting_ = false;  // a client was asked for and its lookup has not failed
  uint64_t gen_ = 0;         // the connection asked for last
  int clientsMade_ = 0;
};

}  // namespace vl::flowlog
