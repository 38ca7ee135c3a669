// The support archive: a zip file with the agent's logs, settings, saved
// state, network map, host routes and interfaces, tunnel statistics and
// runtime profiles, optionally with every address and name anonymized.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/core/error.h"
#include "platform/core/netaddr.h"

namespace vl::diagnose {

// One row of the host's route table as the archive lists it.
struct RouteRow {
  Prefix Dst;
  IPAddr Gw;                  // invalid: no gateway; 0.0.0.0 or :: for on-link
  std::string InterfaceName;  // empty: the row has no interface
  int InterfaceIndex = 0;
  int Metric = -1;
  int InterfaceMetric = -1;
  std::string Protocol;
  std::string Scope;  // the route's age
  std::string Type;   // the route's origin
  std::string Table;
};
// The host's detailed routes.
using RouteSource = std::function<Result<std::vector<RouteRow>>()>;

// One network interface; Flags holds IFF_* bits.
struct InterfaceInfo {
  int Index = 0;
  int MTU = 0;
  std::string Name;
  unsigned Flags = 0;
};
// The addresses of one interface as "address/length" texts, in the
// system's order.
using AddressLister = std::function<Result<std::vector<std::string>>(const InterfaceInfo&)>;

}  // namespace vl::diagnose
