// What the engine needs of DNS and routing, and the pieces of a network-map
// update that feed them:
//
//   snapshot ─ snapshotconv::ToDNSConfig ─▶ DNSServer::UpdateDNSServer
//            ─ snapshotconv::ToRoutes ────▶ RouteManager::ClassifyRoutes / UpdateRoutes
//                           └─ ToRouteDomains ─▶ ForwarderControl (domains this device resolves)
//   tunnel's shared socket ─▶ AddrViaRoutes ─▶ RouteManager::GetClientRoutes + RoutingTable
//
// The DNS server, the domain forwarder and the route manager are separate
// subsystems; until they exist the engine holds the absent implementations
// below, which do nothing and never fail.
//
// Threads: DNSLife and ForwarderControl are driven by the engine alone (its
// strand); AddrViaRoutes may be called from any thread. Implementations of
// the interfaces say their own rules; the engine calls them from its strand
// except GetClientRoutes and IsAddrRouted, which must be thread-safe.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "agent/peerstatus/peerstatus.h"
#include "api/filterrules/filterrules.h"
#include "api/netmap/netmap.h"
#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/core/netaddr.h"

namespace vl::pktfilter::rules {
class Manager;
}

namespace vl::engine::mapconv {

// ---- DNS ----

// The agent's DNS server inside the tunnel.
class DNSServer {
 public:
  virtual ~DNSServer() = default;
  virtual Result<void> Initialize() = 0;
  // An older serial is refused; an unchanged config only records the serial.
  virtual Result<void> UpdateDNSServer(uint64_t serial, const netmap::Config& config) = 0;
  // Probes every upstream group and waits for the probes.
  virtual void ProbeAvailability() = 0;
  // Stops serving and gives the host its DNS settings back.
  virtual void Stop() = 0;
};

// The absent DNS server.
class NoDNSServer final : public DNSServer {
 public:
  Result<void> Initialize() override { return {}; }
  Result<void> UpdateDNSServer(uint64_t, const netmap::Config&) override { return {}; }
  void ProbeAvailability() override {}
  void Stop() override {}
};

// Makes the DNS server of an engine; its error is returned unchanged.
using DNSServerFactory = std::function<Result<std::shared_ptr<DNSServer>>()>;

// The engine's one DNS server: made once, stopped once.
class DNSLife {
 public:
  explicit DNSLife(DNSServerFactory factory) : factory_(std::move(factory)) {}
  // The existing server, or a new one from the factory.
  Result<std::shared_ptr<DNSServer>> NewDNSServer();
  // Stops and forgets the server, and marks every DNS group of the recorder
  // disabled with "DNS server is off". Nothing without a server.
  void StopDNSServer(peerstatus::Status& recorder);
  // Forgets the server and hands it over (null without one), so that the
  // caller stops it with StopServer outside its own lock; the next
  // NewDNSServer makes a new one.
  std::shared_ptr<DNSServer> TakeServer() { return std::move(server_); }
  // StopDNSServer's steps for a server taken out: nothing for null.
  static void StopServer(std::shared_ptr<DNSServer> server, peerstatus::Status& recorder);
  const std::shared_ptr<DNSServer>& Server() const { return server_; }

 private:
  DNSServerFactory factory_;
  std::shared_ptr<DNSServer> server_;
};

// ---- domain forwarder of a routing peer ----

struct ForwarderEntry {
  netmap::Domain Domain;
  netmap::ResID ResID;
  filterrules::Set Set;
  friend bool operator==(const ForwarderEntry&, const ForwarderEntry&) = default;
};

// The entries for the domain routes this device (`publicKey`, standard
// Base64) is the routing peer of: one set per route, one entry per domain.
std::vector<ForwarderEntry> ToRouteDomains(const std::string& publicKey, const std::vector<netmap::Route>& routes);

class DomainForwarder {
 public:
  virtual ~DomainForwarder() = default;
  // Opens port 5353 in the filter and starts serving; nothing when running.
  virtual Result<void> Start(const std::vector<ForwarderEntry>& entries) = 0;
  virtual void UpdateDomains(const std::vector<ForwarderEntry>& entries) = 0;
  // Closes the forwarder and its filter rules; the gathered errors.
  virtual Result<void> Stop(const Context& ctx) = 0;
};

// Makes a forwarder on the packet filter (null: none).
using ForwarderFactory = std::function<std::shared_ptr<DomainForwarder>(pktfilter::rules::Manager* filter)>;

// Keeps a forwarder running exactly while the map asks for one.
class ForwarderControl {
 public:
  ForwarderControl(ForwarderFactory factory, bool disableServerRoutes)
      : factory_(std::move(factory)), disableServerRoutes_(disableServerRoutes) {}
  void Update(const Context& ctx, bool routerResolvesDNS, const std::vector<ForwarderEntry>& entries,
              pktfilter::rules::Manager* filter);
  // Stops a running forwarder (engine stop).
  void Stop(const Context& ctx);
  bool Running() const { return forwarder_ != nullptr; }

 private:
  void stop(const Context& ctx);
  ForwarderFactory factory_;
  bool disableServerRoutes_;
  std::shared_ptr<DomainForwarder> forwarder_;
};

// ---- routing ----

class RouteManager {
 public:
  struct Classified {
    std::map<netmap::ID, std::shared_ptr<netmap::Route>> served;
    netmap::HAMap client;
  };
  virtual ~RouteManager() = default;
  // Loads the user's route choice and installs exclusion routes.
  virtual Result<void> Init() = 0;
  virtual Result<void> SetFirewall(pktfilter::rules::Manager* filter) = 0;
  virtual Classified ClassifyRoutes(const std::vector<netmap::Route>& routes) = 0;
  // Hands the map's routes over; they apply in the order handed over, and a
  // failure to apply them is the manager's to log.
  virtual Result<void> UpdateRoutes(uint64_t serial, const Classified& routes, bool routerResolvesDNS) = 0;
  // Queues a change of the user's selection behind the routes handed over so
  // far, so it filters the last of them; `done` gets the outcome once, on
  // the manager's own thread. Never waits.
  virtual void ApplySelection(netmap::SelectionChange change, std::function<void(Result<void>)> done) {
    (void)change;
    done(Fail("no route manager"));
  }
  // A copy of the last routes applied; any thread, no wait.
  virtual netmap::HAMap GetClientRoutes() = 0;
  // Removes what the manager installed.
  virtual void Stop() = 0;
};

// The absent route manager: no routes, nothing installed.
class NoRouteManager final : public RouteManager {
 public:
  Result<void> Init() override { return {}; }
  Result<void> SetFirewall(pktfilter::rules::Manager*) override { return {}; }
  Classified ClassifyRoutes(const std::vector<netmap::Route>&) override { return {}; }
  Result<void> UpdateRoutes(uint64_t, const Classified&, bool) override { return {}; }
  netmap::HAMap GetClientRoutes() override { return {}; }
  void Stop() override {}
};

// The host's routing table: whether the most specific host route covering
// `addr` is one of `networks`, and which. Any thread.
using IsAddrRouted = std::function<std::optional<Prefix>(const IPAddr& addr, const std::vector<Prefix>& networks)>;

struct RoutedAddr {
  bool routed = false;
  Prefix prefix;  // invalid when not routed
};

// The tunnel's route test for its shared socket: the first route of every
// high-availability group of the client routes, asked of the routing table.
// Any thread.
RoutedAddr AddrViaRoutes(RouteManager& routes, const IsAddrRouted& table, const IPAddr& addr);

}  // namespace vl::engine::mapconv
