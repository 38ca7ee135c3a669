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
// Threads: the engine calls Init, SetFirewall, ClassifyRoutes, UpdateRoutes
// and Stop under its own lock; the agent service calls TriggerSelection and
// the readers from its own threads. mux_ serialises UpdateRoutes,
// TriggerSelection, the readers and the last step of Stop. Lock order: mux_,
// then a handler's or watcher's own locks, then a counter's, then the
// tunnel and the route table.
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
  Executor* WatcherExecutor = nullptr;  // the watchers' strands run here; the shared pool when null
};

struct Classified {
  std::map<netmap::ID, std::shared_ptr<netmap::Route>> served;
  netmap::HAMap client;
};

class Manager {
 public:
  Manager(const Context& ctx, ManagerSettings settings);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // The saved selection, and exclusion routes for the servers.
  Result<void> Init();
  // Serves routes through `firewall` (none, or serving off: no router).
  Result<void> SetFirewall(pktfilter::rules::Manager* firewall);
  Classified ClassifyRoutes(const std::vector<netmap::Route>& routes);
  Result<void> UpdateRoutes(uint64_t serial, const Classified& routes, bool useNewDNSRoute);
  // Applies the selection to `client` again and saves it.
  void TriggerSelection(const netmap::HAMap& client);
  netmap::HAMap GetClientRoutes();
  std::map<netmap::NetID, std::vector<std::shared_ptr<netmap::Route>>> GetClientRoutesWithNetID();
  // Null before Init.
  std::shared_ptr<selector::RouteSelector> GetRouteSelector();
  // Removes every route, allowed address and exclusion route.
  void Stop(cleanupstate::Manager* store);

  // The shared-range warning of `groups` (empty when no range is shared).
  static std::string SharedRangesWarning(const netmap::HAMap& groups);

 private:
  bool customRouting() const;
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
  std::shared_ptr<selector::RouteSelector> routeSelector_;
  std::unique_ptr<served::Router> serverRouter_;

  std::mutex mux_;
  std::map<netmap::HAUniqueID, std::unique_ptr<watcher::Watcher>> clientNetworks_;
  std::map<netmap::HAUniqueID, std::shared_ptr<watcher::RouteHandler>> activeRoutes_;
  netmap::HAMap clientRoutes_;
  bool useNewDNSRoute_ = false;
  std::string sharedRangesWarned_;
};

}  // namespace vl::routing
