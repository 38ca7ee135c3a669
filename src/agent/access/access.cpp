/*
 * Turns the peer filter rules of a network map into packet filter rules and keeps the installed
 * set in step with the latest map. ApplyFiltering takes the mutex, because the steps below it use
 * peerRulesPairs_ and ipsetCounter_ without locking. The map's rules are first squashed and given
 * the SSH rule, without any firewall call; applyPeerACLs then names a set per group, converts and
 * installs rule by rule, and last deletes what the list no longer holds. Route rules follow, and
 * one Flush covers both. Conversions report failure through Result, and applyPeerACLs decides by
 * the verdict what a failure costs.
 */
#include "agent/access/access.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <array>
#include <charconv>
#include <chrono>
#include <utility>

#include "agent/access/convert.h"
#include "control.pb.h"
#include "platform/core/hex.h"
#include "platform/core/text.h"
#include "platform/logging/logging.h"

namespace vl::access {

namespace detail {

// A value outside the four is an error and is not read as ANY, which would widen the rule to all
// traffic of the peer.
Result<pktfilter::rules::Protocol> ProtocolOf(pb::TrafficProtocol proto) {
  switch (proto) {
    case pb::TRAFFIC_PROTOCOL_ANY:
      return pktfilter::rules::Protocol(pktfilter::rules::ProtocolALL);
    case pb::TRAFFIC_PROTOCOL_TCP:
      return pktfilter::rules::Protocol(pktfilter::rules::ProtocolTCP);
    case pb::TRAFFIC_PROTOCOL_UDP:
      return pktfilter::rules::Protocol(pktfilter::rules::ProtocolUDP);
    case pb::TRAFFIC_PROTOCOL_ICMP:
      return pktfilter::rules::Protocol(pktfilter::rules::ProtocolICMP);
    default:
      break;
  }
  // Protobuf returns an empty name for a number the enum does not define; the message then carries
  // the number itself.
  std::string name = pb::TrafficProtocol_Name(proto);
  if (name.empty()) name = std::to_string(static_cast<int>(proto));
  return Fail("unsupported protocol: " + name);
}

// An unknown verdict has to fail here: applyPeerACLs handles a failed rule that is not an allow
// like a deny and clears the peer rules.
Result<pktfilter::rules::Action> ActionOf(pb::TrafficVerdict verdict) {
  switch (verdict) {
    case pb::TRAFFIC_VERDICT_ALLOW:
      return pktfilter::rules::Action::Accept;
    case pb::TRAFFIC_VERDICT_DENY:
      return pktfilter::rules::Action::Drop;
    default:
      return Fail(fmt::format("unsupported action: {}", static_cast<int>(verdict)));
  }
}

// Port 0 means "no port", and a span with either end at 0 counts as empty too, so 0-10 restricts
// nothing. The squash then sees a rule without ports, and the conversion falls back to
// single_port.
bool PortInfoEmpty(const pb::PortSelector* selector) {
  if (selector == nullptr) return true;
  switch (selector->selection_case()) {
    case pb::PortSelector::kPort:
      return selector->port() == 0;
    case pb::PortSelector::kPortSpan:
      return selector->port_span().first_port() == 0 || selector->port_span().last_port() == 0;
    default:
      return true;
  }
}

// No value means the rule is not bound to a port; an error means it names one that does not exist.
// Zero ends of a span are not caught here, so protoRuleToFirewallRule asks PortInfoEmpty first.
Result<std::optional<pktfilter::rules::Port>> ConvertPortInfo(const pb::PortSelector* selector) {
  // The range check has to come before the cast: 70000 cut to 16 bits would quietly become port
  // 4464.
  auto port16 = [](uint32_t v) -> Result<uint16_t> {
    if (v > 65535) return Fail(fmt::format("port {} is out of range", v));
    return static_cast<uint16_t>(v);
  };
  if (selector == nullptr) return std::nullopt;
  if (selector->selection_case() == pb::PortSelector::kPort) {
    if (selector->port() == 0) return std::nullopt;
    auto p = port16(selector->port());
    if (!p) return Fail(p.error());
    return pktfilter::rules::Port{false, {*p}};
  }
  if (selector->selection_case() == pb::PortSelector::kPortSpan) {
    auto first = port16(selector->port_span().first_port());
    if (!first) return Fail(first.error());
    auto last = port16(selector->port_span().last_port());
    if (!last) return Fail(last.error());
    return pktfilter::rules::Port{true, {*first, *last}};
  }
  return std::nullopt;
}

}  // namespace detail

namespace {

namespace pb = ::veltrana::control::v1;
using pktfilter::rules::Action;
using pktfilter::rules::Port;
using pktfilter::rules::Protocol;
using pktfilter::rules::RulePtr;

constexpr std::string_view kEveryPeer = "0.0.0.0";

// Null tells an unset selector from a set one; the plain getter would return a default instance
// for both. The pointer reaches into `r` and is good only as long as `r` is.
const pb::PortSelector* selectorOf(const pb::FilterRule& r) {
  return r.has_port_selector() ? &r.port_selector() : nullptr;
}

// The squash tallies inbound rules apart from every other direction.
int tallyOf(const pb::FilterRule& r) {
  return r.traffic_direction() == pb::TRAFFIC_DIRECTION_INBOUND ? 0 : 1;
}

// What the squash counted for one direction and protocol.
struct ProtoMatch {
  std::map<std::string, int> ips;  // peer address as written -> position of the rule counted for it
  std::string accessRuleID;        // of the first rule counted
};

struct PeerRuleList {
  std::vector<pb::FilterRule> rules;
  // (tally, protocol) pairs squashed into one rule for every peer. Keyed by
  // direction too: a protocol squashed one way must not remove the per-peer
  // rules of the other way.
  std::set<std::pair<int, int>> squashed;
};

// Accept rules without ports that cover every peer address (at least two)
// become one rule for 0.0.0.0; an ANY squash in a direction leaves only the
// catch-all rules of that direction.
PeerRuleList squashAcceptRules(const pb::NetworkSnapshot& snapshot) {
  // Counts address prefixes, not devices, and includes offline devices: a rule set that leaves out
  // an offline peer does not cover every peer and must not be squashed.
  size_t peers = 0;
  for (const auto& d : snapshot.reachable_devices()) peers += static_cast<size_t>(d.allowed_prefixes_size());
  for (const auto& d : snapshot.offline_devices()) peers += static_cast<size_t>(d.allowed_prefixes_size());

  const auto& rules = snapshot.filter_rules();
  std::array<std::map<int, ProtoMatch>, 2> tally;
  std::vector<pb::FilterRule> kept;
  PeerRuleList out;
  for (int i = 0; i < rules.size(); ++i) {
    const auto& r = rules[i];
    auto& t = tally[tallyOf(r)];
    // Only an allow counts as an accept: a rule with a verdict we do not
    // know must never end up in a catch-all accept.
    if (r.verdict() != pb::TRAFFIC_VERDICT_ALLOW || !r.single_port().empty() || !detail::PortInfoEmpty(selectorOf(r))) {
      // A rule with ports, or one that is not an allow, throws away what was counted so far for
      // its protocol, while later rules count again. With two peers, deny, allow, allow still
      // squashes; allow, deny, allow ends at 1 of 2 and does not. The entry stays in the map, so
      // `fresh` is false afterwards and a later squash carries no access rule id.
      t[r.ip_protocol()] = ProtoMatch{};
      continue;
    }
    auto [entry, fresh] = t.try_emplace(r.ip_protocol());
    if (fresh) entry->second.accessRuleID = r.access_rule_id();
    // A rule already written for every peer needs no counting. It marks its protocol as squashed,
    // so the per-peer rules counted beside it are dropped below.
    if (r.device_ip() == kEveryPeer) {
      kept.push_back(r);
      out.squashed.insert({tallyOf(r), r.ip_protocol()});
      continue;
    }
    // The first position wins for a repeated address, so duplicates do not raise the count towards
    // `peers`.
    entry->second.ips.try_emplace(r.device_ip(), i);
  }

  for (int dir : {0, 1}) {
    // ANY has to be tried first: once it is squashed, the check below ends the direction, since
    // the catch-all covers the other protocols as well.
    for (int proto :
         {pb::TRAFFIC_PROTOCOL_ANY, pb::TRAFFIC_PROTOCOL_ICMP, pb::TRAFFIC_PROTOCOL_TCP, pb::TRAFFIC_PROTOCOL_UDP}) {
      if (out.squashed.contains({dir, pb::TRAFFIC_PROTOCOL_ANY})) break;
      auto entry = tally[dir].find(proto);
      if (entry == tally[dir].end() || entry->second.ips.size() != peers || peers < 2) continue;
      pb::FilterRule all;
      all.set_device_ip(std::string(kEveryPeer));
      all.set_traffic_direction(dir == 0 ? pb::TRAFFIC_DIRECTION_INBOUND : pb::TRAFFIC_DIRECTION_OUTBOUND);
      all.set_verdict(pb::TRAFFIC_VERDICT_ALLOW);
      all.set_ip_protocol(static_cast<pb::TrafficProtocol>(proto));
      all.set_access_rule_id(entry->second.accessRuleID);
      kept.push_back(std::move(all));
      out.squashed.insert({dir, proto});
    }
  }

  // Nothing was squashed, so the map's rules pass through unchanged and in their order.
  if (kept.empty()) {
    out.rules.assign(rules.begin(), rules.end());
    return out;
  }
  for (int i = 0; i < rules.size(); ++i) {
    const auto& r = rules[i];
    const int dir = tallyOf(r);
    if (out.squashed.contains({dir, pb::TRAFFIC_PROTOCOL_ANY})) continue;
    if (out.squashed.contains({dir, r.ip_protocol()})) {
      const auto& counted = tally[dir][r.ip_protocol()].ips;
      auto at = counted.find(r.device_ip());
      if (at != counted.end() && at->second == i) continue;
    }
    out.rules.push_back(r);
  }
  // Catch-all rules go last, behind the more specific rules that were left.
  out.rules.insert(out.rules.end(), std::make_move_iterator(kept.begin()), std::make_move_iterator(kept.end()));
  return out;
}

PeerRuleList peerRuleList(const pb::NetworkSnapshot& snapshot) {
  PeerRuleList list = squashAcceptRules(snapshot);
  // Index 0 is the inbound tally. A squash of ANY or TCP there already admits the SSH port from
  // every peer, so the extra rule would add nothing; an outbound squash does not count.
  if (snapshot.device_config().ssh_console().enabled() && !list.squashed.contains({0, pb::TRAFFIC_PROTOCOL_ANY}) &&
      !list.squashed.contains({0, pb::TRAFFIC_PROTOCOL_TCP})) {
    pb::FilterRule ssh;
    ssh.set_device_ip(std::string(kEveryPeer));
    ssh.set_traffic_direction(pb::TRAFFIC_DIRECTION_INBOUND);
    ssh.set_verdict(pb::TRAFFIC_VERDICT_ALLOW);
    ssh.set_ip_protocol(pb::TRAFFIC_PROTOCOL_TCP);
    ssh.set_single_port(std::to_string(kSSHPort));
    list.rules.push_back(std::move(ssh));
  }
  return list;
}

// Rules that share direction, verdict, protocol and ports share a set name.
std::string groupKey(const pb::FilterRule& r) {
  // Address and access rule id stay out of the key, so rules for different peers that are
  // otherwise alike get one set name.
  std::string selector;
  if (const auto* s = selectorOf(r)) {
    if (s->selection_case() == pb::PortSelector::kPort) selector = fmt::format("port {}", s->port());
    if (s->selection_case() == pb::PortSelector::kPortSpan) {
      selector = fmt::format("span {}-{}", s->port_span().first_port(), s->port_span().last_port());
    }
  }
  return fmt::format("{}:{}:{}:{}:{}", static_cast<int>(r.traffic_direction()), static_cast<int>(r.verdict()),
                     static_cast<int>(r.ip_protocol()), r.single_port(), selector);
}

// The whole text has to be digits: "80x" stops before its end, and an empty text or a leading
// blank or sign gives an error code. "0" is accepted.
Result<uint16_t> parsePort(std::string_view text) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > 65535) {
    return Fail(fmt::format("port {} is not a number from 0 to 65535", Quote(text)));
  }
  return static_cast<uint16_t>(value);
}

// The lower-case hex MD5 of the fields that make a peer rule what it is.
std::string peerRuleID(const IPAddr& ip, const Protocol& proto, int direction, Action action,
                       const std::optional<Port>& port) {
  // Neither the access rule id nor the set name enters the digest. A rule that changes only in
  // those keeps its id, and with it the firewall rules already installed.
  std::string text = ip.String() + proto + std::to_string(direction) + std::to_string(static_cast<int>(action));
  if (port) text += port->String();
  std::array<uint8_t, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  // MD5 of a buffer in memory cannot fail short of memory exhaustion.
  if (EVP_Digest(text.data(), text.size(), digest.data(), &len, EVP_md5(), nullptr) != 1) len = 0;
  return HexEncode(std::span<const uint8_t>(digest.data(), len));
}

}  // namespace

DefaultManager::DefaultManager(std::shared_ptr<pktfilter::rules::Manager> firewall) : firewall_(std::move(firewall)) {}

void DefaultManager::ApplyFiltering(const veltrana::control::v1::NetworkSnapshot& snapshot, bool routerResolvesDNS) {
  std::lock_guard lock(mutex_);
  if (!firewall_) {
    logging::Debug("no firewall manager on this host, ACL rules not applied");
    return;
  }
  const auto start = std::chrono::steady_clock::now();
  applyPeerACLs(snapshot);
  if (auto err = routeRules_.Apply(*firewall_, snapshot, routerResolvesDNS)) {
    logging::Error("could not apply route ACL rules: {}", err->Message());
  }
  if (auto r = firewall_->Flush(); !r) logging::Error("could not flush firewall changes: {}", r.error().Message());
  size_t total = 0;
  for (const auto& [id, rules] : peerRulesPairs_) total += rules.size();
  logging::Info("applied ACL rules in {}, {} rules in total", FormatDuration(std::chrono::steady_clock::now() - start),
                total);
}

// Installs before it deletes, so a rule found in both the old and the new map is never absent in
// between.
void DefaultManager::applyPeerACLs(const veltrana::control::v1::NetworkSnapshot& snapshot) {
  const PeerRuleList list = peerRuleList(snapshot);
  std::map<std::string, std::vector<RulePtr>> table;
  // Names are shared within one call only. Each call takes new numbers, even for groups whose
  // rules are already installed and keep their earlier set.
  std::map<std::string, std::string> groups;
  for (const auto& r : list.rules) {
    const std::string key = groupKey(r);
    auto group = groups.find(key);
    if (group == groups.end()) {
      ++ipsetCounter_;
      group = groups.emplace(key, fmt::format("vl{:07d}", ipsetCounter_)).first;
    }
    auto installed = protoRuleToFirewallRule(r, group->second);
    if (!installed) {
      // Forgets the name of the failed rule's group: the next rule with this key takes a new
      // number, and the counter is not wound back.
      groups.erase(group);
      // Without this deny, the allow rules could let through what the map forbids, so all of them
      // go, and the rest of the list is not tried.
      if (r.verdict() != pb::TRAFFIC_VERDICT_ALLOW) {
        logging::Error("firewall rule {} was not installed, so no peer rule is kept: {}", r.ShortDebugString(),
                       installed.error().Message());
        removeAllPeerRules();
        return;
      }
      logging::Error("firewall rule {} was not installed, its traffic stays blocked: {}", r.ShortDebugString(),
                     installed.error().Message());
      continue;
    }
    if (installed->rules.empty()) continue;
    // Recorded at once and not only in `table`: removeAllPeerRules then also finds what this call
    // has installed, and a repeated rule later in the list is recognised by its id. The copy has
    // to precede the move below.
    peerRulesPairs_[installed->id] = installed->rules;
    table[installed->id] = std::move(installed->rules);
  }
  // By now the map holds the earlier rules together with the new ones; an id missing from `table`
  // is one the latest list did not ask for.
  for (const auto& [id, rules] : peerRulesPairs_) {
    if (table.contains(id)) continue;
    for (const auto& rule : rules) {
      if (auto r = firewall_->DeletePeerRule(rule); !r) {
        logging::Error("could not drop peer firewall rule: {}", r.error().Message());
      }
    }
  }
  peerRulesPairs_ = std::move(table);
}

void DefaultManager::removeAllPeerRules() {
  for (const auto& [id, rules] : peerRulesPairs_) {
    for (const auto& rule : rules) {
      if (auto r = firewall_->DeletePeerRule(rule); !r) {
        logging::Error("could not drop peer firewall rule {}: {}", rule->ID(), r.error().Message());
      }
    }
  }
  // With no id left, the next map finds nothing known and installs all its rules again.
  peerRulesPairs_.clear();
}

// Three outcomes: an error when the rule cannot be installed, an empty rule list when there is
// nothing to install, otherwise the id with its firewall rules, new or already known.
Result<DefaultManager::Installed> DefaultManager::protoRuleToFirewallRule(const pb::FilterRule& rule,
                                                                          const std::string& ipsetName) {
  auto ip = IPAddr::Parse(rule.device_ip());
  if (!ip) return Fail(fmt::format("peer IP {} is not valid, rule ignored", Quote(rule.device_ip())));
  auto proto = detail::ProtocolOf(rule.ip_protocol());
  if (!proto) return Fail(Wrap("rule ignored", proto.error()));
  auto action = detail::ActionOf(rule.verdict());
  if (!action) return Fail(Wrap("rule ignored", action.error()));

  std::optional<Port> port;
  // A selector that names ports takes precedence; single_port is read only when the selector is
  // empty.
  if (detail::PortInfoEmpty(selectorOf(rule))) {
    if (!rule.single_port().empty()) {
      auto p = parsePort(rule.single_port());
      if (!p) return Fail(Wrap("invalid port", p.error()));
      port = Port{false, {*p}};
    }
  } else {
    auto p = detail::ConvertPortInfo(selectorOf(rule));
    if (!p) return Fail(Wrap("invalid port", p.error()));
    port = *p;
  }

  Installed out;
  out.id = peerRuleID(*ip, *proto, static_cast<int>(rule.traffic_direction()), *action, port);
  // The lookup comes before any firewall call, so an unchanged rule costs none and keeps the set
  // name it was installed with.
  if (auto known = peerRulesPairs_.find(out.id); known != peerRulesPairs_.end()) {
    out.rules = known->second;
    return out;
  }
  Result<std::vector<RulePtr>> added;
  switch (rule.traffic_direction()) {
    case pb::TRAFFIC_DIRECTION_INBOUND:
      // The port is the one on this device, so it goes in the second port place; the outbound case
      // below puts it in the first, as the peer's port.
      added = firewall_->AddPeerFiltering(rule.access_rule_id(), *ip, *proto, std::nullopt, port, *action, ipsetName);
      break;
    case pb::TRAFFIC_DIRECTION_OUTBOUND:
      // A stateful filter lets the answers to outbound traffic in by itself.
      if (firewall_->IsStateful()) return Installed{};
      // Otherwise admit the peer's answers from that port.
      if (!port || *proto == pktfilter::rules::ProtocolALL || *proto == pktfilter::rules::ProtocolICMP) return out;
      added = firewall_->AddPeerFiltering(rule.access_rule_id(), *ip, *proto, port, std::nullopt, *action, ipsetName);
      break;
    default:
      return Fail(
          fmt::format("rule direction {} is not known, rule ignored", static_cast<int>(rule.traffic_direction())));
  }
  if (!added) return Fail(Wrap("add firewall rule", added.error()));
  out.rules = std::move(*added);
  return out;
}

}  // namespace vl::access
