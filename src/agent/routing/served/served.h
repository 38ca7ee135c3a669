// The routes this device serves: one NAT and forwarding rule pair per served
// route in the packet filter, routing in the filter on while any route is
// served, and the served networks and forwarding failures in the status.
//
// Not thread-safe: its owner serialises the calls (the route manager runs
// them on its strand), so no lock is held across the filter or the
// recorder, which lock themselves.
#pragma once

#include <map>
#include <memory>
#include <set>

#include "agent/peerstatus/peerstatus.h"
#include "agent/pktfilter/rules/rules.h"
#include "api/netmap/netmap.h"
#include "platform/core/context.h"
#include "platform/core/error.h"

namespace vl::routing::served {

// The rule pair of one served route: from the whole family to the route's
// prefix, its domain set (when the routing peer resolves DNS) or 0.0.0.0/0.
filterrules::RouterPair RouteToRouterPair(const netmap::Route& route, bool useNewDNSRoute);

class Router {
 public:
  // The filter and the recorder must outlive the router.
  Router(const Context& ctx, pktfilter::rules::Manager* firewall, peerstatus::Status* recorder);

  // Makes the served set equal to `routes`.
  Result<void> UpdateRoutes(const std::map<netmap::ID, std::shared_ptr<netmap::Route>>& routes, bool useNewDNSRoute);
  // Drops every served route's rules and the router's status entries.
  void CleanUp();
  int RoutesCount();

 private:
  Result<void> add(const netmap::Route& r, bool useNewDNSRoute);
  Result<void> remove(const netmap::Route& r);
  void setForwardingError(const std::optional<Error>& err);

  Context ctx_;
  std::map<netmap::ID, std::shared_ptr<netmap::Route>> routes_;
  pktfilter::rules::Manager* firewall_;
  peerstatus::Status* recorder_;
  std::set<netmap::ID> ipv6Warned_;
};

}  // namespace vl::routing::served
