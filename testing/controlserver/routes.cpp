/*
 * Turns route specs into entries of a device's network map and reads the one-line text form of
 * such a spec. RouteVia and ParseRoute both produce a NetworkRouteSpec; AddNetworkRoutes then
 * looks up each spec's routing device among the given devices and writes an entry when it finds
 * one. The domain list alone decides a spec's kind: without domains the network must parse as a
 * prefix, with domains the network is not looked at.
 */
#include "testing/controlserver/routes.h"

#include <charconv>

#include <fmt/format.h>

#include "platform/core/netaddr.h"
#include "platform/core/text.h"

namespace vl::controlserver {
namespace {

// The kinds of route the maps carry.
constexpr int64_t kIPv4 = 1, kIPv6 = 2, kDomain = 3;

// Empty pieces are dropped, so repeated, leading and trailing separators count for nothing:
// "a,,b," split at "," gives "a" and "b".
std::vector<std::string> split(std::string_view s, std::string_view seps) {
  std::vector<std::string> out;
  while (!s.empty()) {
    const size_t at = s.find_first_of(seps);
    if (at != 0) out.emplace_back(s.substr(0, at));
    if (at == std::string_view::npos) break;
    s.remove_prefix(at + 1);
  }
  return out;
}

}  // namespace

NetworkRouteSpec RouteVia(std::string id, std::string network, std::string via) {
  NetworkRouteSpec r;
  r.id = std::move(id);
  r.network = std::move(network);
  r.via = std::move(via);
  return r;
}

Result<void> AddNetworkRoutes(const std::vector<NetworkRouteSpec>& routes, const std::vector<PolicyDevice>& devices,
                              pb::NetworkSnapshot& snapshot) {
  for (const NetworkRouteSpec& r : routes) {
    const PolicyDevice* router = nullptr;
    for (const PolicyDevice& d : devices) {
      if (NamesDevice(r.via, d)) {
        router = &d;
        break;
      }
    }
    // A route whose device is not in this map is skipped without an error, even if its network
    // would not parse.
    if (router == nullptr) continue;
    pb::NetworkRoute* out = snapshot.add_network_routes();
    out->set_id(r.id);
    if (r.domains.empty()) {
      auto prefix = Prefix::Parse(r.network);
      // Failing here leaves the entries added so far in the snapshot, the last one with only its
      // id.
      if (!prefix) return Fail(fmt::format("route {}: {}", Quote(r.id), prefix.error().Message()));
      out->set_prefix(prefix->String());
      out->set_route_kind(prefix->Addr().Is4() ? kIPv4 : kIPv6);
    } else {
      for (const auto& d : r.domains) out->add_domains(d);
      out->set_route_kind(kDomain);
    }
    out->set_router_key(router->key);
    out->set_metric(r.metric);
    out->set_source_nat(r.masquerade);
    out->set_network_name(r.networkName.empty() ? r.id : r.networkName);
    out->set_persist_route(r.keepRoute);
  }
  return {};
}

Result<NetworkRouteSpec> ParseRoute(std::string_view text) {
  const auto w = split(text, " \t");
  if (w.size() < 4 || w[2] != "via") {
    return Fail(fmt::format("route {}: want \"<id> <prefix|domains> via <device> ...\"", Quote(text)));
  }
  NetworkRouteSpec r;
  r.id = w[0];
  if (w[1].find('/') != std::string::npos) {
    // A prefix, never a name: a mistyped one must not become a domain route.
    if (auto p = Prefix::Parse(w[1]); !p) return Fail(fmt::format("route {}: {}", Quote(r.id), p.error().Message()));
    r.network = w[1];
  } else {
    r.domains = split(w[1], ",");
  }
  r.via = w[3];
  for (size_t at = 4; at < w.size(); ++at) {
    // A "metric" or "network" as the last word has no value to take, so it falls through to the
    // unexpected-word error.
    const bool hasValue = at + 1 < w.size();
    if (w[at] == "metric" && hasValue) {
      const std::string& v = w[++at];
      auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), r.metric);
      // from_chars stops at the first character that is no digit, so "10x" ends early and is
      // refused; a number too large for int64_t sets ec.
      if (ec != std::errc() || end != v.data() + v.size()) return Fail(fmt::format("route metric {}", Quote(v)));
    } else if (w[at] == "network" && hasValue) {
      r.networkName = w[++at];
    } else if (w[at] == "no-masquerade") {
      r.masquerade = false;
    } else if (w[at] == "keep-route") {
      r.keepRoute = true;
    } else {
      return Fail(fmt::format("route {}: unexpected {}", Quote(text), Quote(w[at])));
    }
  }
  return r;
}

}  // namespace vl::controlserver
