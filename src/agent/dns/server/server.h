// The agent's DNS server: one handler chain behind one DNS service, rebuilt
// from every network map's DNS settings, and the host's resolver pointed at
// the service.
//
//   map's DNS settings ─UpdateDNSServer─▶ (serial check, order-insensitive hash)
//        ├─ private zones ─▶ peer zone at 100 for each zone's domain
//        ├─ groups ───────▶ upstream handlers: match domains 50, 49 ... 2; catch-all 1, 0 ... -99
//        ├─ registrations replace the previous map's (new ones added before stale ones go,
//        │  so no query meets an empty chain)
//        └─ host configuration ─▶ HostManager (resolved / resolver file / noop) + "dns_state"
//
//   upstream group off (its health checks) ─deactivate─▶ its domains leave the chain and are
//   marked disabled for the host (a catch-all group also takes "." and RouteAll); on ─reactivate─▶ back.
//
// Priorities: peer zone 100, domain-route interceptors 75 (RegisterHandler),
// match-domain groups 50 down to 2, catch-all groups 1 down to -99, the
// host's own name servers for the root 1.
//
// Thread safety: every operation may be called from any thread. `mux_`
// serialises updates, registrations and the groups' deactivate/reactivate
// callbacks; queries never take it (the service hands them to the chain,
// which works on a snapshot). Lock order: `mux_`, then the chain's lock, the
// host-servers lock, the crash-recovery store's or the status recorder's.
// The groups call back on their own strands, holding none of their locks.
// The host manager is called only under `mux_`.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "agent/cleanupstate/cleanupstate.h"
#include "agent/dns/chain/chain.h"
#include "agent/dns/hostconfig/hostconfig.h"
#include "agent/dns/peerzone/peerzone.h"
#include "agent/dns/service/service.h"
#include "agent/dns/upstream/upstream.h"
#include "api/netmap/netmap.h"
#include "platform/core/context.h"
#include "platform/core/error.h"

namespace vl::peerstatus {
class Status;
}

namespace vl::dns::server {

inline constexpr int kPriorityLocal = 100;
inline constexpr int kPriorityDNSRoute = 75;
inline constexpr int kPriorityUpstream = 50;
inline constexpr int kPriorityDefault = 1;
inline constexpr int kPriorityFallback = -100;

// What the server needs of an upstream group's handler (the upstream
// resolver, or a test's stand-in).
class UpstreamGroup : public chain::HandlerWithStop {
 public:
  virtual void AddUpstream(std::string server) = 0;
  virtual size_t UpstreamCount() const = 0;
  // Set before the handler is registered. Both are called without the
  // handler's locks, one at a time, `deactivate` before the `reactivate` that
  // follows it; both take the server's mutex.
  virtual void SetCallbacks(std::function<void(const std::optional<Error>&)> deactivate,
                            std::function<void()> reactivate) = 0;
  // "upstream [a:53 b:53]", for logs.
  virtual std::string String() const = 0;
};

// Makes the handler of `domain` ("." for the root) whose context ends with `ctx`.
using UpstreamFactory = std::function<std::shared_ptr<UpstreamGroup>(const Context& ctx, const std::string& domain)>;
// Groups over the upstream resolver (its exchanges, health checks and events
// to `recorder`).
UpstreamFactory NewUpstreamFactory(peerstatus::Status* recorder, upstream::UpstreamResolver::Deps deps = {});

// Makes the host manager of this host (resolved or the resolver file).
using HostManagerFactory = std::function<Result<std::unique_ptr<hostconfig::HostManager>>()>;

// The state key of a group: "[a:53 b:53]_[d1 d2]".
std::string GenerateGroupKey(const netmap::DNSServerGroup& group);
// The order-insensitive 64-bit hash of a map's DNS settings: list order and
// fields at their zero value do not change it.
uint64_t HashConfig(const netmap::Config& config);

struct Deps {
  std::shared_ptr<service::Service> service;
  UpstreamFactory upstreams;
  HostManagerFactory hostManagers;  // none: host DNS stays untouched
  peerstatus::Status* recorder = nullptr;
  cleanupstate::Manager* stateManager = nullptr;  // may be null
  // Host DNS management off (the settings' switch, or the user-space stack mode).
  bool disableSys = false;
};

class DefaultServer : public std::enable_shared_from_this<DefaultServer> {
 public:
  // The custom address, when not empty, must read as address:port; it is
  // not used by the in-tunnel service. The chain is registered on the
  // service under "."; nothing listens until a map turns DNS on.
  static Result<std::shared_ptr<DefaultServer>> New(const Context& ctx, std::string_view customAddress, Deps deps);
  ~DefaultServer();

  // Registers "dns_state" with the store and, unless host DNS is off, makes
  // the host manager ("set up host DNS manager: %w").
  Result<void> Initialize();
  // "stale DNS update: serial is %d behind the one already applied" for an
  // older serial; settings equal (as HashConfig sees them) to the last
  // applied ones only record the serial; "apply DNS config: %w" when the
  // groups are invalid (nothing of the map is applied, the serial not
  // recorded). After Stop: the context's error.
  Result<void> UpdateDNSServer(uint64_t serial, const netmap::Config& config);
  // Registers `handler` for each domain (an empty one is skipped with a
  // warning and not counted) and pushes them to the host as match-only.
  void RegisterHandler(const std::vector<std::string>& domains, std::shared_ptr<chain::Handler> handler, int priority);
  void DeregisterHandler(const std::vector<std::string>& domains, int priority);
  // The host's own name servers (addresses without port); they serve the
  // root at priority 1 when the map has no catch-all group.
  void OnUpdatedHostDNSServer(const std::vector<std::string>& servers);
  // Starts a probe of every handler of the last map at once; the probes
  // report through the groups' callbacks.
  void ProbeAvailability();
  std::vector<std::string> SearchDomains() const;
  IPAddr DnsIP() const { return service_->RuntimeIP(); }
  // Ends the handlers, puts the host's DNS back and stops the service.
  void Stop();

  // For tests and status.
  hostconfig::HostDNSConfig CurrentConfig() const;
  std::vector<chain::HandlerEntry> ChainEntries() const { return chain_->Entries(); }
  std::string HostManagerName() const;

 private:
  struct Registration {
    std::string domain;
    std::shared_ptr<chain::HandlerWithStop> handler;
    int priority = 0;
  };

  DefaultServer(const Context& ctx, Deps deps);

  // All with mux_ held.
  Result<void> applyConfiguration(const netmap::Config& config);
  Result<void> enableDNS();
  void disableDNS();
  void applyHostConfig();
  void persistState();
  bool hostManagerIsNoop() const;
  void registerHandler(const std::vector<std::string>& domains, const std::shared_ptr<chain::Handler>& handler,
                       int priority);
  void deregisterHandler(const std::vector<std::string>& domains, int priority);
  std::vector<Registration> buildLocalHandlerUpdate(const std::vector<netmap::CustomZone>& zones,
                                                    std::vector<netmap::SimpleRecord>& records);
  Result<std::vector<Registration>> buildUpstreamHandlerUpdate(const netmap::Config& config);
  void createHandlersForDomainGroup(const std::string& domain, const std::vector<const netmap::DNSServerGroup*>& groups,
                                    int startPriority, std::vector<Registration>& out);
  void updateMux(std::vector<Registration> registrations);
  void addHostRootZone();
  void updateDNSServerGroupStates(const netmap::Config& config);
  void updateNSState(const netmap::DNSServerGroup& group, const std::optional<Error>& err, bool enabled);
  void deactivate(const netmap::DNSServerGroup& group, int priority, const std::shared_ptr<std::map<std::string, int>>& removals, const std::optional<Error>& err);
  void reactivate(const netmap::DNSServerGroup& group, const std::weak_ptr<UpstreamGroup>& handler, int priority,
                  const std::shared_ptr<std::map<std::string, int>>& removals);

  Context ctx_;
  CancelFunc ctxCancel_;
  const bool disableSys_;
  const Deps deps_;
  std::shared_ptr<service::Service> service_;
  std::shared_ptr<chain::HandlerChain> chain_;
  std::shared_ptr<peerzone::Resolver> localResolver_;

  mutable std::mutex mux_;
  std::vector<Registration> dnsMuxMap_;
  std::unique_ptr<hostconfig::HostManager> hostManager_;
  uint64_t updateSerial_ = 0;
  uint64_t previousConfigHash_ = 0;
  hostconfig::HostDNSConfig currentConfig_;
  std::map<std::string, int> extraDomains_;

  mutable std::shared_mutex hostsMu_;
  std::set<std::string> hostsDNS_;  // "ip:53", "[v6]:53"
};

}  // namespace vl::dns::server
