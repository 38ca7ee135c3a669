/*
 * Turns served routes into NAT rules and keeps the packet filter in step with the wanted set.
 * UpdateRoutes compares that set with routes_, withdraws what is gone or changed, switches
 * routing, then adds what is missing; add and remove handle one route each and mirror it in the
 * recorder. A route enters routes_ only once its rule is accepted, so a failed one is tried again
 * on the next update.
 */
#include "agent/routing/served/served.h"

#include <fmt/format.h>

#include "platform/logging/logging.h"

namespace vl::routing::served {

filterrules::RouterPair RouteToRouterPair(const netmap::Route& route, bool useNewDNSRoute) {
  filterrules::RouterPair pair;
  pair.ID = route.ID;
  // An IPv4-mapped IPv6 network counts as IPv4 here, and so does a dynamic route, whose Network is
  // not consulted.
  const bool v6 = !route.IsDynamic() && route.Network.IsValid() && route.Network.Addr().Is6() &&
                  !route.Network.Addr().Is4In6();
  pair.Source.Prefix = *Prefix::Parse(v6 ? "::/0" : "0.0.0.0/0");
  if (!route.IsDynamic()) {
    pair.Destination.Prefix = route.Network.Masked();
  } else if (useNewDNSRoute) {
    netmap::List domains = route.Domains;
    pair.Destination.Set = filterrules::NewDomainSet(domains);
  } else {
    pair.Destination.Prefix = *Prefix::Parse("0.0.0.0/0");
  }
  pair.Masquerade = route.Masquerade;
  return pair;
}

Router::Router(const Context& ctx, pktfilter::rules::Manager* firewall, peerstatus::Status* recorder)
    : ctx_(ctx), firewall_(firewall), recorder_(recorder) {}

int Router::RoutesCount() {
  return static_cast<int>(routes_.size());
}

void Router::setForwardingError(const std::optional<Error>& err) {
  const std::string text = err ? err->Message() : std::string();
  // The recorder returns false for a text it already holds, so a failure that repeats on every
  // update is logged once.
  if (recorder_->SetForwardingError(text) && !text.empty()) {
    logging::Error("IP forwarding could not be turned on, so the routes this device serves carry no traffic: {}", text);
  }
}

Result<void> Router::add(const netmap::Route& r, bool useNewDNSRoute) {
  if (auto err = ctx_.Err()) {
    logging::Info("context done, route not served");
    return Fail(*err);
  }
  if (auto e = firewall_->AddNatRule(RouteToRouterPair(r, useNewDNSRoute)); !e) {
    return Fail(Wrap("insert routing rules", e.error()));
  }
  // Kept as a separate object, so a caller that later alters its own route still shows up as a
  // difference in the Equal test of UpdateRoutes.
  routes_[r.ID] = std::make_shared<netmap::Route>(r.Copy());
  recorder_->AddLocalPeerStateRoute(r.NetString(), r.GetResourceID());
  return {};
}

Result<void> Router::remove(const netmap::Route& r) {
  if (auto err = ctx_.Err()) {
    logging::Info("context done, served route stays");
    return Fail(*err);
  }
  // Withdrawn with the pair of the flag clear, whatever form served it.
  if (auto e = firewall_->RemoveNatRule(RouteToRouterPair(r, false)); !e) {
    return Fail(Wrap("remove routing rules", e.error()));
  }
  recorder_->RemoveLocalPeerStateRoute(r.NetString());
  return {};
}

Result<void> Router::UpdateRoutes(const std::map<netmap::ID, std::shared_ptr<netmap::Route>>& routes,
                                  bool useNewDNSRoute) {
  std::set<netmap::ID> v6;
  for (const auto& [id, r] : routes) {
    if (r->IsDynamic() || !r->Network.IsValid() || !r->Network.Addr().Is6() || r->Network.Addr().Is4In6()) continue;
    v6.insert(id);
    if (!ipv6Warned_.contains(id)) {
      logging::Warn(
          "IPv6 route {} (network {}) is not forwarded: the agent does not turn on IPv6 forwarding, because access "
          "rules for routed traffic cover IPv4 only",
          r->NetID, r->Network.String());
    }
  }
  // Replaced rather than merged: a route that stays is warned about once, while one that leaves
  // and returns is warned about again.
  ipv6Warned_ = std::move(v6);

  // Withdrawals must come before additions. A changed route keeps its id, so unless its old entry
  // leaves routes_ here, the contains test below would skip the new form.
  for (auto it = routes_.begin(); it != routes_.end();) {
    auto next = routes.find(it->first);
    if (next != routes.end() && next->second->Equal(*it->second)) {
      ++it;
      continue;
    }
    if (auto e = remove(*it->second); !e) {
      logging::Error("could not withdraw served route {} (network {}): {}", it->first, it->second->NetString(),
                     e.error().Message());
    }
    it = routes_.erase(it);
  }

  // Decided by the wanted set, before any rule is added. A failure ends the update here, leaving
  // unchanged routes served and new ones for the next call.
  if (routes.empty()) {
    if (auto e = firewall_->DisableRouting(); !e) return Fail(Wrap("disable routing", e.error()));
  } else if (auto e = firewall_->EnableRouting(); !e) {
    setForwardingError(e.error());
    return Fail(Wrap("enable routing", e.error()));
  }
  setForwardingError(std::nullopt);

  for (const auto& [id, r] : routes) {
    if (routes_.contains(id)) continue;
    // One route that fails is logged and passed over, so the others are still served and the
    // update reports success.
    if (auto e = add(*r, useNewDNSRoute); !e) {
      logging::Error("could not serve route {}: {}", id, e.error().Message());
    }
  }
  return {};
}

void Router::CleanUp() {
  for (const auto& [id, r] : routes_) {
    // Calls the firewall directly because remove gives up once the context is done, and the rules
    // have to go at shutdown too.
    if (auto e = firewall_->RemoveNatRule(RouteToRouterPair(*r, false)); !e) {
      logging::Error("could not drop route during cleanup: {}", e.error().Message());
    }
  }
  recorder_->CleanLocalPeerStateRoutes();
  (void)recorder_->SetForwardingError("");
}

}  // namespace vl::routing::served
