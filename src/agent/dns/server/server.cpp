/*
 * Turns each network map's DNS settings into handlers in one chain and into a host resolver
 * configuration, and keeps the two in step while upstream groups fail and recover. UpdateDNSServer
 * drops stale and unchanged settings, then applyConfiguration builds the full set of registrations
 * before updateMux swaps them in. currentConfig_ is the shared record of what the host should use:
 * a new map replaces it, the group callbacks edit it, and applyHostConfig pushes a copy extended
 * with the domains in extraDomains_. mux_ guards this state and is not recursive, so a method
 * holding it must call only helpers that do not lock it. Stop puts the host's DNS back;
 * destruction only cancels the context.
 */
#include "agent/dns/server/server.h"

#include <fmt/format.h>

#include <algorithm>

#include "agent/peerstatus/peerstatus.h"
#include "platform/buildinfo/buildinfo.h"
#include "platform/logging/logging.h"

namespace vl::dns::server {

namespace {

// The zone form of a domain: lower case, fully qualified, "*." removed.
std::string toZone(std::string_view domain) {
  std::string z = msg::ToLower(msg::Fqdn(domain));
  // The size check keeps a bare "*" from becoming an empty name: it is "*." once qualified and
  // stays so, while "*.Example.com" ends as "example.com.".
  if (z.size() > 2 && z.starts_with("*.")) z.erase(0, 2);
  return z;
}

// Gives "[a b]", and "[]" for no items. GenerateGroupKey builds on this text, so a change of
// format changes the state keys too, not just the logs.
std::string joinSpaced(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) out += (i ? " " : "") + items[i];
  return out + "]";
}

// This text serves the group key, the recorded states and the logs; the address handed to a
// handler comes from upstreamAddress, which brackets IPv6.
std::vector<std::string> serverTexts(const netmap::DNSServerGroup& g) {
  std::vector<std::string> out;
  for (const auto& ns : g.NameServers) out.push_back(fmt::format("{}:{}", ns.IP.String(), ns.Port));
  return out;
}

// "ip:port" for IPv4, "[ip]:port" for any other address.
std::string upstreamAddress(const IPAddr& ip, int port) {
  if (ip.Is4()) return fmt::format("{}:{}", ip.String(), port);
  return fmt::format("[{}]:{}", ip.String(), port);
}

// ---- the order-insensitive hash: a canonical text, then FNV-1a ----

void field(std::string& out, std::string_view name, std::string_view value) {
  // An empty value leaves no trace, so an unset field and an empty one hash alike. The length
  // before the value keeps values with separators in them unambiguous: port 53 becomes
  // "Port=2:53;".
  if (value.empty()) return;
  out += fmt::format("{}={}:{};", name, value.size(), value);
}

// Takes the items by value because it sorts them, which is what removes list order from the hash.
// Each item carries its length, so {"ab","c"} gives "2:ab,1:c," and {"a","bc"} gives "1:a,2:bc,".
// Duplicates are kept and do change the result.
void list(std::string& out, std::string_view name, std::vector<std::string> items) {
  if (items.empty()) return;
  std::sort(items.begin(), items.end());
  std::string joined;
  for (const auto& i : items) joined += fmt::format("{}:{},", i.size(), i);
  field(out, name, joined);
}

std::string canonical(const netmap::NameServer& ns) {
  std::string out;
  if (ns.IP.IsValid()) field(out, "IP", ns.IP.String());
  if (static_cast<int>(ns.NSType) != 0) field(out, "NSType", netmap::String(ns.NSType));
  if (ns.Port != 0) field(out, "Port", std::to_string(ns.Port));
  return out;
}

std::string canonical(const netmap::DNSServerGroup* g) {
  std::string out;
  // A null group yields an empty text, which the caller's list still records as "0:,", so it
  // differs from having no group at all.
  if (g == nullptr) return out;
  field(out, "ID", g->ID);
  field(out, "AccountID", g->AccountID);
  field(out, "Name", g->Name);
  field(out, "Description", g->Description);
  std::vector<std::string> servers;
  for (const auto& ns : g->NameServers) servers.push_back(canonical(ns));
  list(out, "NameServers", servers);
  list(out, "Groups", g->Groups);
  if (g->Primary) field(out, "Primary", "true");
  list(out, "Domains", g->Domains);
  if (g->Enabled) field(out, "Enabled", "true");
  if (g->SearchDomainsEnabled) field(out, "SearchDomainsEnabled", "true");
  return out;
}

std::string canonical(const netmap::SimpleRecord& r) {
  std::string out;
  field(out, "Name", r.Name);
  if (r.Type != 0) field(out, "Type", std::to_string(r.Type));
  field(out, "Class", r.Class);
  if (r.TTL != 0) field(out, "TTL", std::to_string(r.TTL));
  field(out, "RData", r.RData);
  return out;
}

std::string canonical(const netmap::CustomZone& z) {
  std::string out;
  field(out, "Domain", z.Domain);
  std::vector<std::string> records;
  for (const auto& r : z.Records) records.push_back(canonical(r));
  list(out, "Records", records);
  return out;
}

}  // namespace

// A setting that is not written into the text here or in a canonical overload cannot trigger an
// update: UpdateDNSServer would take the new map for unchanged. New fields that affect behaviour
// must be added there.
uint64_t HashConfig(const netmap::Config& config) {
  std::string out;
  if (config.ServiceEnable) field(out, "ServiceEnable", "true");
  std::vector<std::string> groups, zones;
  for (const auto& g : config.DNSServerGroups) groups.push_back(canonical(g.get()));
  for (const auto& z : config.CustomZones) zones.push_back(canonical(z));
  list(out, "NameServerGroups", groups);
  list(out, "CustomZones", zones);
  // Settings that are all at their defaults produce an empty text and return this start value. It
  // is not zero, so it differs from the initial previousConfigHash_ and a first, empty map is
  // still applied.
  uint64_t h = 14695981039346656037ull;
  // Reading bytes as unsigned stops those of 0x80 and above from being sign-extended, which would
  // flip the upper bits of h. The multiplication wraps modulo 2^64, as unsigned arithmetic
  // defines.
  for (unsigned char c : out) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

// updateNSState finds a group's state by building this key again, so both sides must use this
// function. Unlike the hash, the key depends on the order of servers and domains.
std::string GenerateGroupKey(const netmap::DNSServerGroup& group) {
  return fmt::format("{}_{}", joinSpaced(serverTexts(group)), joinSpaced(group.Domains));
}

// ---- construction and life ----

Result<std::shared_ptr<DefaultServer>> DefaultServer::New(const Context& ctx, std::string_view customAddress,
                                                          Deps deps) {
  if (!customAddress.empty()) {
    if (auto ap = AddrPort::Parse(customAddress); !ap)
      return Fail(fmt::format("the custom DNS address could not be read: {}", ap.error().Message()));
  }
  // The constructor calls into the service straight away, so a missing one has to be refused here.
  if (!deps.service) return Fail("DNS server without a service");
  // The constructor is private, which rules out make_shared. The object must be owned by a
  // shared_ptr, because the group callbacks get their reference through weak_from_this.
  return std::shared_ptr<DefaultServer>(new DefaultServer(ctx, std::move(deps)));
}

// Members are initialised in declaration order: disableSys_ is read from deps before deps is moved
// into deps_, and service_ then reads from deps_. Reordering the fields in the class could break
// this.
DefaultServer::DefaultServer(const Context& ctx, Deps deps)
    : ctx_(ctx),
      disableSys_(deps.disableSys),
      deps_(std::move(deps)),
      service_(deps_.service),
      chain_(std::make_shared<chain::HandlerChain>()),
      localResolver_(std::make_shared<peerzone::Resolver>()),
      hostManager_(hostconfig::NewNoopHostManager()) {
  // The server runs on a child context, so Stop can end its own handlers without cancelling the
  // caller's context.
  auto made = Context::WithCancel(ctx);
  ctx_ = std::move(made.ctx);
  ctxCancel_ = std::move(made.cancel);
  service_->RegisterMux(".", chain_);
}

DefaultServer::~DefaultServer() { ctxCancel_(); }

// Takes no lock, so the caller must hold mux_. The name "noop" is the marker for "no real manager
// in place", on which Initialize, enableDNS and disableDNS decide.
bool DefaultServer::hostManagerIsNoop() const { return hostManager_->String() == "noop"; }

std::string DefaultServer::HostManagerName() const {
  std::lock_guard l(mux_);
  return hostManager_->String();
}

hostconfig::HostDNSConfig DefaultServer::CurrentConfig() const {
  std::lock_guard l(mux_);
  return currentConfig_;
}

Result<void> DefaultServer::Initialize() {
  std::lock_guard l(mux_);
  // A second call finds a real manager and returns, so the one in use is not replaced without its
  // restore.
  if (!hostManagerIsNoop()) return {};
  if (deps_.stateManager != nullptr) hostconfig::RegisterState(*deps_.stateManager);
  if (disableSys_ || !deps_.hostManagers) {
    logging::Info("host DNS is turned off, no host manager is set up");
    return {};
  }
  auto hm = deps_.hostManagers();
  // On failure the noop manager stays, and enableDNS tries the factory again when a map turns DNS
  // on.
  if (!hm) return Fail(Wrap("set up host DNS manager", hm.error()));
  hostManager_ = std::move(*hm);
  return {};
}

void DefaultServer::Stop() {
  // Cancelled before waiting for mux_, so an update that is already running sees the finished
  // context in applyHostConfig and skips the push to the host.
  ctxCancel_();
  std::lock_guard l(mux_);
  disableDNS();
  extraDomains_.clear();
}

// ---- updates ----

Result<void> DefaultServer::UpdateDNSServer(uint64_t serial, const netmap::Config& config) {
  if (auto e = ctx_.Err()) {
    logging::Info("DNS server is shutting down, update ignored");
    return Fail(*e);
  }
  std::lock_guard l(mux_);
  // Only a lower serial is stale. With serial 7 applied, 6 is refused with a difference of 1,
  // while a second 7 is accepted and goes on to the hash comparison.
  if (serial < updateSerial_)
    return Fail(fmt::format("stale DNS update: serial is {} behind the one already applied", updateSerial_ - serial));
  const uint64_t hash = HashConfig(config);
  if (hash == previousConfigHash_) {
    logging::Debug("DNS config unchanged, nothing to apply");
    updateSerial_ = serial;
    return {};
  }
  // Serial and hash are recorded only after success, so the same map can be sent again after a
  // failure and is not mistaken for an unchanged one.
  if (auto r = applyConfiguration(config); !r) return Fail(Wrap("apply DNS config", r.error()));
  updateSerial_ = serial;
  previousConfigHash_ = hash;
  return {};
}

Result<void> DefaultServer::applyConfiguration(const netmap::Config& config) {
  // A listener that fails to start is only logged; the handlers and the host configuration are
  // still brought up to date with the map.
  if (config.ServiceEnable) {
    if (auto r = enableDNS(); !r) logging::Error("turn on DNS: {}", r.error().Message());
  } else {
    disableDNS();
  }
  std::vector<netmap::SimpleRecord> records;
  std::vector<Registration> regs = buildLocalHandlerUpdate(config.CustomZones, records);
  // Group validation happens here, before updateMux touches the chain, so an invalid group leaves
  // the previous map's handlers registered.
  auto upstream = buildUpstreamHandlerUpdate(config);
  if (!upstream) return Fail(Wrap("build upstream handlers", upstream.error()));
  regs.insert(regs.end(), std::make_move_iterator(upstream->begin()), std::make_move_iterator(upstream->end()));
  updateMux(std::move(regs));
  localResolver_->Update(records);

  // Runs after enableDNS because the port and address come from the running service. The whole
  // configuration is replaced, which also drops the Disabled marks that deactivate set under the
  // previous map.
  currentConfig_ = hostconfig::DnsConfigToHostDNSConfig(config, service_->RuntimePort(), service_->RuntimeIP());
  // If the service listens on, say, 5353 and the host manager can only express an address, the
  // host could not reach it as its main resolver. RouteAll is therefore cleared before the push
  // below.
  if (service_->RuntimePort() != 53 && !hostManager_->SupportCustomPort()) {
    logging::Warn(
        "host DNS manager cannot use a non default port, so this peer will not act as the primary resolver. "
        "Learn more at: {}",
        buildinfo::LocalResolverDocsURL());
    currentConfig_.RouteAll = false;
  }
  applyHostConfig();
  persistState();
  updateDNSServerGroupStates(config);
  return {};
}

Result<void> DefaultServer::enableDNS() {
  if (auto r = service_->Listen(); !r) return Fail(Wrap("start DNS listener", r.error()));
  // disableDNS leaves the noop manager behind, so a map that turns DNS on again needs a new one
  // made here.
  if (hostManagerIsNoop() && !disableSys_ && deps_.hostManagers) {
    logging::Info("DNS listener is back, setting up the host manager");
    if (!service_->RuntimeIP().IsValid()) return Fail("DNS listener has no valid address");
    auto hm = deps_.hostManagers();
    if (!hm) return Fail(Wrap("set up host manager", hm.error()));
    hostManager_ = std::move(*hm);
  }
  return {};
}

void DefaultServer::disableDNS() {
  // The host's DNS is restored before the service stops, so the host is not left pointing at a
  // listener that is gone. The saved state is deleted only after a successful restore; if the
  // restore fails, the record stays in the store.
  if (!hostManagerIsNoop()) {
    if (auto r = hostManager_->RestoreHostDNS(); !r) {
      logging::Error("restore host DNS: {}", r.error().Message());
    } else if (deps_.stateManager != nullptr) {
      if (auto d = deps_.stateManager->DeleteState(hostconfig::ShutdownState()); !d)
        logging::Error("clear saved DNS state: {}", d.error().Message());
    }
    hostManager_ = hostconfig::NewNoopHostManager();
  }
  service_->Stop();
}

void DefaultServer::applyHostConfig() {
  if (ctx_.Done()) return;
  // Works on a copy, so the extra domains do not get into currentConfig_. There they would pile up
  // with each call and show up as entries for deactivate to index.
  hostconfig::HostDNSConfig cfg = currentConfig_;
  std::vector<std::string> extra;
  for (const auto& [domain, count] : extraDomains_) {
    extra.push_back(domain);
    // A domain the map already lists keeps the map's entry; adding it again as match-only would
    // give the host two entries for one name.
    const bool listed =
        std::any_of(cfg.Domains.begin(), cfg.Domains.end(), [&](const auto& d) { return d.Domain == domain; });
    if (!listed) cfg.Domains.push_back({false, domain, true});
  }
  logging::Debug("additional match domains: {}", joinSpaced(extra));
  if (auto r = hostManager_->ApplyDNSConfig(cfg, deps_.stateManager); !r)
    logging::Error("push DNS config to host: {}", r.error().Message());
}

// The store writes a small file; done in place rather than on a task of its
// own, so that it never outlives the store.
void DefaultServer::persistState() {
  if (deps_.stateManager == nullptr) return;
  if (auto r = deps_.stateManager->PersistState(ctx_); !r) logging::Error("save DNS state: {}", r.error().Message());
}

// ---- registrations by other parts ----

void DefaultServer::registerHandler(const std::vector<std::string>& domains,
                                    const std::shared_ptr<chain::Handler>& handler, int priority) {
  logging::Debug("add handler for {} at priority {}", joinSpaced(domains), priority);
  for (const auto& d : domains) {
    if (d.empty()) {
      logging::Warn("ignoring handler for an empty domain");
      continue;
    }
    chain_->AddHandler(d, handler, priority);
  }
}

void DefaultServer::deregisterHandler(const std::vector<std::string>& domains, int priority) {
  logging::Debug("remove handler for {} at priority {}", joinSpaced(domains), priority);
  for (const auto& d : domains) {
    if (d.empty()) {
      logging::Warn("ignoring handler for an empty domain");
      continue;
    }
    chain_->RemoveHandler(d, priority);
  }
}

void DefaultServer::RegisterHandler(const std::vector<std::string>& domains, std::shared_ptr<chain::Handler> handler,
                                    int priority) {
  std::lock_guard l(mux_);
  registerHandler(domains, handler, priority);
  for (const auto& d : domains) {
    // Counts registrations per zone, so a zone registered twice stays with the host until it has
    // been deregistered twice. "*.corp.example" and "Corp.Example" share one count.
    if (!d.empty()) ++extraDomains_[toZone(d)];  // an empty one would push the root as match-only
  }
  applyHostConfig();
}

void DefaultServer::DeregisterHandler(const std::vector<std::string>& domains, int priority) {
  std::lock_guard l(mux_);
  deregisterHandler(domains, priority);
  for (const auto& d : domains) {
    if (d.empty()) continue;
    // Uses find and not the index operator, so deregistering an unknown domain does not create an
    // entry with a count below one.
    auto it = extraDomains_.find(toZone(d));
    if (it != extraDomains_.end() && --it->second < 1) extraDomains_.erase(it);
  }
  applyHostConfig();
}

void DefaultServer::OnUpdatedHostDNSServer(const std::vector<std::string>& servers) {
  std::lock_guard l(mux_);
  {
    // The new set is built aside and moved in under hostsMu_ at the end, so readers see either the
    // old list or the new one. Addresses that do not parse are logged and left out.
    std::set<std::string> set;
    for (const auto& s : servers) {
      auto ip = IPAddr::Parse(s);
      if (!ip) {
        logging::Error("bad upstream address {}: {}", s, ip.error().Message());
        continue;
      }
      set.insert(ip->Is4() ? s + ":53" : "[" + s + "]:53");
    }
    // This lock must end with the block: addHostRootZone below takes hostsMu_ again, and doing so
    // while this thread holds it exclusively would deadlock.
    std::unique_lock hl(hostsMu_);
    hostsDNS_ = std::move(set);
  }
  // While the map has a root handler, the host's servers are only remembered. updateMux picks them
  // up from hostsDNS_ when a later map has no catch-all group.
  for (const auto& r : dnsMuxMap_) {
    if (r.domain == ".") {
      logging::Debug("host DNS config changed but the host manager is not ready, ignoring it");
      return;
    }
  }
  logging::Debug("new host DNS servers: {}", joinSpaced(servers));
  addHostRootZone();
}

void DefaultServer::ProbeAvailability() {
  std::vector<std::shared_ptr<chain::HandlerWithStop>> handlers;
  {
    std::lock_guard l(mux_);
    for (const auto& r : dnsMuxMap_) {
      // A handler can stand in several registrations, as localResolver_ does with one per zone;
      // the search makes sure it is probed once.
      if (std::find(handlers.begin(), handlers.end(), r.handler) == handlers.end()) handlers.push_back(r.handler);
    }
  }
  // Each probe starts its exchanges and returns; they complete on the
  // handlers' own strands, so no thread waits for the network here.
  for (const auto& h : handlers) h->ProbeAvailability();
}

std::vector<std::string> DefaultServer::SearchDomains() const {
  std::lock_guard l(mux_);
  std::vector<std::string> out;
  for (const auto& d : currentConfig_.Domains) {
    if (!d.Disabled && !d.MatchOnly) out.push_back(d.Domain);
  }
  return out;
}

// ---- handler groups ----

std::vector<DefaultServer::Registration> DefaultServer::buildLocalHandlerUpdate(
    const std::vector<netmap::CustomZone>& zones, std::vector<netmap::SimpleRecord>& records) {
  std::vector<Registration> out;
  for (const auto& zone : zones) {
    if (zone.Records.empty()) {
      logging::Warn("custom zone {} has no records, ignoring it", zone.Domain);
      continue;
    }
    // All zones share one resolver, so the records of every zone are gathered in a single list,
    // which applyConfiguration then hands over in one Update.
    out.push_back({zone.Domain, localResolver_, kPriorityLocal});
    for (const auto& r : zone.Records) {
      if (r.Class != "IN") {
        logging::Warn("unsupported record class {}", r.Class);
        continue;
      }
      records.push_back(r);
    }
  }
  return out;
}

Result<std::vector<DefaultServer::Registration>> DefaultServer::buildUpstreamHandlerUpdate(
    const netmap::Config& config) {
  // The pointers refer to groups owned by config and are valid only during this call; whatever
  // outlives it must copy the group, as the callbacks do.
  std::map<std::string, std::vector<const netmap::DNSServerGroup*>> byDomain;
  std::vector<std::string> order;  // domains in first-seen order
  auto add = [&](const std::string& d, const netmap::DNSServerGroup* g) {
    auto& v = byDomain[d];
    // An empty list means the domain is new. The order within a domain's list decides priority:
    // groups A, B and C for one domain start at 50 and get 50, 49 and 48.
    if (v.empty()) order.push_back(d);
    v.push_back(g);
  };
  for (const auto& gp : config.DNSServerGroups) {
    if (!gp) continue;
    const auto& g = *gp;
    // A group without nameservers skips the checks below, so it cannot make the whole map fail. It
    // gets no handler in the end, because createHandlersForDomainGroup drops those without
    // upstreams.
    if (g.NameServers.empty()) {
      logging::Warn("ignoring a DNS server group without nameservers");
    } else {
      if (!g.Primary && g.Domains.empty()) return Fail("DNS server group is not primary and has no domains");
      for (const auto& d : g.Domains) {
        if (d.empty()) return Fail("DNS server group has an empty domain");
      }
    }
    // A primary group is registered for the root alone; its own domains, if it has some, get no
    // separate handler.
    if (g.Primary) {
      add(".", &g);
      continue;
    }
    for (const auto& d : g.Domains) {
      if (!d.empty()) add(d, &g);
    }
  }
  std::vector<Registration> out;
  for (const auto& d : order)
    createHandlersForDomainGroup(d, byDomain[d], d == "." ? kPriorityDefault : kPriorityUpstream, out);
  return out;
}

void DefaultServer::createHandlersForDomainGroup(const std::string& domain,
                                                 const std::vector<const netmap::DNSServerGroup*>& groups,
                                                 int startPriority, std::vector<Registration>& out) {
  for (size_t i = 0; i < groups.size(); ++i) {
    // The bands bound the number of groups per domain: match domains use 50 down to 2, which is 49
    // groups, and the root uses 1 down to -99, which is 101. Further groups are dropped, so one
    // band never runs into the next.
    const int priority = startPriority - static_cast<int>(i);
    if (startPriority == kPriorityUpstream && priority <= kPriorityDefault) {
      logging::Warn("domain={} has too many handlers and would reach the default priority band (diff={}), dropping the rest",
                    domain, kPriorityUpstream - kPriorityDefault);
      return;
    }
    if (startPriority == kPriorityDefault && priority <= kPriorityFallback) {
      logging::Warn("domain={} has too many handlers and would reach the fallback priority band (diff={}), dropping the rest",
                    domain, kPriorityDefault - kPriorityFallback);
      return;
    }
    logging::Debug("building a handler for {} at priority {}", domain, priority);
    const netmap::DNSServerGroup& group = *groups[i];
    auto handler = deps_.upstreams(ctx_, domain);
    for (const auto& ns : group.NameServers) {
      if (ns.NSType != netmap::NameServerType::UDP) {
        logging::Warn("nameserver {} uses {} but only {} is supported here, ignoring it", ns.IP.String(),
                      netmap::String(ns.NSType), netmap::String(netmap::NameServerType::UDP));
        continue;
      }
      handler->AddUpstream(upstreamAddress(ns.IP, ns.Port));
    }
    // This handler was not registered anywhere, so it has to be stopped here. Its priority stays
    // unused: if the first of two groups is dropped, the second still gets 49.
    if (handler->UpstreamCount() == 0) {
      handler->Stop();
      logging::Error("DNS server group has no usable nameservers");
      continue;
    }
    // Shared by the two callbacks below: deactivate stores which configuration entries it switched
    // off, and reactivate reads them back.
    auto removals = std::make_shared<std::map<std::string, int>>();
    std::weak_ptr<DefaultServer> self = weak_from_this();
    std::weak_ptr<UpstreamGroup> weakHandler = handler;
    // The callbacks hold the server and the handler weakly. The server owns the handler and the
    // handler owns its callbacks, so strong references would form a cycle and neither would be
    // freed. The group is copied because the map it came from may be gone when they run.
    handler->SetCallbacks(
        [self, group, priority, removals](const std::optional<Error>& err) {
          if (auto s = self.lock()) s->deactivate(group, priority, removals, err);
        },
        [self, group, weakHandler, priority, removals] {
          if (auto s = self.lock()) s->reactivate(group, weakHandler, priority, removals);
        });
    out.push_back({domain, handler, priority});
  }
}

// The new registrations go in before the stale ones come out, so a query
// never meets a chain without this map's handlers.
void DefaultServer::updateMux(std::vector<Registration> registrations) {
  // Normalises the name, so "Corp" and "corp." at the same priority count as one slot when old and
  // new registrations are compared.
  auto key = [](const Registration& r) { return std::make_pair(msg::ToLower(msg::Fqdn(r.domain)), r.priority); };
  std::set<std::pair<std::string, int>> fresh;
  bool hasRoot = false;
  for (const auto& r : registrations) {
    chain_->AddHandler(r.domain, r.handler, r.priority);
    fresh.insert(key(r));
    if (r.domain == ".") hasRoot = true;
  }
  bool hadRoot = false;
  std::vector<std::shared_ptr<chain::HandlerWithStop>> stopped;
  for (const auto& old : dnsMuxMap_) {
    // Removal goes by domain and priority, not by handler. Without this check, an old entry with
    // the same slot as a new one would take out the handler just added above.
    if (!fresh.contains(key(old))) chain_->RemoveHandler(old.domain, old.priority);
    if (old.domain == ".") hadRoot = true;
    // Compared by handler, not by slot: localResolver_ is carried from map to map and must not be
    // stopped while the new map still uses it. The stopped list keeps a handler with several old
    // registrations from being stopped twice.
    const bool kept = std::any_of(registrations.begin(), registrations.end(),
                                  [&](const Registration& r) { return r.handler == old.handler; });
    if (!kept && std::find(stopped.begin(), stopped.end(), old.handler) == stopped.end()) {
      old.handler->Stop();
      stopped.push_back(old.handler);
    }
  }
  // Has to come after the loop, which removes the old map's root handlers; one of them may have
  // held the slot that the host's servers now take.
  if (!hasRoot && hadRoot) addHostRootZone();
  dnsMuxMap_ = std::move(registrations);
}

void DefaultServer::addHostRootZone() {
  std::set<std::string> servers;
  {
    // The set is copied and the lock released before the handler is built and added, so hostsMu_
    // is not held across those calls.
    std::shared_lock l(hostsMu_);
    servers = hostsDNS_;
  }
  if (servers.empty()) {
    logging::Debug("the host reports no DNS servers, so the root zone gets no handler");
    return;
  }
  auto handler = deps_.upstreams(ctx_, ".");
  for (const auto& s : servers) handler->AddUpstream(s);
  // Empty callbacks: when the host's own servers fail, neither the chain nor the host
  // configuration changes, as there is no map group behind this handler to switch off.
  handler->SetCallbacks([](const std::optional<Error>&) {}, [] {});
  // This handler is not entered in dnsMuxMap_, so the root checks in updateMux and
  // OnUpdatedHostDNSServer see only what the map itself registered.
  chain_->AddHandler(".", handler, kPriorityDefault);
}

void DefaultServer::updateDNSServerGroupStates(const netmap::Config& config) {
  if (deps_.recorder == nullptr) return;
  std::vector<peerstatus::NSGroupState> states;
  for (const auto& g : config.DNSServerGroups) {
    if (!g) continue;
    // Each group starts as enabled and without an error, which replaces the states recorded under
    // the previous map.
    states.push_back({GenerateGroupKey(*g), serverTexts(*g), g->Domains, true, std::nullopt});
  }
  deps_.recorder->UpdateDNSStates(std::move(states));
}

void DefaultServer::updateNSState(const netmap::DNSServerGroup& group, const std::optional<Error>& err, bool enabled) {
  if (deps_.recorder == nullptr) return;
  // Reads the whole list, changes one entry and writes all of it back. Holding mux_ in the callers
  // keeps two groups' changes from overwriting each other. If the key is not found, the list goes
  // back as it was.
  auto states = deps_.recorder->GetDNSStates();
  const std::string key = GenerateGroupKey(group);
  for (auto& s : states) {
    if (s.ID == key) {
      s.Enabled = enabled;
      s.Error = err;
      break;
    }
  }
  deps_.recorder->UpdateDNSStates(std::move(states));
}

void DefaultServer::deactivate(const netmap::DNSServerGroup& group, int priority, const std::shared_ptr<std::map<std::string, int>>& removals,
                               const std::optional<Error>& err) {
  std::lock_guard l(mux_);
  const std::string upstreams = joinSpaced(serverTexts(group));
  logging::WithField("upstreams", upstreams).Info("DNS server group timed out, turning it off for now");
  // Maps each zone of the group to its index in currentConfig_.Domains, with -1 for one that has
  // no entry there. Reactivate skips the negative ones.
  std::map<std::string, int> table;
  for (const auto& d : group.Domains) table[toZone(d)] = -1;
  if (group.Primary) {
    table["."] = -1;
    currentConfig_.RouteAll = false;
    chain_->RemoveHandler(".", priority);
  }
  for (size_t i = 0; i < currentConfig_.Domains.size(); ++i) {
    auto& entry = currentConfig_.Domains[i];
    auto it = table.find(entry.Domain);
    if (it == table.end()) continue;
    // The entry is marked and not erased, so the indices stored for this group and for others stay
    // valid.
    entry.Disabled = true;
    chain_->RemoveHandler(entry.Domain, priority);
    it->second = static_cast<int>(i);
  }
  *removals = std::move(table);
  applyHostConfig();
  if (deps_.stateManager != nullptr) {
    if (auto r = deps_.stateManager->PersistState(ctx_); !r)
      logging::WithField("upstreams", upstreams).Error("save DNS state: {}", r.error().Message());
  }
  updateNSState(group, err, false);
}

void DefaultServer::reactivate(const netmap::DNSServerGroup& group, const std::weak_ptr<UpstreamGroup>& handler,
                               int priority, const std::shared_ptr<std::map<std::string, int>>& removals) {
  std::lock_guard l(mux_);
  auto h = handler.lock();
  for (const auto& [domain, index] : *removals) {
    // A new map may have replaced currentConfig_ while the group was off, so a stored index can be
    // out of range or point at another domain. An entry is re-enabled only if the index still fits
    // and the name matches.
    if (index < 0 || static_cast<size_t>(index) >= currentConfig_.Domains.size()) continue;
    auto& entry = currentConfig_.Domains[static_cast<size_t>(index)];
    if (entry.Domain != domain) continue;
    entry.Disabled = false;
    // The handler is held weakly and may be gone by now; it is put back into the chain only if it
    // still exists.
    if (h) chain_->AddHandler(domain, h, priority);
  }
  logging::WithField("upstreams", joinSpaced(serverTexts(group))).Debug("turning the DNS server group back on");
  if (group.Primary) {
    currentConfig_.RouteAll = true;
    if (h) chain_->AddHandler(".", h, priority);
  }
  applyHostConfig();
  updateNSState(group, std::nullopt, true);
}

}  // namespace vl::dns::server
