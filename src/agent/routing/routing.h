// The route manager: the routes of every network map as host state.
//
//   ClassifyRoutes ─▶ served (this device is the routing peer) ─▶ served::Router ─▶ packet filter
//                 └─▶ client groups ─▶ selection ─▶ one handler per group ─▶ route counter ─▶ SysOps
//                                                └▶ one watcher per group ─▶ allowed-IP counter ─▶ tunnel
//   Init: the saved selection, and exclusion routes for the control, rendezvous and relay servers
//
// System routes and allowed addresses go through the two reference counters
// only, so groups and handlers may share a prefix; Stop flushes both.
//
// Threads: the manager is a state machine on a strand of its own. A map's
// routes (UpdateRoutes), a selection change (ApplySelection) and the
// firewall (SetFirewall) are queued there and applied one at a time in the
// order queued, so a selection always filters the map applied last; nothing
// waits for them, and a completion reports each outcome from the strand. The
// strand's handlers make the brief system calls (netlink, WireGuard allowed
// addresses, the packet filter) and mark the crash-recovery state changed
// (the store writes it later, elsewhere); they hold no lock of this object
// while they do, and call other modules and completions with none held.
// Init runs on the caller's thread before anything is queued and does not
// wait: the servers' host names are looked up on the blocking pool, which
// posts the addresses back to the strand; there the exclusion routes are set
// up, and the operations queued meanwhile are held until then and applied
// after, in order. Stop closes the strand, so every queued or held
// operation that has not run completes with "context canceled" (a
// resolution still running posts to a closed strand and is dropped), and
// takes the rest down on the caller's thread. The readers (GetClientRoutes,
// GetClientRoutesWithNetID, GetRouteSelector) may be called from any thread:
// viewMu_ guards the copies they read and is a leaf (nothing is called
// under it). Below the strand, the handlers and the two counters hold their
// locks only to decide: the counters' add and remove calls (netlink,
// WireGuard) and the handlers' counter calls run after release, in the
// order decided (see hostnet::refcount::CallQueue).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/cleanupstate/cleanupstate.h"
#include "agent/peerstatus/peerstatus.h"
#include "agent/pktfilter/rules/rules.h"
#include "agent/routing/dnsroute/dnsroute.h"
#include "agent/routing/routetable/routetable.h"
#include "agent/routing/selector/selector.h"
#include "agent/routing/served/served.h"
#include "agent/routing/sysops/sysops.h"
#include "agent/routing/watcher/watcher.h"
#include "api/netmap/netmap.h"
#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/core/executor.h"

namespace vl::routing {

// The tunnel interface as routing uses it. Thread-safe.
class TunnelIface : public sysops::TunnelView {
 public:
  virtual Result<void> AddAllowedIP(const std::string& peerKey, const Prefix& prefix) = 0;
  virtual Result<void> RemoveAllowedIP(const std::string& peerKey, const Prefix& prefix) = 0;
  // The interface record routes are written on.
  virtual routetable::Interface ToInterface() = 0;
};

// Looks up the addresses of a host name.
using HostResolver = std::function<Result<std::vector<IPAddr>>(const Context& ctx, std::string_view host)>;

struct ManagerSettings {
  std::string PublicKey;  // this device's, standard Base64
  std::string Release;    // the agent's release text, for warnings
  std::shared_ptr<TunnelIface> Tunnel;
  std::shared_ptr<routetable::Table> Table;
  peerstatus::Status* Recorder = nullptr;
  cleanupstate::Manager* Store = nullptr;                   // may be null
  std::function<std::vector<std::string>()> RelayURLs;      // may be empty
  HostResolver Resolve;                                     // directnet::LookupIP when empty
  sysops::LocalNetworks LocalNetworks;                      // the host's when empty
  bool DisableClientRoutes = false;
  bool DisableServerRoutes = false;
  // Domain routes: the re-resolution period when this device resolves; the
  // DNS server and the peers' overlay addresses when the routing peer does
  // (without a DNS server this device resolves either way).
  Duration DNSRouteInterval = std::chrono::minutes(1);
  std::shared_ptr<dnsroute::DnsRegistry> DNS;
  dnsroute::PeerAddress PeerAddress;
  // The manager's and the watchers' strands run here; the shared pool when
  // null.
  Executor* StrandExecutor = nullptr;
  // Runs Init's host-name look-ups (they block); false when refused. The
  // shared blocking pool when empty.
  std::function<bool(std::function<void()>)> RunBlocking;
};

struct Classified {
  std::map<netmap::ID, std::shared_ptr<netmap::Route>> served;
  netmap::HAMap client;
};

class Manager {
 public:
  // An operation's outcome; runs once, on the manager's strand (or, for one
  // dropped unrun by Stop, on the thread that stops the manager).
  using Done = std::function<void(Result<void>)>;

  Manager(const Context& ctx, ManagerSettings settings);
  // Closes the strand (queued operations complete with "context canceled")
  // and ends the watchers; routes are removed only by Stop.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // The saved selection, and exclusion routes for the servers. Once, before
  // anything is queued; does not wait: the servers' addresses are looked up
  // off the caller's thread and the exclusion routes set up on the strand
  // when they come back, before any operation queued after Init. `done`
  // (may be empty: a failure is then logged) gets the setup's outcome.
  Result<void> Init(Done done = nullptr);
  // Serves routes through `firewall` (none, or serving off: no router).
  // Queued; the result is always success.
  Result<void> SetFirewall(pktfilter::rules::Manager* firewall);
  // Pure: any thread.
  Classified ClassifyRoutes(const std::vector<netmap::Route>& routes);
  // Queues the map's routes; `done` (may be empty) gets the gathered errors.
  void UpdateRoutes(uint64_t serial, Classified routes, bool useNewDNSRoute, Done done = nullptr);
  // Queues a change of the selection: applied to the client routes of the
  // last map applied before it, then saved. An unknown network fails it
  // ("select routes: ..."), the known ones of the change taking effect at
  // the next map.
  void ApplySelection(netmap::SelectionChange change, Done done);
  // Copies of what the last applied map holds. Any thread, no wait.
  netmap::HAMap GetClientRoutes();
  std::map<netmap::NetID, std::vector<std::shared_ptr<netmap::Route>>> GetClientRoutesWithNetID();
  // Null before Init. Any thread.
  std::shared_ptr<selector::RouteSelector> GetRouteSelector();
  // Removes every route, allowed address and exclusion route. Waits only for
  // an operation that is running; the queued ones complete with "context
  // canceled" and later ones are refused the same way. Not from a
  // completion.
  void Stop(cleanupstate::Manager* store);

  // The shared-range warning of `groups` (empty when no range is shared).
  static std::string SharedRangesWarning(const netmap::HAMap& groups);

 private:
  struct Pending;
  // Runs `op` on the strand and hands its outcome to `done`.
  void post(Done done, std::function<Result<void>()> op);

  bool customRouting() const;
  // On the strand: the servers' addresses are known.
  Result<void> setupRouting(const std::vector<IPAddr>& addrs);
  // On the strand.
  Result<void> updateRoutes(uint64_t serial, const Classified& routes, bool useNewDNSRoute);
  Result<void> applySelection(const netmap::SelectionChange& change);
  Result<void> updateSystemRoutes(const netmap::HAMap& kept);
  void updateClientNetworks(uint64_t serial, const netmap::HAMap& kept);
  void stopObsoleteClients(const netmap::HAMap& kept);
  void startWatcher(const netmap::HAUniqueID& id, uint64_t serial, const std::vector<std::shared_ptr<netmap::Route>>& routes,
                    bool warnOnly);
  bool isRouteSupported(const netmap::Route& r) const;

  Context::WithCancelResult ctx_;
  ManagerSettings s_;
  std::shared_ptr<sysops::SysOps> sysOps_;
  std::shared_ptr<watcher::RouteCounter> routeRefCounter_;
  std::shared_ptr<watcher::AllowedIPsCounter> allowedIPsRefCounter_;

  // The strand's own state: touched only by its handlers, and by Stop and
  // the destructor once the strand is closed.
  std::unique_ptr<served::Router> serverRouter_;
  std::map<netmap::HAUniqueID, std::unique_ptr<watcher::Watcher>> clientNetworks_;
  std::map<netmap::HAUniqueID, std::shared_ptr<watcher::RouteHandler>> activeRoutes_;
  netmap::HAMap clientRoutes_;
  bool useNewDNSRoute_ = false;
  std::string sharedRangesWarned_;
  // While Init's look-ups run: the operations queued meanwhile, in order.
  bool settingUp_ = false;
  std::vector<std::function<void()>> held_;

  // The readers' copies (a leaf lock). routeSelector_ is set once, by Init
  // before anything is queued, so the strand reads it without the lock.
  std::mutex viewMu_;
  std::shared_ptr<selector::RouteSelector> routeSelector_;
  std::shared_ptr<const netmap::HAMap> clientRoutesView_ = std::make_shared<const netmap::HAMap>();

  // Declared last: closed first. Shared with Init's look-up, which posts
  // its result here (dropped once the strand is closed).
  std::shared_ptr<Strand> strand_;
};

}  // namespace vl::routing
