// The network routes that test maps carry: a prefix or a list of domains
// reached through a routing device. Every map lists every route whose
// routing device it names (the device itself or one of its peers), so the
// routing device finds the routes it serves in its own map (router_key is
// its own key) and the others the routes they reach through it.
//
//   AddNetworkRoutes({RouteVia("lan", "172.31.1.0/24", "beta")}, devices, snapshot);
//
// Two routes with one networkName and one network but different routing
// devices form a high-availability group; a route with networkName
// "default" and network "0.0.0.0/0" makes its device an exit node.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "control.pb.h"
#include "platform/core/error.h"
#include "testing/controlserver/policy.h"

namespace vl::controlserver {

struct NetworkRouteSpec {
  std::string id;
  std::string network;               // a prefix ("172.31.1.0/24"); empty for a domain route
  std::vector<std::string> domains;  // a domain route's names
  // The routing device, named as in policies: the label of its DNS name,
  // its DNS name, its tunnel address or its key.
  std::string via;
  int64_t metric = 9999;
  bool masquerade = true;
  bool keepRoute = false;
  std::string networkName;  // the network id users select routes by; empty: id
};

// A route to `network` through `via`, with the defaults above.
NetworkRouteSpec RouteVia(std::string id, std::string network, std::string via);

// Adds to snapshot.network_routes each route of `routes` whose routing device
// is one of `devices` (the map's own device and its peers), with that
// device's key as router_key. A route with neither a network that parses nor
// domains fails with its id.
Result<void> AddNetworkRoutes(const std::vector<NetworkRouteSpec>& routes, const std::vector<PolicyDevice>& devices,
                              pb::NetworkSnapshot& snapshot);

// "--route" text: "<id> <prefix|domain[,domain...]> via <device> [metric <n>]
// [network <name>] [no-masquerade] [keep-route]".
Result<NetworkRouteSpec> ParseRoute(std::string_view text);

}  // namespace vl::controlserver
