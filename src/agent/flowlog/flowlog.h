// Flow events: what the packet filter's producers (connection trackers,
// packet path, host forwarder) hand to the flow event logger.
//
// An EventFields is a fixed-size value (no pointers, no heap), so producers
// copy it into a bounded queue without allocating. Handing an event over
// (FlowLogger::StoreEvent) never waits and never fails: what the logger
// cannot take is dropped.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/clock.h"
#include "platform/core/compactip.h"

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

}  // namespace vl::flowlog
