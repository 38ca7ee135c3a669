/*
 * Compares one IPv4 range with a snapshot of gateways, interface networks and routes, and words
 * each overlap for the user. Find converts entries to IPv4, dropping those that have no IPv4 form,
 * and collects them in three passes; the route pass depends on what the interface pass has
 * reported. Each Conflict carries the masked range, so Label and Message need no other input. No
 * state is kept between calls.
 */
#include "agent/netconflict/netconflict.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

namespace vl::netconflict {
namespace {

constexpr size_t kMaxShown = 10;

std::optional<IPAddr> toV4(const IPAddr& a) {
  const IPAddr u = a.Unmap();
  if (!u.Is4()) return std::nullopt;
  return u;
}

// A masked IPv4 prefix; an IPv4-mapped IPv6 prefix counts from length 96.
std::optional<Prefix> toV4(const Prefix& p) {
  if (!p.IsValid()) return std::nullopt;
  const IPAddr& a = p.Addr();
  if (a.Is4()) return p.Masked();
  if (!a.Is4In6() || p.Bits() < 96) return std::nullopt;
  return Prefix(a.Unmap(), p.Bits() - 96).Masked();
}

void sortConflicts(std::vector<Conflict>& list) {
  std::stable_sort(list.begin(), list.end(), [](const Conflict& a, const Conflict& b) {
    if (a.Network.Addr() != b.Network.Addr()) return a.Network.Addr() < b.Network.Addr();
    if (a.Network.Bits() != b.Network.Bits()) return a.Network.Bits() < b.Network.Bits();
    return a.Interface < b.Interface;
  });
}

std::string on(const Conflict& c) {
  return c.Interface.empty() ? std::string() : " on " + c.Interface;
}

}  // namespace

std::vector<Conflict> Find(const Prefix& rawRange, const Local& local) {
  if (!rawRange.IsValid() || !rawRange.Addr().Is4()) return {};
  const Prefix range = rawRange.Masked();

  std::vector<Conflict> gateways, interfaces, routes;
  std::set<IPAddr> seenGateways;
  std::set<Prefix> reported;

  for (const Gateway& g : local.Gateways) {
    auto addr = toV4(g.Addr);
    // The insert comes last, so only gateways inside the range are remembered; an address listed
    // for two interfaces is reported once, under the first.
    if (!addr || !range.Contains(*addr) || !seenGateways.insert(*addr).second) continue;
    gateways.push_back({std::string(KindGateway), Prefix(*addr, 32), g.Interface, range});
  }
  for (const InterfaceNet& i : local.Interfaces) {
    auto p = toV4(i.Prefix);
    if (!p || reported.contains(*p) || !p->Overlaps(range)) continue;
    reported.insert(*p);
    interfaces.push_back({std::string(KindInterface), *p, i.Name, range});
  }
  for (const Prefix& r : local.Routes) {
    auto p = toV4(r);
    // Lengths 0 and 1 are the default route and its two halves, which overlap a range just by
    // being so wide. The shared set also drops a route equal to a reported interface network.
    if (!p || reported.contains(*p) || p->Bits() <= 1 || !p->Overlaps(range)) continue;
    // A network no longer than the route that holds its first address holds all of it. Searching
    // the reported interfaces is enough: an interface network around a route that overlaps the
    // range overlaps it too.
    const bool insideInterface = std::any_of(interfaces.begin(), interfaces.end(), [&](const Conflict& c) {
      return c.Network.Bits() <= p->Bits() && c.Network.Contains(p->Addr());
    });
    if (insideInterface) continue;
    reported.insert(*p);
    routes.push_back({std::string(KindRoute), *p, std::string(), range});
  }

  sortConflicts(gateways);
  sortConflicts(interfaces);
  sortConflicts(routes);
  // Gateways lead, so when Shown cuts a long list the blocking entries are the last to go.
  std::vector<Conflict> out = std::move(gateways);
  out.insert(out.end(), interfaces.begin(), interfaces.end());
  out.insert(out.end(), routes.begin(), routes.end());
  return out;
}

std::optional<Conflict> FirstBlocking(const std::vector<Conflict>& conflicts) {
  for (const auto& c : conflicts) {
    if (c.Blocking()) return c;
  }
  return std::nullopt;
}

ShownConflicts Shown(const std::vector<Conflict>& conflicts) {
  ShownConflicts out;
  const size_t n = std::min(conflicts.size(), kMaxShown);
  out.shown.assign(conflicts.begin(), conflicts.begin() + static_cast<std::ptrdiff_t>(n));
  out.more = conflicts.size() - n;
  return out;
}

std::string Conflict::Label() const {
  if (Kind == KindGateway) return "gateway " + Network.Addr().String() + on(*this);
  return Network.String() + on(*this);
}

std::string Conflict::Message() const {
  if (Kind == KindGateway) {
    return fmt::format(
        "The default gateway {}{} is inside the organization network range {}. Veltrana stays disconnected so that "
        "your Internet connection keeps working. Join another network or ask an administrator to change the range. "
        "Veltrana tries again by itself.",
        Network.Addr().String(), on(*this), Range.String());
  }
  std::string subject, hosts, state;
  if (Kind == KindRoute) {
    subject = fmt::format("The route {}{}", Network.String(), on(*this));
    hosts = "hosts reached through that route";
    state = "this route is in place";
  } else {
    subject = fmt::format("The local network {}{}", Network.String(), on(*this));
    hosts = "hosts of that network";
    state = "this network is in use";
  }
  // Overlapping masked prefixes are either equal or one contains the other, so lengths decide the
  // rest. Equality goes first, or it would fall through to the "contains" wording. For a /10
  // range, a /24 network is inside and a /8 contains it.
  if (Network == Range) {
    return fmt::format(
        "{} is the same as the organization network range. Devices of the organization and {} may not be reachable.",
        subject, hosts);
  }
  if (Range.Bits() < Network.Bits()) {
    return fmt::format(
        "{} is inside the organization network range {}. Devices of the organization with an address in {} cannot "
        "be reached through Veltrana while {}.",
        subject, Range.String(), Network.String(), state);
  }
  return fmt::format(
      "{} contains the organization network range {}. While Veltrana is connected, {} with an address "
      "in {} cannot be reached.",
      subject, Range.String(), hosts, Range.String());
}

}  // namespace vl::netconflict
