// The user-space packet filter: every packet that crosses the tunnel passes
// it, and it is the one implementation of the firewall contract.
//
//   from the tunnel ─▶ FilterInbound:  martian? ─ decode ─ valid? ─ fragment? ─ undo DNAT ─ tracked reply? ─┐
//                                      ┌──────────────────────────────────────────────────────────────────────┘
//                                      ├─ to this host: peer rules ─ (host forwarder) ─ track ─ pass
//                                      └─ routed:       routing on? ─ route rules ─ host forwarder
//   into the tunnel ◀─ FilterOutbound: decode ─ UDP hooks ─ track ─ DNAT ─ pass
//
// Both answer true to drop the packet (or when the filter took it over).
// A packet from a peer to a loopback or unspecified address is dropped
// before anything else, as the host's own stack would. Traffic to this host
// and routed traffic is denied unless a rule accepts it. Peer rules filed
// under the packet's source decide before those for every source; where an
// accept rule and a drop rule of one address match the same packet, drop
// decides. Outbound traffic is only offered to the UDP hooks, tracked and
// translated; address translation applies to every fragment of a datagram.
//
// Threads: the tunnel calls FilterInbound and FilterOutbound from its own
// threads, concurrently with each other and with rule changes from the
// engine, access rules, routing and DNS. `mutex_` guards the peer rules,
// route rules, hooks and routing changes: changes hold it for writing, the
// packet path's look-ups hold it for reading only while they look. UDP hooks
// run with the read lock held: a hook must copy what it needs and return,
// never add or remove rules. Routing flags, the forwarder and the DNAT
// switch are atomics read without a lock; the local address set and the
// DNAT table have their own locks. Every change of the rules, hooks or
// routing (under mutex_ held for writing) and every rebuild of the local
// address set moves the verdict generation on: a TCP connection the peer
// opened, let in by the peer rules under the current generation, has its
// later packets counted by the tracker alone, as the rules would let them in
// again; another generation sends the next packet to the rules. Lock
// order: mutex_, then the trackers' own locks (the packet path takes them
// one after the other, never nested the other way). Nothing on the packet path allocates for a packet of a
// tracked flow; log lines go through the filter's non-blocking log queue.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "agent/flowlog/flowlog.h"
#include "agent/pktfilter/conntrack/conntrack.h"
#include "agent/pktfilter/logqueue/logqueue.h"
#include "agent/pktfilter/packet/packet.h"
#include "agent/pktfilter/rules/rules.h"
#include "agent/pktfilter/trace/trace.h"
#include "agent/pktfilter/userspace/hostfirewall.h"
#include "agent/pktfilter/userspace/localaddrs.h"
#include "agent/tunnel/device/device.h"
#include "platform/core/clock.h"
#include "platform/core/error.h"
#include "platform/core/netaddr.h"

namespace vl::pktfilter::userspace {

using rules::Action;
using rules::Network;
using rules::Port;
using rules::Protocol;
using rules::RulePtr;
using rules::Set;

// The tunnel interface as the filter sees it. Thread-safe.
class IFaceMapper {
 public:
  virtual ~IFaceMapper() = default;
  // The tunnel address and its network.
  virtual tunnel::device::Address Address() const = 0;
  // Whether the tunnel runs a user-space WireGuard device (the forwarder
  // needs one).
  virtual bool HasWGDevice() const = 0;
  // Installs the filter on the tunnel device.
  virtual Result<void> SetFilter(std::shared_ptr<tunnel::device::PacketFilter> filter) = 0;
  virtual bool IsUserspaceBind() const = 0;
};

// The host forwarder: carries routed traffic (and, when asked, traffic for
// this host's own addresses) on through host sockets. Thread-safe;
// InjectIncomingPacket runs on the tunnel's thread and must not wait long.
class Forwarder {
 public:
  virtual ~Forwarder() = default;
  virtual Result<void> InjectIncomingPacket(std::span<const uint8_t> packet) = 0;
  // The access rule that allowed the connection, for the forwarder's flow
  // events.
  virtual void RegisterRuleID(const IPAddr& src, const IPAddr& dst, uint16_t srcPort, uint16_t dstPort,
                              std::string_view ruleID) = 0;
  virtual void DeleteRuleID(const IPAddr& src, const IPAddr& dst, uint16_t srcPort, uint16_t dstPort) = 0;
  virtual void Stop() = 0;
};
// Makes a forwarder over the tunnel interface (`netstack`: the tunnel runs
// on the user-space stack).
using ForwarderFactory = std::function<Result<std::shared_ptr<Forwarder>>(
    IFaceMapper& iface, std::shared_ptr<logqueue::Logger> log, std::shared_ptr<flowlog::FlowLogger> flows,
    bool netstack)>;

// Reads one environment switch: its value when set (even empty), else none.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// What the filter is made from; the defaults are the production parts.
struct Options {
  std::shared_ptr<flowlog::FlowLogger> flowLogger;  // a do-nothing logger when none
  bool serverRoutesOff = false;  // this device serves no routes (DisableServerRoutes)
  // None: no host forwarder exists, so routing through it cannot start.
  ForwarderFactory forwarders;
  EnvLookup lookupEnv;                       // envnames::Lookup when none
  InterfaceLister interfaces;                // HostInterfaceAddrs when none
  std::shared_ptr<CommandRunner> commands;   // NewUnreachableRunner() when none
  std::shared_ptr<logqueue::Logger> logger;  // NewFromProcessLogger when none
  Clock* clock = nullptr;                    // the system clock when none
};

// Why the filter dropped, or passed unexamined, a packet: counted per reason.
enum class Reason : uint8_t {
  DecodeFailed,       // inbound, undecodable (the packet counters by DecodeError say why)
  NoTransport,        // inbound, IPv4 without a transport the filter knows
  BadNetworkLayer,    // no valid source address
  Fragment,           // a later fragment, passed unfiltered
  PeerRuleDenied,
  RouteRuleDenied,
  RoutingOff,
  NoForwarder,
  RedecodeFailed,     // after undoing DNAT
  HookTook,           // outbound, taken by a UDP hook
  OutboundUndecodable,  // outbound, passed undecoded
  Martian,            // inbound, to a loopback or unspecified address (packet::HasMartianDestination)
  Count,
};
std::string_view ReasonText(Reason r);

struct Counters {
  std::array<uint64_t, static_cast<size_t>(Reason::Count)> byReason{};
  std::array<uint64_t, 8> byDecodeError{};  // indexed by packet::DecodeError
  uint64_t Of(Reason r) const { return byReason[static_cast<size_t>(r)]; }
  uint64_t Of(packet::DecodeError e) const { return byDecodeError[static_cast<size_t>(e)]; }
};

namespace detail {

// An access-rule id copied out of a rule under the read lock, inline.
using RuleID = flowlog::ShortBytes;

// A peer rule or UDP hook, filed under its address.
struct PeerRule final : rules::Rule {
  std::string id;
  std::string accessRuleID;
  IPAddr ip;
  packet::Layer ipLayer = packet::Layer::IPv4;
  bool pinnedToIP = false;
  packet::Layer protoLayer = packet::Layer::None;
  std::optional<Port> sPort;
  std::optional<Port> dPort;
  bool drop = false;
  tunnel::device::PacketFilter::Hook udpHook;
  std::string ID() const override { return id; }
};
using PeerRulePtr = std::shared_ptr<PeerRule>;
// The rules of one address: drop rules first, then the others in the order
// added.
using RuleSet = std::vector<PeerRulePtr>;

struct RouteRule final : rules::Rule {
  std::string id;
  std::string accessRuleID;
  std::vector<Prefix> sources;
  Set dstSet;
  std::shared_ptr<const std::vector<Prefix>> destinations;
  Protocol proto;
  std::optional<Port> srcPort;
  std::optional<Port> dstPort;
  Action action = Action::Accept;
  std::string ID() const override { return id; }
};
using RouteRulePtr = std::shared_ptr<RouteRule>;

// What a rule look-up decided.
struct Verdict {
  bool matched = false;  // a rule decided (else the default did)
  bool deny = false;
  RuleID ruleID;
};

}  // namespace detail

class Manager final : public rules::Manager,
                      public tunnel::device::PacketFilter,
                      public trace::PacketTracer,
                      public std::enable_shared_from_this<Manager> {
 public:
  // Builds the filter over `iface` and installs it there (newManager).
  // Fails with "load local addresses: %w" or "install packet filter: %w".
  static Result<std::shared_ptr<Manager>> New(std::shared_ptr<IFaceMapper> iface, Options options = {});
  ~Manager() override;

  // --- the firewall contract (rules::Manager)
  Result<RulePtr> AddDNATRule(const rules::ForwardRule& rule) override;
  Result<void> DeleteDNATRule(const RulePtr& rule) override;
  Result<void> AddNatRule(const rules::RouterPair& pair) override;
  Result<std::vector<RulePtr>> AddPeerFiltering(std::string_view id, const IPAddr& ip, const Protocol& proto,
                                                const std::optional<Port>& sPort, const std::optional<Port>& dPort,
                                                Action action, std::string_view ipsetName) override;
  Result<RulePtr> AddRouteFiltering(std::string_view id, const std::vector<Prefix>& sources,
                                    const Network& destination, const Protocol& proto,
                                    const std::optional<Port>& sPort, const std::optional<Port>& dPort,
                                    Action action) override;
  Result<void> AllowVeltrana() override;
  Result<void> Close(cleanupstate::Manager* store) override;
  Result<void> DeletePeerRule(const RulePtr& rule) override;
  Result<void> DeleteRouteRule(const RulePtr& rule) override;
  Result<void> DisableRouting() override;
  Result<void> EnableRouting() override;
  Result<void> Flush() override { return {}; }
  Result<void> Init(cleanupstate::Manager*) override { return {}; }
  bool IsServerRouteSupported() const override { return true; }
  bool IsStateful() const override { return conntrackOn_; }
  Result<void> RemoveNatRule(const rules::RouterPair& pair) override;
  void SetLogLevel(logging::Level level) override;
  Result<void> UpdateSet(const Set& set, const std::vector<Prefix>& prefixes) override;

  // --- the tunnel's packet filter
  std::string AddUDPPacketHook(bool inbound, const IPAddr& addr, uint16_t port, Hook hook) override;
  bool FilterInbound(std::span<uint8_t> packet, size_t size) override;
  bool FilterOutbound(std::span<uint8_t> packet, size_t size) override;
  Result<void> RemovePacketHook(const std::string& hookID) override;

  // --- the tracer (a dry run: nothing is tracked or counted, hooks are only
  // asked what they would do)
  Result<trace::PacketTrace> TracePacketFromBuilder(const trace::PacketBuilder& builder) override;
  trace::PacketTrace TracePacket(std::span<const uint8_t> packet, trace::RuleDirection direction);

  // --- internal address translation, one to one (IPv4)
  // Errors: "DNAT needs two valid addresses", "DNAT target %s is a local address".
  Result<void> AddInternalDNATMapping(const IPAddr& original, const IPAddr& translated);
  // Error: "no DNAT entry for %s".
  Result<void> RemoveInternalDNATMapping(const IPAddr& original);

  // Rebuilds the set of this host's addresses from the tunnel interface and
  // the host's interfaces; errors only on a fault ("panic: %v").
  Result<void> UpdateLocalIPs();
  bool IsLocalIP(const IPAddr& ip) const { return localAddrs_.IsLocalIP(ip); }

  // Drops and unexamined passes so far, by reason.
  Counters GetCounters() const;
  bool RoutingOn() const { return routingOn_.load(); }
  bool UsesNativeRouter() const { return useNativeRouter_.load(); }
  bool ForwardsLocal() const { return forwardLocal_; }
  bool Netstack() const { return netstack_; }

 private:
  struct Token {};

 public:
  Manager(Token, std::shared_ptr<IFaceMapper> iface, Options options);

 private:
  // Rules (locked / under a write lock the caller holds).
  detail::RouteRulePtr newRouteRule(std::string_view id, const std::vector<Prefix>& sources,
                                    const Network& destination, const Protocol& proto,
                                    const std::optional<Port>& sPort, const std::optional<Port>& dPort,
                                    Action action);
  void addRouteRuleLocked(detail::RouteRulePtr rule);
  Result<void> deleteRouteRuleLocked(const std::string& id);
  // With `dryRun` (the tracer) a matching inbound hook is only asked what it
  // would do.
  detail::Verdict peerRulesDeny(const IPAddr& src, std::span<const uint8_t> pkt, const packet::Decoded& d,
                                bool dryRun = false) const;
  detail::Verdict routeRulesAllow(const IPAddr& src, const IPAddr& dst, std::string_view proto, uint16_t sPort,
                                  uint16_t dPort) const;
  // With `dryRun` the hook is only asked whether it would take the packet.
  bool udpHookDrops(uint16_t dPort, const IPAddr& dst, std::span<const uint8_t> pkt, bool dryRun = false) const;

  // Routing.
  Result<void> resolveRoutingMode();
  Result<void> startForwarder();
  Result<void> dropInvalidRouted();

  // DNAT.
  std::optional<IPAddr> lookupDNAT(const IPAddr& addr, bool reverse) const;
  bool applyDNATOutbound(std::span<uint8_t> pkt, const packet::Decoded& d);
  bool undoDNATInbound(std::span<uint8_t> pkt, const packet::Decoded& d);

  // The packet path.
  bool inspectOutbound(std::span<uint8_t> pkt, size_t size, bool dryRun);
  bool inspectInbound(std::span<uint8_t> pkt, size_t size);
  bool trackedFlowAllowed(const packet::Decoded& d, size_t size);
  // The tracer's question: what trackedFlowAllowed would answer, with no
  // flow counted, refreshed or moved.
  bool trackedFlowMatches(const packet::Decoded& d) const;
  // `generation`: of the verdicts, read before the rules are asked.
  bool onLocalTraffic(std::span<uint8_t> pkt, const packet::Decoded& d, const IPAddr& src, size_t size,
                      uint64_t generation);
  bool onRoutedTraffic(std::span<uint8_t> pkt, const packet::Decoded& d, const IPAddr& src, const IPAddr& dst,
                       size_t size);
  // `admittedUnder` (nonzero): the peer rules let the packet in under that
  // verdict generation.
  void noteInbound(const packet::Decoded& d, std::string_view ruleID, size_t size, uint64_t admittedUnder = 0);
  // Takes mutex_ for writing, for a change: moves the verdict generation on.
  std::unique_lock<std::shared_mutex> lockForChange() {
    std::unique_lock l(mutex_);
    verdictGeneration_.fetch_add(1, std::memory_order_release);
    return l;
  }
  void storeDropEvent(const packet::Decoded& d, const detail::RuleID& ruleID, size_t size);
  void count(Reason r) { counters_[static_cast<size_t>(r)].fetch_add(1, std::memory_order_relaxed); }

  // Tracing.
  void traceIngress(trace::PacketTrace& t, std::span<const uint8_t> pkt, const packet::Decoded& d);
  void traceLocalDelivery(trace::PacketTrace& t, std::span<const uint8_t> pkt, const packet::Decoded& d);
  void traceRouteACLs(trace::PacketTrace& t, const packet::Decoded& d);
  WallTime now() { return clock_->WallNow(); }

  std::shared_ptr<IFaceMapper> iface_;
  Clock* clock_;
  std::shared_ptr<logqueue::Logger> log_;
  std::shared_ptr<flowlog::FlowLogger> flowLogger_;
  ForwarderFactory forwarders_;
  EnvLookup lookupEnv_;
  InterfaceLister interfaces_;
  HostFirewall hostFirewall_;

  // Set at construction, read-only afterwards.
  bool serverRoutesOff_ = false;
  bool conntrackOn_ = true;
  bool netstack_ = false;
  bool forwardLocal_ = false;

  mutable std::shared_mutex mutex_;
  std::unordered_map<IPAddr, detail::RuleSet> outgoingRules_;
  std::unordered_map<IPAddr, detail::RuleSet> incomingRules_;
  std::vector<detail::RouteRulePtr> routeRules_;  // drop rules first, then by id
  // The members of each named set (by Set::String), shared by every route
  // rule that names it, so a rule added later starts with them.
  std::map<std::string, std::shared_ptr<const std::vector<Prefix>>> setMembers_;
  RulePtr invalidRouteBlock_;

  std::atomic<bool> routingOn_{false};
  std::atomic<bool> useNativeRouter_{false};
  std::atomic<std::shared_ptr<Forwarder>> forwarder_;

  LocalAddrSet localAddrs_;

  std::unique_ptr<conntrack::UDPTracker> udpTracker_;
  std::unique_ptr<conntrack::ICMPTracker> icmpTracker_;
  std::unique_ptr<conntrack::TCPTracker> tcpTracker_;

  std::atomic<bool> dnatOn_{false};
  mutable std::shared_mutex dnatMu_;
  std::unordered_map<IPAddr, IPAddr> dnatByOriginal_;
  std::unordered_map<IPAddr, IPAddr> dnatByTranslated_;

  // Starts at 1: a connection's 0 means never let in by the rules.
  std::atomic<uint64_t> verdictGeneration_{1};

  std::array<std::atomic<uint64_t>, static_cast<size_t>(Reason::Count)> counters_{};
  std::array<std::atomic<uint64_t>, 8> decodeErrors_{};
};

// The packet a trace describes (TracePacketFromBuilder builds with it).
// Errors: "no packet builder for protocol %s", "encode packet: %w".
Result<std::vector<uint8_t>> BuildTracePacket(const trace::PacketBuilder& builder);

// Builds the filter for a tunnel with a user-space bind and asks the host
// firewall to let tunnel traffic in (a failure there is only logged).
// Fails with "packet filter is not supported on windows" otherwise.
Result<std::shared_ptr<Manager>> NewFirewall(std::shared_ptr<IFaceMapper> iface, Options options = {});

}  // namespace vl::pktfilter::userspace
