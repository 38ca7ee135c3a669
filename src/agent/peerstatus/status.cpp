// The store: peers, the local peer, links, services and the snapshot.
//
// Every operation takes lock_ for its whole run (GetFullStatus takes it once
// per part) and hands out copies. An online peer's stored state is never
// changed in place: an update stores a changed copy, so the snapshot takes
// references under lock_ and copies the states after releasing it.
// Peer-count announcements, peer-state wakes and link events are handed on
// under lock_ without waiting; listener callbacks and calls into other
// modules (relay view, port-forward rules, WireGuard statistics) run after
// lock_ is released.
#include <shared_mutex>

#include "agent/peerstatus/listener_hub.h"
#include "agent/peerstatus/peerstatus.h"
#include "platform/core/text.h"
#include "platform/logging/logging.h"

namespace vl::peerstatus {

namespace {

// Goes out as the text of the disconnect event for either link, control or rendezvous, so it has
// to suit both.
constexpr std::string_view kLostNotice =
    "Lost the connection to Veltrana. Other devices stay unreachable until it returns.";

// Drops the parse error and keeps only whether there is a prefix. The route methods use it to file
// a route in the lookup when it parses and to skip the lookup when it doesn't.
std::optional<Prefix> parsePrefix(std::string_view text) {
  auto p = Prefix::Parse(text);
  if (!p) return std::nullopt;
  return *p;
}

// The result is a view into the caller's text, so that text must outlive it. Input made only of
// white space gives an empty view.
std::string_view trimSpace(std::string_view s) {
  const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

// There is no default label, so a compiler can warn when a new enumerator lacks a name. A value
// outside the enum, such as 5 cast to ConnStatus, passes the switch, is logged and reads
// "Unknown".
std::string String(ConnStatus s) {
  switch (s) {
    case ConnStatus::Idle:
      return "Idle";
    case ConnStatus::Connecting:
      return "Connecting";
    case ConnStatus::Connected:
      return "Connected";
  }
  logging::Error("peer connection status {} has no name", static_cast<int32_t>(s));
  return "Unknown";
}

// ---------------------------------------------------------------------------
// State routes

struct State::SharedRoutes {
  // Copies of a State share this object, so a reader may hold a copy outside lock_ while a route
  // is added through the stored one. This mutex, and not lock_, is what guards the set between
  // them.
  mutable std::shared_mutex mu;
  RouteSet routes;
};

// Each default-constructed State gets a route set of its own; only copying a State shares the set.
State::State() : routes_(std::make_shared<SharedRoutes>()) {}

void State::AddRoute(const std::string& route) {
  std::unique_lock l(routes_->mu);
  routes_->routes.insert(route);
}

// Replaces the contents and not the shared object, so copies of this State handed out earlier see
// the new routes too.
void State::SetRoutes(RouteSet routes) {
  std::unique_lock l(routes_->mu);
  routes_->routes = std::move(routes);
}

void State::DeleteRoute(const std::string& route) {
  std::unique_lock l(routes_->mu);
  routes_->routes.erase(route);
}

// Returns a copy made under the shared lock, so the caller can walk it while other threads change
// the routes.
RouteSet State::GetRoutes() const {
  std::shared_lock l(routes_->mu);
  return routes_->routes;
}

// ---------------------------------------------------------------------------
// Construction

Status::Status(std::string controlURL, Deps deps)
    : clock_(deps.clock != nullptr ? *deps.clock : static_cast<Clock&>(SystemClock::Get())),
      hub_(std::make_unique<detail::ListenerHub>(deps.executor)),
      routeIDLookup_(std::make_unique<RouteIDLookup>()),
      events_(kEventHistorySize),
      offline_(std::make_shared<const std::vector<State>>()),
      controlURL_(std::move(controlURL)) {}

// Defined here because destroying the hub needs the complete ListenerHub type, which this file
// gets from listener_hub.h.
Status::~Status() = default;

// Counts listed peers, not connected ones: 2 online entries in any status and 3 offline ones give
// 5. The caller must hold lock_.
int Status::peerCountLocked() const { return static_cast<int>(peers_.size() + offline_->size()); }

// Copy on write: swaps a fresh copy into the map and returns it for editing, or null for an
// unknown key. The caller must hold lock_ and drop the pointer before releasing it, since after
// that a snapshot may be reading the same object. Routes are the exception, as the copy still
// shares its route set with the old one.
State* Status::writablePeerLocked(const std::string& peerKey) {
  auto it = peers_.find(peerKey);
  if (it == peers_.end()) return nullptr;
  // Nobody else can see the copy until lock_ is released.
  auto next = std::make_shared<State>(*it->second);
  State* writable = next.get();
  // Moving the shared_ptr doesn't move the State, so writable stays valid. The previous version
  // lives on for as long as a snapshot still holds it.
  it->second = std::move(next);
  return writable;
}

// Called with lock_ held, so the hub is given counts in the order the changes were made. Status
// and route changes announce too, even though the number itself stays the same.
void Status::announceLocked() { hub_->peerCountChanged(peerCountLocked()); }

// ---------------------------------------------------------------------------
// Online peers

Result<void> Status::AddPeer(const std::string& peerKey, const std::string& fqdn, const std::string& ip) {
  std::lock_guard l(lock_);
  // A duplicate key is refused before anything is touched, so the first entry keeps its FQDN and
  // address.
  if (peers_.contains(peerKey)) return Fail(ErrPeerAlreadyExists);
  auto s = std::make_shared<State>();
  s->IP = ip;
  s->PubKey = peerKey;
  s->FQDN = fqdn;
  peers_.emplace(peerKey, std::move(s));
  // The new count isn't announced here. It waits for FinishPeerListModifications, so that a batch
  // of additions and removals is announced once.
  peerListDirty_ = true;
  // Whoever watched the key before it was listed read nothing yet.
  wakePeerSubscribers(peerKey);
  return {};
}

Result<State> Status::GetPeer(const std::string& peerKey) {
  std::lock_guard l(lock_);
  auto it = peers_.find(peerKey);
  if (it == peers_.end()) return Fail(ErrPeerNotFound);
  return *it->second;
}

// Only online peers can be removed this way; a key listed just among the offline peers gets
// ErrNoPeerToRemove. As with AddPeer, the new count waits for the end of the batch.
Result<void> Status::RemovePeer(const std::string& peerKey) {
  std::lock_guard l(lock_);
  if (peers_.erase(peerKey) == 0) return Fail(ErrNoPeerToRemove);
  peerListDirty_ = true;
  return {};
}

Result<void> Status::UpdatePeerState(const State& r) {
  std::lock_guard l(lock_);
  auto it = peers_.find(r.PubKey);
  if (it == peers_.end()) return Fail(ErrPeerDoesNotExist);
  // The report is taken only when the status differs. With Connecting stored, a Connecting report
  // that has a new Relayed flag is dropped whole, whereas updatePath would take it. Checking first
  // also avoids a needless copy of the state.
  if (it->second->ConnStatus != r.ConnStatus) {
    State& s = *writablePeerLocked(r.PubKey);
    s.ConnStatus = r.ConnStatus;
    s.ConnStatusUpdate = r.ConnStatusUpdate;
    s.Relayed = r.Relayed;
    s.LocalIceCandidateType = r.LocalIceCandidateType;
    s.RemoteIceCandidateType = r.RemoteIceCandidateType;
    s.LocalIceCandidateEndpoint = r.LocalIceCandidateEndpoint;
    s.RemoteIceCandidateEndpoint = r.RemoteIceCandidateEndpoint;
    s.RelayServerAddress = r.RelayServerAddress;
    s.RosenpassEnabled = r.RosenpassEnabled;
    announceLocked();
  }
  // Wakes on every Idle report, even if Idle was already stored. A change to Connecting or
  // Connected is announced but wakes nobody here.
  if (r.ConnStatus == ConnStatus::Idle) wakePeerSubscribers(r.PubKey);
  return {};
}

// Shared body of the four ICE and relay reports: it stores the status, its time and the relayed
// flag, then lets apply set the fields that belong to the one path. Unlike UpdatePeerState it
// takes the fields even when the status is unchanged. apply runs under lock_, so it must not call
// back into a method that takes it.
template <typename Apply>
Result<void> Status::updatePath(const State& r, Apply apply) {
  std::lock_guard l(lock_);
  State* stored = writablePeerLocked(r.PubKey);
  if (stored == nullptr) return Fail(ErrPeerDoesNotExist);
  State& s = *stored;
  // Both comparisons must come before the assignments below, which overwrite the old values in the
  // same object.
  const bool statusChanged = s.ConnStatus != r.ConnStatus;
  const bool relayedChanged = s.Relayed != r.Relayed;
  s.ConnStatus = r.ConnStatus;
  s.ConnStatusUpdate = r.ConnStatusUpdate;
  s.Relayed = r.Relayed;
  apply(s);
  // The count is announced on a status change only, while subscribers also hear of a path change.
  // Going from Connected over a relay to Connected directly wakes them and announces nothing.
  if (statusChanged) announceLocked();
  if (statusChanged || relayedChanged) wakePeerSubscribers(r.PubKey);
  return {};
}

// Leaves RelayServerAddress as stored, so a relay path known earlier stays on record beside the
// ICE one.
Result<void> Status::UpdatePeerICEState(const State& r) {
  return updatePath(r, [&](State& s) {
    s.LocalIceCandidateType = r.LocalIceCandidateType;
    s.RemoteIceCandidateType = r.RemoteIceCandidateType;
    s.LocalIceCandidateEndpoint = r.LocalIceCandidateEndpoint;
    s.RemoteIceCandidateEndpoint = r.RemoteIceCandidateEndpoint;
    s.RosenpassEnabled = r.RosenpassEnabled;
  });
}

Result<void> Status::UpdatePeerRelayedState(const State& r) {
  return updatePath(r, [&](State& s) {
    s.RelayServerAddress = r.RelayServerAddress;
    s.RosenpassEnabled = r.RosenpassEnabled;
  });
}

// Takes the candidate fields as the report gives them, so they end up empty only if the report
// left them empty. RosenpassEnabled keeps its stored value.
Result<void> Status::UpdatePeerICEStateToDisconnected(const State& r) {
  return updatePath(r, [&](State& s) {
    s.LocalIceCandidateType = r.LocalIceCandidateType;
    s.RemoteIceCandidateType = r.RemoteIceCandidateType;
    s.LocalIceCandidateEndpoint = r.LocalIceCandidateEndpoint;
    s.RemoteIceCandidateEndpoint = r.RemoteIceCandidateEndpoint;
  });
}

// Clears the address whatever the report holds in that field. The status and the relayed flag
// still come from the report.
Result<void> Status::UpdatePeerRelayedStateToDisconnected(const State& r) {
  return updatePath(r, [](State& s) { s.RelayServerAddress.clear(); });
}

// New counters neither announce nor wake; they are seen at the next GetPeer or GetFullStatus.
Result<void> Status::UpdateWireGuardPeerState(const std::string& peerKey, const WGStats& stats) {
  std::lock_guard l(lock_);
  State* s = writablePeerLocked(peerKey);
  if (s == nullptr) return Fail(ErrPeerDoesNotExist);
  s->LastWireguardHandshake = stats.LastHandshake;
  s->BytesTx = stats.TxBytes;
  s->BytesRx = stats.RxBytes;
  return {};
}

Result<void> Status::UpdatePeerFQDN(const std::string& peerKey, const std::string& fqdn) {
  std::lock_guard l(lock_);
  State* s = writablePeerLocked(peerKey);
  if (s == nullptr) return Fail(ErrPeerDoesNotExist);
  s->FQDN = fqdn;
  return {};
}

Result<void> Status::UpdatePeerSSHHostKey(const std::string& peerKey, std::vector<uint8_t> key) {
  std::lock_guard l(lock_);
  State* s = writablePeerLocked(peerKey);
  if (s == nullptr) return Fail(ErrPeerDoesNotExist);
  s->SSHHostKey = std::move(key);
  return {};
}

Result<void> Status::UpdateLatency(const std::string& peerKey, Duration latency) {
  // Tested before the key is looked up, so zero or a negative latency succeeds even for an unknown
  // peer and leaves the last good value in place.
  if (latency <= Duration(0)) return {};
  std::lock_guard l(lock_);
  State* s = writablePeerLocked(peerKey);
  if (s == nullptr) return Fail(ErrPeerDoesNotExist);
  s->Latency = latency;
  return {};
}

// The route goes into the peer's set as text in any case, but into the lookup only if it parses as
// a prefix. The peer is checked first, so an unknown key leaves the lookup untouched.
Result<void> Status::AddPeerStateRoute(const std::string& peerKey, const std::string& route, const netmap::ResID& id) {
  std::lock_guard l(lock_);
  State* s = writablePeerLocked(peerKey);
  if (s == nullptr) return Fail(ErrPeerDoesNotExist);
  s->AddRoute(route);
  if (auto p = parsePrefix(route)) routeIDLookup_->AddRemoteRouteID(id, *p);
  announceLocked();
  return {};
}

Result<void> Status::RemovePeerStateRoute(const std::string& peerKey, const std::string& route) {
  std::lock_guard l(lock_);
  State* s = writablePeerLocked(peerKey);
  if (s == nullptr) return Fail(ErrPeerDoesNotExist);
  s->DeleteRoute(route);
  if (auto p = parsePrefix(route)) routeIDLookup_->RemoveRemoteRouteID(*p);
  announceLocked();
  return {};
}

// Compares address text exactly and searches online peers only. A peer with no name gives an empty
// string, which differs from nullopt for no match.
std::optional<std::string> Status::PeerByIP(const std::string& ip) {
  std::lock_guard l(lock_);
  for (const auto& [key, s] : peers_) {
    if (s->IP == ip) return s->FQDN;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// The peer list as a whole

void Status::ReplaceOfflinePeers(const std::vector<State>& peers) {
  std::lock_guard l(lock_);
  // Swaps in a new vector and leaves the old one alone, since GetFullStatus may still be copying
  // from it without lock_.
  offline_ = std::make_shared<const std::vector<State>>(peers);
  peerListDirty_ = true;
}

// Ends a batch of AddPeer, RemovePeer and ReplaceOfflinePeers calls with one announcement and a
// wake for each online peer's subscribers. Without a list change since the last call it does
// nothing, so calling it twice is harmless.
void Status::FinishPeerListModifications() {
  std::lock_guard l(lock_);
  if (!peerListDirty_) return;
  peerListDirty_ = false;
  announceLocked();
  for (const auto& [key, s] : peers_) wakePeerSubscribers(key);
}

void Status::MarkPeersSynced() {
  std::lock_guard l(lock_);
  peersSynced_ = true;
}

void Status::ClearPeersSynced() {
  std::lock_guard l(lock_);
  peersSynced_ = false;
}

RouteMatch Status::LookupRouteID(const IPAddr& addr) const {
  return routeIDLookup_->Lookup(addr);
}

// The answer holds IsPeer first and Known second. Until MarkPeersSynced has been called both are
// false, so a caller can tell "not a peer" from "can't say yet".
PeerAddrAnswer Status::IsPeerAddr(const IPAddr& addr) {
  std::lock_guard l(lock_);
  if (!peersSynced_) return {};
  const std::string text = addr.String();
  for (const auto& [key, s] : peers_) {
    if (s->IP == text) return {true, true};
  }
  for (const State& s : *offline_) {
    std::string_view rest = s.IP;
    while (true) {
      const size_t comma = rest.find(',');
      // For the last item comma is npos, and substr then takes all that is left.
      const std::string_view item = trimSpace(rest.substr(0, comma));
      if (item.find('/') != std::string_view::npos) {
        if (auto p = parsePrefix(item)) {
          if (p->Contains(addr)) return {true, true};
        }
      } else if (auto a = IPAddr::Parse(item); a && *a == addr) {
        return {true, true};
      }
      // Must come before remove_prefix: npos + 1 wraps to 0, nothing would be cut off and the loop
      // would never end.
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return {false, true};
}

// ---------------------------------------------------------------------------
// The local peer

LocalPeerState Status::GetLocalPeerState() {
  std::lock_guard l(lock_);
  return localPeer_;
}

void Status::UpdateLocalPeerState(LocalPeerState state) {
  // Copied before state is moved into localPeer_, as the hub call below still needs both strings.
  std::string fqdn = state.FQDN, ip = state.IP;
  uint64_t seq;
  {
    std::lock_guard l(lock_);
    localPeer_ = std::move(state);
    // The number is drawn under lock_ together with the change, because the hub is called after
    // the release and two threads may reach it in the other order. It tells which change came
    // last.
    seq = ++hubSeq_;
  }
  hub_->addressChanged(seq, fqdn, ip);
}

// Resets the whole local state, routes included, and reports an empty name and address. The route
// lookup isn't touched.
void Status::CleanLocalPeerState() {
  uint64_t seq;
  {
    std::lock_guard l(lock_);
    localPeer_ = LocalPeerState{};
    seq = ++hubSeq_;
  }
  hub_->addressChanged(seq, "", "");
}

void Status::AddLocalPeerStateRoute(const std::string& route, const netmap::ResID& id) {
  std::lock_guard l(lock_);
  if (auto p = parsePrefix(route)) routeIDLookup_->AddLocalRouteID(id, *p);
  localPeer_.Routes.insert(route);
}

// Also works after CleanLocalPeerStateRoutes: erasing an absent route does nothing, while the
// lookup entry is still removed.
void Status::RemoveLocalPeerStateRoute(const std::string& route) {
  std::lock_guard l(lock_);
  if (auto p = parsePrefix(route)) routeIDLookup_->RemoveLocalRouteID(*p);
  localPeer_.Routes.erase(route);
}

// Empties only the visible set. The lookup goes on matching these prefixes until
// RemoveLocalPeerStateRoute is called for each.
void Status::CleanLocalPeerStateRoutes() {
  std::lock_guard l(lock_);
  localPeer_.Routes.clear();
}

// ---------------------------------------------------------------------------
// Forwarding error and network conflicts

bool Status::SetForwardingError(const std::string& text) {
  std::lock_guard l(lock_);
  // The result says whether the text changed, so a caller can react to changes only. Setting the
  // empty text clears the error and counts as a change if one was stored.
  if (forwardingErr_ == text) return false;
  forwardingErr_ = text;
  return true;
}

std::string Status::ForwardingError() {
  std::lock_guard l(lock_);
  return forwardingErr_;
}

bool Status::SetNetworkConflicts(const std::vector<Conflict>& conflicts) {
  std::lock_guard l(lock_);
  // Compares the vectors element by element, so the same conflicts in another order count as a
  // change.
  if (conflicts == netConflicts_) return false;
  netConflicts_ = conflicts;
  return true;
}

std::vector<Conflict> Status::NetworkConflicts() {
  std::lock_guard l(lock_);
  return netConflicts_;
}

// ---------------------------------------------------------------------------
// Links

void Status::markLink(Link link, bool up, const std::optional<vl::Error>& err) {
  bool controlUp, rendezvousUp;
  uint64_t seq;
  {
    std::lock_guard l(lock_);
    markLinkLocked(link, up, err);
    // Both flags are read in the same locked section as the change and its number, so the hub gets
    // a matching pair even if the other link changes right after.
    controlUp = controlUp_;
    rendezvousUp = rendezvousUp_;
    seq = ++hubSeq_;
  }
  hub_->serverLinksChanged(seq, controlUp, rendezvousUp);
}

// Stores the link's flag and error on every call but publishes an event only when the flag flips.
// A second disconnect in a row thus replaces the stored error without a second warning. The caller
// must hold lock_.
void Status::markLinkLocked(Link link, bool up, const std::optional<vl::Error>& err) {
  bool& flag = link == Link::Control ? controlUp_ : rendezvousUp_;
  std::optional<vl::Error>& stored = link == Link::Control ? controlErr_ : rendezvousErr_;
  const std::string_view name = link == Link::Control ? "Service" : "Discovery";
  const bool wasUp = flag;
  flag = up;
  // Coming up clears the error. Going down stores what was given, so a disconnect without an error
  // also wipes an earlier one.
  stored = up ? std::nullopt : err;
  if (!wasUp && up) {
    PublishEvent(EventLevel::Info, EventArea::Network, fmt::format("{} connected", name), "", {});
  } else if (wasUp && !up) {
    std::map<std::string, std::string> attrs;
    if (err) attrs["reason"] = err->Message();
    PublishEvent(EventLevel::Warning, EventArea::Network, fmt::format("{} disconnected", name),
                 std::string(kLostNotice), std::move(attrs));
  }
}

// The public names map onto the two links: management is Link::Control and signal is
// Link::Rendezvous.
void Status::MarkManagementConnected() { markLink(Link::Control, true, std::nullopt); }
void Status::MarkManagementDisconnected(const std::optional<vl::Error>& err) { markLink(Link::Control, false, err); }
void Status::MarkSignalConnected() { markLink(Link::Rendezvous, true, std::nullopt); }
void Status::MarkSignalDisconnected(const std::optional<vl::Error>& err) { markLink(Link::Rendezvous, false, err); }

void Status::UpdateManagementAddress(const std::string& url) {
  std::lock_guard l(lock_);
  controlURL_ = url;
}

void Status::UpdateSignalAddress(const std::string& url) {
  std::lock_guard l(lock_);
  rendezvousURL_ = url;
}

ManagementState Status::GetManagementState() {
  std::lock_guard l(lock_);
  return ManagementState{controlURL_, controlUp_, controlErr_};
}

SignalState Status::GetSignalState() {
  std::lock_guard l(lock_);
  return SignalState{rendezvousURL_, rendezvousUp_, rendezvousErr_};
}

// True only while the control link is down and its stored error carries an RPC status of
// InvalidArgument or PermissionDenied. Any other code, or an error with no RPC status, gives
// false.
bool Status::IsLoginRequired() {
  std::lock_guard l(lock_);
  if (controlUp_ || !controlErr_) return false;
  const std::optional<RpcStatus> st = FindRpcStatus(*controlErr_);
  return st && (st->code == RpcCode::InvalidArgument || st->code == RpcCode::PermissionDenied);
}

// ---------------------------------------------------------------------------
// Services and switches

void Status::SetRelayMgr(std::shared_ptr<RelayView> relays) {
  std::lock_guard l(lock_);
  relays_ = std::move(relays);
}

void Status::UpdateRelayStates(std::vector<ProbeResult> probes) {
  std::lock_guard l(lock_);
  relayProbes_ = std::move(probes);
}

// Starts from the stored probe results and adds what the relay view reports at this moment. The
// view is called after the lock is released, and the local shared_ptr keeps it alive if
// SetRelayMgr replaces it meanwhile.
std::vector<ProbeResult> Status::GetRelayStates() {
  std::vector<ProbeResult> out;
  std::shared_ptr<RelayView> relays;
  {
    std::lock_guard l(lock_);
    out = relayProbes_;
    relays = relays_;
  }
  if (!relays) return out;
  Result<std::string> home = relays->RelayInstanceAddress();
  if (home) {
    out.push_back(ProbeResult{*home, std::nullopt, ""});
  } else {
    // With no home relay, every configured server is listed with the same error, the one from
    // asking for the home address.
    for (std::string& url : relays->ServerURLs()) out.push_back(ProbeResult{std::move(url), home.error(), ""});
  }
  return out;
}

void Status::UpdateDNSStates(std::vector<NSGroupState> groups) {
  std::lock_guard l(lock_);
  dnsGroups_ = std::move(groups);
}

std::vector<NSGroupState> Status::GetDNSStates() {
  std::lock_guard l(lock_);
  return dnsGroups_;
}

void Status::UpdateResolvedDomainsStates(const netmap::Domain& parent, const netmap::Domain& domain,
                                         std::vector<Prefix> prefixes, const netmap::ResID& id) {
  std::lock_guard l(lock_);
  // The replaced entry's addresses stay in the lookup, as before.
  ResolvedDomainInfo& info = resolvedDomains_[domain];
  info.Prefixes = std::move(prefixes);
  info.ParentDomain = parent;
  for (const Prefix& p : info.Prefixes) routeIDLookup_->AddResolvedIP(id, p);
}

// Removes every domain filed under parent, not an entry keyed by it. Each entry's prefixes leave
// the lookup first, as they are read from the entry that erase then destroys.
void Status::DeleteResolvedDomainsStates(const netmap::Domain& parent) {
  std::lock_guard l(lock_);
  for (auto it = resolvedDomains_.begin(); it != resolvedDomains_.end();) {
    if (it->second.ParentDomain == parent) {
      for (const Prefix& p : it->second.Prefixes) routeIDLookup_->RemoveResolvedIP(p);
      it = resolvedDomains_.erase(it);
    } else {
      ++it;
    }
  }
}

std::map<netmap::Domain, ResolvedDomainInfo> Status::GetResolvedDomainsStates() {
  std::lock_guard l(lock_);
  return resolvedDomains_;
}

void Status::UpdateRosenpass(bool enabled, bool permissive) {
  std::lock_guard l(lock_);
  pqEnabled_ = enabled;
  pqPermissive_ = permissive;
}

RosenpassState Status::GetRosenpassState() {
  std::lock_guard l(lock_);
  return RosenpassState{pqEnabled_, pqPermissive_};
}

void Status::UpdateLazyConnection(bool enabled) {
  std::lock_guard l(lock_);
  lazyConn_ = enabled;
}

bool Status::GetLazyConnection() {
  std::lock_guard l(lock_);
  return lazyConn_;
}

void Status::SetIngressGwMgr(std::shared_ptr<PortForwardRules> mgr) {
  std::lock_guard l(lock_);
  portFwd_ = std::move(mgr);
}

std::vector<ForwardRule> Status::ForwardingRules() {
  std::shared_ptr<PortForwardRules> rules;
  {
    std::lock_guard l(lock_);
    rules = portFwd_;
  }
  // Without a manager there are simply no rules, whereas PeersStatus below answers a missing
  // interface with an error.
  if (!rules) return {};
  return rules->Rules();
}

void Status::SetWgIface(std::shared_ptr<WGIfaceStatus> iface) {
  std::lock_guard l(lock_);
  wgStatus_ = std::move(iface);
}

Result<WGFullStats> Status::PeersStatus() {
  std::shared_ptr<WGIfaceStatus> iface;
  {
    std::lock_guard l(lock_);
    iface = wgStatus_;
  }
  if (!iface) return Fail(ErrNoWGInterface);
  return iface->FullStats();
}

// Each getter takes lock_ itself, so this must not be called with lock_ held. The parts are read
// one after another and may come from slightly different moments; the local peer, the online list
// and the offline list are taken together.
FullStatus Status::GetFullStatus() {
  FullStatus out;
  out.ManagementState = GetManagementState();
  out.SignalState = GetSignalState();
  out.Relays = GetRelayStates();
  out.RosenpassState = GetRosenpassState();
  out.NSGroupStates = GetDNSStates();
  out.NumOfForwardingRules = ForwardingRules().size();
  out.LazyConnectionEnabled = GetLazyConnection();
  out.NetworkConflicts = NetworkConflicts();
  out.ForwardingError = ForwardingError();

  std::vector<std::shared_ptr<const State>> online;
  std::shared_ptr<const std::vector<State>> offline;
  {
    std::lock_guard l(lock_);
    out.LocalPeerState = localPeer_;
    online.reserve(peers_.size());
    // Copies pointers only, which keeps the locked section short however large the states are.
    for (const auto& [key, s] : peers_) online.push_back(s);
    offline = offline_;
  }
  // The stored states are immutable: copy them without the lock.
  out.Peers.reserve(online.size() + offline->size());
  for (const auto& s : online) out.Peers.push_back(*s);
  // Online peers come first and offline ones after them. Nothing merges the two, so a key present
  // in both lists appears twice.
  out.Peers.insert(out.Peers.end(), offline->begin(), offline->end());
  return out;
}

// ---------------------------------------------------------------------------
// Route-resource lookup

void Status::AddResolvedIPLookupEntry(const Prefix& prefix, const netmap::ResID& id) {
  std::lock_guard l(lock_);
  routeIDLookup_->AddResolvedIP(id, prefix);
}

void Status::RemoveResolvedIPLookupEntry(const std::string& route) {
  std::lock_guard l(lock_);
  // Text that isn't a prefix is ignored without an error.
  if (auto p = parsePrefix(route)) routeIDLookup_->RemoveResolvedIP(*p);
}

RouteMatch Status::CheckRoutes(const IPAddr& addr) const { return routeIDLookup_->Lookup(addr); }

// ---------------------------------------------------------------------------
// Connection listener

void Status::ClientStart() { hub_->setRunning(true, detail::kConnecting); }
// Stop and teardown both mark the client as not running and differ only in the state passed on:
// disconnected here, disconnecting in ClientTeardown.
void Status::ClientStop() { hub_->setRunning(false, detail::kDisconnected); }
void Status::ClientTeardown() { hub_->setRunning(false, detail::kDisconnecting); }
void Status::SetConnectionListener(std::shared_ptr<Listener> listener) { hub_->attach(std::move(listener)); }
void Status::RemoveConnectionListener() { hub_->detach(); }

}  // namespace vl::peerstatus
