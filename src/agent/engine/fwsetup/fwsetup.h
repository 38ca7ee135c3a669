// The engine's packet-filter set-up and its port forwards:
//
//   Start: CreateFirewall ─ off by settings ──────────────▶ no filter
//                         ─ no kernel filter ─────────────▶ error (the engine closes what it made)
//                         ─ other failure ────────────────▶ no filter, logged
//                         ─ filter ─▶ route manager gets it ─▶ LAN deny rules ─▶ post-quantum port rule
//   map update: ForwardRules::Update ─▶ port-forward manager (made on the first map with forwards,
//                                        closed on the first map without)
//               ExcludedLazyPeers    ─▶ devices that forwards point at stay always connected
//
// Driven by the engine alone, on its strand; nothing here is shared between
// threads. The filter and the port-forward manager are thread-safe in
// themselves (the recorder reads the forwards under its own lock).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agent/engine/mapconv/mapconv.h"
#include "agent/peerstatus/peerstatus.h"
#include "agent/pktfilter/portforward/portforward.h"
#include "agent/pktfilter/rules/rules.h"
#include "platform/core/error.h"
#include "platform/core/netaddr.h"

namespace google::protobuf {
template <typename Element>
class RepeatedPtrField;
}  // namespace google::protobuf

namespace veltrana::control::v1 {
class PortForward;
class RemoteDevice;
}  // namespace veltrana::control::v1

namespace vl::engine::fwsetup {

namespace pb = ::veltrana::control::v1;
using FilterPtr = std::shared_ptr<pktfilter::rules::Manager>;

// What the packet filter's maker fails with when the host has no kernel
// filter (the engine may not run then).
inline const Error ErrNoKernelFilter = Error::Sentinel("no kernel packet filter available");

// One host interface and its addresses (or why they could not be listed).
struct HostInterface {
  std::string name;
  Result<std::vector<Prefix>> addrs;  // an invalid prefix is an address that is no IP network
};
using InterfaceLister = std::function<Result<std::vector<HostInterface>>()>;
// The host's, over getifaddrs.
Result<std::vector<HostInterface>> HostInterfaces();

// The host's IPv4 networks (masked; loopback, multicast and link-local left
// out), in interface and address order, with the failures gathered.
struct InterfacePrefixes {
  std::vector<Prefix> value;
  std::optional<Error> err;
};
InterfacePrefixes GetInterfacePrefixes(const InterfaceLister& lister);

struct FirewallSettings {
  bool DisableFirewall = false;
  bool BlockLANAccess = false;
  bool BlockInbound = false;
  bool RosenpassEnabled = false;
  std::optional<int> rosenpassPort;  // the post-quantum key manager's UDP port, when one exists
};

// Rebuilds the filter's set of this host's own addresses (each network map
// asks it again); fails only on a fault of the rebuild.
using LocalIPUpdater = std::function<Result<void>()>;

// Makes the packet filter; may return a filter together with an error. A
// filter that keeps a set of this host's addresses offers `updateLocalIPs`.
struct MadeFilter {
  FilterPtr filter;
  std::optional<Error> err;
  LocalIPUpdater updateLocalIPs;
};
using FirewallFactory = std::function<MadeFilter()>;

// The filter of this engine (none: run without), or the error that ends
// Start. On an error the engine keeps `filter` (which may be set) and closes
// everything it made, the filter included. A filter that the factory returns
// together with another error is closed here (with `store`) and not used.
struct CreatedFirewall {
  FilterPtr filter;
  std::optional<Error> err;
  LocalIPUpdater updateLocalIPs;  // with `filter`, when it offers one
};
CreatedFirewall CreateFirewall(const FirewallSettings& settings, const FirewallFactory& factory,
                               mapconv::RouteManager& routes, const InterfaceLister& lister,
                               cleanupstate::Manager* store = nullptr);

// Drop rules for routed traffic to every host IPv4 network (none with
// BlockInbound); failures are logged, never returned.
void BlockLanAccess(pktfilter::rules::Manager& filter, const FirewallSettings& settings,
                    const InterfaceLister& lister);

// The port forwards of the network map, kept in the filter.
class ForwardRules {
 public:
  // The rules converted from `forwards` and the conversion failures
  // gathered; entries that fail are left out, the others applied. A failure
  // of the manager's update is logged, not returned.
  struct Applied {
    std::vector<filterrules::ForwardRule> value;
    std::optional<Error> err;
  };
  Applied Update(const FilterPtr& filter, peerstatus::Status& recorder,
                 const google::protobuf::RepeatedPtrField<pb::PortForward>& forwards);
  // Closes the manager (engine stop); the close error.
  std::optional<Error> Close(peerstatus::Status& recorder);
  bool HasManager() const { return manager_ != nullptr; }

 private:
  class Recorded;
  std::shared_ptr<Recorded> manager_;
};

// The keys of the reachable devices one of whose allowed prefixes contains
// the translated address of a rule: they stay out of on-demand activation.
std::set<std::string> ExcludedLazyPeers(const std::vector<filterrules::ForwardRule>& rules,
                                        const google::protobuf::RepeatedPtrField<pb::RemoteDevice>& devices);

}  // namespace vl::engine::fwsetup
