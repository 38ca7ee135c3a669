// Construction, environment switches, routing modes, the local address set,
// the host firewall rule and closing.
#include <mutex>

#include "agent/pktfilter/userspace/userspace.h"
#include "platform/core/text.h"
#include "platform/envnames/envnames.h"

namespace vl::pktfilter::userspace {
namespace {

// Lookup, add and delete all go by this one name. With a changed value, a rule added under the old
// name would no longer be found or removed.
constexpr std::string_view kHostFirewallRule = "Veltrana";

// A switch: unset or empty is false; a value that does not parse is warned
// about and false.
bool readSwitch(const EnvLookup& lookup, std::string_view name, logqueue::Logger& log, bool* set = nullptr) {
  // `set` tells a given value from an absent one, and is true even when the value then fails to
  // parse. Both "false" and "maybe" return false with `set` true, while an empty value returns
  // false with `set` false.
  const auto v = lookup(name);
  if (set != nullptr) *set = v && !v->empty();
  if (!v || v->empty()) return false;
  const BoolParse b = ParseBool(*v);
  if (!b.ok) {
    log.Warn("ignore invalid {}: strconv.ParseBool: parsing {}: invalid syntax", name, Quote(*v));
    return false;
  }
  return b.value;
}

}  // namespace

// Count is no reason a packet gets, so it falls through to "unknown", as does a value outside the
// enum. With no default label, a compiler that checks switches over enums can point out a reason
// added without a text.
std::string_view ReasonText(Reason r) {
  switch (r) {
    case Reason::DecodeFailed: return "undecodable";
    case Reason::NoTransport: return "no transport layer";
    case Reason::BadNetworkLayer: return "bad network layer";
    case Reason::Fragment: return "fragment passed";
    case Reason::PeerRuleDenied: return "denied by peer rules";
    case Reason::RouteRuleDenied: return "denied by route rules";
    case Reason::RoutingOff: return "routing off";
    case Reason::NoForwarder: return "no forwarder";
    case Reason::RedecodeFailed: return "undecodable after DNAT";
    case Reason::HookTook: return "taken by a hook";
    case Reason::OutboundUndecodable: return "outbound undecodable";
    case Reason::Martian: return "loopback or unspecified destination";
    case Reason::Count: break;
  }
  return "unknown";
}

// Each option left empty gets its default here. The default logger is built on `*clock_`, so
// `clock_` must be initialised before `log_`; that order follows the member declarations, not this
// list.
Manager::Manager(Token, std::shared_ptr<IFaceMapper> iface, Options options)
    : iface_(std::move(iface)),
      clock_(options.clock != nullptr ? options.clock : &SystemClock::Get()),
      log_(options.logger ? std::move(options.logger) : logqueue::Logger::NewFromProcessLogger(*clock_)),
      flowLogger_(options.flowLogger ? std::move(options.flowLogger) : std::make_shared<flowlog::NopLogger>()),
      forwarders_(std::move(options.forwarders)),
      lookupEnv_(options.lookupEnv ? std::move(options.lookupEnv) : EnvLookup(envnames::Lookup)),
      interfaces_(options.interfaces ? std::move(options.interfaces) : InterfaceLister(HostInterfaceAddrs)),
      hostFirewall_(options.commands ? std::move(options.commands) : NewUnreachableRunner()),
      serverRoutesOff_(options.serverRoutesOff) {
  conntrackOn_ = !readSwitch(lookupEnv_, "VL_NO_CONNTRACK", *log_);
  bool hostFwdSet = false;
  // A non-empty VL_USERSPACE_HOST_FWD decides alone, even when invalid: "maybe" beside
  // VL_HOST_FWD=true gives no local forwarding.
  forwardLocal_ = readSwitch(lookupEnv_, "VL_USERSPACE_HOST_FWD", *log_, &hostFwdSet);
  if (!hostFwdSet) forwardLocal_ = readSwitch(lookupEnv_, "VL_HOST_FWD", *log_);
  // Compared as exact text, not through readSwitch: "1" and "TRUE" leave the stack mode off.
  netstack_ = lookupEnv_("VL_USERSPACE_STACK").value_or("") == "true";
}

// Builds everything before SetFilter hands the manager to the interface, since packets may come
// from then on and the packet path uses the address set and the trackers without checking that
// they exist.
Result<std::shared_ptr<Manager>> Manager::New(std::shared_ptr<IFaceMapper> iface, Options options) {
  auto m = std::make_shared<Manager>(Token{}, std::move(iface), std::move(options));
  if (auto r = m->UpdateLocalIPs(); !r) return Fail(Wrap("load local addresses", r.error()));
  // With tracking off the three trackers stay null, so every use of them has to be guarded by
  // `conntrackOn_` or a null check.
  if (!m->conntrackOn_) {
    m->log_->Info("userspace filter: connection tracking off");
  } else {
    m->udpTracker_ = std::make_unique<conntrack::UDPTracker>(conntrack::UDPTracker::kDefaultTimeout, m->log_, m->flowLogger_, *m->clock_);
    m->icmpTracker_ = std::make_unique<conntrack::ICMPTracker>(conntrack::ICMPTracker::kDefaultTimeout, m->log_, m->flowLogger_, *m->clock_);
    m->tcpTracker_ = std::make_unique<conntrack::TCPTracker>(conntrack::TCPTracker::kDefaultTimeout, m->log_, m->flowLogger_, *m->clock_);
  }
  // Local forwarding in stack mode needs the forwarder before routing is ever enabled. A failed
  // start does not fail construction; packets meant for the forwarder are then dropped and counted
  // as NoForwarder.
  if (m->netstack_ && m->forwardLocal_) {
    if (auto r = m->startForwarder(); !r) m->log_->Error("start netstack forwarder: {}", r.error().Message());
  }
  if (auto r = m->iface_->SetFilter(m); !r) return Fail(Wrap("install packet filter", r.error()));
  return m;
}

Manager::~Manager() = default;

Result<std::shared_ptr<Manager>> NewFirewall(std::shared_ptr<IFaceMapper> iface, Options options) {
  // Asked before `iface` is moved into the manager, as the pointer is empty afterwards.
  if (!iface->IsUserspaceBind()) return Fail("packet filter is not supported on windows");
  auto m = Manager::New(std::move(iface), std::move(options));
  if (!m) return m;
  // The host firewall rule is an extra: failing to add it is logged, and the caller still gets a
  // working filter.
  if (auto r = (*m)->AllowVeltrana(); !r) logging::Warn("allow traffic on the tunnel interface: {}", r.error().Message());
  return m;
}

Result<void> Manager::AddNatRule(const rules::RouterPair&) {
  // No kernel back end exists to take NAT rules over in this system.
  return {};
}

Result<void> Manager::RemoveNatRule(const rules::RouterPair&) {
  return {};
}

void Manager::SetLogLevel(logging::Level level) {
  // The cast carries the number over unchanged, so the two level enums must agree value for value.
  log_->SetLevel(static_cast<logqueue::Level>(level));
}

// The generation moves even when the update fails. That costs only a fresh look at the rules for
// TCP connections admitted earlier, because the inbound path compares their generation with the
// current one.
Result<void> Manager::UpdateLocalIPs() {
  auto r = localAddrs_.Update(iface_->Address().IP, interfaces_);
  // After the new set is in: a packet that reads the new generation finds it.
  verdictGeneration_.fetch_add(1, std::memory_order_release);
  if (!r) return Fail(r.error());
  return {};
}

// The first row that matches wins, and the environment is read again on each call. With both
// VL_NO_USERSPACE_ROUTE and VL_USERSPACE_ROUTE true, routing is off.
Result<void> Manager::resolveRoutingMode() {
  struct Row {
    bool on, native;
    std::string_view text;
  };
  Row row;
  if (readSwitch(lookupEnv_, "VL_NO_USERSPACE_ROUTE", *log_)) {
    row = {false, false, "userspace filter: routing off by environment"};
  } else if (serverRoutesOff_) {
    // Left to the host's routing without route rules; nothing enables
    // routing when this device serves no routes, so this does not arise.
    row = {true, true, "userspace filter: routing off, no server routes"};
  } else if (readSwitch(lookupEnv_, "VL_USERSPACE_ROUTE", *log_)) {
    row = {true, false, "userspace filter: routing forced on by environment"};
  } else {
    // No kernel back end exists here, so the fourth row always applies.
    row = {true, false, "userspace filter: routing stays on, nothing turned it off"};
  }
  // Stored before the forwarder starts, because startForwarder clears `routingOn_` when it fails;
  // storing afterwards would turn routing back on with nothing to forward to.
  routingOn_.store(row.on);
  useNativeRouter_.store(row.native);
  log_->Info("{}", row.text);
  if (row.on && !row.native) return startForwarder();
  return {};
}

// Does nothing when a forwarder is already there, such as one started at construction for local
// traffic. Each failure also turns routing off, so routed packets are refused as RoutingOff.
Result<void> Manager::startForwarder() {
  if (forwarder_.load()) return {};
  if (!iface_->HasWGDevice()) {
    routingOn_.store(false);
    return Fail("no userspace WireGuard device to forward with");
  }
  if (!forwarders_) {
    routingOn_.store(false);
    return Fail("start forwarder: no host forwarder in this build");
  }
  auto fwd = forwarders_(*iface_, log_, flowLogger_, netstack_);
  if (!fwd) {
    routingOn_.store(false);
    return Fail(Wrap("start forwarder", fwd.error()));
  }
  forwarder_.store(*fwd);
  log_->Debug("netstack forwarder started");
  return {};
}

// Blocks routed packets from any source into the tunnel network, on all protocols and ports. This
// host's own addresses are unaffected, since the inbound path sends those to the peer rules
// instead. Call with the change lock held.
Result<void> Manager::dropInvalidRouted() {
  const tunnel::device::Address addr = iface_->Address();
  auto prefix = Prefix::Parse(addr.Network.String());
  if (!prefix) return Fail(Wrap("tunnel network prefix", prefix.error()));
  log_->Debug("userspace filter: add block rule for invalid routed traffic in {}", prefix->String());
  auto rule = newRouteRule("", {Prefix(IPAddr::V4(0, 0, 0, 0), 0)}, Network{Set{}, *prefix},
                           Protocol(rules::ProtocolALL), std::nullopt, std::nullopt, Action::Drop);
  addRouteRuleLocked(rule);
  // Kept so that DisableRouting can delete the rule by its ID and EnableRouting can see that it
  // exists.
  invalidRouteBlock_ = rule;
  return {};
}

Result<void> Manager::EnableRouting() {
  auto l = lockForChange();
  if (auto r = resolveRoutingMode(); !r) return Fail(Wrap("routing mode", r.error()));
  // Tests the forwarder, not the mode, so native routing without one gets no block rule. The
  // second half keeps repeated calls from adding duplicates.
  if (forwarder_.load() && !invalidRouteBlock_) {
    if (auto r = dropInvalidRouted(); !r) return Fail(Wrap("drop invalid routed traffic", r.error()));
  }
  return {};
}

Result<void> Manager::DisableRouting() {
  // Holds a reference past the locked part, so the forwarder stays alive until Stop has returned.
  std::shared_ptr<Forwarder> stopping;
  Result<void> result;
  {
    auto l = lockForChange();
    stopping = forwarder_.load();
    if (!stopping) return {};
    routingOn_.store(false);
    useNativeRouter_.store(false);
    // The stack mode with local forwarding keeps its forwarder for local traffic.
    if (netstack_ && forwardLocal_) return {};
    // Cleared before Stop, so packets that load the pointer from now on no longer reach the
    // stopping forwarder.
    forwarder_.store(nullptr);
    if (invalidRouteBlock_) {
      if (auto r = deleteRouteRuleLocked(invalidRouteBlock_->ID()); !r) {
        // The rule stays remembered when its removal fails, so a later EnableRouting does not add
        // a second one. The forwarder is still stopped, and the error is returned at the end.
        result = Fail(Wrap("remove routed traffic drop rule", r.error()));
      } else {
        invalidRouteBlock_.reset();
      }
    }
  }
  // Stopping may wait for the forwarder's work: outside the lock.
  stopping->Stop();
  log_->Debug("netstack forwarder stopped");
  return result;
}

// An unreachable firewall counts as success with nothing to do. The rule is looked up by name
// first, so repeated calls add it once.
Result<void> Manager::AllowVeltrana() {
  if (!hostFirewall_.Reachable()) return {};
  if (hostFirewall_.RuleActive(std::string(kHostFirewallRule))) return {};
  return hostFirewall_.ManageRule(std::string(kHostFirewallRule), "add",
                                  {"dir=in", "enable=yes", "action=allow", "profile=any",
                                   "localip=" + iface_->Address().IP.String()});
}

Result<void> Manager::Close(cleanupstate::Manager*) {
  {
    auto l = lockForChange();
    outgoingRules_.clear();
    incomingRules_.clear();
  }
  // The rest waits (tracker sweeps, the log drain): no lock is held.
  if (udpTracker_) udpTracker_->Close();
  if (icmpTracker_) icmpTracker_->Close();
  if (tcpTracker_) tcpTracker_->Close();
  // The exchange hands the forwarder to one caller only, so a second Close does not stop it again.
  if (auto fwd = forwarder_.exchange(nullptr)) fwd->Stop();
  {
    // The trackers and the forwarder were given this logger, so it stops after them. The wait is
    // bounded at two seconds, and a failure goes to the process log because this logger is the one
    // stopping.
    auto stop = Context::WithTimeout(Context::Background(), *clock_, std::chrono::seconds(2));
    if (auto r = log_->Stop(stop.ctx); !r) logging::Error("could not stop the flow logger: {}", r.error().Message());
  }
  if (hostFirewall_.Reachable() && hostFirewall_.RuleActive(std::string(kHostFirewallRule))) {
    // The only failure Close returns; everything else has been shut down by then.
    if (auto r = hostFirewall_.ManageRule(std::string(kHostFirewallRule), "delete", {}); !r) {
      return Fail(Wrap("could not delete the Windows firewall rule", r.error()));
    }
  }
  return {};
}

// Each counter is read on its own, so the result is no single moment's picture: a decode error may
// already show in `byDecodeError` while its DecodeFailed is not yet in `byReason`.
Counters Manager::GetCounters() const {
  Counters c;
  for (size_t i = 0; i < c.byReason.size(); ++i) c.byReason[i] = counters_[i].load(std::memory_order_relaxed);
  for (size_t i = 0; i < c.byDecodeError.size(); ++i) {
    c.byDecodeError[i] = decodeErrors_[i].load(std::memory_order_relaxed);
  }
  return c;
}

}  // namespace vl::pktfilter::userspace
