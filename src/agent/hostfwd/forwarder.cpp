// The forwarder core: the demultiplexer of injected packets, the link write,
// the rule-id registry and the flow events.
#include "agent/hostfwd/hostfwd.h"

#include "agent/pktfilter/packet/packet.h"
#include "platform/logging/logging.h"
#include "wireguard/device.h"

namespace vl::hostfwd {

namespace packet = pktfilter::packet;

// ---------------------------------------------------------------------------
// Rule-id registry

RuleRegistry::RuleRegistry(Clock& clock, Timings timings)
    : clock_(clock), timings_(timings), nextSweep_(clock.Now() + timings.ttl) {}

// An existing entry keeps both its rule and its first registration time, so repeated packets of a
// flow don't extend its life. The sweep is tied to registrations and runs at most once per ttl,
// which keeps the usual call down to one map insertion.
void RuleRegistry::Register(const ConnKey& key, std::string_view ruleID) {
  const MonoTime now = clock_.Now();
  std::lock_guard l(mu_);
  if (now >= nextSweep_) sweepLocked(now);
  entries_.try_emplace(key, Entry{flowlog::ShortBytes(ruleID), now, false});
}

// With a ttl of 60 s and a sweep at 61 s, an entry made at 0 s goes, while one made at 30 s is 31
// s old and stays until a sweep at 121 s or later. An untaken entry can therefore outlive its ttl.
// Taken entries are exempt because their flow may last far longer. The caller holds mu_.
void RuleRegistry::sweepLocked(MonoTime now) {
  std::erase_if(entries_, [&](const auto& kv) { return !kv.second.taken && now - kv.second.at > timings_.ttl; });
  nextSweep_ = now + timings_.ttl;
}

// Removes one direction at most: if both a key and its reverse are registered, the reverse
// survives the first call.
void RuleRegistry::Delete(const ConnKey& key) {
  std::lock_guard l(mu_);
  if (entries_.erase(key) == 0) entries_.erase(key.Reverse());
}

// The entry stays in the map after being taken, so later packets that register the same key find
// it present and can't replace the rule. It leaves through Delete, which emitFlow calls at the end
// of the flow.
flowlog::ShortBytes RuleRegistry::TakeFor(const ConnKey& key) {
  std::lock_guard l(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) it = entries_.find(key.Reverse());
  if (it == entries_.end()) return {};
  it->second.taken = true;
  return it->second.ruleID;
}

size_t RuleRegistry::Size() const {
  std::lock_guard l(mu_);
  return entries_.size();
}

// ---------------------------------------------------------------------------
// Forwarder

Forwarder::Forwarder(Token, Options options)
    : options_(std::move(options)),
      clock_(options_.clock != nullptr ? options_.clock : &SystemClock::Get()),
      registry_(*clock_, options_.registry) {}

// The forwarder is built before its handlers because their callbacks point back to it. On an error
// the half-built object is destroyed, which runs Stop.
Result<std::shared_ptr<Forwarder>> Forwarder::New(Options options) {
  if (!options.address.Unmap().Is4()) {
    return Fail(fmt::format("netstack NIC address: {} is not an IPv4 address", options.address.String()));
  }
  if (!options.log) options.log = logqueue::Logger::NewFromProcessLogger();
  if (!options.flowLogger) options.flowLogger = std::make_shared<flowlog::NopLogger>();
  auto f = std::make_shared<Forwarder>(Token{}, std::move(options));
  Services s;
  s.log = f->options_.log;
  // The callbacks hold a plain pointer: the forwarder owns the handlers, so a shared_ptr here
  // would form a cycle and it would never be freed.
  Forwarder* raw = f.get();
  s.emitFlow = [raw](flowlog::EventFields& e, const FlowEndpointID& key) { raw->emitFlow(e, key); };
  s.packetOut = [raw](size_t size, const IPAddr& dst, PacketWrite write) { return raw->writeOut(size, dst, write); };
  s.deviceIP = CompactIP::From(f->options_.address.Unmap());
  s.netstack = f->options_.netstack;
  s.mtu = static_cast<uint32_t>(f->options_.mtu);
  s.clock = f->clock_;
  // Defaults are filled once, before the copies are made, so the three handlers share one clock,
  // poller and executor.
  s = WithDefaults(std::move(s));
  auto tcp = tcp::TCPForwarder::New(s, f->options_.tcp);
  if (!tcp) return Fail(tcp.error());
  f->tcp_ = std::move(*tcp);
  f->udp_ = std::make_unique<udp::UDPRelay>(s, f->options_.udp);
  f->icmp_ = std::make_unique<icmp::ICMPRelay>(s, f->options_.icmp);
  logging::Debug("forwarder: netstack ready on NIC {}", 1);
  return f;
}

// Stopping in the destructor body, before members are destroyed, keeps the registry and flow
// logger alive for the end events that the handlers emit on the way out.
Forwarder::~Forwarder() { Stop(); }

Result<void> Forwarder::InjectIncomingPacket(std::span<const uint8_t> pkt) {
  if (pkt.size() < packet::kIPv4MinHeader) return Fail(fmt::format("short packet of {} bytes", pkt.size()));
  packet::Decoded d;
  // A packet that can't be decoded or isn't IPv4 is dropped and reported as success; the errors
  // are kept for short packets and refused targets.
  if (packet::Decode(pkt, d) != packet::DecodeError::None || d.Network != packet::Layer::IPv4) return {};
  // connect(0.0.0.0) and connect(127.x) reach the host's own listeners; the
  // only way to those is this device's address in the stack mode (HostTarget).
  if (packet::HasMartianDestination(pkt)) {
    refused_.fetch_add(1, std::memory_order_relaxed);
    return Fail(fmt::format("refused target {}: a loopback or unspecified address", d.IP.Dst().String()));
  }
  switch (d.Transport) {
    case packet::Layer::TCP:
      // TCP gets only the raw bytes, while the other handlers also receive the decoded headers. A
      // packet TCP doesn't take is traced and isn't an error for the caller.
      if (!tcp_->Serve(pkt)) options_.log->Trace("forwarder: a TCP packet was not taken");
      break;
    case packet::Layer::UDP:
      udp_->Serve(pkt, d);
      break;
    case packet::Layer::ICMPv4:
      // Not handled (no raw socket): the packet is dropped.
      icmp_->Serve(pkt, d);
      break;
    default:
      break;
  }
  return {};
}

void Forwarder::RegisterRuleID(const IPAddr& src, const IPAddr& dst, uint16_t srcPort, uint16_t dstPort,
                               std::string_view ruleID) {
  registry_.Register(ConnKey{CompactIP::From(src), CompactIP::From(dst), srcPort, dstPort}, ruleID);
}

void Forwarder::DeleteRuleID(const IPAddr& src, const IPAddr& dst, uint16_t srcPort, uint16_t dstPort) {
  registry_.Delete(ConnKey{CompactIP::From(src), CompactIP::From(dst), srcPort, dstPort});
}

// The null checks matter when New fails at the TCP handler: the destructor then runs with no
// handler set.
void Forwarder::Stop() {
  if (udp_) udp_->Stop();
  if (icmp_) icmp_->Stop();
  if (tcp_) tcp_->Stop();
}

// Changes the caller's event in place before storing it.
void Forwarder::emitFlow(flowlog::EventFields& e, const FlowEndpointID& key) {
  const ConnKey k{key.RemoteAddress, key.LocalAddress, key.RemotePort, key.LocalPort};
  e.Direction = flowlog::Direction::Ingress;
  if (e.Type == flowlog::Type::Start) {
    e.RuleID = registry_.TakeFor(k);
  } else {
    // An event of any type other than Start drops the registration, so a later flow with the same
    // addresses and ports needs a new one.
    e.RuleID = {};
    registry_.Delete(k);
  }
  options_.flowLogger->StoreEvent(e);
}

bool Forwarder::writeOut(size_t size, const IPAddr& dst, PacketWrite write) {
  if (auto r = options_.createOutboundPacket(size, dst, write); !r) {
    // Only a full queue returns false, which asks the caller to keep the packet and try again.
    // Other failures, such as no peer for the address, are logged and count as taken, since false
    // would have the stack resend the packet.
    if (Is(r.error(), wireguard::ErrStagedFull)) return false;
    options_.log->Error("forwarder: build outbound packet: {}", r.error().Message());
  }
  return true;
}

// ---------------------------------------------------------------------------
// The filter's factory

pktfilter::userspace::ForwarderFactory Factory(std::function<Result<TunnelLink>()> wg) {
  // The link is asked for on each call of the factory, not when the factory is made, so each
  // forwarder gets the MTU and write function current at that time.
  return [wg = std::move(wg)](pktfilter::userspace::IFaceMapper& iface,
                              std::shared_ptr<logqueue::Logger> log,
                              std::shared_ptr<flowlog::FlowLogger> flows,
                              bool netstack) -> Result<std::shared_ptr<pktfilter::userspace::Forwarder>> {
    auto link = wg();
    if (!link) return Fail(Wrap("get MTU", link.error()));
    Options o;
    o.address = iface.Address().IP;
    o.mtu = link->mtu;
    o.createOutboundPacket = std::move(link->createOutboundPacket);
    o.log = std::move(log);
    o.flowLogger = std::move(flows);
    o.netstack = netstack;
    auto f = Forwarder::New(std::move(o));
    if (!f) return Fail(f.error());
    return std::shared_ptr<pktfilter::userspace::Forwarder>(std::move(*f));
  };
}

}  // namespace vl::hostfwd
