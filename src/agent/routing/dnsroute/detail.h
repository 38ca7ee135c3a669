// Internals shared by the two domain-route handlers: the bookkeeping of
// learned prefixes against the route and allowed-IP counters. The callers
// hold their own lock; nothing here locks.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "agent/routing/dnsroute/dnsroute.h"

namespace vl::routing::dnsroute::detail {

// Learned prefixes by domain.
using Learned = std::map<std::string, std::vector<Prefix>>;

// "[a, b]" for logs.
std::string ListText(const std::vector<Prefix>& prefixes);
// A punycode domain in its safe display form.
std::string Display(std::string_view domain);

// Allows `p` through `peerKey`; warns when another peer already has it (no
// failover for it then).
std::optional<Error> Allow(watcher::AllowedIPsCounter& allowed, const Prefix& p, const std::string& peerKey,
                           const std::string& domain);
// Allows every learned prefix through `peerKey`.
Result<void> AllowAll(watcher::AllowedIPsCounter& allowed, const Learned& learned, const std::string& peerKey);
// Takes back every learned prefix's allowed IP.
Result<void> DisallowAll(watcher::AllowedIPsCounter& allowed, const Learned& learned);

// Takes back the route of `p` and, when `withPeer`, its allowed IP; the
// failures go to `errs`. `kind` names the route in them ("learned", "stale").
void Drop(watcher::RouteCounter& routes, watcher::AllowedIPsCounter& allowed, const Prefix& p, bool withPeer,
          std::string_view kind, std::vector<Error>& errs);
// Drops every learned prefix (logging each domain's); the map is left as is.
void DropAll(watcher::RouteCounter& routes, watcher::AllowedIPsCounter& allowed, const Learned& learned, bool withPeer,
             std::vector<Error>& errs);

}  // namespace vl::routing::dnsroute::detail
