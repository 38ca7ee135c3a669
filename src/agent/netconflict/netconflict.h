// Overlaps of the organization's network range with the device's own
// networks: the default gateway (blocking), interface networks and routes.
// Pure functions over a snapshot that the engine gathers.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/netaddr.h"

namespace vl::netconflict {

struct InterfaceNet {
  std::string Name;
  vl::Prefix Prefix;  // the interface address with its prefix length
};

struct Gateway {
  IPAddr Addr;
  std::string Interface;
};

// A snapshot of the device's networks.
struct Local {
  std::vector<InterfaceNet> Interfaces;
  std::vector<vl::Prefix> Routes;
  std::vector<Gateway> Gateways;
};

// "gateway", "interface" or "route".
using Kind = std::string;
inline constexpr std::string_view KindGateway = "gateway";
inline constexpr std::string_view KindInterface = "interface";
inline constexpr std::string_view KindRoute = "route";

struct Conflict {
  netconflict::Kind Kind;
  vl::Prefix Network;     // masked; a gateway as its /32
  std::string Interface;  // empty for routes
  vl::Prefix Range;       // masked

  // True for a gateway inside the range.
  bool Blocking() const { return Kind == KindGateway; }
  // "gateway 100.64.1.1 on Ethernet", "100.64.0.0/24 on Wi-Fi", "10.0.0.0/8".
  std::string Label() const;
  // The sentence shown to the user.
  std::string Message() const;

  friend bool operator==(const Conflict&, const Conflict&) = default;
};

// Compares the IPv4 range with the snapshot (IPv4-mapped entries count as
// IPv4, other IPv6 entries are ignored). Gateways first, then interfaces,
// then routes, each list sorted by network and interface name.
std::vector<Conflict> Find(const vl::Prefix& range, const Local& local);

std::optional<Conflict> FirstBlocking(const std::vector<Conflict>& conflicts);

// The first 10 conflicts and the number of the others.
struct ShownConflicts {
  std::vector<Conflict> shown;
  size_t more = 0;
};
ShownConflicts Shown(const std::vector<Conflict>& conflicts);

}  // namespace vl::netconflict
