// Route filter rules: every map installs each rule anew, then deletes what
// the previous map installed, so routed traffic is never without its rules.
#include "agent/access/routes.h"

#include <fmt/format.h>

#include <vector>

#include "agent/access/convert.h"
#include "agent/access/ruleid/ruleid.h"
#include "api/netmap/netmap.h"
#include "control.pb.h"
#include "platform/logging/logging.h"

namespace vl::access {
namespace {

namespace pb = ::veltrana::control::v1;
using pktfilter::rules::Network;

// applyOne returns this unwrapped and Apply recognises it with SameAs, so a rule without sources
// is logged at debug level instead of counting as a failure.
const Error kNoSources = Error::Sentinel("route rule has no source ranges");

// The catch-all prefix of the first source's family.
Network defaultDestination(const std::vector<Prefix>& sources) {
  Network n;
  n.Prefix = sources.front().Addr().Is4() ? Prefix(IPAddr::V4(0, 0, 0, 0), 0) : Prefix(IPAddr::V6({}), 0);
  return n;
}

// A DNS route never reads route_prefix: it ends as a domain set or a catch-all. The other routes
// must have a prefix that parses, or the rule fails.
Result<Network> determineDestination(const pb::RouteFilterRule& rule, bool routerResolvesDNS,
                                     const std::vector<Prefix>& sources) {
  if (rule.is_dns_route()) {
    if (!routerResolvesDNS) return defaultDestination(sources);
    if (rule.domains().empty()) {
      logging::Warn("dynamic rule has no domains, falling back to the default destination");
      return defaultDestination(sources);
    }
    // Lower-cased, and named after the sorted names: the domain forwarder
    // makes the same set from the same route and fills it.
    netmap::List domains =
        netmap::List::FromPunycodeList(std::vector<std::string>(rule.domains().begin(), rule.domains().end()));
    Network n;
    n.Set = pktfilter::rules::NewDomainSet(domains);
    return n;
  }
  auto prefix = Prefix::Parse(rule.route_prefix());
  if (!prefix) return Fail(Wrap("parse destination", prefix.error()));
  Network n;
  n.Prefix = *prefix;
  return n;
}

}  // namespace

namespace detail {

std::optional<Error> RouteRules::Apply(pktfilter::rules::Manager& firewall, const pb::NetworkSnapshot& snapshot,
                                       bool routerResolvesDNS) {
  std::set<std::string> installed;
  std::vector<Error> failures;
  for (const auto& rule : snapshot.route_filter_rules()) {
    auto id = applyOne(firewall, rule, routerResolvesDNS);
    if (id) {
      installed.insert(*id);
    } else if (id.error().SameAs(kNoSources)) {
      logging::Debug("rule for destination {} has no sources, ignored: {}", rule.route_prefix(), id.error().Message());
    } else {
      failures.push_back(Wrap("add route rule", id.error()));
    }
  }
  for (const auto& id : ids_) {
    // An id the firewall handed out again belongs to a rule of this snapshot, and deleting it
    // would remove what was just installed.
    if (installed.contains(id)) continue;
    // Only the ids are kept between calls, so a RuleID stands in for the installed rule here.
    if (auto r = firewall.DeleteRouteRule(std::make_shared<ruleid::RuleID>(id)); !r) {
      failures.push_back(Wrap("delete route rule", r.error()));
    }
  }
  ids_ = std::move(installed);
  return FormatErrorOrNil(failures);
}

// Converts every field before it calls the firewall, so a rule with a bad field fails without
// having installed anything.
Result<std::string> RouteRules::applyOne(pktfilter::rules::Manager& firewall, const pb::RouteFilterRule& rule,
                                         bool routerResolvesDNS) {
  if (rule.source_prefixes().empty()) return Fail(kNoSources);
  std::vector<Prefix> sources;
  for (const auto& text : rule.source_prefixes()) {
    auto p = Prefix::Parse(text);
    if (!p) return Fail(Wrap("parse source range", p.error()));
    sources.push_back(*p);
  }
  auto destination = determineDestination(rule, routerResolvesDNS, sources);
  if (!destination) return Fail(Wrap("determine destination", destination.error()));
  auto proto = detail::ProtocolOf(rule.ip_protocol());
  if (!proto) return Fail(Wrap("invalid protocol", proto.error()));
  auto action = detail::ActionOf(rule.verdict());
  if (!action) return Fail(Wrap("invalid action", action.error()));
  // An unset protobuf message field reads as a default message, so presence is tested and passed
  // on as a null pointer, which means no port.
  auto port = detail::ConvertPortInfo(rule.has_port_selector() ? &rule.port_selector() : nullptr);
  if (!port) return Fail(Wrap("invalid port", port.error()));
  auto added =
      firewall.AddRouteFiltering(rule.access_rule_id(), sources, *destination, *proto, std::nullopt, *port, *action);
  if (!added) return Fail(Wrap("add route rule", added.error()));
  // The id given by the firewall, not access_rule_id, which several rules may share; Apply deletes
  // by it on the next call.
  return (*added)->ID();
}

}  // namespace detail

}  // namespace vl::access
