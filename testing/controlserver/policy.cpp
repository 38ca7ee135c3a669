/*
 * Turns policy text into statements, and statements into the rules of one device's map.
 * Policy::Parse goes line by line, and the small parsers hand back a value or an error, which
 * Parse prefixes with the line number. Group and device names stay plain text until Policy::Apply
 * compares them with the map's own device and its peers, so a name that fits no device is not an
 * error but matches nothing. Apply leaves the policy unchanged, so one parsed policy can fill the
 * maps of many devices.
 */
#include "testing/controlserver/policy.h"

#include <fmt/format.h>

#include <charconv>
#include <set>
#include <sstream>

#include "platform/core/text.h"

namespace vl::controlserver {
namespace {

constexpr std::string_view kEveryDevice = "all";
// The leading dot counts: cutting this suffix off "alpha.vl.internal" leaves exactly "alpha".
constexpr std::string_view kDomain = ".vl.internal";

// Empty items are dropped, so doubled or trailing separators add nothing: "alpha,,KC," gives alpha
// and KC. The group statement in Parse relies on this.
std::vector<std::string> splitList(std::string_view text) {
  std::vector<std::string> out;
  std::string item;
  for (char c : text) {
    if (c == ',' || c == ' ' || c == '\t') {
      if (!item.empty()) out.push_back(std::move(item));
      item.clear();
    } else {
      item += c;
    }
  }
  if (!item.empty()) out.push_back(std::move(item));
  return out;
}

// The number is checked while still an unsigned, since 70000 cast straight to 16 bits would become
// 4464. Comparing the end pointer refuses text that goes on after the digits, such as "22x".
Result<uint16_t> parsePort(std::string_view text) {
  unsigned v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v < 1 || v > 65535) {
    return Fail(fmt::format("port {} is not a number from 1 to 65535", Quote(text)));
  }
  return static_cast<uint16_t>(v);
}

Result<std::vector<PortSpan>> parsePorts(std::string_view text) {
  std::vector<PortSpan> out;
  for (const auto& item : splitList(text)) {
    const auto dash = item.find('-');
    // Without a dash, find gives npos and substr takes the whole item. "8000-8080" has its dash at
    // 4, so the halves are "8000" and "8080"; "-80" fails here on its empty first half.
    auto first = parsePort(std::string_view(item).substr(0, dash));
    if (!first) return Fail(first.error());
    PortSpan span{*first, *first};
    if (dash != std::string::npos) {
      auto last = parsePort(std::string_view(item).substr(dash + 1));
      if (!last) return Fail(last.error());
      if (*last < *first) return Fail(fmt::format("port range {} ends before it starts", item));
      span.second = *last;
    }
    out.push_back(span);
  }
  return out;
}

Result<pb::TrafficProtocol> parseProtocol(std::string_view text) {
  if (text == "all") return pb::TRAFFIC_PROTOCOL_ANY;
  if (text == "tcp") return pb::TRAFFIC_PROTOCOL_TCP;
  if (text == "udp") return pb::TRAFFIC_PROTOCOL_UDP;
  if (text == "icmp") return pb::TRAFFIC_PROTOCOL_ICMP;
  return Fail(fmt::format("unknown protocol {} (all, tcp, udp or icmp)", Quote(text)));
}

Result<pb::TrafficVerdict> parseVerdict(std::string_view text) {
  if (text == "allow") return pb::TRAFFIC_VERDICT_ALLOW;
  if (text == "deny") return pb::TRAFFIC_VERDICT_DENY;
  return Fail(fmt::format("{} is neither allow nor deny", Quote(text)));
}

// PROTOCOL [PORTS] from words[at..]; returns the position after them.
Result<size_t> parseProtocolAndPorts(const std::vector<std::string>& words, size_t at, pb::TrafficProtocol& proto,
                                     std::vector<PortSpan>& ports) {
  if (at >= words.size()) return Fail("a protocol is missing");
  auto p = parseProtocol(words[at]);
  if (!p) return Fail(p.error());
  proto = *p;
  ++at;
  // Ports are optional, so a "via" at this place is left to the caller. parseRoute goes on with
  // it, while parseRule reports it as an unexpected word.
  if (at < words.size() && words[at] != "via") {
    auto list = parsePorts(words[at]);
    if (!list) return Fail(list.error());
    if (proto != pb::TRAFFIC_PROTOCOL_TCP && proto != pb::TRAFFIC_PROTOCOL_UDP) {
      return Fail("ports are for tcp and udp only");
    }
    ports = std::move(*list);
    ++at;
  }
  return at;
}

// allow|deny SOURCES ->|<-> DESTINATIONS PROTOCOL [PORTS]
Result<PolicyRule> parseRule(const std::vector<std::string>& w) {
  // The shortest statement ends with the protocol, so after this check w[0] to w[4] can be read
  // without further tests.
  if (w.size() < 5) return Fail("expected: allow|deny SOURCES -> DESTINATIONS PROTOCOL [PORTS]");
  PolicyRule r;
  auto verdict = parseVerdict(w[0]);
  if (!verdict) return Fail(verdict.error());
  r.verdict = *verdict;
  r.sources = splitList(w[1]);
  if (w[2] != "->" && w[2] != "<->")
    return Fail(fmt::format("expected -> or <-> after the sources, not {}", Quote(w[2])));
  r.bidirectional = w[2] == "<->";
  r.destinations = splitList(w[3]);
  auto end = parseProtocolAndPorts(w, 4, r.protocol, r.ports);
  if (!end) return Fail(end.error());
  // A position short of the end means a word was left over: "allow a -> b tcp 22 extra" has 7
  // words, parsing stops at 6, and the error names "extra".
  if (*end != w.size()) return Fail(fmt::format("unexpected {}", Quote(w[*end])));
  return r;
}

// route allow|deny SOURCES -> DESTINATION PROTOCOL [PORTS] [via DEVICES]
Result<PolicyRouteRule> parseRoute(const std::vector<std::string>& w) {
  if (w.size() < 6) return Fail("expected: route allow|deny SOURCES -> DESTINATION PROTOCOL [PORTS] [via DEVICES]");
  PolicyRouteRule r;
  auto verdict = parseVerdict(w[1]);
  if (!verdict) return Fail(verdict.error());
  r.verdict = *verdict;
  r.sources = splitList(w[2]);
  if (w[3] != "->") return Fail(fmt::format("expected -> after the sources, not {}", Quote(w[3])));
  // Only the slash tells a prefix from domains. A destination without one is kept as a list of
  // names and is not checked further.
  if (w[4].find('/') != std::string::npos) {
    auto p = Prefix::Parse(w[4]);
    if (!p) return Fail(Wrap("route destination", p.error()));
    r.destination = *p;
  } else {
    r.domains = splitList(w[4]);
  }
  auto end = parseProtocolAndPorts(w, 5, r.protocol, r.ports);
  if (!end) return Fail(end.error());
  size_t at = *end;
  if (at < w.size() && w[at] == "via") {
    if (at + 1 >= w.size()) return Fail("via needs devices");
    r.via = splitList(w[at + 1]);
    // Steps over "via" and the single word after it, so the device list must be written without
    // spaces.
    at += 2;
  }
  if (at != w.size()) return Fail(fmt::format("unexpected {}", Quote(w[at])));
  return r;
}

// Whether `name` (a group, "all" or a device name) takes in `d`.
bool matches(const Policy& p, const std::string& name, const PolicyDevice& d, int depth = 0) {
  if (name == kEveryDevice) return true;
  // Groups are looked up before devices, so a group that shares a device's name hides that device.
  if (auto g = p.groups.find(name); g != p.groups.end()) {
    // The name in the statement has depth 0, so a chain of nine groups still resolves and a tenth
    // matches nothing. This ends the recursion for "group a = b" with "group b = a".
    if (depth > 8) return false;  // groups that name each other
    for (const auto& m : g->second) {
      if (matches(p, m, d, depth + 1)) return true;
    }
    return false;
  }
  return NamesDevice(name, d);
}

bool matchesAny(const Policy& p, const std::vector<std::string>& names, const PolicyDevice& d) {
  for (const auto& n : names) {
    if (matches(p, n, d)) return true;
  }
  return false;
}

// Fills one form only: 22 goes out as port 22, not as the span 22-22. Filter rules and route
// filter rules share this.
void setPort(pb::PortSelector& s, const PortSpan& span) {
  if (span.first == span.second) {
    s.set_port(span.first);
  } else {
    s.mutable_port_span()->set_first_port(span.first);
    s.mutable_port_span()->set_last_port(span.second);
  }
}

}  // namespace

bool NamesDevice(std::string_view name, const PolicyDevice& d) {
  // The size check comes first so that the subtraction cannot wrap and the label is not empty. For
  // "alpha.vl.internal" the first 17 - 12 = 5 characters must equal the whole name, so "alp" does
  // not match.
  const bool label = d.dnsName.size() > kDomain.size() && d.dnsName.ends_with(kDomain) &&
                     d.dnsName.compare(0, d.dnsName.size() - kDomain.size(), name) == 0;
  return name == d.key || name == d.address || name == d.dnsName || label;
}

Result<Policy> Policy::Parse(std::string_view text) {
  Policy p;
  std::istringstream in{std::string(text)};
  std::string line;
  // Blank and comment lines are counted too, so the ids and the error messages point at the line
  // as it stands in the text.
  for (int n = 1; std::getline(in, line); ++n) {
    if (auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    std::istringstream ws(line);
    std::vector<std::string> w;
    for (std::string word; ws >> word;) w.push_back(word);
    if (w.empty()) continue;
    auto fail = [n](const Error& e) { return Fail(fmt::format("policy line {}: {}", n, e.Message())); };
    const std::string id = fmt::format("policy-{}", n);
    if (w[0] == "group") {
      if (w.size() < 4 || w[2] != "=") return fail(Error("expected: group NAME = MEMBERS"));
      if (w[1] == kEveryDevice) return fail(Error("the group all is built in"));
      std::string members;
      for (size_t i = 3; i < w.size(); ++i) members += w[i] + ",";
      // Joining the words with commas lets members be written with spaces after the commas. A
      // later statement for the same group replaces the earlier one, and a rule may use a group
      // that is defined further down, because names are resolved in Apply.
      p.groups[w[1]] = splitList(members);
    } else if (w[0] == "router-resolves-dns" && w.size() == 1) {
      p.routerResolvesDNS = true;
    } else if (w[0] == "route") {
      auto r = parseRoute(w);
      if (!r) return fail(r.error());
      r->id = id;
      p.routes.push_back(std::move(*r));
    } else if (w[0] == "allow" || w[0] == "deny") {
      auto r = parseRule(w);
      if (!r) return fail(r.error());
      r->id = id;
      p.rules.push_back(std::move(*r));
    } else {
      return fail(Error(fmt::format("unknown statement {}", Quote(w[0]))));
    }
  }
  return p;
}

Policy Policy::AllowAll() {
  Policy p;
  PolicyRule r;
  r.id = "allow-all";
  r.sources = r.destinations = {std::string(kEveryDevice)};
  r.bidirectional = true;
  p.rules.push_back(std::move(r));
  return p;
}

void Policy::Apply(const PolicyDevice& self, const std::vector<PolicyDevice>& peers,
                   pb::NetworkSnapshot& snapshot) const {
  // Clearing first lets a snapshot that already has rules end up with this policy's alone.
  snapshot.clear_filter_rules();
  snapshot.clear_route_filter_rules();
  std::set<std::string> seen;  // the same rule from two statements goes in once
  auto add = [&](const PolicyRule& r, const PolicyDevice& peer, pb::TrafficDirection dir) {
    auto one = [&](const PortSpan* span) {
      pb::FilterRule f;
      f.set_device_ip(peer.address);
      f.set_traffic_direction(dir);
      f.set_verdict(r.verdict);
      f.set_ip_protocol(r.protocol);
      if (span) {
        if (span->first == span->second) f.set_single_port(std::to_string(span->first));
        setPort(*f.mutable_port_selector(), *span);
      }
      f.set_access_rule_id(r.id);
      // The key is the whole serialized rule, its rule id included, so repeats within one
      // statement are dropped. AllowAll needs this: self and peer are both source and destination,
      // so the four checks below add inbound twice and outbound twice, and one of each stays.
      if (seen.insert(f.SerializeAsString()).second) *snapshot.add_filter_rules() = std::move(f);
    };
    if (r.ports.empty()) one(nullptr);
    for (const auto& span : r.ports) one(&span);
  };
  // For "allow alpha -> beta tcp 22", alpha's map gets an outbound rule for beta, beta's map an
  // inbound rule for alpha, and gamma's map nothing. The output follows the order of the
  // statements, then of the peers.
  for (const auto& r : rules) {
    const bool isSource = matchesAny(*this, r.sources, self);
    const bool isDestination = matchesAny(*this, r.destinations, self);
    for (const auto& peer : peers) {
      const bool peerSource = matchesAny(*this, r.sources, peer);
      const bool peerDestination = matchesAny(*this, r.destinations, peer);
      // This device receives what a source peer sends it and sends what it
      // may to a destination peer; "<->" also the other way round.
      if (isDestination && peerSource) add(r, peer, pb::TRAFFIC_DIRECTION_INBOUND);
      if (isSource && peerDestination) add(r, peer, pb::TRAFFIC_DIRECTION_OUTBOUND);
      if (r.bidirectional && isSource && peerDestination) add(r, peer, pb::TRAFFIC_DIRECTION_INBOUND);
      if (r.bidirectional && isDestination && peerSource) add(r, peer, pb::TRAFFIC_DIRECTION_OUTBOUND);
    }
  }

  for (const auto& r : routes) {
    // Devices not named after "via" get nothing from this rule; an empty list lets it into the map
    // of whichever device is being filled.
    if (!r.via.empty() && !matchesAny(*this, r.via, self)) continue;
    std::vector<std::string> sources;
    for (const auto& peer : peers) {
      // Addresses are held bare, so "/32" turns each into a prefix of one host. Only peers are
      // looked at, so the device itself is not listed as a source.
      if (matchesAny(*this, r.sources, peer)) sources.push_back(peer.address + "/32");
    }
    auto one = [&](const PortSpan* span) {
      auto* f = snapshot.add_route_filter_rules();
      for (const auto& s : sources) f->add_source_prefixes(s);
      f->set_verdict(r.verdict);
      if (r.domains.empty()) {
        f->set_route_prefix(r.destination.String());
      } else {
        f->set_is_dns_route(true);
        for (const auto& d : r.domains) f->add_domains(d);
      }
      f->set_ip_protocol(r.protocol);
      if (span) setPort(*f->mutable_port_selector(), *span);
      f->set_access_rule_id(r.id);
    };
    if (r.ports.empty()) one(nullptr);
    for (const auto& span : r.ports) one(&span);
  }
  // The flags mirror the finished lists, so they must be set after both loops.
  snapshot.set_no_filter_rules(snapshot.filter_rules().empty());
  snapshot.set_no_route_filter_rules(snapshot.route_filter_rules().empty());
  // An existing config is written even when the switch is off, so that an earlier true does not
  // survive. With the switch off and no config, none is created.
  if (routerResolvesDNS || snapshot.has_device_config()) {
    snapshot.mutable_device_config()->set_router_resolves_dns(routerResolvesDNS);
  }
}

}  // namespace vl::controlserver
