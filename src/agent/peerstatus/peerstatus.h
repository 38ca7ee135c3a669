// The status recorder: the agent's one store of live state.
//
// Nearly every subsystem writes it (the connect loop, the engine, every peer
// connection, routing, DNS) and the agent API, the command line and
// diagnostics read it. It owns no thread and no timer: it changes only when
// it is called, from any thread. Readers always get copies.
//
//   writers ──▶ Status::lock_ ──▶ peers, offline peers, local peer, links,
//                  │               relays, DNS groups, domains, conflicts
//                  ├─▶ route-resource lookup (own locks; read lock-free of lock_)
//                  ├─▶ peer-state subscriptions: never waits, a full queue
//                  │   loses its oldest update
//                  └─▶ PublishEvent ──▶ eventLock_ ──▶ history (50 newest)
//                                         └─▶ event subscribers: never waits,
//                                             a full queue loses the event
//   after lock_ is released:
//       listener hub (own locks) ──▶ Listener callbacks; the relay view,
//       the port-forward rules and the WireGuard statistics
//
// Lock order, outermost first. Callers' own locks always come before the
// store's (the engine's sync lock, a peer connection's lock, the registry's
// lock, StateDump's counter lock). Then:
//   1. Status::lock_ (one plain mutex, never taken twice by one thread);
//   2. a State's route lock (shared by every copy of that state);
//   3. the route-resource tables' locks, each taken alone;
//   4. the listener hub's state lock, or its listener lock (never both);
//   5. eventLock_, then the event history's lock;
//   6. a subscription queue's own lock, then the logger.
// No lock of the store is held across a wait or a call into another module:
// the listener's callbacks, the relay view, the port-forward rules and the
// WireGuard statistics are called with lock_ released, so they may call
// back into the store, and a reader (the status operation, the service's
// tick) never waits behind a subscriber or the tunnel device.
//
// A peer-state subscriber's queue holds its 8 newest updates, each the whole
// state it watches, so one that falls behind loses only older states. An
// event subscriber that stops draining loses events. Neither holds anyone
// back.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/controllink/controllink.h"
#include "agent/netconflict/netconflict.h"
#include "agent/rendezvouslink/rendezvouslink.h"
#include "agent/traversal/probes/probes.h"
#include "agent/tunnel/peercfg/peercfg.h"
#include "api/filterrules/filterrules.h"
#include "api/netmap/netmap.h"
#include "api/wireschema/wireschema.h"
#include "platform/core/clock.h"
#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/core/executor.h"
#include "platform/core/netaddr.h"
#include "platform/core/queue.h"
#include "platform/logging/logging.h"

namespace vl::peerstatus {

namespace pb = ::veltrana::agent::v1;

using ProbeResult = traversal::probes::ProbeResult;
using Conflict = netconflict::Conflict;
using ForwardRule = filterrules::ForwardRule;
using WGStats = tunnel::peercfg::WGStats;
using WGFullStats = tunnel::peercfg::Stats;

// Errors of the per-peer operations; the store logs none of them.
inline const Error ErrPeerNotFound = Error::Sentinel("peer not found");
inline const Error ErrPeerAlreadyExists = Error::Sentinel("peer already exist");
inline const Error ErrPeerDoesNotExist = Error::Sentinel("peer doesn't exist");
inline const Error ErrNoPeerToRemove = Error::Sentinel("there is no device with this key to remove");
inline const Error ErrNoWGInterface = Error::Sentinel("no WireGuard interface yet, peer statistics unavailable");

// ---------------------------------------------------------------------------
// Peers

enum class ConnStatus : int32_t { Idle = 0, Connecting = 1, Connected = 2 };

// "Idle", "Connecting", "Connected"; any other value logs an error and reads
// "Unknown".
std::string String(ConnStatus s);

using RouteSet = std::set<std::string>;

// The status of one peer. Copies share one route set and its lock (the
// routes may change under a copy); every other field of a copy is its own.
// A new State always has a route set of its own. The route operations are
// thread-safe; the plain fields are not shared.
struct State {
  State();

  std::string IP;  // online: the overlay address; offline: allowed prefixes joined by ","
  std::string PubKey;
  std::string FQDN;
  peerstatus::ConnStatus ConnStatus = ConnStatus::Idle;
  WallTime ConnStatusUpdate{};
  bool Relayed = false;
  std::string LocalIceCandidateType;
  std::string RemoteIceCandidateType;
  std::string LocalIceCandidateEndpoint;
  std::string RemoteIceCandidateEndpoint;
  std::string RelayServerAddress;
  WallTime LastWireguardHandshake{};
  int64_t BytesTx = 0;
  int64_t BytesRx = 0;
  Duration Latency{0};
  bool RosenpassEnabled = false;
  std::vector<uint8_t> SSHHostKey;

  void AddRoute(const std::string& route);
  void SetRoutes(RouteSet routes);
  void DeleteRoute(const std::string& route);
  // A copy of the routes.
  RouteSet GetRoutes() const;

 private:
  struct SharedRoutes;
  std::shared_ptr<SharedRoutes> routes_;
};

// This device.
struct LocalPeerState {
  std::string IP;
  std::string PubKey;
  bool KernelInterface = false;
  std::string FQDN;
  RouteSet Routes;  // networks this device serves as a routing peer
};

// What a route watcher needs of one peer.
struct RouterState {
  ConnStatus Status = ConnStatus::Idle;
  bool Relayed = false;
  Duration Latency{0};
  friend bool operator==(const RouterState&, const RouterState&) = default;
};
// One update for peer-state subscribers: every watched online peer by key.
// Shared, read-only, by every subscription of one wake.
using RouterStates = std::shared_ptr<const std::map<std::string, RouterState>>;

// ---------------------------------------------------------------------------
// Links and services

struct ManagementState {
  std::string URL;
  bool Connected = false;
  std::optional<vl::Error> Error;
};

struct SignalState {
  std::string URL;
  bool Connected = false;
  std::optional<vl::Error> Error;
};

struct RosenpassState {
  bool Enabled = false;
  bool Permissive = false;
};

// One DNS server group, filled by DNS.
struct NSGroupState {
  std::string ID;
  std::vector<std::string> Servers;
  std::vector<std::string> Domains;
  bool Enabled = false;
  std::optional<vl::Error> Error;
};

struct ResolvedDomainInfo {
  std::vector<Prefix> Prefixes;
  netmap::Domain ParentDomain;  // the routed domain the name was resolved under
};

// The relay manager as the status shows it. Called with the store's lock
// held: it must not call into the store.
class RelayView {
 public:
  virtual ~RelayView() = default;
  // The address of the home relay; an error while there is no home link.
  virtual Result<std::string> RelayInstanceAddress() = 0;
  // The configured relay server addresses, in order.
  virtual std::vector<std::string> ServerURLs() = 0;
};

// The port-forward manager as the status shows it; same rule as RelayView.
class PortForwardRules {
 public:
  virtual ~PortForwardRules() = default;
  virtual std::vector<ForwardRule> Rules() const = 0;
};

// The tunnel interface as a source of WireGuard statistics; same rule.
class WGIfaceStatus {
 public:
  virtual ~WGIfaceStatus() = default;
  virtual Result<WGFullStats> FullStats() = 0;
};

// The snapshot of everything. Each part is consistent in itself; the whole
// is not taken at one instant.
struct FullStatus {
  std::vector<State> Peers;  // online peers (any order), then offline peers
  peerstatus::ManagementState ManagementState;
  peerstatus::SignalState SignalState;
  peerstatus::LocalPeerState LocalPeerState;
  peerstatus::RosenpassState RosenpassState;
  std::vector<ProbeResult> Relays;
  std::vector<NSGroupState> NSGroupStates;
  size_t NumOfForwardingRules = 0;
  bool LazyConnectionEnabled = false;
  std::vector<Conflict> NetworkConflicts;
  std::string ForwardingError;
};

// ---------------------------------------------------------------------------
// Connection listener

// Coarse notifications for one attached client. The address and phase
// callbacks run on the notifying thread, some with the store's lock held:
// return quickly and never call into the store. OnPeersListChanged runs on
// an executor task of its own, one per announcement, so counts may arrive in
// any order.
class Listener {
 public:
  virtual ~Listener() = default;
  virtual void OnAddressChanged(const std::string& fqdn, const std::string& ip) = 0;
  virtual void OnConnected() = 0;
  virtual void OnConnecting() = 0;
  virtual void OnDisconnected() = 0;
  virtual void OnDisconnecting() = 0;
  virtual void OnPeersListChanged(int count) = 0;
};

namespace detail {
class ListenerHub;
}

// ---------------------------------------------------------------------------
// Events and subscriptions

// A published agent event, shared unchanged by the history and every
// subscriber. Readers of its fields include agent.pb.h.
using Event = std::shared_ptr<const pb::AgentEvent>;

// An event's level and area, numbered as the agent API numbers them.
enum class EventLevel : int { Info = 0, Warning = 1, Error = 2, Critical = 3 };
enum class EventArea : int { Network = 0, DNS = 1, Authentication = 2, Connectivity = 3, System = 4 };

inline constexpr size_t kEventHistorySize = 50;
inline constexpr size_t kEventQueueSize = 10;
inline constexpr size_t kPeerStateQueueSize = 8;

// The newest events, oldest first. Thread-safe.
class EventQueue {
 public:
  explicit EventQueue(size_t maxSize) : maxSize_(maxSize) {}
  // Appends; drops the oldest beyond maxSize.
  void Add(Event e);
  std::vector<Event> GetAll() const;

 private:
  const size_t maxSize_;
  mutable std::mutex mu_;
  std::vector<Event> events_;
};

// One event watcher. Its queue (10 events) is fed without waiting; it is
// closed by UnsubscribeFromEvents. Thread-safe.
class EventSubscription {
 public:
  EventSubscription();
  const std::string& ID() const { return id_; }
  BoundedQueue<Event>& Events() { return events_; }

 private:
  const std::string id_;
  BoundedQueue<Event> events_;
};

// One peer-state watcher. Thread-safe.
class StatusChangeSubscription {
 public:
  StatusChangeSubscription(const Context& ctx, std::string peerID);
  ~StatusChangeSubscription();
  const std::string& PeerID() const { return peerID_; }
  const std::string& ID() const { return id_; }
  // Updates for the watcher; never closed by the store.
  BoundedQueue<RouterStates>& Events() { return events_; }
  // Called after each update is queued, under the store's lock: it must only
  // post (to a strand that drains Events). Set it before the first update.
  void SetOnUpdate(std::function<void()> fn) {
    std::lock_guard l(notifyMu_);
    onUpdate_ = std::move(fn);
  }

 private:
  friend class Status;
  StatusChangeSubscription(Context::WithCancelResult ctx, std::string peerID);
  const std::string peerID_;
  const std::string id_;
  BoundedQueue<RouterStates> events_;
  std::mutex notifyMu_;
  std::function<void()> onUpdate_;
  // Ends with the watcher's context or at unsubscription; a pending send
  // is given up when it ends.
  Context ctx_;
  CancelFunc cancel_;
};

// Whether the store knows the address as a device of the network.
struct PeerAddrAnswer {
  bool IsPeer = false;
  bool Known = false;  // false until the peer list has been synced
};

struct RouteMatch {
  netmap::ResID ID;           // empty when nothing matches
  bool DefaultRoute = false;  // the match is a /0 route (exit-node traffic)
};

// ---------------------------------------------------------------------------
// Route-resource lookup

// Which resource of the network map owns an address. Thread-safe; each
// table has its own lock, Lookup takes only read locks.
class RouteIDLookup {
 public:
  RouteIDLookup();
  ~RouteIDLookup();
  RouteIDLookup(const RouteIDLookup&) = delete;
  RouteIDLookup& operator=(const RouteIDLookup&) = delete;

  void AddLocalRouteID(const netmap::ResID& id, const Prefix& prefix);
  void RemoveLocalRouteID(const Prefix& prefix);
  void AddRemoteRouteID(const netmap::ResID& id, const Prefix& prefix);
  void RemoveRemoteRouteID(const Prefix& prefix);
  // Keyed by the prefix's address alone (zone kept, length ignored).
  void AddResolvedIP(const netmap::ResID& id, const Prefix& prefix);
  void RemoveResolvedIP(const Prefix& prefix);

  // Resolved address first; then the longest local route with a non-empty
  // id; then the longest remote route (falling back to the local match).
  RouteMatch Lookup(const IPAddr& addr) const;

 private:
  class Table;
  std::unique_ptr<Table> local_;
  std::unique_ptr<Table> remote_;
  struct Resolved;
  std::unique_ptr<Resolved> resolved_;
};

// ---------------------------------------------------------------------------
// The store

// Thread-safe: every operation may be called from any thread (see the lock
// order above). Lives as long as the process; never copied.
// What the store runs on.
struct Deps {
  Clock* clock = nullptr;        // event timestamps; the system clock when null
  Executor* executor = nullptr;  // peer-count notices; the shared pool when null
};

class Status final : public controllink::ConnStateNotifier, public rendezvouslink::ConnStateNotifier {
 public:
  explicit Status(std::string controlURL, Deps deps = {});
  ~Status() override;
  Status(const Status&) = delete;
  Status& operator=(const Status&) = delete;

  // Online peers.
  Result<void> AddPeer(const std::string& peerKey, const std::string& fqdn, const std::string& ip);
  Result<State> GetPeer(const std::string& peerKey);
  Result<void> RemovePeer(const std::string& peerKey);
  // The five connection reports identify the peer by PubKey.
  Result<void> UpdatePeerState(const State& reported);
  Result<void> UpdatePeerICEState(const State& reported);
  Result<void> UpdatePeerRelayedState(const State& reported);
  Result<void> UpdatePeerICEStateToDisconnected(const State& reported);
  Result<void> UpdatePeerRelayedStateToDisconnected(const State& reported);
  Result<void> UpdateWireGuardPeerState(const std::string& peerKey, const WGStats& stats);
  Result<void> UpdatePeerFQDN(const std::string& peerKey, const std::string& fqdn);
  Result<void> UpdatePeerSSHHostKey(const std::string& peerKey, std::vector<uint8_t> key);
  // A latency of zero or less is ignored (success for any key).
  Result<void> UpdateLatency(const std::string& peerKey, Duration latency);
  Result<void> AddPeerStateRoute(const std::string& peerKey, const std::string& route, const netmap::ResID& id);
  Result<void> RemovePeerStateRoute(const std::string& peerKey, const std::string& route);
  // The FQDN of an online peer whose IP is exactly `ip`.
  std::optional<std::string> PeerByIP(const std::string& ip);

  // The peer list as a whole.
  void ReplaceOfflinePeers(const std::vector<State>& peers);
  void FinishPeerListModifications();
  void MarkPeersSynced();
  void ClearPeersSynced();
  PeerAddrAnswer IsPeerAddr(const IPAddr& addr);
  // The resource that owns `addr` (resolved domain address, then local and
  // remote routes). Takes only the route table's read locks, not `lock_`.
  RouteMatch LookupRouteID(const IPAddr& addr) const;

  // The local peer.
  LocalPeerState GetLocalPeerState();
  void UpdateLocalPeerState(LocalPeerState state);
  void CleanLocalPeerState();
  void AddLocalPeerStateRoute(const std::string& route, const netmap::ResID& id);
  void RemoveLocalPeerStateRoute(const std::string& route);
  void CleanLocalPeerStateRoutes();

  // Forwarding error and network conflicts; true when the value changed.
  bool SetForwardingError(const std::string& text);
  std::string ForwardingError();
  bool SetNetworkConflicts(const std::vector<Conflict>& conflicts);
  std::vector<Conflict> NetworkConflicts();

  // Links. The marks publish "Service"/"Discovery" events on a change and
  // move the listener's phase.
  void MarkManagementConnected() override;
  void MarkManagementDisconnected(const std::optional<vl::Error>& err) override;
  void MarkSignalConnected() override;
  void MarkSignalDisconnected(const std::optional<vl::Error>& err) override;
  void UpdateManagementAddress(const std::string& url);
  void UpdateSignalAddress(const std::string& url);
  peerstatus::ManagementState GetManagementState();
  peerstatus::SignalState GetSignalState();
  // The control link is down with an InvalidArgument or PermissionDenied
  // status.
  bool IsLoginRequired();

  // Services and switches. The relay view, port-forward rules and WireGuard
  // statistics are kept until replaced (null clears them); the store never
  // closes them, and holding them keeps them alive while it calls them.
  void SetRelayMgr(std::shared_ptr<RelayView> relays);
  void UpdateRelayStates(std::vector<ProbeResult> probes);
  std::vector<ProbeResult> GetRelayStates();
  void UpdateDNSStates(std::vector<NSGroupState> groups);
  std::vector<NSGroupState> GetDNSStates();
  void UpdateResolvedDomainsStates(const netmap::Domain& parent, const netmap::Domain& domain,
                                   std::vector<Prefix> prefixes, const netmap::ResID& id);
  void DeleteResolvedDomainsStates(const netmap::Domain& parent);
  std::map<netmap::Domain, ResolvedDomainInfo> GetResolvedDomainsStates();
  void UpdateRosenpass(bool enabled, bool permissive);
  peerstatus::RosenpassState GetRosenpassState();
  void UpdateLazyConnection(bool enabled);
  bool GetLazyConnection();
  void SetIngressGwMgr(std::shared_ptr<PortForwardRules> mgr);
  std::vector<ForwardRule> ForwardingRules();
  void SetWgIface(std::shared_ptr<WGIfaceStatus> iface);
  Result<WGFullStats> PeersStatus();
  FullStatus GetFullStatus();

  // Route-resource lookup.
  void AddResolvedIPLookupEntry(const Prefix& prefix, const netmap::ResID& id);
  void RemoveResolvedIPLookupEntry(const std::string& route);
  // Takes no lock of the store.
  RouteMatch CheckRoutes(const IPAddr& addr) const;

  // Connection listener; none of these takes the store's lock.
  void ClientStart();
  void ClientStop();
  void ClientTeardown();
  void SetConnectionListener(std::shared_ptr<Listener> listener);
  void RemoveConnectionListener();

  // Agent events. Never take the store's lock; publishing never waits.
  void PublishEvent(EventLevel level, EventArea area, std::string details,
                    std::string notice, std::map<std::string, std::string> attributes);
  std::shared_ptr<EventSubscription> SubscribeToEvents();
  void UnsubscribeFromEvents(const std::shared_ptr<EventSubscription>& sub);
  std::vector<Event> GetEventHistory() const;

  // Peer-state subscriptions: nothing is sent at once; see the file comment
  // for what a slow subscriber costs.
  std::shared_ptr<StatusChangeSubscription> SubscribeToPeerStateChanges(const Context& ctx,
                                                                        const std::string& peerKey);
  void UnsubscribePeerStateChanges(const std::shared_ptr<StatusChangeSubscription>& sub);

 private:
  enum class Link { Control, Rendezvous };
  template <typename Apply>
  Result<void> updatePath(const State& reported, Apply apply);
  void markLink(Link link, bool up, const std::optional<vl::Error>& err);
  void markLinkLocked(Link link, bool up, const std::optional<vl::Error>& err);
  int peerCountLocked() const;
  State* writablePeerLocked(const std::string& peerKey);
  void announceLocked();
  void wakePeerSubscribers(const std::string& peerKey);

  Clock& clock_;
  const std::unique_ptr<detail::ListenerHub> hub_;
  uint64_t hubSeq_ = 0;  // lock_; numbers the changes handed to hub_
  const std::unique_ptr<RouteIDLookup> routeIDLookup_;
  EventQueue events_;

  mutable std::mutex lock_;
  // A stored peer state is never changed in place: an update stores a
  // changed copy. A snapshot takes the references under lock_ and copies the
  // states after releasing it, so writers never wait for that copy.
  std::map<std::string, std::shared_ptr<const State>> peers_;
  std::map<std::string, std::map<std::string, std::shared_ptr<StatusChangeSubscription>>> subs_;
  bool rendezvousUp_ = false;
  std::optional<vl::Error> rendezvousErr_;
  bool controlUp_ = false;
  std::optional<vl::Error> controlErr_;
  std::vector<ProbeResult> relayProbes_;
  LocalPeerState localPeer_;
  std::shared_ptr<const std::vector<State>> offline_;  // never null; replaced whole
  std::string controlURL_;
  std::string rendezvousURL_;
  bool pqEnabled_ = false;
  bool pqPermissive_ = false;
  std::vector<NSGroupState> dnsGroups_;
  std::map<netmap::Domain, ResolvedDomainInfo> resolvedDomains_;
  bool lazyConn_ = false;
  bool peerListDirty_ = false;
  bool peersSynced_ = false;
  std::shared_ptr<RelayView> relays_;
  std::shared_ptr<PortForwardRules> portFwd_;
  std::shared_ptr<WGIfaceStatus> wgStatus_;
  std::vector<Conflict> netConflicts_;
  std::string forwardingErr_;

  // Only taken exclusively: serialises publishing and the subscriber table.
  std::mutex eventLock_;
  std::map<std::string, std::shared_ptr<EventSubscription>> eventSubs_;
};

// ---------------------------------------------------------------------------
// Negotiation counters

// Counts the negotiation steps of one peer connection and logs them with the
// peer's status every period: "peer counters: status=Connected
// offers_sent=3 ...". Thread-safe: the counters may be bumped from any
// thread. Lock order: the counter lock, then the store's lock.
struct Timings {
  Duration CountersPeriod = std::chrono::minutes(10);  // between two counter lines
};

class StateDump {
 public:

  StateDump(logging::Entry logger, Status& recorder, std::string peerKey, Clock& clock, Timings timings = {});
  // Stops the ticker; call it (or Stop) on the executor given to Start.
  ~StateDump();
  StateDump(const StateDump&) = delete;
  StateDump& operator=(const StateDump&) = delete;

  void SendOffer();
  void RemoteOffer();
  void RemoteAnswer();
  void RemoteCandidate();
  void P2PConnected();
  void SwitchToRelay();
  void WGcheckSuccess();
  void RelayConnected();
  void NewLocalProxy();

  // Logs the counters every period on `ex` until `ctx` ends or Stop; no
  // line when it ends. Returns at once. `ex` must outlive the ticker. After
  // `ctx` has ended (not after Stop) a new Start runs again: a peer
  // connection starts one run per opening.
  void Start(const Context& ctx, Executor& ex);
  // Stops the ticker. On `ex`, no line is logged after it returns.
  void Stop();

  // The line logged at each tick.
  std::string Line();

 private:
  void bump(size_t index);
  void tick();

  const logging::Entry logger_;
  Status& recorder_;
  const std::string peerKey_;
  Clock& clock_;
  const Timings timings_;

  std::mutex mu_;  // guards counts_
  std::array<int64_t, 9> counts_{};

  std::mutex timerMu_;  // guards the ticker below; never held while logging
  Executor* executor_ = nullptr;
  std::optional<Context> ctx_;
  Timer timer_;
  bool stopped_ = false;
  DoneRegistration ctxDone_;
};

}  // namespace vl::peerstatus
