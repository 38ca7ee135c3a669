// Peer rules, route rules, named sets and UDP hooks: storage under the
// filter's lock and the look-ups of the packet path.
#include <algorithm>
#include <mutex>

#include "agent/pktfilter/userspace/userspace.h"
#include "platform/core/rand.h"

namespace vl::pktfilter::userspace {

using detail::PeerRule;
using detail::PeerRulePtr;
using detail::RouteRule;
using detail::RouteRulePtr;
using detail::RuleSet;
using detail::Verdict;
using packet::Layer;

namespace {

// Rules for every source or destination are filed under these two keys. The look-ups try both
// after the exact address, whichever family the packet has.
const IPAddr kAnyV4 = IPAddr::V4(0, 0, 0, 0);
const IPAddr kAnyV6 = IPAddr::V6({});

// No port given means any port. A range includes both ends and matches nothing with fewer than two
// values, and an empty list matches nothing either. Port{false, {22}} lets 22 through and refuses
// 80.
bool portAllowed(const std::optional<Port>& p, uint16_t port) {
  if (!p) return true;
  if (p->IsRange) return p->Values.size() >= 2 && port >= p->Values[0] && port <= p->Values[1];
  return std::find(p->Values.begin(), p->Values.end(), port) != p->Values.end();
}

// ICMP is split by the family of the rule's address, because the decoder reports the two versions
// as different layers. "all" ends as Layer::None, which matchPeerRule takes as matching every
// transport.
Layer protoLayer(std::string_view proto, bool v6) {
  if (proto == rules::ProtocolTCP) return Layer::TCP;
  if (proto == rules::ProtocolUDP) return Layer::UDP;
  if (proto == rules::ProtocolICMP) return v6 ? Layer::ICMPv6 : Layer::ICMPv4;
  return Layer::None;
}

// Drop rules stay in front of the others.
void insertRule(RuleSet& set, PeerRulePtr rule) {
  if (rule->drop) {
    // A new drop goes behind the earlier drops and before the first accept: [drop1, accept1] plus
    // drop2 gives [drop1, drop2, accept1]. With no accept in the set, find_if returns the end and
    // the rule is appended.
    auto firstAccept = std::find_if(set.begin(), set.end(), [](const PeerRulePtr& r) { return !r->drop; });
    set.insert(firstAccept, std::move(rule));
  } else {
    set.push_back(std::move(rule));
  }
}

// No sends the search on to the next rule; Accept and Deny end it.
enum class Match { No, Accept, Deny };

// Checks go from source to transport to ports, and the first mismatch returns No. A rule for TCP
// 22 therefore answers No, not Deny, to a SYN for port 80; the refusal comes from peerRulesDeny
// when no other rule matches.
Match matchPeerRule(const PeerRule& r, const IPAddr& src, std::span<const uint8_t> pkt, const packet::Decoded& d,
                    bool dryRun) {
  if (r.pinnedToIP && r.ip != src) return Match::No;
  if (r.protoLayer == Layer::None) return r.drop ? Match::Deny : Match::Accept;
  if (r.protoLayer != d.Transport) return Match::No;
  switch (d.Transport) {
    case Layer::TCP:
      if (!portAllowed(r.sPort, d.TCP.SrcPort()) || !portAllowed(r.dPort, d.TCP.DstPort())) return Match::No;
      break;
    case Layer::UDP:
      // For a hook rule the hook's answer is the verdict, true meaning drop, and r.drop is not
      // consulted. dryRun is handed on so that the hook can tell a trial from a real packet.
      if (r.udpHook) return r.udpHook(pkt, dryRun) ? Match::Deny : Match::Accept;
      if (!portAllowed(r.sPort, d.UDP.SrcPort()) || !portAllowed(r.dPort, d.UDP.DstPort())) return Match::No;
      break;
    default:
      break;
  }
  return r.drop ? Match::Deny : Match::Accept;
}

// All conditions must hold: destination, source, protocol and, for TCP and UDP, both ports.
// none_of is true over an empty list, so a rule without sources, or one whose set has no members
// yet, hits nothing.
bool routeRuleHits(const RouteRule& r, const IPAddr& src, const IPAddr& dst, std::string_view proto, uint16_t sPort,
                   uint16_t dPort) {
  // Null means the rule was given neither a prefix nor a set.
  if (!r.destinations) return false;
  if (std::none_of(r.destinations->begin(), r.destinations->end(), [&](const Prefix& p) { return p.Contains(dst); })) {
    return false;
  }
  if (std::none_of(r.sources.begin(), r.sources.end(), [&](const Prefix& p) { return p.Contains(src); })) return false;
  if (r.proto != rules::ProtocolALL && r.proto != proto) return false;
  if (proto == rules::ProtocolTCP || proto == rules::ProtocolUDP) {
    return portAllowed(r.srcPort, sPort) && portAllowed(r.dstPort, dPort);
  }
  return true;
}

// Drops sort before other actions, and rules of the same kind by their generated id, not by when
// they were added. routeRulesAllow stops at the first hit, so this order is what lets a drop win
// over an accept.
bool routeRuleLess(const RouteRulePtr& a, const RouteRulePtr& b) {
  const bool ad = a->action == Action::Drop, bd = b->action == Action::Drop;
  if (ad != bd) return ad;
  return a->id < b->id;
}

// setMembers_ is keyed by this text. Adding, updating and deleting must all build the key here, or
// members would be left behind under another key.
std::string setKey(const Set& s) {
  return s.String();
}

}  // namespace

Result<std::vector<RulePtr>> Manager::AddPeerFiltering(std::string_view id, const IPAddr& ip, const Protocol& proto,
                                                       const std::optional<Port>& sPort,
                                                       const std::optional<Port>& dPort, Action action,
                                                       std::string_view) {
  if (!ip.IsValid()) return Fail(fmt::format("bad peer address {}", ip.String()));
  auto rule = std::make_shared<PeerRule>();
  // The generated id identifies this one rule for deletion; the caller's id is kept apart in
  // accessRuleID and is the one reported in verdicts.
  rule->id = CryptoRand::UUIDv4();
  rule->accessRuleID = std::string(id);
  rule->ip = ip.Unmap();
  rule->ipLayer = rule->ip.Is4() ? Layer::IPv4 : Layer::IPv6;
  rule->pinnedToIP = !rule->ip.IsUnspecified();
  rule->sPort = sPort;
  rule->dPort = dPort;
  rule->drop = action == Action::Drop;
  rule->protoLayer = protoLayer(proto, rule->ipLayer == Layer::IPv6);
  {
    auto l = lockForChange();
    insertRule(incomingRules_[rule->ip], rule);
  }
  return std::vector<RulePtr>{rule};
}

Result<void> Manager::DeletePeerRule(const RulePtr& rule) {
  // The cast yields null for a null pointer as well as for another rule type, so both fail here
  // before anything is locked.
  auto* r = dynamic_cast<const PeerRule*>(rule.get());
  if (r == nullptr) return Fail("delete peer rule: unexpected type rules.Rule");
  auto l = lockForChange();
  auto set = incomingRules_.find(r->ip);
  if (set != incomingRules_.end()) {
    auto it = std::find_if(set->second.begin(), set->second.end(), [&](const PeerRulePtr& p) { return p->id == r->id; });
    if (it != set->second.end()) {
      set->second.erase(it);
      return {};
    }
  }
  return Fail(fmt::format("delete peer rule: unknown id {}", r->id));
}

// Touches no shared state, so it can run before the lock is taken. For a set destination it leaves
// destinations null; addRouteRuleLocked fills that in.
RouteRulePtr Manager::newRouteRule(std::string_view id, const std::vector<Prefix>& sources, const Network& destination,
                                   const Protocol& proto, const std::optional<Port>& sPort,
                                   const std::optional<Port>& dPort, Action action) {
  auto rule = std::make_shared<RouteRule>();
  rule->id = CryptoRand::UUIDv4();
  rule->accessRuleID = std::string(id);
  rule->sources = sources;
  rule->dstSet = destination.Set;
  rule->proto = proto;
  rule->srcPort = sPort;
  rule->dstPort = dPort;
  rule->action = action;
  if (destination.IsPrefix()) {
    rule->destinations = std::make_shared<const std::vector<Prefix>>(std::vector<Prefix>{destination.Prefix});
  }
  return rule;
}

// The caller holds the lock for changes.
void Manager::addRouteRuleLocked(RouteRulePtr rule) {
  if (!rule->destinations && !rule->dstSet.IsEmpty()) {
    // A rule naming a set starts with the members the set already has.
    auto members = setMembers_.find(setKey(rule->dstSet));
    // Rules naming the same set share one immutable list. For a set not seen before, an empty list
    // is recorded, and the rule hits nothing until UpdateSet adds members.
    rule->destinations = members != setMembers_.end() ? members->second
                                                      : std::make_shared<const std::vector<Prefix>>();
    if (members == setMembers_.end()) setMembers_[setKey(rule->dstSet)] = rule->destinations;
  }
  // upper_bound keeps the vector sorted by routeRuleLess, so no separate sort is needed.
  routeRules_.insert(std::upper_bound(routeRules_.begin(), routeRules_.end(), rule, routeRuleLess), rule);
}

Result<RulePtr> Manager::AddRouteFiltering(std::string_view id, const std::vector<Prefix>& sources,
                                           const Network& destination, const Protocol& proto,
                                           const std::optional<Port>& sPort, const std::optional<Port>& dPort,
                                           Action action) {
  auto rule = newRouteRule(id, sources, destination, proto, sPort, dPort, action);
  auto l = lockForChange();
  addRouteRuleLocked(rule);
  return RulePtr(rule);
}

Result<void> Manager::deleteRouteRuleLocked(const std::string& id) {
  auto it = std::find_if(routeRules_.begin(), routeRules_.end(), [&](const RouteRulePtr& r) { return r->id == id; });
  if (it == routeRules_.end()) return Fail(fmt::format("unknown route rule {}", id));
  // Copied, because erasing the rule may destroy the object that holds the set.
  const Set set = (*it)->dstSet;
  routeRules_.erase(it);
  // A set's members go with the last rule that names it.
  if (!set.IsEmpty() &&
      std::none_of(routeRules_.begin(), routeRules_.end(), [&](const RouteRulePtr& r) { return r->dstSet == set; })) {
    setMembers_.erase(setKey(set));
  }
  return {};
}

Result<void> Manager::DeleteRouteRule(const RulePtr& rule) {
  if (!rule) return Fail("unknown route rule <nil>");
  auto l = lockForChange();
  return deleteRouteRuleLocked(rule->ID());
}

Result<void> Manager::UpdateSet(const Set& set, const std::vector<Prefix>& prefixes) {
  std::vector<Prefix> merged;
  {
    auto l = lockForChange();
    std::vector<RouteRule*> users;
    for (const auto& r : routeRules_) {
      if (r->dstSet == set) users.push_back(r.get());
    }
    if (users.empty()) return Fail(fmt::format("no route rule uses set {}", set.String()));
    // Any user's list will do, since rules on one set are given the same list.
    if (users.front()->destinations) merged = *users.front()->destinations;
    for (const auto& p : prefixes) {
      // Invalid and IPv6 prefixes are skipped without an error.
      if (p.IsValid() && p.Addr().Is4()) merged.push_back(p);
    }
    // unique only removes neighbours, so the sort must use the same two keys, address and length,
    // that it compares.
    std::sort(merged.begin(), merged.end(), [](const Prefix& a, const Prefix& b) {
      if (a.Addr() != b.Addr()) return a.Addr() < b.Addr();
      return a.Bits() < b.Bits();
    });
    merged.erase(std::unique(merged.begin(), merged.end(),
                             [](const Prefix& a, const Prefix& b) { return a.Addr() == b.Addr() && a.Bits() == b.Bits(); }),
                 merged.end());
    // A new list replaces the old one, which is const and shared. merged is copied, not moved,
    // because the log line below still reads it.
    auto shared = std::make_shared<const std::vector<Prefix>>(merged);
    for (RouteRule* r : users) r->destinations = shared;
    setMembers_[setKey(set)] = shared;
  }
  std::string list;
  for (const auto& p : merged) list += (list.empty() ? "" : " ") + p.String();
  log_->Debug("userspace filter: set {} now holds [{}]", set.HashedName(), list);
  return {};
}

// For inbound hooks addr is compared with the packet's source, for outbound ones with its
// destination. The returned id is what RemovePacketHook expects.
std::string Manager::AddUDPPacketHook(bool inbound, const IPAddr& addr, uint16_t port, Hook hook) {
  auto rule = std::make_shared<PeerRule>();
  rule->id = CryptoRand::UUIDv4();
  rule->ip = addr.Unmap();
  rule->ipLayer = rule->ip.Is4() ? Layer::IPv4 : Layer::IPv6;
  rule->protoLayer = Layer::UDP;
  rule->dPort = Port{false, {port}};
  rule->udpHook = std::move(hook);
  // Taken before the rule is moved into the set, after which the local pointer is empty.
  const std::string id = rule->id;
  auto l = lockForChange();
  RuleSet& set = inbound ? incomingRules_[rule->ip] : outgoingRules_[rule->ip];
  insertRule(set, std::move(rule));
  return id;
}

Result<void> Manager::RemovePacketHook(const std::string& hookID) {
  auto l = lockForChange();
  // The id does not tell the direction, so both maps are searched. Returning right after the erase
  // keeps the loops from using an invalidated iterator.
  for (auto* rules : {&incomingRules_, &outgoingRules_}) {
    for (auto& [addr, set] : *rules) {
      auto it = std::find_if(set.begin(), set.end(), [&](const PeerRulePtr& r) { return r->id == hookID; });
      if (it != set.end()) {
        set.erase(it);
        return {};
      }
    }
  }
  return Fail("no packet hook with this id");
}

Verdict Manager::peerRulesDeny(const IPAddr& src, std::span<const uint8_t> pkt, const packet::Decoded& d,
                               bool dryRun) const {
  // Destination unreachable and time exceeded always reach this host.
  if (d.Transport == Layer::ICMPv4 && (d.ICMP.Type() == 3 || d.ICMP.Type() == 11)) return Verdict{};
  std::shared_lock l(mutex_);
  // The source's own rules, then those for every source: the first set with
  // a matching rule decides, so "accept from X, drop from everyone" lets X
  // in. Within a set drop rules come first (insertRule), so a drop decides
  // over an accept of the same set.
  for (const IPAddr* key : {&src, &kAnyV4, &kAnyV6}) {
    auto it = incomingRules_.find(*key);
    if (it == incomingRules_.end()) continue;
    for (const auto& r : it->second) {
      const Match m = matchPeerRule(*r, src, pkt, d, dryRun);
      if (m == Match::No) continue;
      // The fields say whether a rule matched, whether the packet is to be dropped, and which
      // access rule decided.
      return Verdict{true, m == Match::Deny, detail::RuleID(r->accessRuleID)};
    }
  }
  // Nothing matched: the packet is denied, with no rule to name.
  return Verdict{false, true, {}};
}

// The first hit in routeRules_ decides, and no hit means drop. Despite the name, the second field
// of the verdict is true for a drop.
Verdict Manager::routeRulesAllow(const IPAddr& src, const IPAddr& dst, std::string_view proto, uint16_t sPort,
                                 uint16_t dPort) const {
  std::shared_lock l(mutex_);
  for (const auto& r : routeRules_) {
    if (!routeRuleHits(*r, src, dst, proto, sPort, dPort)) continue;
    return Verdict{true, r->action == Action::Drop, detail::RuleID(r->accessRuleID)};
  }
  return Verdict{false, true, {}};
}

bool Manager::udpHookDrops(uint16_t dPort, const IPAddr& dst, std::span<const uint8_t> pkt, bool dryRun) const {
  // The hook runs once the lock is let go: it may serve the packet on this
  // thread and call back into the filter.
  auto hookFor = [&]() -> PeerRulePtr {
    std::shared_lock l(mutex_);
    for (const IPAddr* key : {&dst, &kAnyV4, &kAnyV6}) {
      auto it = outgoingRules_.find(*key);
      if (it == outgoingRules_.end()) continue;
      for (const auto& r : it->second) {
        // Returning the shared pointer keeps the rule and its hook alive even if RemovePacketHook
        // erases it before the call below. An exact destination is tried before the catch-all
        // keys, and only the first hook found runs.
        if (r->udpHook && portAllowed(r->dPort, dPort)) return r;
      }
    }
    return nullptr;
  };
  const PeerRulePtr r = hookFor();
  // With no hook for this address and port the answer is false, so the packet is not dropped here.
  return r && r->udpHook(pkt, dryRun);
}

}  // namespace vl::pktfilter::userspace
