// Domain routes: the traffic for the addresses of named domains goes through
// the group's routing peer. Two handler kinds learn those addresses:
//
//   DnsInterceptor (the routing peer resolves):
//     host query ─▶ DNS chain (priority 75) ─▶ ServeDNS ─▶ peer's domain forwarder (overlay address:5353)
//                                                           └▶ answer ─▶ learn /32, /128 ─▶ reply to the host
//   DomainRoute (this device resolves):
//     timer on the route's strand ─▶ look-ups on the blocking pool ─▶ apply on the strand
//
//   learned prefix ─▶ route counter (system route through the tunnel)
//                 └▶ allowed-IP counter with the routing peer's key (when one is set)
//
// HandlerFromRoute picks the kind for a route group: a prefix handler for a
// prefix route, else one of the two by whether the routing peer resolves.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "agent/dns/chain/chain.h"
#include "agent/dns/upstream/upstream.h"
#include "agent/peerstatus/peerstatus.h"
#include "agent/routing/watcher/watcher.h"
#include "api/netmap/netmap.h"
#include "platform/core/clock.h"
#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/core/executor.h"
#include "platform/logging/logging.h"

namespace vl::routing::dnsroute {

// The interceptor's place in the DNS handler chain.
inline constexpr int kInterceptorPriority = 75;
// Where a routing peer's domain forwarder listens on its overlay address.
inline constexpr uint16_t kForwarderPort = 5353;

// Where an interceptor registers its domains (the agent's DNS server).
// Thread-safe.
class DnsRegistry {
 public:
  virtual ~DnsRegistry() = default;
  virtual void RegisterHandler(const std::vector<std::string>& domains, std::shared_ptr<dns::chain::Handler> handler,
                               int priority) = 0;
  virtual void DeregisterHandler(const std::vector<std::string>& domains, int priority) = 0;
};

// The overlay address of a peer by its key; none when the peer is unknown.
using PeerAddress = std::function<std::optional<IPAddr>(const std::string& peerKey)>;

// The addresses of a host name.
using Lookup = std::function<Result<std::vector<IPAddr>>(const Context& ctx, std::string_view host)>;

// The single-address prefix of an address: /32 for IPv4 and IPv4-mapped
// IPv6, /128 (without zone) for other IPv6.
Prefix SingleAddressPrefix(const IPAddr& addr);

struct InterceptorDeps {
  std::shared_ptr<watcher::RouteCounter> routes;
  std::shared_ptr<watcher::AllowedIPsCounter> allowed;
  peerstatus::Status* recorder = nullptr;  // may be null
  // Held weakly (the registry keeps the interceptor while it is registered).
  std::shared_ptr<DnsRegistry> dns;
  PeerAddress peerAddress;
  // How a query reaches the routing peer: UDP, again over TCP on a truncated
  // or malformed reply, 15 s each, when null.
  std::shared_ptr<dns::upstream::ExchangeClient> exchange;
  uint16_t peerPort = kForwarderPort;
  // Queries waiting for the routing peer; beyond it a query fails at once
  // (SERVFAIL), so a silent peer holds only this route's share.
  size_t maxInFlight = dns::upstream::kMaxQueriesPerGroup;
};

// The handler of a domain route whose routing peer resolves its names: the
// DNS handler of the route's domains, learning every answered address.
//
// Thread safety: ServeDNS runs on the DNS service's threads, concurrently
// with itself and with the route-handler operations (the watcher's strand,
// the route manager). Learning an answer and the route-handler operations
// are calls in one queue, run one at a time in the order made, so the
// counters see them in that order. `mu_` is a leaf guarding the peer key,
// the learned prefixes and whether answers are learned, for the instant a
// call copies or stores them; the forward, the counters, the status
// recorder and the DNS registry are called without it.
class DnsInterceptor final : public watcher::RouteHandler,
                             public dns::chain::Handler,
                             public std::enable_shared_from_this<DnsInterceptor> {
 public:
  static std::shared_ptr<DnsInterceptor> New(netmap::Route route, InterceptorDeps deps);

  // Route handler.
  Result<void> AddAllowedIPs(const std::string& peerKey) override;
  // Registers the route's domains; queries are forwarded under `ctx`.
  Result<void> AddRoute(const Context& ctx) override;
  Result<void> RemoveAllowedIPs() override;
  Result<void> RemoveRoute() override;
  std::string String() const override { return route_.Domains.SafeString(); }

  // DNS handler.
  void ServeDNS(const std::shared_ptr<dns::chain::ResponseWriter>& w, const dns::msg::Message& query) override;

  // The learned prefixes by answered name (lower case, fully qualified).
  std::map<std::string, std::vector<Prefix>> Learned() const;

 private:
  DnsInterceptor(netmap::Route route, InterceptorDeps deps);
  void deliver(const std::shared_ptr<dns::chain::ResponseWriter>& w, const dns::msg::Message& reply,
               const logging::Entry& log);
  Result<void> learn(const std::string& domain, const std::string& pattern, const std::vector<Prefix>& prefixes,
                     const logging::Entry& log);

  const netmap::Route route_;
  InterceptorDeps deps_;  // without `dns`
  std::weak_ptr<DnsRegistry> dns_;
  mutable std::shared_mutex mu_;
  std::string peerKey_;
  std::map<std::string, std::vector<Prefix>> byDomain_;
  Context ctx_ = Context::Background();
  // Between AddRoute and RemoveRoute: answers are learned only then.
  bool registered_ = false;
  // Queries forwarded and not answered yet.
  std::shared_ptr<std::atomic<size_t>> inFlight_ = std::make_shared<std::atomic<size_t>>(0);
  hostnet::refcount::CallQueue calls_;
};

struct DomainRouteDeps {
  std::shared_ptr<watcher::RouteCounter> routes;
  std::shared_ptr<watcher::AllowedIPsCounter> allowed;
  peerstatus::Status* recorder = nullptr;  // may be null
  Duration period = std::chrono::minutes(1);
  // Both look-ups of a domain (the second after a failed first); the host's
  // resolver when empty.
  Lookup lookup;
  Clock* clock = nullptr;           // the system clock when null
  Executor* executor = nullptr;     // under the route's strand; the shared pool when null
  // Runs one resolution's look-ups (they block); false when refused. The
  // shared blocking pool when empty.
  std::function<bool(std::function<void()>)> runBlocking;
};

// The handler of a domain route that this device resolves, every period.
//
// Thread safety: the resolver is a state machine on the route's strand; its
// look-ups run on the blocking pool and post their result back. Applying a
// result and the route-handler operations (from the watcher's strand and
// the route manager's) are calls in one queue: they run one at a time, in
// the order made, on the thread of the caller that finds none running, so
// the counters see them in that order. `mu_` is a leaf: it guards the peer
// key, the learned prefixes and the resolver's run for the instant a call
// copies or stores them; the counters and the status recorder are called
// without it, so either may call back into the route (such a call runs
// after the one in progress, and its caller gets success at once, its
// failure being logged).
class DomainRoute final : public watcher::RouteHandler, public std::enable_shared_from_this<DomainRoute> {
 public:
  static std::shared_ptr<DomainRoute> New(netmap::Route route, DomainRouteDeps deps);
  // Stops the resolver; learned prefixes are left to the counters' owner.
  ~DomainRoute() override;

  Result<void> AddAllowedIPs(const std::string& peerKey) override;
  // (Re)starts the resolver: one resolution now, then every period.
  Result<void> AddRoute(const Context& ctx) override;
  Result<void> RemoveAllowedIPs() override;
  Result<void> RemoveRoute() override;
  std::string String() const override { return route_.Domains.SafeString(); }

  // The learned prefixes by domain (stored form).
  std::map<std::string, std::vector<Prefix>> Learned() const;
  // The period in use (at least 2 s).
  Duration Period() const { return period_; }

 private:
  struct Run;
  DomainRoute(netmap::Route route, DomainRouteDeps deps);
  void refresh(const std::shared_ptr<Run>& run);
  void resolved(const std::shared_ptr<Run>& run, std::map<std::string, std::vector<Prefix>> found,
                std::vector<Error> errs);
  void schedule(const std::shared_ptr<Run>& run, Duration after);
  Result<void> apply(const std::shared_ptr<Run>& run, std::map<std::string, std::vector<Prefix>> found);

  const netmap::Route route_;
  DomainRouteDeps deps_;
  Duration period_;
  Clock* clock_;
  std::shared_ptr<Strand> strand_;
  Timer timer_;  // the next resolution; on the strand
  mutable std::mutex mu_;
  std::string peerKey_;
  std::map<std::string, std::vector<Prefix>> byDomain_;
  std::shared_ptr<Run> run_;
  hostnet::refcount::CallQueue calls_;
};

// Substitute IPv4 addresses from 240.0.0.0/8 (240.0.0.1 to
// 240.255.255.254) for real addresses, for translating domain routes. This
// agent translates no addresses: the route manager makes no pool.
// Thread-safe.
class FakeIPPool {
 public:
  // The walk for a free address starts at `start` (inside the block).
  explicit FakeIPPool(IPAddr start = IPAddr::V4(240, 0, 0, 1));

  // The substitute of `real` (the same one each time); IPv4 only.
  Result<IPAddr> AllocateFakeIP(const IPAddr& real);
  std::optional<IPAddr> GetFakeIP(const IPAddr& real) const;
  std::optional<IPAddr> GetRealIP(const IPAddr& fake) const;
  static Prefix GetFakeIPBlock() { return Prefix(IPAddr::V4(240, 0, 0, 0), 8); }

 private:
  mutable std::mutex mu_;
  uint32_t cursor_;
  std::map<IPAddr, IPAddr> byReal_, byFake_;
};

struct HandlerDeps {
  std::shared_ptr<watcher::RouteCounter> routes;
  std::shared_ptr<watcher::AllowedIPsCounter> allowed;
  peerstatus::Status* recorder = nullptr;
  Duration dnsRouteInterval = std::chrono::minutes(1);
  // For interceptors; a domain route without a registry resolves itself.
  std::shared_ptr<DnsRegistry> dns;
  PeerAddress peerAddress;
  Lookup lookup;
  bool useNewDNSRoute = false;
};

// The handler for the group of `route`: a prefix handler for a prefix route;
// for a domain route an interceptor when the routing peer resolves (and a
// DNS registry is given), else a periodic domain route.
std::shared_ptr<watcher::RouteHandler> HandlerFromRoute(const netmap::Route& route, const HandlerDeps& deps);

}  // namespace vl::routing::dnsroute
