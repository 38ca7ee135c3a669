/*
 * Reads and edits the kernel's route table through netlink and reports changes to it. Table turns
 * a prefix and next hop into a route row for adding and deleting, and turns listed rows back into
 * routes, next hops or plain prefixes. The plain prefixes are cached and serve IsAddrRouted. A
 * zone on a link-local address is written as the interface index, so next hops read here can be
 * passed back in. A route monitor gets its events on the Table's strand and queues them for Next;
 * the callback uses the Table, so monitors have to be stopped before the Table goes away.
 */
#include "agent/routing/routetable/routetable.h"

#include <fmt/format.h>
#include <linux/rtnetlink.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <map>

#include "platform/core/text.h"
#include "platform/envnames/envnames.h"
#include "platform/logging/logging.h"

namespace vl::routing::routetable {

// Interfaces are compared by index only, so a renamed interface still gives an equal next hop. A
// next hop with an interface never equals one without.
bool Nexthop::Equal(const Nexthop& o) const {
  if (IP != o.IP) return false;  // address and zone
  if (Intf.has_value() != o.Intf.has_value()) return false;
  return !Intf || Intf->Index == o.Intf->Index;
}

std::string Nexthop::String() const {
  if (!Intf) return IP.String();
  if (!IP.IsValid()) return fmt::format("no-ip @ {} ({})", Intf->Index, Intf->Name);
  return fmt::format("{} @ {} ({})", IP.String(), Intf->Index, Intf->Name);
}

// Shows only the largest whole unit, rounded down: 90 gives "1m", 3599 gives "59m" and 86400 gives
// "1d".
std::string AgeText(int64_t s) {
  if (s <= 0) return "0s";
  if (s < 60) return fmt::format("{}s", s);
  if (s < 3600) return fmt::format("{}m", s / 60);
  if (s < 86400) return fmt::format("{}h", s / 3600);
  return fmt::format("{}d", s / 86400);
}

// A number that is not in the table stays visible, as in "unknown-200".
std::string ProtocolText(int p) {
  static const std::map<int, std::string_view> kNames = {
      {RTPROT_UNSPEC, "unspec"}, {RTPROT_REDIRECT, "redirect"}, {RTPROT_KERNEL, "kernel"}, {RTPROT_BOOT, "boot"},
      {RTPROT_STATIC, "static"}, {RTPROT_RA, "ra"},             {RTPROT_DHCP, "dhcp"},     {RTPROT_ZEBRA, "zebra"},
      {RTPROT_BIRD, "bird"},     {RTPROT_BGP, "bgp"},           {RTPROT_OSPF, "ospf"},     {RTPROT_RIP, "rip"},
      {RTPROT_ISIS, "isis"},     {RTPROT_BABEL, "babel"},
  };
  if (auto it = kNames.find(p); it != kNames.end()) return std::string(it->second);
  return fmt::format("unknown-{}", p);
}

std::string TypeText(int t) {
  static const std::map<int, std::string_view> kNames = {
      {RTN_UNSPEC, "unspec"},       {RTN_UNICAST, "unicast"},         {RTN_LOCAL, "local"},
      {RTN_BROADCAST, "broadcast"}, {RTN_ANYCAST, "anycast"},         {RTN_MULTICAST, "multicast"},
      {RTN_BLACKHOLE, "blackhole"}, {RTN_UNREACHABLE, "unreachable"}, {RTN_PROHIBIT, "prohibit"},
      {RTN_THROW, "throw"},         {RTN_NAT, "nat"},
  };
  if (auto it = kNames.find(t); it != kNames.end()) return std::string(it->second);
  return fmt::format("unknown-{}", t);
}

bool IsIPv4DefaultRoute(const Prefix& p) {
  if (!p.IsValid()) return false;
  Prefix v4 = p;
  if (p.Addr().Is6()) {
    if (!p.Addr().Is4In6() || p.Bits() < 96) return false;
    v4 = Prefix(p.Addr().Unmap(), p.Bits() - 96);
  }
  const Prefix m = v4.Masked();
  return m == *Prefix::Parse("0.0.0.0/0") || m == *Prefix::Parse("0.0.0.0/1") || m == *Prefix::Parse("128.0.0.0/1");
}

Coverage RoutedBy(const IPAddr& addr, const std::vector<Prefix>& tunnel, const std::vector<Prefix>& host) {
  auto inHost = [&](const Prefix& p) { return std::find(host.begin(), host.end(), p) != host.end(); };
  const IPAddr a = addr.WithZone("");
  std::optional<Prefix> taken;
  auto consider = [&](const Prefix& p) {
    // A /0 would match every address of its family and say nothing about a specific route, so it
    // is left out; a /1 still counts.
    if (!p.IsValid() || p.Bits() == 0 || !p.Contains(a)) return;
    if (!taken || p.Bits() > taken->Bits()) taken = p;
  };
  for (const auto& p : tunnel) consider(p);
  for (const auto& p : host) consider(p);
  if (!taken) return {};
  // A prefix present in both sets counts as the host's, because the tunnel is then not its only
  // source.
  const bool inTunnelSet = std::find(tunnel.begin(), tunnel.end(), *taken) != tunnel.end() && !inHost(*taken);
  return {inTunnelSet, *taken};
}

namespace {

// IPv4 link-local addresses are left out, as zones exist only for IPv6.
bool linkLocal(const IPAddr& a) { return a.Is6() && (a.IsLinkLocalUnicast() || a.IsLinkLocalMulticast()); }

// The interface's index as the zone of a link-local IPv6 address.
IPAddr addZone(IPAddr a, int index) {
  // Index 0 means no interface, and a zone already present is kept. With index 3, fe80::1 becomes
  // fe80::1%3.
  if (index != 0 && a.Zone().empty() && linkLocal(a)) return a.WithZone(std::to_string(index));
  return a;
}

// The whole zone must be a decimal number: "3" gives 3, while "eth0", "3x" and an empty zone give
// nothing. The upper bound keeps the cast to int from overflowing.
std::optional<int> zoneIndex(const std::string& zone) {
  uint32_t v = 0;
  auto [p, ec] = std::from_chars(zone.data(), zone.data() + zone.size(), v);
  if (ec != std::errc() || p != zone.data() + zone.size() || v > INT32_MAX) return std::nullopt;
  return static_cast<int>(v);
}

Interface toInterface(const netlink::Link& l) {
  return Interface{l.Index, l.MTU, l.Name, l.HardwareAddr, l.Flags};
}

}  // namespace

// A null clock selects the system clock, and a null executor selects a default-constructed strand.
Table::Table(std::shared_ptr<netlink::RouteTable> routes, std::shared_ptr<netlink::Links> links, Timings timings,
             Clock* clock, Executor* notify)
    : routes_(std::move(routes)),
      links_(std::move(links)),
      timings_(timings),
      clock_(clock != nullptr ? clock : &SystemClock::Get()),
      strand_(notify != nullptr ? std::make_unique<Strand>(*notify) : std::make_unique<Strand>()) {}

// Monitor callbacks run on the strand and read links_, so it is closed before any member is
// destroyed.
Table::~Table() { strand_->Close(); }

std::optional<Interface> Table::lookupInterface(int index) {
  if (index <= 0) return std::nullopt;
  auto l = links_->LinkByIndex(index);
  if (!l) return std::nullopt;
  return toInterface(*l);
}

// Always returns an interface: if the lookup fails, only the index is filled in, which is enough
// to name the link in a route row.
Interface Table::InterfaceOf(int index) {
  if (auto i = lookupInterface(index)) return *i;
  Interface i;
  i.Index = index;
  return i;
}

Result<void> Table::AddToRouteTable(const Prefix& prefix, const Nexthop& nexthop) {
  logging::Debug("adding the route for {} through {}", prefix.String(), nexthop.String());
  try {
    Nexthop nh = nexthop;
    // An explicit interface takes precedence over the zone. Without one, fe80::1%3 selects
    // interface 3, and a zone that is not a number is an error, since the link would be unknown.
    if (nh.IP.IsValid() && !nh.IP.Zone().empty() && !nh.Intf) {
      auto idx = zoneIndex(nh.IP.Zone());
      if (!idx) {
        return Fail(Error(fmt::format("invalid zone: the zone {} is not an interface index", vl::Quote(nh.IP.Zone()))));
      }
      nh.Intf = InterfaceOf(*idx);
    }
    if (!prefix.IsValid()) return Fail(Error("setup route entry: set destination prefix: invalid address family"));
    netlink::RouteRow row;
    row.Dst = prefix;
    row.Metric = 1;
    if (nh.Intf) row.Index = nh.Intf->Index;
    if (nh.IP.IsValid()) {
      // The row's index already names the link, so the gateway is stored without its zone.
      row.Gw = nh.IP.WithZone("");
      // One of the interface's own addresses stands for "on this link".
      if (row.Index != 0) {
        if (auto addrs = links_->Addresses(row.Index)) {
          for (const auto& a : *addrs) {
            if (a.Addr().Unmap() == row.Gw.Unmap()) row.Gw = IPAddr();
          }
        }
      }
    }
    return routes_->AddRoute(row);
  } catch (const std::exception& e) {
    return Fail(Error(fmt::format("adding a route panicked: {} (stack: not kept)", e.what())));
  }
}

// The index and gateway are worked out as in AddToRouteTable, including dropping a gateway that is
// the interface's own address. The two must be changed together, or a route added with a next hop
// might not be found again with the same one. Here a zone that is not an index is no error; the
// index is just not set.
Result<void> Table::RemoveFromRouteTable(const Prefix& prefix, const Nexthop& nexthop) {
  logging::Debug("removing the route for {} through {}", prefix.String(), nexthop.String());
  try {
    if (!prefix.IsValid()) return Fail(Error("setup route entry: set destination prefix: invalid address family"));
    netlink::RouteRow row;
    row.Dst = prefix;
    if (nexthop.Intf) {
      row.Index = nexthop.Intf->Index;
    } else if (nexthop.IP.IsValid() && !nexthop.IP.Zone().empty()) {
      if (auto idx = zoneIndex(nexthop.IP.Zone())) row.Index = *idx;
    }
    if (nexthop.IP.IsValid()) {
      row.Gw = nexthop.IP.WithZone("");
      if (row.Index != 0) {
        if (auto addrs = links_->Addresses(row.Index)) {
          for (const auto& a : *addrs) {
            if (a.Addr().Unmap() == row.Gw.Unmap()) row.Gw = IPAddr();
          }
        }
      }
    }
    auto r = routes_->DeleteRoute(row);
    // This is ESRCH, the kernel's answer when no route matches. It is still returned as an error,
    // with added context.
    if (!r && Is(r.error(), std::errc::no_such_process)) return Fail(Wrap("get route entry", r.error()));
    return r;
  } catch (const std::exception& e) {
    return Fail(Error(fmt::format("deleting a route panicked: {} (stack: not kept)", e.what())));
  }
}

Result<std::vector<Prefix>> Table::GetRoutesFromTable() {
  // The lock is held during the table read too, so callers arriving together wait for one read and
  // then share its result.
  std::lock_guard l(cacheMu_);
  const bool noCache = envnames::Get("VL_NO_ROUTE_CACHE") == "true";
  // Taken before the table is read, so the cached copy is never counted as younger than it is.
  const MonoTime now = clock_->Now();
  // A copy is reused only while it is younger than cacheAge, so a change may show up here that
  // much later. Setting the variable to "true" forces a fresh read. A failed read leaves the
  // earlier copy and its time in place.
  if (!noCache && cacheTime_ && now - *cacheTime_ < timings_.cacheAge) return cache_;
  auto routes = GetRoutes();
  if (!routes) return Fail(Wrap("get routes", routes.error()));
  std::vector<Prefix> out;
  out.reserve(routes->size());
  for (const auto& r : *routes) out.push_back(r.Dst);
  cache_ = out;
  cacheTime_ = now;
  return out;
}

Result<std::vector<Route>> Table::GetRoutes() {
  auto rows = routes_->ListRoutes();
  if (!rows) return Fail(rows.error());
  // Many routes share an interface, so each index is looked up once per call. A failed lookup is
  // remembered too, as an empty entry.
  std::map<int, std::optional<Interface>> seen;
  std::vector<Route> out;
  for (const auto& row : *rows) {
    // Local, broadcast, blackhole and other special rows are left out, so prefixes from
    // GetRoutesFromTable are unicast destinations only.
    if (row.Type != RTN_UNICAST) continue;
    Route r;
    r.Dst = row.Dst;
    if (row.Index != 0) {
      auto it = seen.find(row.Index);
      if (it == seen.end()) it = seen.emplace(row.Index, lookupInterface(row.Index)).first;
      r.Intf = it->second ? it->second : std::optional<Interface>(Interface{row.Index, 0, {}, {}, 0});
    }
    r.Gw = addZone(row.Gw, row.Index);
    out.push_back(std::move(r));
  }
  return out;
}

// Unlike GetRoutes, this keeps rows of every type and names the type in the result; only rows
// without a valid destination are skipped.
Result<std::vector<DetailedRoute>> Table::GetDetailedRoutesFromTable() {
  auto rows = routes_->ListRoutes();
  if (!rows) return Fail(Wrap("list the route table", rows.error()));
  std::map<int, Interface> seen;
  std::vector<DetailedRoute> out;
  for (const auto& row : *rows) {
    if (!row.Dst.IsValid()) continue;
    DetailedRoute d;
    d.Dst = row.Dst;
    d.Gw = addZone(row.Gw, row.Index);
    if (row.Index != 0) {
      auto it = seen.find(row.Index);
      if (it == seen.end()) {
        Interface i;
        if (auto found = lookupInterface(row.Index)) {
          i = *found;
        } else {
          i.Index = row.Index;
          // An interface that cannot be found gets a made-up name, such as "index-7" for index 7.
          i.Name = fmt::format("index-{}", row.Index);
        }
        it = seen.emplace(row.Index, std::move(i)).first;
      }
      d.Intf = it->second;
    }
    d.Metric = static_cast<int>(row.Metric);
    d.InterfaceIndex = row.Index;
    d.Protocol = ProtocolText(row.Protocol);
    d.Scope = AgeText(0);
    d.Type = TypeText(row.Type);
    out.push_back(std::move(d));
  }
  return out;
}

Result<std::vector<Route>> Table::GetDefaultRoutes() {
  auto rows = GetDetailedRoutesFromTable();
  if (!rows) return Fail(rows.error());
  std::vector<Route> out;
  for (auto& d : *rows) {
    // Moves only the Route part out of the detailed row, which is not used afterwards.
    if (IsIPv4DefaultRoute(d.Dst)) out.push_back(static_cast<Route&&>(d));
  }
  return out;
}

Result<Nexthop> Table::GetNextHop(const IPAddr& addr) {
  // Starts as a failure, so a table without a matching default route ends in the error branch
  // below.
  Result<netlink::BestRoute> best = Fail(Error("no default route"));
  if (addr.IsValid() && addr.IsUnspecified()) {
    // The kernel answers a lookup of the unspecified address with its local
    // route: the default route of lowest metric stands in.
    const bool v4 = addr.Unmap().Is4();
    if (auto rows = routes_->ListRoutes()) {
      const netlink::RouteRow* pick = nullptr;
      for (const auto& r : *rows) {
        if (r.Type != RTN_UNICAST || r.Dst.Bits() != 0 || r.Dst.Addr().Is4() != v4) continue;
        // Only a strictly lower metric replaces the pick, so on a tie the row listed first stays.
        // The pointer refers into rows, and its values are copied into best before rows goes out
        // of scope.
        if (pick == nullptr || r.Metric < pick->Metric) pick = &r;
      }
      if (pick != nullptr) best = netlink::BestRoute{pick->Index, pick->Gw, pick->PrefSrc};
    } else {
      best = Fail(rows.error());
    }
  } else {
    best = routes_->Lookup(addr);
  }
  if (!best) {
    logging::Debug("route lookup for {}: {}", addr.String(), best.error().Message());
    // The cause goes only to the log; callers see the same error for each failed lookup and can
    // compare against it.
    return Fail(ErrRouteNotFound);
  }
  std::optional<Interface> intf;
  if (best->Index != 0) intf = InterfaceOf(best->Index);
  logging::Debug("route lookup for {}: interface {}, gateway {}, source {}", addr.String(),
                 intf ? intf->Name : std::string("<nil>"), best->Gw.String(), best->Src.String());
  // With neither a gateway nor a source address, the interface alone describes the hop.
  if (!best->Gw.IsValid() && !best->Src.IsValid()) return Nexthop{IPAddr(), intf};
  IPAddr chosen = best->Gw;
  if (!chosen.IsValid()) {
    logging::Debug("{} has no gateway, using source address {} as the next hop", addr.String(), best->Src.String());
    // If this address is one of the interface's own, AddToRouteTable turns it back into a route
    // without a gateway.
    chosen = best->Src;
  }
  chosen = chosen.Unmap();
  if (intf && linkLocal(chosen)) {
    // The zone is the index rather than the name, the form that zoneIndex can read back.
    chosen = chosen.WithZone(std::to_string(intf->Index));
    logging::Trace("set zone {} on {}", chosen.Zone(), chosen.String());
  }
  return Nexthop{chosen, intf};
}

Coverage Table::IsAddrRouted(const IPAddr& addr, const std::vector<Prefix>& tunnel) {
  auto host = GetRoutesFromTable();
  // A failed read gives the same empty result as an address that no prefix covers; only the log
  // tells them apart.
  if (!host) {
    logging::Error("read host routes: {}", host.error().Message());
    return {};
  }
  return RoutedBy(addr, tunnel, *host);
}

// ---- route changes ----

struct RouteMonitor::State {
  // The event callback holds its own pointer to this state, so a late event can still read it
  // after the monitor is gone.
  explicit State(Context c) : ctx(std::move(c)) {}
  Context ctx;
  std::atomic<bool> done{false};
};

// Destroying the monitor ends its subscription, also when the caller never called Stop.
RouteMonitor::~RouteMonitor() { (void)Stop(); }

Result<RouteUpdate> RouteMonitor::Next(const Context& ctx) { return queue_->Receive(ctx); }

// The subscription is still null if NewRouteMonitor could not subscribe and destroys its
// half-built monitor.
Result<void> RouteMonitor::Stop() {
  // Closing the subscription waits for a running hand-over; a change that
  // comes after finds the monitor done and is dropped.
  if (events_) events_->Close();
  state_->done.store(true);
  queue_->Close();
  return {};
}

// The callback shares the queue and state but does not hold the monitor. An empty wanted lets
// every prefix through, and onQueued runs on the strand, so a slow one delays later events.
Result<std::unique_ptr<RouteMonitor>> Table::NewRouteMonitor(const Context& ctx, std::function<void()> onQueued,
                                                             std::function<bool(const Prefix&)> wanted) {
  if (auto err = ctx.Err()) return Fail(*err);
  std::unique_ptr<RouteMonitor> m(new RouteMonitor());
  m->queue_ = std::make_shared<BoundedQueue<RouteUpdate>>(RouteMonitor::kQueueSize);
  m->state_ = std::make_shared<RouteMonitor::State>(ctx);
  auto onEvent = [this, q = m->queue_, st = m->state_, onQueued = std::move(onQueued),
                  wanted = std::move(wanted)](const netlink::RouteEvent& e) {
    if (st->done.load() || st->ctx.Done()) return;
    // Filtering comes first, which spares unwanted prefixes the interface lookup.
    if (wanted && !wanted(e.Row.Dst)) return;
    RouteUpdate u;
    if (e.Deleted) {
      u.Type = RouteUpdateType::Deleted;
    } else {
      u.Type = e.Replaced ? RouteUpdateType::Changed : RouteUpdateType::Added;
    }
    std::optional<Interface> intf;
    if (e.Row.Index != 0) {
      // The link may already be gone when the event arrives, for instance when its routes were
      // removed with it. The update is still sent, with the index as the only detail.
      intf = lookupInterface(e.Row.Index);
      if (!intf) {
        logging::Warn("no interface found at index {}: {}", e.Row.Index, "no such network interface");
        intf = Interface{e.Row.Index, 0, {}, {}, 0};
      }
    }
    logging::Trace("route notification: {} via {} on interface {}", e.Row.Dst.String(), e.Row.Gw.String(),
                   intf ? intf->Name : std::string("<nil>"));
    u.Destination = e.Row.Dst;
    u.NextHop = Nexthop{addZone(e.Row.Gw, e.Row.Index), intf};
    // TrySend does not wait, so a full queue loses the change instead of holding up the strand.
    // onQueued runs only for an update that was accepted, and a refusal caused by Stop closing the
    // queue is not logged as a loss.
    if (q->TrySend(std::move(u))) {
      if (onQueued) onQueued();
    } else if (!st->done.load()) {
      logging::Warn("route change queue is full, this notification is lost");
    }
  };
  // Events may arrive before events_ is assigned; the queue and state they need are already set
  // up.
  auto events = routes_->Watch(*strand_, std::move(onEvent));
  if (!events) return Fail(Wrap("subscribe to route changes", events.error()));
  m->events_ = std::move(*events);
  return m;
}

}  // namespace vl::routing::routetable
