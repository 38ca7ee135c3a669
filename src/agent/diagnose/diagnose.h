// The support archive: a zip file with the agent's logs, settings, saved
// state, network map, host routes and interfaces, tunnel statistics and
// runtime profiles, optionally with every address and name anonymized.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/profiles/profiles.h"
#include "platform/core/clock.h"
#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/core/netaddr.h"

namespace veltrana::control::v1 {
class NetworkSnapshot;
}
namespace vl::peerstatus {
class Status;
}
namespace vl::routing::routetable {
class Table;
}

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

// The detailed rows of `table`. A row without a gateway (on-link, or a
// blackhole) lists 0.0.0.0 or :: as its gateway.
RouteSource TableRoutes(std::shared_ptr<routing::routetable::Table> table);

// The detailed rows of the host's main table, read through a route table
// made over netlink at each call.
RouteSource SystemRoutes();

// The host's network interfaces, without their addresses.
using InterfaceSource = std::function<Result<std::vector<InterfaceInfo>>()>;

// The host's interfaces and their addresses as the system lists them
// (if_nameindex, SIOCGIFFLAGS/SIOCGIFMTU, getifaddrs).
Result<std::vector<InterfaceInfo>> SystemInterfaces();
Result<std::vector<std::string>> SystemAddresses(const InterfaceInfo& ifc);

// What one archive is made of. Every input may be absent.
struct BundleInputs {
  std::optional<profiles::Config> Config;
  peerstatus::Status* Status = nullptr;  // outlives Generate
  // A copy of the last network map; rewritten when anonymizing.
  std::shared_ptr<::veltrana::control::v1::NetworkSnapshot> NetworkMap;
  std::string LogFile;  // empty, "console" or "syslog": no logs
  bool Anonymize = false;
  std::string ClientStatus;  // written unchanged as state/summary.txt
  bool IncludeSystemInfo = false;
  uint32_t LogFileCount = 1;  // 0 is taken as 1
  std::string StatePath;      // the crash-recovery state file; empty: none

  // Seams of the host; empty ones mean the system's own.
  RouteSource Routes;
  InterfaceSource Interfaces;
  AddressLister Addresses;
  std::chrono::nanoseconds ProfileWait = std::chrono::seconds(5);
  // The wait before the profiles ends at once when Ctx ends, and the
  // archive with it; Clock null: the system clock.
  Context Ctx = Context::Background();
  vl::Clock* Clock = nullptr;
  std::string TempDir;  // empty: $TMPDIR or /tmp
};

// Builds one support archive. Generate runs on the caller's thread, takes
// at least ProfileWait unless the inputs' Ctx ends first, and is called once
// per generator.
class BundleGenerator {
 public:
  explicit BundleGenerator(BundleInputs in);
  ~BundleGenerator();
  BundleGenerator(const BundleGenerator&) = delete;
  BundleGenerator& operator=(const BundleGenerator&) = delete;

  // The full path of the archive: a new file readable by its owner only,
  // which the caller owns. On failure (the context's error when Ctx ended
  // during the wait) no file is left behind.
  Result<std::string> Generate();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vl::diagnose
