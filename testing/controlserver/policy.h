// Access policies of the test control server: which devices may reach which
// (peer groups, protocols, ports and port ranges, one or both directions,
// allow or deny) and what devices that route for others let through (route
// rules with a prefix or a list of domains). A policy turns into the filter
// rules and route filter rules of each device's map.
//
// A policy is text, one statement a line ('#' starts a comment):
//
//   group admins = alpha, gamma
//   allow alpha -> beta tcp 22            # alpha may reach beta on TCP 22
//   allow alpha -> beta icmp
//   allow admins <-> servers udp 53,5000-5100
//   deny all -> beta tcp 23
//   route allow admins -> 10.0.0.0/8 tcp 443 via beta
//   route allow all -> docs.example.com,wiki.example.com all via beta
//   router-resolves-dns
//
// Sources and destinations are comma-separated lists of group names, device
// names (the label of a device's DNS name, its DNS name, its tunnel address
// or its key) and "all" (every device). "->" lets the sources reach the
// destinations; "<->" lets each side reach the other. Protocols are all,
// tcp, udp and icmp; ports (tcp and udp only) are comma-separated ports and
// ranges. A route rule goes into the maps of the devices named after "via"
// (every device without it); its destination is a prefix or a list of
// domains. "router-resolves-dns" sets the switch of that name in every map.
//
// Without a policy the server uses AllowAll: every device may reach every
// other on every protocol, which is what maps without rules allowed before
// devices enforced them.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "control.pb.h"
#include "platform/core/error.h"
#include "platform/core/netaddr.h"

namespace vl::controlserver {

namespace pb = ::veltrana::control::v1;

// A port (first == last) or an inclusive range of ports.
using PortSpan = std::pair<uint16_t, uint16_t>;

struct PolicyRule {
  std::string id;  // the access rule id the map's rules carry
  pb::TrafficVerdict verdict = pb::TRAFFIC_VERDICT_ALLOW;
  std::vector<std::string> sources, destinations;
  bool bidirectional = false;
  pb::TrafficProtocol protocol = pb::TRAFFIC_PROTOCOL_ANY;
  std::vector<PortSpan> ports;  // none: every port
};

struct PolicyRouteRule {
  std::string id;
  pb::TrafficVerdict verdict = pb::TRAFFIC_VERDICT_ALLOW;
  std::vector<std::string> sources;
  Prefix destination;                // when no domains
  std::vector<std::string> domains;  // a DNS route
  pb::TrafficProtocol protocol = pb::TRAFFIC_PROTOCOL_ANY;
  std::vector<PortSpan> ports;
  std::vector<std::string> via;  // none: every device
};

// A device as the policy sees it.
struct PolicyDevice {
  std::string key;
  std::string address;  // "100.64.0.2"
  std::string dnsName;  // "alpha.vl.internal"
};

// Whether `name` names `d`: its key, tunnel address, DNS name, or the label
// of a DNS name in the zone vl.internal.
bool NamesDevice(std::string_view name, const PolicyDevice& d);

struct Policy {
  std::map<std::string, std::vector<std::string>> groups;
  std::vector<PolicyRule> rules;
  std::vector<PolicyRouteRule> routes;
  bool routerResolvesDNS = false;

  // Parses the text above; the first bad line fails ("policy line %d: ...").
  // Rules are given the ids "policy-<line>".
  static Result<Policy> Parse(std::string_view text);
  // Every device may reach every other on every protocol.
  static Policy AllowAll();

  // Sets the filter rules, route filter rules (with their no_* flags) and
  // router_resolves_dns of `snapshot`, the map of `self` that lists `peers`.
  void Apply(const PolicyDevice& self, const std::vector<PolicyDevice>& peers, pb::NetworkSnapshot& snapshot) const;
};

}  // namespace vl::controlserver
