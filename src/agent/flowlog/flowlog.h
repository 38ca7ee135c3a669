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
#include "platform/core/netaddr.h"
#include "platform/core/thread.h"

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
//   producers ──StoreEvent──▶ ring of 100 fixed slots ──▶ logger thread ──▶ Memory store
//   (two atomic reads and a      (lock-free, many writers,   (id, time, resource    (send loop and
//    copy into a slot; full or    one reader; full: the      ids, unknown-device,   receipt task read
//    disabled: dropped)           event is dropped+counted)  DNS and exit filters)  and delete)

// Capacity of the event queue between producers and the logger thread.
inline constexpr size_t kQueueCapacity = 100;
// The store keeps at most this many events; beyond it the oldest go (while
// the collector cannot be reached the store would otherwise grow without
// end).
inline constexpr size_t kStoreCapacity = 100000;

// What the logger reads of the status recorder. Thread-safe; called on the
// logger thread only.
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
// enabling apart.
class EventQueue {
 public:
  EventQueue();
  bool TryPush(const EventFields& fields, uint32_t epoch);
  // Consumer only.
  bool TryPop(EventFields& out, uint32_t& epoch);
  // Consumer only: waits until a record may be there or `ctx` ends.
  void Wait(const Context& ctx);
  // Wakes the consumer.
  void Wake();

 private:
  struct Slot {
    std::atomic<uint64_t> seq{0};
    uint32_t epoch = 0;
    EventFields fields;
  };
  bool ready() const;
  std::array<Slot, kQueueCapacity> slots_;
  alignas(64) std::atomic<uint64_t> enqueue_{0};
  alignas(64) uint64_t dequeue_ = 0;
  alignas(64) std::atomic<bool> sleeping_{false};
  std::atomic<uint32_t> wake_{0};
};

}  // namespace detail

// The flow event logger. StoreEvent is called from any thread and never
// waits; one logger thread (started by Enable, joined by Close) completes
// events and writes them into the store. Enable and Close serialise on a
// mutex that is never taken by producers. Thread-safe.
class Logger final : public FlowLogger {
 public:
  // `peers` may be null (no lookups, nothing counts as an unknown device);
  // `overlay` is the tunnel network, none without a tunnel interface.
  Logger(std::shared_ptr<PeerRecorder> peers, std::optional<Prefix> overlay, Clock& clock = SystemClock::Get(),
         size_t storeCapacity = kStoreCapacity);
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
  // Events completed by the logger thread (stored or filtered out).
  uint64_t Completed() const { return completed_.load(std::memory_order_acquire); }

 private:
  void disable();
  void run(const Context& ctx);
  void record(const EventFields& fields);
  bool toUnknownDevice(const EventFields& fields) const;

  const std::shared_ptr<PeerRecorder> peers_;
  const std::optional<Prefix> overlay_;
  const std::vector<IPAddr> overlayReserved_;
  Clock& clock_;
  Memory store_;
  detail::EventQueue queue_;

  std::mutex mu_;  // over starting and stopping the logger thread
  Thread task_;
  std::atomic<bool> enabled_{false};
  std::atomic<uint32_t> epoch_{0};
  std::atomic<bool> collectDNS_{false};
  std::atomic<bool> collectExitNode_{false};
  std::atomic<uint64_t> queueDropped_{0};
  std::atomic<uint64_t> completed_{0};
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

class GRPCClient;

// (Linked from vl_flowlog_manager, which speaks the flow-log wire messages.)
// Follows the control server's flow-log settings: while flow logging is on
// it keeps one collector client with two threads, a send loop that sends
// every stored event each interval and a receipt task that deletes each
// event the collector acknowledges.
//
// Update, SendUnsentOnClose and Close are serialised on `opMu_` (the engine
// calls them under its own lock); the send loop and the receipt task never
// take it, so stopping them under it cannot deadlock. `mu_` guards the
// current client for the send loop. Thread-safe.
class Manager {
 public:
  // `overlay`: the tunnel network (none without a tunnel interface);
  // `publicKey`: this device's WireGuard public key, sent with every report;
  // `peers`: the status recorder's lookups, or null. `clock` runs the send
  // loop's ticker and the receipt stream's back-off.
  Manager(std::optional<Prefix> overlay, std::array<uint8_t, 32> publicKey, std::shared_ptr<PeerRecorder> peers,
          Clock& clock = SystemClock::Get());
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // The logger, for the packet filter, the trackers and the host forwarder.
  std::shared_ptr<FlowLogger> GetLogger() const { return logger_; }
  const Logger& GetFlowLogger() const { return *logger_; }

  // Applies new settings; none changes nothing. Enabled settings with an
  // interval of zero or less are refused and the previous ones stay. The
  // error of making the client is returned with the new settings current.
  Result<void> Update(const std::optional<FlowConfig>& settings);
  // Close first delivers what is stored, on a connection of its own, until
  // `deadline`; the first deadline asked for wins.
  void SendUnsentOnClose(WallTime deadline);
  // Delivers (when asked), then stops flow logging and empties the store.
  void Close();

  // Collector clients made so far for the regular connection.
  int ClientsMade() const;

 private:
  Result<void> start(const std::optional<FlowConfig>& previous);
  Result<void> stop();
  Result<void> connect();
  void stopStream();
  void sendLoop(const Context& ctx, Duration interval);
  void ackLoop(const Context& ctx, const std::shared_ptr<GRPCClient>& client, Duration interval);
  Result<void> send(const Event& event);
  void sendUnsent(WallTime deadline);

  const std::array<uint8_t, 32> publicKey_;
  Clock& clock_;
  const std::shared_ptr<Logger> logger_;

  std::mutex opMu_;
  std::optional<FlowConfig> cfg_;
  std::optional<WallTime> sendBy_;
  Thread ackTask_;
  Thread sendTask_;

  mutable std::mutex mu_;
  std::shared_ptr<GRPCClient> client_;
  int clientsMade_ = 0;
};

}  // namespace vl::flowlog
