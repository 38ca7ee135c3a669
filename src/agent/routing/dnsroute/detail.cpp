/*
 * Turns a map of learned prefixes into matching increments and decrements on two reference
 * counters, one for routes and one for allowed IPs. Bulk calls visit each prefix under each domain
 * and gather failures instead of stopping at the first. Nothing here remembers what was counted,
 * so callers must pair the calls themselves.
 */
#include "agent/routing/dnsroute/detail.h"

#include <fmt/format.h>

namespace vl::routing::dnsroute::detail {

std::string ListText(const std::vector<Prefix>& prefixes) {
  std::string out = "[";
  for (size_t i = 0; i < prefixes.size(); ++i) out += (i ? ", " : "") + prefixes[i].String();
  return out + "]";
}

std::string Display(std::string_view domain) { return netmap::Domain::FromPunycode(domain).SafeString(); }

std::optional<Error> Allow(watcher::AllowedIPsCounter& allowed, const Prefix& p, const std::string& peerKey,
                           const std::string& domain) {
  auto ref = allowed.Increment(p, peerKey);
  if (!ref) return Wrap(fmt::format("add allowed IP {}", p.String()), ref.error());
  // A count above 1 with a different key in `Out` means another peer holds the prefix: if A has it
  // and B asks, the count is 2 and `Out` is A. This only warns; the call still succeeds and B's
  // reference stays counted.
  if (ref->Count > 1 && !ref->Out.empty() && ref->Out != peerKey) {
    logging::Warn("address [{}] of domain [{}] already has a route through device [{}], so it gets no failover",
                  p.Addr().String(), Display(domain), ref->Out);
  }
  return std::nullopt;
}

Result<void> AllowAll(watcher::AllowedIPsCounter& allowed, const Learned& learned, const std::string& peerKey) {
  std::vector<Error> errs;
  for (const auto& [domain, prefixes] : learned) {
    for (const auto& p : prefixes) {
      // Prefixes counted before or after a failure stay counted; nothing is rolled back.
      if (auto e = Allow(allowed, p, peerKey, domain)) errs.push_back(*e);
    }
  }
  if (auto err = FormatErrorOrNil(errs)) return Fail(*err);
  return {};
}

namespace {

void disallow(watcher::AllowedIPsCounter& allowed, const Prefix& p, std::vector<Error>& errs) {
  if (auto r = allowed.Decrement(p); !r) {
    errs.push_back(Wrap(fmt::format("remove allowed IP {}", p.String()), r.error()));
  }
}

}  // namespace

Result<void> DisallowAll(watcher::AllowedIPsCounter& allowed, const Learned& learned) {
  std::vector<Error> errs;
  for (const auto& [domain, prefixes] : learned) {
    // A prefix listed under two domains is decremented twice, mirroring its two increments in
    // `AllowAll`.
    for (const auto& p : prefixes) disallow(allowed, p, errs);
  }
  if (auto err = FormatErrorOrNil(errs)) return Fail(*err);
  return {};
}

void Drop(watcher::RouteCounter& routes, watcher::AllowedIPsCounter& allowed, const Prefix& p, bool withPeer,
          std::string_view kind, std::vector<Error>& errs) {
  if (auto r = routes.Decrement(p); !r) {
    errs.push_back(Wrap(fmt::format("could not drop the {} route {}", kind, p.String()), r.error()));
  }
  // Runs even if the route decrement failed, so one error does not leave the allowed-IP reference
  // behind.
  if (withPeer) disallow(allowed, p, errs);
}

void DropAll(watcher::RouteCounter& routes, watcher::AllowedIPsCounter& allowed, const Learned& learned, bool withPeer,
             std::vector<Error>& errs) {
  for (const auto& [domain, prefixes] : learned) {
    // A second call with the same map would decrement everything again.
    for (const auto& p : prefixes) Drop(routes, allowed, p, withPeer, "learned", errs);
    logging::Debug("dropped domain routes for [{}]: {}", Display(domain), ListText(prefixes));
  }
}

}  // namespace vl::routing::dnsroute::detail
