/*
 * Holds the engine's DNS server, starts, feeds and stops the domain forwarder, and tests addresses
 * against the client routes. ToRouteDomains turns routes into the entries that
 * ForwarderControl::Update takes. Both holders keep one shared pointer that is null when there is
 * nothing to stop, and a failed creation or start leaves it null, so a later call tries again.
 */
#include "agent/engine/mapconv/mapconv.h"

#include "platform/logging/logging.h"

namespace vl::engine::mapconv {

Result<std::shared_ptr<DNSServer>> DNSLife::NewDNSServer() {
  if (server_) return server_;
  auto made = factory_ ? factory_() : Result<std::shared_ptr<DNSServer>>(std::make_shared<NoDNSServer>());
  if (!made) return Fail(made.error());
  server_ = std::move(*made);
  return server_;
}

void DNSLife::StopDNSServer(peerstatus::Status& recorder) {
  StopServer(TakeServer(), recorder);
}

void DNSLife::StopServer(std::shared_ptr<DNSServer> server, peerstatus::Status& recorder) {
  if (!server) return;
  server->Stop();
  server.reset();
  auto groups = recorder.GetDNSStates();
  for (auto& g : groups) {
    g.Enabled = false;
    g.Error = Error("DNS server is off");
  }
  recorder.UpdateDNSStates(std::move(groups));
}

std::vector<ForwarderEntry> ToRouteDomains(const std::string& publicKey, const std::vector<netmap::Route>& routes) {
  std::vector<ForwarderEntry> out;
  for (const auto& r : routes) {
    if (r.Domains.empty() || r.Peer != publicKey) continue;
    // The set is built from a copy, so the loop below still reads the route's own list. A route
    // with 2 domains gives 2 entries with the same set.
    netmap::List domains = r.Domains;
    const filterrules::Set set = filterrules::NewDomainSet(domains);
    for (const auto& d : r.Domains) out.push_back({d, r.GetResourceID(), set});
  }
  return out;
}

void ForwarderControl::stop(const Context& ctx) {
  if (!forwarder_) return;
  if (auto r = forwarder_->Stop(ctx); !r) logging::Error("cannot stop DNS forwarder: {}", r.error().Message());
  // Dropped even when Stop failed, so a later Update can start a new forwarder.
  forwarder_.reset();
}

void ForwarderControl::Stop(const Context& ctx) { stop(ctx); }

void ForwarderControl::Update(const Context& ctx, bool routerResolvesDNS, const std::vector<ForwarderEntry>& entries,
                              pktfilter::rules::Manager* filter) {
  // Nothing needs stopping here: with this flag set, no forwarder is ever made.
  if (disableServerRoutes_) return;
  if (!routerResolvesDNS) return stop(ctx);
  if (entries.empty()) {
    if (forwarder_) {
      logging::Info("turning DNS forwarder off");
      stop(ctx);
    }
    return;
  }
  if (forwarder_) {
    forwarder_->UpdateDomains(entries);
    return;
  }
  if (!factory_) return;
  auto fwd = factory_(filter);
  if (!fwd) return;
  if (auto r = fwd->Start(entries); !r) {
    logging::Error("the DNS forwarder did not start: {}", r.error().Message());
    return;
  }
  forwarder_ = std::move(fwd);
  logging::Info("DNS forwarder running with {} entries", entries.size());
}

RoutedAddr AddrViaRoutes(RouteManager& routes, const IsAddrRouted& table, const IPAddr& addr) {
  std::vector<Prefix> networks;
  for (const auto& [id, group] : routes.GetClientRoutes()) {
    if (!group.empty() && group.front()) networks.push_back(group.front()->Network);
  }
  // Without a table or a usable route the answer is "not routed", and the table is not asked.
  if (!table || networks.empty()) return {};
  if (auto p = table(addr, networks)) return {true, *p};
  return {};
}

}  // namespace vl::engine::mapconv
