/*
 * Reads the host's interfaces, routes and default gateways through replaceable readers and
 * compares them with the network of the tunnel address. CheckLocalNetworks takes one view of the
 * host, from the caller's reader or from LocalNetworks over the kernel, stores the conflicts in
 * the recorder and returns a block when one of them must keep the tunnel down. The recorder's
 * answer whether the list changed decides if an event goes out, so repeated checks of an unchanged
 * host only log. A failed read leaves its part of the view empty and the rest is still used.
 * CurrentNetworks condenses an address list into one string that can be compared between readings.
 */
#include "agent/engine/languard/languard.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "agent/hostfacts/hostfacts.h"
#include "agent/traversal/ifdiscovery/ifdiscovery.h"
#include "agent/tunnel/device/device.h"
#include "platform/directnet/directnet.h"
#include "platform/logging/logging.h"

namespace vl::engine::languard {

Error LocalNetworkBlocked::AsError() const { return Error::Wrapping(Message(), ErrLocalNetworkBlocked); }

namespace {

// One netlink socket for the process's readers, opened on first use in the
// namespace of the thread that first reads.
std::shared_ptr<netlink::Links> processLinks() {
  // Held over the test and the assignment below, so two first callers cannot both open a socket.
  static std::mutex mu;
  static std::shared_ptr<netlink::Links> links;
  std::lock_guard l(mu);
  if (!links) {
    auto made = netlink::NetlinkLinks::New();
    // The failure is not stored: `links` stays null and the next call tries to open the socket
    // again.
    if (!made) return nullptr;
    // From here on every caller shares this socket, also a thread that is in another network
    // namespace by then. A reader for another namespace has to bring its own Links.
    links = std::shared_ptr<netlink::Links>(std::move(*made));
  }
  return links;
}

// A given Links wins, and the process socket is then not opened at all.
Result<std::shared_ptr<netlink::Links>> linksOr(const std::shared_ptr<netlink::Links>& given) {
  if (given) return given;
  if (auto l = processLinks()) return l;
  return Fail("open netlink socket");
}

}  // namespace

Result<std::vector<DefaultRoute>> DefaultRoutes(netlink::Links& links) {
  auto routes = links.Routes();
  if (!routes) return Fail(routes.error());
  std::vector<DefaultRoute> out;
  for (const auto& r : *routes) {
    if (!r.Dst.Addr().Unmap().Is4() || r.Dst.Bits() != 0) continue;
    DefaultRoute d{r.Dst, r.Gw, r.Index, {}};
    // A failed name lookup keeps the route. Its name stays empty, and DefaultGateways can still
    // match it by index.
    if (r.Index > 0) {
      if (auto link = links.LinkByIndex(r.Index)) d.Interface = link->Name;
    }
    out.push_back(std::move(d));
  }
  return out;
}

// The lambdas hold a copy of the pointer and choose the socket at each call, so building the
// readers opens nothing and cannot fail. An open error shows up as the result of a read.
HostReaders KernelReaders(std::shared_ptr<netlink::Links> links) {
  HostReaders h;
  h.interfaces = [] { return traversal::ifdiscovery::HostInterfaces(); };
  h.routes = [links]() -> Result<std::vector<Prefix>> {
    auto l = linksOr(links);
    if (!l) return Fail(l.error());
    auto routes = (*l)->Routes();
    if (!routes) return Fail(Wrap("get routes", routes.error()));
    std::vector<Prefix> out;
    out.reserve(routes->size());
    for (const auto& r : *routes) out.push_back(r.Dst);
    return out;
  };
  h.defaultRoutes = [links]() -> Result<std::vector<DefaultRoute>> {
    auto l = linksOr(links);
    if (!l) return Fail(l.error());
    return DefaultRoutes(**l);
  };
  return h;
}

std::optional<netconflict::InterfaceNet> IPv4Network(const std::string& name, const Prefix& addr) {
  if (!addr.IsValid()) return std::nullopt;
  const IPAddr ip = addr.Addr().Unmap();
  if (!ip.Is4() || ip.IsLoopback() || ip.IsLinkLocalUnicast()) return std::nullopt;
  int bits = addr.Bits();
  if (addr.Addr().Is6()) bits -= 96;  // an IPv4-mapped address with a 128-bit mask
  if (bits < 0 || bits > 32) return std::nullopt;
  // The host bits stay in the prefix: DefaultGateways needs the address itself, and LocalNetworks
  // masks where it needs the network.
  return netconflict::InterfaceNet{name, Prefix(ip, bits)};
}

namespace {

// Up interfaces only.
std::vector<ice::Interface> upInterfaces(const std::vector<ice::Interface>& all) {
  std::vector<ice::Interface> out;
  for (const auto& i : all) {
    if (i.up) out.push_back(i);
  }
  return out;
}

// `value` is empty whenever `err` is set, so callers can log the error at their own level and go
// on with the list.
struct ReadInterfaces {
  std::vector<ice::Interface> value;
  std::optional<Error> err;
};

ReadInterfaces readInterfaces(const HostReaders& host) {
  // Calling an empty std::function would throw, so a missing reader is turned into an ordinary
  // read error.
  if (!host.interfaces) return {{}, Error("no interface reader")};
  auto all = host.interfaces();
  if (!all) return {{}, all.error()};
  return {upInterfaces(*all), std::nullopt};
}

}  // namespace

std::vector<netconflict::Gateway> DefaultGateways(std::string_view iface, const IPAddr& tunnelIP,
                                                  const std::vector<ice::Interface>& interfaces,
                                                  const std::vector<DefaultRoute>& routes) {
  std::vector<IPAddr> own;
  // Added separately because the interface list may not show it, for instance while the tunnel
  // interface is down or has no address yet.
  if (tunnelIP.IsValid()) own.push_back(tunnelIP.Unmap());
  std::optional<int> tunnelIndex;
  for (const auto& i : interfaces) {
    if (!iface.empty() && i.name == iface) tunnelIndex = i.index;
    for (const auto& a : i.addrs) {
      if (auto n = IPv4Network(i.name, a)) own.push_back(n->Prefix.Addr());
    }
  }
  std::vector<netconflict::Gateway> out;
  for (const auto& r : routes) {
    const IPAddr gw = r.Gw.Unmap();
    if (!gw.Is4() || gw.IsUnspecified()) continue;
    if (std::find(own.begin(), own.end(), gw) != own.end()) continue;
    // Name and index are both tried because either can be missing: the name when its lookup
    // failed, the tunnel's index when its interface is not listed as up. A route with neither
    // cannot be tied to the tunnel and is kept.
    if (r.Index > 0 || !r.Interface.empty()) {
      if (!iface.empty() && r.Interface == iface) continue;
      if (tunnelIndex && r.Index == *tunnelIndex) continue;
    }
    out.push_back({gw, r.Interface});
  }
  return out;
}

netconflict::Local LocalNetworks(const HostReaders& host, std::string_view iface, const IPAddr& tunnelIP) {
  auto ifs = readInterfaces(host);
  if (ifs.err) logging::Warn("local network check: cannot list the interfaces: {}", ifs.err->Message());
  std::vector<Prefix> tableRoutes;
  if (host.routes) {
    if (auto r = host.routes()) {
      tableRoutes = std::move(*r);
    } else {
      logging::Warn("local network check: cannot read the routing table: {}", r.error().Message());
    }
  }
  std::vector<DefaultRoute> defaults;
  if (host.defaultRoutes) {
    if (auto r = host.defaultRoutes()) {
      defaults = std::move(*r);
    } else {
      logging::Warn("local network check: cannot read the default routes: {}", r.error().Message());
    }
  }

  netconflict::Local local;
  // Has to be complete before the table routes are filtered, which is why the interfaces are
  // walked first.
  std::vector<Prefix> tunnelNets;
  for (const auto& i : ifs.value) {
    for (const auto& a : i.addrs) {
      auto n = IPv4Network(i.name, a);
      if (!n) continue;
      if (i.name == iface) {
        tunnelNets.push_back(n->Prefix.Masked());
      } else {
        local.Interfaces.push_back(std::move(*n));
      }
    }
  }
  for (const auto& r : tableRoutes) {
    if (std::find(tunnelNets.begin(), tunnelNets.end(), r.Masked()) != tunnelNets.end()) continue;
    local.Routes.push_back(r);
  }
  local.Gateways = DefaultGateways(iface, tunnelIP, ifs.value, defaults);
  return local;
}

// Applies the same gateway filter as LocalNetworks but skips the full routing table. An empty
// result can mean a failed read as well as a host without gateways. Without the interface list,
// the filter still knows the tunnel's address and name.
std::vector<netconflict::Gateway> CurrentGateways(const HostReaders& host, std::string_view iface,
                                                  const IPAddr& tunnelIP) {
  auto ifs = readInterfaces(host);
  if (ifs.err) logging::Debug("local network guard: cannot list the interfaces: {}", ifs.err->Message());
  if (!host.defaultRoutes) return {};
  auto defaults = host.defaultRoutes();
  if (!defaults) {
    logging::Debug("local network guard: {}", defaults.error().Message());
    return {};
  }
  return DefaultGateways(iface, tunnelIP, ifs.value, *defaults);
}

std::optional<LocalNetworkBlocked> CheckLocalNetworks(peerstatus::Status& recorder, std::string_view iface,
                                                      std::string_view tunnelAddress,
                                                      const LocalNetworkReader& reader) {
  if (directnet::NetstackEnabled()) {
    // Clears what an earlier check recorded, which would otherwise still be shown as current.
    recorder.SetNetworkConflicts({});
    return std::nullopt;
  }
  auto addr = tunnel::device::ParseWGAddress(tunnelAddress);
  if (!addr) {
    recorder.SetNetworkConflicts({});
    return std::nullopt;
  }
  const Prefix range = addr->Network;
  netconflict::Local local = reader ? reader(iface, addr->IP) : LocalNetworks(KernelReaders(), iface, addr->IP);
  const auto conflicts = netconflict::Find(range, local);
  // Stored before the decision below, so the recorder holds the full list for a blocked attempt
  // too.
  const bool changed = recorder.SetNetworkConflicts(conflicts);

  // The block is returned on each attempt while the gateway is in the range; `changed` only
  // chooses between an error with an event and a plain log line.
  if (auto gw = netconflict::FirstBlocking(conflicts)) {
    const std::string gwText = gw->Network.Addr().String();
    if (changed) {
      logging::Error("the tunnel stays down: {}", gw->Message());
      recorder.PublishEvent(
          peerstatus::EventLevel::Critical, peerstatus::EventArea::Network,
          "Not connected: the default gateway is inside the organization network range",
          fmt::format("Veltrana is not connected because the default gateway {} is inside the organization network "
                      "range {}. Your Internet connection is not changed. Join another network or ask an "
                      "administrator to change the range.",
                      gwText, range.String()),
          {{"range", range.String()}, {"gateway", gwText}, {"interface", gw->Interface}});
    } else {
      logging::Info("the tunnel stays down while the default gateway {} is inside the organization network range {}",
                    gwText, range.String());
    }
    return LocalNetworkBlocked{*gw};
  }

  if (!conflicts.empty()) {
    // With twelve conflicts, ten are shown and `more` is 2, so the labels end in "and 2 more"
    // while the event's count says 12.
    const auto shown = netconflict::Shown(conflicts);
    std::vector<std::string> labels;
    for (const auto& c : shown.shown) {
      logging::Warn("local network overlap: {}", c.Message());
      labels.push_back(c.Label());
    }
    if (shown.more > 0) {
      logging::Warn("local network overlap: {} more local networks overlap the organization network range {}, {} in total",
                    shown.more, range.String(), conflicts.size());
      labels.push_back(fmt::format("and {} more", shown.more));
    }
    if (changed) {
      recorder.PublishEvent(
          peerstatus::EventLevel::Warning, peerstatus::EventArea::Network,
          "A local network overlaps the organization network range",
          fmt::format("A network of this device overlaps the organization network range {}, so some devices may not "
                      "be reachable. Run \"veltrana info\" for details.",
                      range.String()),
          {{"range", range.String()},
           {"networks", fmt::format("{}", fmt::join(labels, ", "))},
           {"count", std::to_string(conflicts.size())}});
    }
  } else if (changed) {
    logging::Info("no local network overlaps the organization network range {} any more", range.String());
  }
  return std::nullopt;
}

// A missing reader, a failed read and a device without usable addresses all give the same empty
// text.
std::string CurrentNetworks(const std::function<Result<std::vector<Prefix>>()>& addresses) {
  if (!addresses) return {};
  auto list = addresses();
  if (!list) {
    logging::Debug("cannot list the network addresses of this device: {}", list.error().Message());
    return {};
  }
  std::vector<std::string> texts;
  for (const auto& p : *list) {
    if (!p.IsValid()) continue;
    const IPAddr ip = p.Addr().Unmap();
    if (ip.IsLinkLocalUnicast() || ip.IsLoopback()) continue;
    texts.push_back(p.String());
  }
  // std::unique removes only neighbouring duplicates, so the sort must come first. It also makes
  // the text independent of the order in which addresses were listed.
  std::sort(texts.begin(), texts.end());
  texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
  return fmt::format("{}", fmt::join(texts, ","));
}

Result<std::vector<Prefix>> DeviceAddresses() {
  auto list = hostfacts::NetworkAddresses();
  if (!list) return Fail(list.error());
  std::vector<Prefix> out;
  out.reserve(list->size());
  for (const auto& a : *list) {
    auto p = Prefix::Parse(a.NetIP);
    // One address that does not parse fails the whole call, so a caller does not get a shortened
    // list that looks like a change.
    if (!p) return Fail(Wrap(fmt::format("address {}", a.NetIP), p.error()));
    out.push_back(*p);
  }
  return out;
}

}  // namespace vl::engine::languard
