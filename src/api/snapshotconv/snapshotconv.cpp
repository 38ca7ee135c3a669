/*
 * Turns control protobuf messages into plain value types in a single pass, with small helpers that
 * check one number, port, protocol or address each. Routes and name servers that do not parse are
 * logged and skipped, while a port forward gives a Result, which ToForwardRules sorts into rules
 * and errors. ToDNSConfig has to fill the private zones before it hands them to ReverseZone, since
 * the PTR records are derived from them. No state is kept between calls.
 */
#include "api/snapshotconv/snapshotconv.h"

#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <initializer_list>
#include <string>

#include "api/pbenum/pbenum.h"
#include "control.pb.h"
#include "platform/core/text.h"
#include "platform/logging/logging.h"

namespace vl::snapshotconv {

namespace {

// The value types hold plain ints; numbers from the wire beyond that range
// are held at its ends rather than wrapped (a wrapped metric would turn the
// least preferred route into the most preferred one).
int clampInt(int64_t v) {
  // The clamp runs in 64 bits and the cast comes after it: 1 << 40 gives 2147483647, where a bare
  // cast would keep the low 32 bits and give 0.
  return static_cast<int>(std::clamp<int64_t>(v, INT_MIN, INT_MAX));
}

std::string fullyQualified(const std::string& name) {
  if (!name.empty() && name.back() == '.') return name;
  return name + ".";
}

std::string reversedOctets(const IPAddr& v4, int octets) {
  auto b = v4.Bytes4();
  std::string out;
  for (int i = octets - 1; i >= 0; --i) {
    if (!out.empty()) out += '.';
    out += std::to_string(b[i]);
  }
  return out + ".in-addr.arpa.";
}

std::string protocolName(int proto) {
  return pbenum::Name(static_cast<pb::TrafficProtocol>(proto));
}

// Takes an int because the wire can carry numbers the enum does not name; those reach the default
// branch together with UNKNOWN and CUSTOM.
Result<filterrules::Protocol> toProtocol(int proto) {
  switch (proto) {
    case pb::TRAFFIC_PROTOCOL_ANY:
      return filterrules::Protocol(filterrules::ProtocolALL);
    case pb::TRAFFIC_PROTOCOL_TCP:
      return filterrules::Protocol(filterrules::ProtocolTCP);
    case pb::TRAFFIC_PROTOCOL_UDP:
      return filterrules::Protocol(filterrules::ProtocolUDP);
    case pb::TRAFFIC_PROTOCOL_ICMP:
      return filterrules::Protocol(filterrules::ProtocolICMP);
    default:
      return Fail(fmt::format("unknown rule protocol {}", protocolName(proto)));
  }
}

// Ports arrive as 32-bit numbers; every value is checked here so that the
// message names the value as sent.
Result<filterrules::Port> newPort(std::initializer_list<uint32_t> values) {
  std::vector<int> ports;
  for (uint32_t v : values) {
    // The comparison comes before the cast, since a value such as 4294967295 does not fit an int.
    if (v == 0 || v > 65535) return Fail(fmt::format("port {} is out of range 1-65535", v));
    ports.push_back(static_cast<int>(v));
  }
  return filterrules::NewPort(ports);
}

// A selector in error texts: "{port: 80}", "{port_span { ... }}", "{}".
std::string describe(const pb::PortSelector& sel) {
  return fmt::format("{{{}}}", sel.ShortDebugString());
}

// Presence is passed separately because reading an absent submessage yields the default instance,
// which looks just like an empty selector.
Result<filterrules::Port> toPort(bool present, const pb::PortSelector& sel) {
  if (!present) return Fail("missing port info");
  // Port 0 fails this test and the next one, so it ends in the last error below and not in the
  // range message of newPort.
  if (sel.selection_case() == pb::PortSelector::kPort && sel.port() != 0) return newPort({sel.port()});
  if (sel.selection_case() == pb::PortSelector::kPortSpan) {
    return newPort({sel.port_span().first_port(), sel.port_span().last_port()});
  }
  return Fail(fmt::format("port info has neither port nor range: {}", describe(sel)));
}

Result<IPAddr> toAddress(const std::string& bytes) {
  if (bytes.empty()) return Fail("missing IP bytes");
  if (bytes.size() == 4) {
    std::array<uint8_t, 4> b;
    std::copy(bytes.begin(), bytes.end(), b.begin());
    return IPAddr::V4(b);
  }
  if (bytes.size() == 16) {
    std::array<uint8_t, 16> b;
    std::copy(bytes.begin(), bytes.end(), b.begin());
    return IPAddr::V6(b);
  }
  return Fail(fmt::format("IP must be 4 or 16 bytes, got {}", bytes.size()));
}

}  // namespace

std::vector<netmap::Route> ToRoutes(const google::protobuf::RepeatedPtrField<pb::NetworkRoute>& routes) {
  std::vector<netmap::Route> out;
  out.reserve(routes.size());
  for (const auto& r : routes) {
    netmap::Route route;
    route.ID = r.id();
    route.NetID = r.network_name();
    route.NetworkType = static_cast<netmap::NetworkType>(clampInt(r.route_kind()));
    route.Peer = r.router_key();
    route.Metric = clampInt(r.metric());
    route.Masquerade = r.source_nat();
    route.KeepRoute = r.persist_route();
    if (r.domains_size() > 0) {
      route.Domains = netmap::List::FromPunycodeList({r.domains().begin(), r.domains().end()});
    } else {
      auto prefix = Prefix::Parse(r.prefix());
      if (!prefix) {
        logging::Error("skipping bad prefix {}: {}", r.prefix(), prefix.error());
        continue;
      }
      route.Network = prefix->Masked();
    }
    out.push_back(std::move(route));
  }
  return out;
}

netmap::Config ToDNSConfig(const pb::DnsSettings& settings, const Prefix& tunnelNetwork) {
  netmap::Config cfg;
  cfg.ServiceEnable = settings.enabled();
  for (const auto& g : settings.server_groups()) {
    auto group = std::make_shared<netmap::DNSServerGroup>();
    for (const auto& m : g.members()) {
      auto ip = IPAddr::Parse(m.ip());
      if (!ip) {
        logging::Warn("skipping bad nameserver address {}: {}", Quote(m.ip()), ip.error());
        continue;
      }
      group->NameServers.push_back(
          {*ip, static_cast<netmap::NameServerType>(clampInt(m.server_kind())), clampInt(m.port())});
    }
    group->Primary = g.catch_all();
    group->Domains.assign(g.match_domains().begin(), g.match_domains().end());
    group->SearchDomainsEnabled = g.use_search_domains();
    // The group is added even if all its members were skipped, so its domains and flags still
    // reach the Config.
    cfg.DNSServerGroups.push_back(std::move(group));
  }
  for (const auto& z : settings.private_zones()) {
    netmap::CustomZone zone;
    zone.Domain = z.domain();
    for (const auto& e : z.entries()) {
      zone.Records.push_back({e.name(), clampInt(e.type()), e.class_(), clampInt(e.ttl()), e.rdata()});
    }
    cfg.CustomZones.push_back(std::move(zone));
  }
  // Without a private zone ReverseZone is not called at all, which also keeps its IPv4 warning out
  // of the log.
  if (!cfg.CustomZones.empty()) {
    if (auto rz = ReverseZone(cfg.CustomZones, tunnelNetwork)) cfg.CustomZones.push_back(std::move(*rz));
  }
  return cfg;
}

std::optional<netmap::CustomZone> ReverseZone(const std::vector<netmap::CustomZone>& zones,
                                              const Prefix& tunnelNetwork) {
  if (!tunnelNetwork.IsValid() || !tunnelNetwork.Addr().Is4()) {
    logging::Warn("reverse zones need an IPv4 network, have {}", tunnelNetwork.String());
    return std::nullopt;
  }
  const Prefix network = tunnelNetwork.Masked();
  netmap::CustomZone reverse;
  reverse.Domain = reversedOctets(network.Addr(), (network.Bits() + 7) / 8);
  for (const auto& z : zones) {
    if (z.Domain == reverse.Domain) {
      logging::Debug("skipping duplicate reverse zone {}", reverse.Domain);
      return std::nullopt;
    }
  }
  for (const auto& z : zones) {
    for (const auto& rec : z.Records) {
      // 1 is the DNS type number of A, and 12 below is that of PTR. Other types are passed over
      // before their data is parsed, so a CNAME target causes no warning.
      if (rec.Type != 1) continue;
      auto ip = IPAddr::Parse(rec.RData);
      if (!ip) {
        logging::Warn("skipping bad peer address {}: {}", rec.RData, ip.error());
        continue;
      }
      if (!ip->Is4() || !network.Contains(*ip)) continue;
      // The record is named by all four octets whatever the prefix length, and points to the
      // original name with its class and TTL carried over.
      reverse.Records.push_back({reversedOctets(*ip, 4), 12, rec.Class, rec.TTL, fullyQualified(rec.Name)});
    }
  }
  logging::Debug("reverse zone {} ready, {} records", reverse.Domain, reverse.Records.size());
  return reverse;
}

// Checks protocol, listen port, target port and address in that order and stops at the first
// failure, so one forward reports one error.
Result<filterrules::ForwardRule> ToForwardRule(const pb::PortForward& forward) {
  filterrules::ForwardRule rule;
  auto proto = toProtocol(forward.ip_protocol());
  if (!proto) return Fail(Wrap("forward rule protocol " + Quote(protocolName(forward.ip_protocol())), proto.error()));
  rule.Protocol = *proto;

  auto dport = toPort(forward.has_listen_port(), forward.listen_port());
  if (!dport) return Fail(Wrap("forward rule destination port " + describe(forward.listen_port()), dport.error()));
  rule.DestinationPort = *dport;

  auto tport = toPort(forward.has_target_port(), forward.target_port());
  if (!tport) return Fail(Wrap("forward rule target port " + describe(forward.target_port()), tport.error()));
  rule.TranslatedPort = *tport;

  auto addr = toAddress(forward.target_address());
  if (!addr) return Fail(Wrap("forward rule target address " + Quote(forward.target_address()), addr.error()));
  rule.TranslatedAddress = *addr;
  return rule;
}

// Both members can be filled at once: a failing forward adds its error and the loop goes on.
ForwardRules ToForwardRules(const google::protobuf::RepeatedPtrField<pb::PortForward>& forwards) {
  ForwardRules out;
  std::vector<Error> errs;
  for (const auto& f : forwards) {
    auto rule = ToForwardRule(f);
    if (rule) {
      out.value.push_back(std::move(*rule));
    } else {
      errs.push_back(rule.error());
    }
  }
  out.err = FormatErrorOrNil(errs);
  return out;
}

}  // namespace vl::snapshotconv
