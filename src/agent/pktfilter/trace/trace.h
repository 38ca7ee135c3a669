// The packet tracer: how the agent API asks the packet filter what it would
// do with one synthetic packet. The caller describes the packet
// (`PacketBuilder`); the filter builds a real IPv4 packet from it, runs it
// through its decisions (connection tracking, peer rules for this host's
// addresses, routing and route rules, forwarding) and returns one step per
// decision (`PacketTrace`). A trace changes no rule.
//
// Only the user-space filter implements `PacketTracer`; callers find it by a
// dynamic cast of the engine's firewall manager.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/filterrules/filterrules.h"
#include "platform/core/clock.h"
#include "platform/core/error.h"
#include "platform/core/netaddr.h"

namespace vl::pktfilter::trace {

using filterrules::RuleDirection;

// The flags of a traced TCP segment.
struct TraceTCPState {
  bool SYN = false;
  bool ACK = false;
  bool FIN = false;
  bool RST = false;
  bool PSH = false;
  bool URG = false;
  friend bool operator==(const TraceTCPState&, const TraceTCPState&) = default;
};

// The description of one packet to trace.
struct PacketBuilder {
  IPAddr SrcIP;
  IPAddr DstIP;
  // "tcp", "udp" or "icmp"; any other text fails the build.
  filterrules::Protocol Protocol;
  uint16_t SrcPort = 0;
  uint16_t DstPort = 0;
  uint8_t ICMPType = 0;
  uint8_t ICMPCode = 0;
  RuleDirection Direction = RuleDirection::In;
  // Zero bytes after the transport header.
  int PayloadSize = 0;
  // Flags for "tcp"; absent means no flag set.
  std::optional<TraceTCPState> TCPState;
};

enum class PacketStage : int {
  Received = 0,
  ConnectionTracking = 1,
  PeerACL = 2,
  Routing = 3,
  RouteACL = 4,
  Forwarding = 5,
  Completed = 6,
};

// "Received", "Connection Tracking", "Peer ACL", "Routing", "Route ACL",
// "Forwarding", "Completed"; the empty text for any other value.
std::string_view String(PacketStage stage);

// What the host forwarder would do with the packet.
struct ForwarderAction {
  // "proxy-local" or "proxy-remote".
  std::string Action;
  std::string RemoteAddr;
  // Never set by the tracer.
  std::optional<vl::Error> Error;
};

// One step of a trace.
struct TraceResult {
  WallTime Timestamp{};
  PacketStage Stage = PacketStage::Received;
  std::string Message;
  bool Allowed = false;
  std::optional<trace::ForwarderAction> ForwarderAction;
};

// The trace of one packet: what was decoded from it, and its steps in the
// order taken.
struct PacketTrace {
  IPAddr SourceIP;
  IPAddr DestinationIP;
  // "TCP", "UDP", "ICMP" or empty.
  std::string Protocol;
  uint16_t SourcePort = 0;
  uint16_t DestinationPort = 0;
  RuleDirection Direction = RuleDirection::In;
  std::vector<TraceResult> Results;

  // Append one step stamped `at` (the tracer's clock).
  void AddResult(PacketStage stage, std::string message, bool allowed, WallTime at) {
    Results.push_back(TraceResult{at, stage, std::move(message), allowed, std::nullopt});
  }
  void AddResultWithForwarder(PacketStage stage, std::string message, bool allowed, trace::ForwarderAction action,
                              WallTime at) {
    Results.push_back(TraceResult{at, stage, std::move(message), allowed, std::move(action)});
  }
};

// Implemented by the user-space filter. May be called from any thread,
// concurrently with the packet path; it takes the same read locks as the
// packet path and never waits on the network.
class PacketTracer {
 public:
  virtual ~PacketTracer() = default;
  // Builds the packet and traces it in the builder's direction. A packet that
  // cannot be built fails with "trace packet: " and the cause ("no packet
  // builder for protocol %s", "encode packet: %w", ...); nothing is traced.
  virtual Result<PacketTrace> TracePacketFromBuilder(const PacketBuilder& builder) = 0;
};

}  // namespace vl::pktfilter::trace
