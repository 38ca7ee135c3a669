/*
 * Applies the routes a peer is given: client routes become handlers and watchers that work through
 * two reference counters, one for system routes and one for the tunnel's allowed IPs, and served
 * routes go to a server router. Work that changes routes is posted to one strand, which owns the
 * handler, watcher and client route maps, so these need no lock; getters on other threads read a
 * view under viewMu_. Init must come first: it looks up the servers' addresses off the strand, and
 * operations arriving meanwhile are held until routing is set up. An update is filtered by the
 * user's selection, then handlers are brought in line, then watchers. Stop closes the strand
 * before it takes everything down.
 */
#include "agent/routing/routing.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "platform/directnet/directnet.h"
#include "platform/logging/logging.h"
#include "wireguard/wireguard.h"

namespace vl::routing {

using hostnet::refcount::ErrIgnore;
using hostnet::refcount::NoValue;

namespace {

// The host of a URL ("https://user@host:443/path" gives "host").
Result<std::string> hostOfURL(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) {
    // Without "://", a colon ahead of the first slash is an error. find gives the largest value
    // when there is no slash, so a bare "host:443" fails too, while "host/path" gives an empty
    // host that Init's lookup reports.
    if (url.find(':') != std::string_view::npos && url.find(':') < url.find('/')) {
      return Fail(Error(fmt::format("first path segment in URL cannot contain colon")));
    }
    return std::string();
  }
  std::string_view rest = url.substr(scheme + 3);
  // The path, query and fragment are cut off first, so an '@' or ':' in them cannot be taken for
  // part of the host.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  // The last '@' ends the user part, which may itself contain one.
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  // An IPv6 literal is full of colons, so it is handled before the port is cut off:
  // "[2001:db8::1]:443" gives "2001:db8::1".
  if (!rest.empty() && rest.front() == '[') {
    auto close = rest.find(']');
    if (close == std::string_view::npos) return Fail("missing ']' in host");
    return std::string(rest.substr(1, close - 1));
  }
  return std::string(rest.substr(0, rest.find(':')));
}

}  // namespace

// The strand's executor is read from s_, not from the argument, which has been moved from by then.
Manager::Manager(const Context& ctx, ManagerSettings settings)
    : ctx_(Context::WithCancel(ctx)),
      s_(std::move(settings)),
      strand_(std::make_shared<Strand>(s_.StrandExecutor != nullptr ? *s_.StrandExecutor
                                                                    : static_cast<Executor&>(WorkerPool::Shared()))) {
  if (!s_.Resolve) s_.Resolve = directnet::LookupIP;
  // The result tells Init whether the job was taken; on false Init goes on without addresses.
  if (!s_.RunBlocking) {
    s_.RunBlocking = [](std::function<void()> fn) { return BlockingPool::Shared().TryPost(std::move(fn)); };
  }
  sysOps_ = std::make_shared<sysops::SysOps>(s_.Table, s_.Tunnel, s_.LocalNetworks);
  auto tunnel = s_.Tunnel;
  // When routes are not to be put into the system, the counter's callbacks leave it alone: adding
  // answers ErrIgnore and removing succeeds.
  if (directnet::NetstackEnabled() || s_.DisableClientRoutes) {
    routeRefCounter_ = std::make_shared<watcher::RouteCounter>(
        [](const Prefix&, const NoValue&) -> Result<NoValue> { return Fail(ErrIgnore); },
        [](const Prefix&, const NoValue&) -> Result<void> { return {}; });
  } else {
    // Held weakly, so the counter does not keep the system operations alive; a callback that comes
    // after they are gone does nothing.
    std::weak_ptr<sysops::SysOps> ops = sysOps_;
    routeRefCounter_ = std::make_shared<watcher::RouteCounter>(
        [ops, tunnel](const Prefix& p, const NoValue&) -> Result<NoValue> {
          auto o = ops.lock();
          if (!o) return Fail(ErrIgnore);
          if (auto r = o->AddVPNRoute(p, tunnel->ToInterface()); !r) return Fail(r.error());
          return NoValue{};
        },
        [ops, tunnel](const Prefix& p, const NoValue&) -> Result<void> {
          auto o = ops.lock();
          if (!o) return {};
          return o->RemoveVPNRoute(p, tunnel->ToInterface());
        });
  }
  // The add callback returns the peer as the value to keep, since the removal has to name the peer
  // that holds the prefix.
  allowedIPsRefCounter_ = std::make_shared<watcher::AllowedIPsCounter>(
      [tunnel](const Prefix& p, const std::string& peer) -> Result<std::string> {
        if (auto r = tunnel->AddAllowedIP(peer, p); !r) return Fail(r.error());
        return peer;
      },
      [tunnel](const Prefix& p, const std::string& peer) -> Result<void> {
        auto r = tunnel->RemoveAllowedIP(peer, p);
        // A prefix the peer no longer holds is already in the wanted state, so this counts as
        // removed.
        if (!r && Is(r.error(), wireguard::ErrAllowedIPNotHeld)) {
          logging::Trace("could not drop allowed IPs {} of {}: {}", p.String(), peer, r.error().Message());
          return {};
        }
        return r;
      });
}

// A queued operation's completion: it runs once, with the outcome, or with
// "context canceled" when the operation is dropped unrun.
struct Manager::Pending {
  explicit Pending(Done d) : done(std::move(d)) {}
  // Queued copies share one Pending, so this runs when the last of them is dropped, for example
  // when held_ is cleared.
  ~Pending() {
    if (done) done(Fail(ErrCanceled));
  }
  void Finish(Result<void> r) {
    // done is emptied before the call, so neither a second Finish nor the destructor can report
    // again. Without a callback the outcome is dropped.
    if (auto d = std::exchange(done, nullptr)) d(std::move(r));
  }
  Done done;
};

// Frees what the strand owned but undoes no routes; flushing the counters and cleaning up the
// system is left to Stop. The strand is closed before the maps are cleared, since its tasks use
// them through this.
Manager::~Manager() {
  ctx_.cancel();
  strand_->Close();
  held_.clear();
  clientNetworks_.clear();
}

// Runs op on the strand and hands its outcome to done, which may be null. Whether setup is still
// going on is asked when the task runs, not when it is posted, so held operations keep their
// order.
void Manager::post(Done done, std::function<Result<void>()> op) {
  auto pending = std::make_shared<Pending>(std::move(done));
  strand_->Post([this, pending, op = std::move(op)]() mutable {
    if (settingUp_) {
      held_.push_back([pending, op = std::move(op)] { pending->Finish(op()); });
      return;
    }
    pending->Finish(op());
  });
}

// Init and Stop both ask this, so the final cleanup is done in just the cases where setup was
// tried.
bool Manager::customRouting() const { return !directnet::CustomRoutingDisabled() && !s_.DisableClientRoutes; }

// Returns at once, before routing is set up; the outcome of the setup comes through done. Trouble
// with the saved selection, the cleanup or a single URL is logged and does not stop it.
Result<void> Manager::Init(Done done) {
  auto sel = std::make_shared<selector::RouteSelector>();
  if (s_.Store != nullptr) {
    // The state is registered before it is loaded. The store may then hold a different object from
    // the one registered, in which case that one is used.
    s_.Store->RegisterState(sel);
    if (auto r = s_.Store->LoadState(*sel); !r) {
      logging::Warn("could not load saved route selection: {}", r.error().Message());
    } else if (auto loaded = std::dynamic_pointer_cast<selector::RouteSelector>(s_.Store->GetState(*sel))) {
      sel = loaded;
    }
  }
  {
    // GetRouteSelector may be called from another thread, so the pointer is set under the lock.
    std::lock_guard l(viewMu_);
    routeSelector_ = sel;
  }

  if (!customRouting()) {
    // There is nothing to set up, but the caller is still told, by way of the strand.
    if (done) post(std::move(done), [] { return Result<void>{}; });
    return {};
  }
  // Clears what an earlier run may have left behind before new routes are made.
  if (auto r = sysOps_->CleanupRouting(nullptr); !r) logging::Warn("routing cleanup failed: {}", r.error().Message());
  std::vector<std::string> urls;
  if (s_.Recorder != nullptr) {
    urls.push_back(s_.Recorder->GetManagementState().URL);
    urls.push_back(s_.Recorder->GetSignalState().URL);
  }
  if (s_.RelayURLs) {
    for (auto& u : s_.RelayURLs()) urls.push_back(std::move(u));
  }
  std::vector<std::string> hosts;
  for (const auto& url : urls) {
    auto host = hostOfURL(url);
    if (!host) {
      logging::Error("could not parse URL {}: {}", url, host.error().Message());
      continue;
    }
    hosts.push_back(std::move(*host));
  }

  // Nothing is queued yet, so the strand holds back whatever comes next
  // until the addresses are back and the exclusion routes set up.
  settingUp_ = true;
  auto pending = std::make_shared<Pending>(std::move(done));
  // Runs on the strand with whatever addresses were found. The order counts: routing is set up,
  // holding ends, the caller is told, and then the held operations run in the order they came.
  auto finish = [this, pending](const std::vector<IPAddr>& addrs) {
    Result<void> r = setupRouting(addrs);
    settingUp_ = false;
    // The error is logged here only when there is no callback to receive it.
    if (!r && !pending->done) logging::Error("route setup failed: {}", r.error().Message());
    pending->Finish(std::move(r));
    // held_ is emptied first and its operations run within this task, so anything posted meanwhile
    // comes after them.
    for (auto& op : std::exchange(held_, {})) op();
  };
  // The lookups may block, so they run off the strand. The job works on copies, and finish, which
  // uses the manager, is only posted back to the strand.
  auto job = [strand = strand_, ctx = ctx_.ctx, resolve = s_.Resolve, hosts, finish] {
    std::vector<IPAddr> addrs;
    for (const auto& host : hosts) {
      auto found = host.empty() ? Result<std::vector<IPAddr>>(Fail(Error("no host to look up"))) : resolve(ctx, host);
      if (!found) {
        logging::Error("could not look up host {}: {}", host, found.error().Message());
        // One host that cannot be found does not keep the others from getting their routes.
        continue;
      }
      addrs.insert(addrs.end(), found->begin(), found->end());
    }
    strand->Post([finish, addrs = std::move(addrs)] { finish(addrs); });
  };
  if (!s_.RunBlocking(job)) {
    // The dial hooks still keep each server out of the tunnel when it is
    // dialled; only the routes made ahead of that are missing.
    logging::Error("could not look up the servers' addresses: {}", ErrPoolFull.Message());
    // finish must run in this case too: it alone ends the holding, and without it each later
    // operation would stay in held_ until Stop.
    strand_->Post([finish] { finish({}); });
  }
  return {};
}

Result<void> Manager::setupRouting(const std::vector<IPAddr>& addrs) {
  // The context may have ended during the lookups, and no routes may be made after that.
  if (ctx_.ctx.Done()) return Fail(ErrCanceled);
  if (auto r = sysOps_->SetupRouting(addrs, s_.Store); !r) return Fail(Wrap("setup routing", r.error()));
  logging::Info("routing is set up");
  return {};
}

// Reports success even when serving is off. The router is made on the strand, so updates posted
// after this call find it, while those posted before it skip the served routes. The firewall is
// kept as a bare pointer and must outlive the router.
Result<void> Manager::SetFirewall(pktfilter::rules::Manager* firewall) {
  if (s_.DisableServerRoutes || firewall == nullptr || s_.Recorder == nullptr) {
    logging::Info("serving routes is turned off");
    return {};
  }
  post(nullptr, [this, firewall]() -> Result<void> {
    serverRouter_ = std::make_unique<served::Router>(ctx_.ctx, firewall, s_.Recorder);
    return {};
  });
  return {};
}

bool Manager::isRouteSupported(const netmap::Route& r) const {
  if (directnet::NetstackEnabled() || !directnet::CustomRoutingDisabled() || r.IsDynamic() ||
      r.Network.Bits() >= 8) {
    return true;
  }
  logging::Warn("agent {} cannot handle default routes, ignoring prefix {}", s_.Release, r.Network.String());
  return false;
}

// Splits the routes into those this peer serves and those it uses as a client. This takes two
// passes: a group this peer serves must not be used through another peer as well, and that peer's
// route may come earlier in the list.
Classified Manager::ClassifyRoutes(const std::vector<netmap::Route>& routes) {
  Classified out;
  std::set<netmap::HAUniqueID> own;
  for (const auto& r : routes) {
    if (r.Peer != s_.PublicKey) continue;
    own.insert(r.GetHAUniqueID());
    out.served[r.ID] = std::make_shared<netmap::Route>(r.Copy());
  }
  for (const auto& r : routes) {
    const auto id = r.GetHAUniqueID();
    if (own.contains(id) || !isRouteSupported(r)) continue;
    out.client[id].push_back(std::make_shared<netmap::Route>(r.Copy()));
  }
  return out;
}

std::string Manager::SharedRangesWarning(const netmap::HAMap& groups) {
  std::map<Prefix, std::set<netmap::NetID>> byPrefix;
  for (const auto& [id, routes] : groups) {
    for (const auto& r : routes) {
      if (r->IsDynamic() || !r->Network.IsValid()) continue;
      byPrefix[r->Network.Masked()].insert(r->NetID);
    }
  }
  std::vector<std::string> lines;
  for (const auto& [prefix, ids] : byPrefix) {
    if (ids.size() < 2) continue;
    lines.push_back(fmt::format("{} is routed by {} networks ({}): only one of them carries it, and which one is "
                                "not defined",
                                prefix.String(), ids.size(), fmt::join(ids, ", ")));
  }
  std::sort(lines.begin(), lines.end());
  return fmt::format("{}", fmt::join(lines, "; "));
}

// Brings the active handlers in line with the kept groups. wanted starts with every group that has
// routes; the first loop strikes out those already served and removes the other handlers, and the
// second adds what is left. Errors are gathered, so one bad route does not hold up the rest.
Result<void> Manager::updateSystemRoutes(const netmap::HAMap& kept) {
  std::vector<Error> errs;
  std::map<netmap::HAUniqueID, std::shared_ptr<netmap::Route>> wanted;
  for (const auto& [id, routes] : kept) {
    // The first route stands for the whole group. A group without routes is not wanted, so its
    // handler is removed.
    if (!routes.empty()) wanted[id] = routes.front();
  }
  // A domain route's handler follows who resolves its names: when that
  // changed, the group gets a new handler and a new watcher.
  const bool interceptors = useNewDNSRoute_ && s_.DNS != nullptr;
  auto staleKind = [interceptors](const netmap::Route& route, watcher::RouteHandler* h) {
    return route.IsDynamic() && (dynamic_cast<dnsroute::DnsInterceptor*>(h) != nullptr) != interceptors;
  };
  for (auto it = activeRoutes_.begin(); it != activeRoutes_.end();) {
    auto w = wanted.find(it->first);
    if (w != wanted.end() && !staleKind(*w->second, it->second.get())) {
      wanted.erase(w);
      ++it;
      continue;
    }
    if (w != wanted.end()) {
      logging::Info("domain route [{}] is now resolved by {}, so its handler is made anew", it->second->String(),
                    interceptors ? "the routing peer" : "this device");
      // The old watcher was made with the handler about to be removed, so it is stopped first.
      // With no watcher left, the group gets a new one in the step that follows.
      if (auto c = clientNetworks_.find(it->first); c != clientNetworks_.end()) {
        c->second->Stop();
        clientNetworks_.erase(c);
      }
    }
    if (auto r = it->second->RemoveRoute(); !r) {
      errs.push_back(Wrap(fmt::format("remove route {}", it->second->String()), r.error()));
    }
    // The entry goes even when the removal failed, so a wanted group can still get its new handler
    // below.
    it = activeRoutes_.erase(it);
  }
  for (const auto& [id, first] : wanted) {
    dnsroute::HandlerDeps deps;
    deps.routes = routeRefCounter_;
    deps.allowed = allowedIPsRefCounter_;
    deps.recorder = s_.Recorder;
    deps.dnsRouteInterval = s_.DNSRouteInterval;
    deps.dns = s_.DNS;
    deps.peerAddress = s_.PeerAddress;
    deps.lookup = s_.Resolve;
    deps.useNewDNSRoute = useNewDNSRoute_;
    auto handler = dnsroute::HandlerFromRoute(*first, deps);
    if (auto r = handler->AddRoute(ctx_.ctx); !r) {
      errs.push_back(Wrap(fmt::format("add route {}", handler->String()), r.error()));
      // The group stays without a handler and gets no watcher, but as it is missing from
      // activeRoutes_, the next update tries it again.
      continue;
    }
    activeRoutes_[id] = std::move(handler);
  }
  if (auto err = FormatErrorOrNil(errs)) return Fail(*err);
  return {};
}

void Manager::stopObsoleteClients(const netmap::HAMap& kept) {
  for (auto it = clientNetworks_.begin(); it != clientNetworks_.end();) {
    if (kept.contains(it->first)) {
      ++it;
      continue;
    }
    it->second->Stop();
    it = clientNetworks_.erase(it);
  }
}

// Needs the handler that updateSystemRoutes makes, so that must run first. A missing one usually
// means that adding the route failed; warnOnly merely picks the log level.
void Manager::startWatcher(const netmap::HAUniqueID& id, uint64_t serial,
                           const std::vector<std::shared_ptr<netmap::Route>>& routes, bool warnOnly) {
  auto handler = activeRoutes_.find(id);
  if (handler == activeRoutes_.end()) {
    if (warnOnly) {
      logging::Warn("route {} has no active handler", id.String());
    } else {
      logging::Error("route {} has no active handler", id.String());
    }
    return;
  }
  auto w = std::make_unique<watcher::Watcher>(ctx_.ctx, s_.Recorder, handler->second, s_.StrandExecutor);
  w->SendUpdate({serial, routes});
  clientNetworks_[id] = std::move(w);
}

void Manager::updateClientNetworks(uint64_t serial, const netmap::HAMap& kept) {
  stopObsoleteClients(kept);
  for (const auto& [id, routes] : kept) {
    if (auto w = clientNetworks_.find(id); w != clientNetworks_.end()) {
      // A running watcher is kept and just told the new routes.
      w->second->SendUpdate({serial, routes});
      continue;
    }
    startWatcher(id, serial, routes, false);
  }
}

void Manager::UpdateRoutes(uint64_t serial, Classified routes, bool useNewDNSRoute, Done done) {
  post(std::move(done), [this, serial, routes = std::move(routes), useNewDNSRoute]() -> Result<void> {
    return updateRoutes(serial, routes, useNewDNSRoute);
  });
}

// Runs on the strand. A failure in one part is gathered and the other parts still go ahead, so an
// error does not mean that nothing was applied. After the context has ended it does nothing and
// reports success.
Result<void> Manager::updateRoutes(uint64_t serial, const Classified& routes, bool useNewDNSRoute) {
  if (ctx_.ctx.Done()) {
    logging::Info("context closed, skipping route update");
    return {};
  }
  // Set before the handlers are compared, as updateSystemRoutes uses it to tell which domain
  // routes need a new one.
  useNewDNSRoute_ = useNewDNSRoute;
  std::vector<Error> errs;
  if (!s_.DisableClientRoutes && routeSelector_) {
    netmap::HAMap kept = routeSelector_->FilterSelected(routes.client);
    std::string warning = SharedRangesWarning(kept);
    // Logged only when the text changes, so repeated updates stay quiet. An empty text is
    // remembered too, so an overlap that goes away and comes back is logged again.
    if (warning != sharedRangesWarned_) {
      sharedRangesWarned_ = warning;
      if (!warning.empty()) logging::Warn("{}", warning);
    }
    if (auto r = updateSystemRoutes(kept); !r) errs.push_back(Wrap("update system routes", r.error()));
    updateClientNetworks(serial, kept);
  }
  // The unfiltered routes are kept, so a later selection can bring back a network that is
  // deselected now.
  clientRoutes_ = routes.client;
  {
    // The copy is made before the lock is taken and is never changed afterwards, so a reader that
    // took the previous view can go on using it.
    auto view = std::make_shared<const netmap::HAMap>(clientRoutes_);
    std::lock_guard l(viewMu_);
    clientRoutesView_ = std::move(view);
  }
  if (serverRouter_) {
    if (auto r = serverRouter_->UpdateRoutes(routes.served, useNewDNSRoute); !r) {
      errs.push_back(Wrap("update server routes", r.error()));
    }
  }
  if (auto err = FormatErrorOrNil(errs)) return Fail(*err);
  return {};
}

void Manager::ApplySelection(netmap::SelectionChange change, Done done) {
  post(std::move(done), [this, change = std::move(change)] { return applySelection(change); });
}

Result<void> Manager::applySelection(const netmap::SelectionChange& change) {
  // The selector exists only once Init has run.
  if (!routeSelector_) return Fail("no route manager");
  selector::RouteSelector& sel = *routeSelector_;
  if (change.All) {
    if (change.Select) {
      sel.SelectAllRoutes();
    } else {
      sel.DeselectAllRoutes();
    }
  } else {
    // The selector is given the network IDs of the latest update, each one once, although a
    // network may have several groups.
    std::set<netmap::NetID> known;
    for (const auto& [id, routes] : clientRoutes_) known.insert(id.NetID());
    const std::vector<netmap::NetID> all(known.begin(), known.end());
    if (change.Select) {
      // A refused selection returns before any handler or watcher has been touched.
      if (auto r = sel.SelectRoutes(change.NetIDs, change.Append, all); !r) return Fail(Wrap("select routes", r.error()));
    } else if (auto r = sel.DeselectRoutes(change.NetIDs, all); !r) {
      return Fail(Wrap("deselect routes", r.error()));
    }
  }
  netmap::HAMap kept = sel.FilterSelected(clientRoutes_);
  // Unlike in updateRoutes, this failure is only logged: the selection itself has been made and is
  // still saved below.
  if (auto r = updateSystemRoutes(kept); !r) {
    logging::Error("could not apply system routes after selection change: {}", r.error().Message());
  }
  stopObsoleteClients(kept);
  for (const auto& [id, routes] : kept) {
    // Watchers already running keep their routes, since a selection changes only which groups are
    // kept. New ones start with serial 0, as no network update lies behind them.
    if (!clientNetworks_.contains(id)) startWatcher(id, 0, routes, true);
  }
  if (s_.Store != nullptr) {
    if (auto r = s_.Store->UpdateState(routeSelector_); !r) {
      logging::Error("could not save route selection: {}", r.error().Message());
    }
  }
  return {};
}

netmap::HAMap Manager::GetClientRoutes() {
  std::lock_guard l(viewMu_);
  // The map is copied under the lock, but the route objects in it are shared with the view.
  return *clientRoutesView_;
}

std::map<netmap::NetID, std::vector<std::shared_ptr<netmap::Route>>> Manager::GetClientRoutesWithNetID() {
  std::shared_ptr<const netmap::HAMap> view;
  {
    std::lock_guard l(viewMu_);
    // Only the pointer is taken under the lock; the result is built from the unchanging view
    // without holding up others.
    view = clientRoutesView_;
  }
  std::map<netmap::NetID, std::vector<std::shared_ptr<netmap::Route>>> out;
  for (const auto& [id, routes] : *view) out[id.NetID()] = routes;
  return out;
}

std::shared_ptr<selector::RouteSelector> Manager::GetRouteSelector() {
  std::lock_guard l(viewMu_);
  return routeSelector_;
}

// Takes everything down on the caller's thread, in an order that matters: the counters are flushed
// while the system operations and the tunnel are still there for their callbacks, and only then is
// the routing itself cleaned up. Failures are logged and the remaining steps still run.
void Manager::Stop(cleanupstate::Manager* store) {
  ctx_.cancel();
  // Once the strand is closed no handler runs any more: what it owned is
  // this thread's, and the watchers (ending with the context) are stopped
  // here so none runs against a counter being flushed.
  strand_->Close();
  // Operations still held are dropped unrun, and their callers get "context canceled".
  held_.clear();
  clientNetworks_.clear();
  if (serverRouter_) serverRouter_->CleanUp();
  if (auto r = routeRefCounter_->Flush(); !r) {
    logging::Error("could not flush route reference counts: {}", r.error().Message());
  }
  if (auto r = allowedIPsRefCounter_->Flush(); !r) {
    logging::Error("could not flush allowed IP reference counts: {}", r.error().Message());
  }
  if (customRouting()) {
    if (auto r = sysOps_->CleanupRouting(store); !r) {
      logging::Error("routing cleanup error: {}", r.error().Message());
    } else {
      logging::Info("routing cleanup done");
    }
  }
  clientRoutes_.clear();
  std::lock_guard l(viewMu_);
  // An empty map and not null, because the getters dereference the view without checking it.
  clientRoutesView_ = std::make_shared<const netmap::HAMap>();
}

}  // namespace vl::routing
