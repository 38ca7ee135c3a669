// The host forwarder: peers reach targets through this device without a
// kernel route. The packet filter hands it whole IPv4 packets from the
// tunnel (routed traffic, and in the user-space stack mode with local
// forwarding, traffic for this device); it relays each flow through a socket
// of the host and writes the answers back into the tunnel.
//
//   filter ─▶ InjectIncomingPacket ─▶ demultiplexer ─┬─ TCP  ─▶ tcp::TCPForwarder (user-space stack)
//                                                    ├─ UDP  ─▶ udp relay
//                                                    └─ ICMP ─▶ icmp relay
//   answers ─▶ link write ─▶ WireGuard's CreateOutboundPacket (peer by destination)
//
// Every flow reports a start and an end event (direction ingress) with the
// access rule that admitted it, looked up in the rule-id registry that the
// packet path fills before it injects a packet.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <unordered_map>

#include "agent/flowlog/flowlog.h"
#include "agent/hostfwd/flow/flow.h"
#include "agent/hostfwd/icmp/icmp.h"
#include "agent/hostfwd/tcp/tcp.h"
#include "agent/hostfwd/udp/udp.h"
#include "agent/pktfilter/conntrack/conntrack.h"
#include "agent/pktfilter/logqueue/logqueue.h"
#include "agent/pktfilter/userspace/userspace.h"
#include "platform/core/clock.h"
#include "platform/core/error.h"
#include "platform/core/netaddr.h"

namespace vl::hostfwd {

using conntrack::ConnKey;

// The access rule of each forwarded flow, by the key of its first packet
// (source, destination, source port, destination port). The first
// registration of a key wins; an entry lives until the end event of its flow.
// An entry that no flow took (the packets of a connection the forwarder does
// not know) is swept once it is older than `ttl`, at the next registration.
// Thread-safe; one short lock per call.
struct RuleRegistryTimings {
  Duration ttl = std::chrono::minutes(2);
};
class RuleRegistry {
 public:
  using Timings = RuleRegistryTimings;
  explicit RuleRegistry(Clock& clock, Timings timings = {});

  void Register(const ConnKey& key, std::string_view ruleID);
  // Removes the entry of `key`, or when there is none that of its reverse.
  void Delete(const ConnKey& key);
  // The rule of `key`, else of its reverse (none: empty); the entry is now
  // held by a flow and no longer swept.
  flowlog::ShortBytes TakeFor(const ConnKey& key);
  size_t Size() const;

 private:
  struct Entry {
    flowlog::ShortBytes ruleID;
    MonoTime at;
    bool taken = false;
  };
  struct Hash {
    size_t operator()(const ConnKey& k) const { return k.Hash(); }
  };
  void sweepLocked(MonoTime now);

  Clock& clock_;
  Timings timings_;
  mutable std::mutex mu_;
  std::unordered_map<ConnKey, Entry, Hash> entries_;
  MonoTime nextSweep_;
};

// The link's write of one packet (Options::createOutboundPacket).
using OutboundWrite = std::function<Result<void>(size_t size, const IPAddr& destination, PacketWrite write)>;

struct Options {
  // This device's tunnel address and the tunnel device's MTU.
  IPAddr address;
  int mtu = 1280;
  // The link's write: WireGuard's CreateOutboundPacket (the peer that owns
  // `destination` encrypts and sends the packet of `size` bytes that
  // `write` puts into its buffer). Must not block; its
  // wireguard::ErrStagedFull hands the packet back to the stack, which
  // sends it again.
  OutboundWrite createOutboundPacket;
  std::shared_ptr<logqueue::Logger> log;
  std::shared_ptr<flowlog::FlowLogger> flowLogger;
  bool netstack = false;  // the user-space stack mode
  Clock* clock = nullptr;  // the system clock when none
  RuleRegistry::Timings registry;
  tcp::Timings tcp;
  udp::Timings udp;
  icmp::Timings icmp;
};

// Thread-safe: InjectIncomingPacket, RegisterRuleID and DeleteRuleID come
// from the tunnel's threads at once and never wait; Stop from any thread
// but the user-space stack's loop.
class Forwarder final : public pktfilter::userspace::Forwarder {
 public:
  // Errors: "netstack NIC: %v" (the stack interface) and the like.
  static Result<std::shared_ptr<Forwarder>> New(Options options);
  ~Forwarder() override;

  // Errors: a packet shorter than an IPv4 header ("short packet of %d
  // bytes"); a packet to a loopback or unspecified address, which no flow
  // may target ("refused target %s: a loopback or unspecified address",
  // counted in RefusedTargets). What the handlers drop is not reported.
  Result<void> InjectIncomingPacket(std::span<const uint8_t> packet) override;
  void RegisterRuleID(const IPAddr& src, const IPAddr& dst, uint16_t srcPort, uint16_t dstPort,
                      std::string_view ruleID) override;
  void DeleteRuleID(const IPAddr& src, const IPAddr& dst, uint16_t srcPort, uint16_t dstPort) override;
  // Ends every flow with its end event and frees the stack interface;
  // waits for all of it. Idempotent.
  void Stop() override;

  const RuleRegistry& Registry() const { return registry_; }
  tcp::Stats TCPCounts() const { return tcp_->Counts(); }
  size_t UDPFlows() const { return udp_->Flows(); }
  uint64_t RefusedTargets() const { return refused_.load(std::memory_order_relaxed); }
  udp::Stats UDPCounts() const { return udp_->Counts(); }

  struct Token {};
  Forwarder(Token, Options options);

 private:
  void emitFlow(flowlog::EventFields& e, const FlowEndpointID& key);
  bool writeOut(size_t size, const IPAddr& destination, PacketWrite write);

  Options options_;
  Clock* clock_;
  RuleRegistry registry_;
  std::unique_ptr<udp::UDPRelay> udp_;
  std::unique_ptr<icmp::ICMPRelay> icmp_;
  std::unique_ptr<tcp::TCPForwarder> tcp_;
  std::atomic<uint64_t> refused_{0};
};

// The filter's factory over a tunnel interface: `wg` gives the interface's
// WireGuard write and MTU at the time the filter asks.
struct TunnelLink {
  int mtu = 1280;
  OutboundWrite createOutboundPacket;
};
pktfilter::userspace::ForwarderFactory Factory(std::function<Result<TunnelLink>()> wg);

}  // namespace vl::hostfwd
