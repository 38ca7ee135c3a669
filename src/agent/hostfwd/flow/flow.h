// What the host forwarder's protocol handlers share: the flow as the
// forwarder sees it, the host-target rule, and the services the forwarder
// hands each handler (flow events with their rule ids, the way back to the
// peer, time, readiness and executors).
//
//   peer ──packet──▶ forwarder (demultiplexer) ──▶ UDP / ICMP / TCP handler ──▶ host socket ──▶ target
//   peer ◀──PacketOut (IPv4, towards the WireGuard peer)◀── handler ◀─────────── host socket ◀──┘
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include <fmt/format.h>

#include "agent/flowlog/flowlog.h"
#include "agent/pktfilter/logqueue/logqueue.h"
#include "platform/core/clock.h"
#include "platform/core/compactip.h"
#include "platform/core/executor.h"
#include "platform/core/function_ref.h"
#include "platform/core/poller.h"

namespace vl::hostfwd {

// One flow: local is where the peer's packets go (the target as the peer
// addressed it), remote is the peer. Trivially copyable, so it is also a
// log-queue argument; its text form is "remote:port → local:port".
struct FlowEndpointID {
  uint16_t LocalPort = 0;
  CompactIP LocalAddress;
  uint16_t RemotePort = 0;
  CompactIP RemoteAddress;

  friend bool operator==(const FlowEndpointID&, const FlowEndpointID&) = default;
};

// The address the host dials for a flow: `local`, except in the user-space
// stack mode when `local` is this device's tunnel address: then 127.0.0.1,
// so that peers reach the services listening on the host's loopback. That
// is the only way to the loopback: the forwarder refuses packets addressed
// to a loopback or unspecified address before any handler sees them.
CompactIP HostTarget(const CompactIP& local, const CompactIP& deviceIP, bool netstack);

// Hands one flow event on. For a start event the forwarder sets RuleID to the
// rule registered for `ruleKey` (or for its reverse); an end event goes out
// without a rule id and removes that registration. Never waits.
using EmitFlow = std::function<void(flowlog::EventFields& event, const FlowEndpointID& ruleKey)>;
// Writes one whole IPv4 packet into the link's buffer (all of the span it
// is given); false drops the packet.
using PacketWrite = FunctionRef<bool(std::span<uint8_t> ipv4Packet)>;
// Sends one IPv4 packet of `size` bytes towards the peer that owns
// `destination`, written by `write` straight into the link's buffer, so
// that a packet the stack holds is copied once. Never waits; failures are
// the forwarder's to log. False: the peer's queue had no room and the
// packet was not taken (the stack sends it again; other callers drop it).
using PacketOut = std::function<bool(size_t size, const IPAddr& destination, PacketWrite write)>;
// PacketOut of a packet in the caller's memory (borrowed for the call);
// one shorter than an IPv4 header is not sent, and counts as taken.
bool SendPacket(const PacketOut& out, std::span<const uint8_t> ipv4Packet);

// What the forwarder gives each handler. Everything here outlives the
// handler.
struct Services {
  std::shared_ptr<logqueue::Logger> log;
  EmitFlow emitFlow;
  PacketOut packetOut;
  CompactIP deviceIP;     // this device's tunnel address
  bool netstack = false;  // the user-space stack mode
  uint32_t mtu = 1280;    // the tunnel's MTU: the size of the datagram buffers
  Clock* clock = nullptr;        // SystemClock::Get() when none
  Poller* poller = nullptr;      // Poller::Shared() when none
  Executor* executor = nullptr;  // WorkerPool::Shared() when none
};

// Fills the defaults of `s` in place and returns it.
Services WithDefaults(Services s);

// A cap of flows that each hold a descriptor of the host, held to a quarter
// of the process's descriptor limit (at least 8), so that one protocol's
// flows never take the descriptors the rest of the agent needs.
size_t DescriptorShare(size_t cap);

}  // namespace vl::hostfwd

template <>
struct std::hash<vl::hostfwd::FlowEndpointID> {
  size_t operator()(const vl::hostfwd::FlowEndpointID& id) const noexcept {
    size_t h = id.LocalAddress.Hash() * 31 + id.RemoteAddress.Hash();
    return h * 131 + (size_t{id.LocalPort} << 16 | id.RemotePort);
  }
};

template <>
struct fmt::formatter<vl::hostfwd::FlowEndpointID> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const vl::hostfwd::FlowEndpointID& id, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "{}:{} → {}:{}", id.RemoteAddress, id.RemotePort, id.LocalAddress,
                          id.LocalPort);
  }
};
