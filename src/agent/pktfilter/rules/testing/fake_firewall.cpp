/*
 * Stands in for the packet filter in tests: it keeps rules in memory, logs the calls it receives
 * as text and fails on request. An operation takes the lock, records its call, checks the scripted
 * failures and only then changes what counts as installed, so refused calls appear in the logs but
 * leave no rule. Translation rules are known by the forward's own ID, while peer and route rules
 * get a numbered one from installLocked. The reading methods return copies made under the same
 * lock, so a test can inspect them while other threads go on calling.
 */
#include "agent/pktfilter/rules/testing/fake_firewall.h"

#include <fmt/format.h>

#include <algorithm>

namespace vl::pktfilter::rules::testing {
namespace {

class FakeRule final : public Rule {
 public:
  explicit FakeRule(std::string id) : id_(std::move(id)) {}
  std::string ID() const override { return id_; }

 private:
  std::string id_;
};

// An empty field becomes a dash, so the number of words in a rule's text stays the same.
std::string orDash(std::string_view s) {
  return s.empty() ? std::string("-") : std::string(s);
}
std::string portText(const std::optional<Port>& p) {
  return p ? p->String() : "-";
}

}  // namespace

std::vector<std::string> FakeFirewall::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::set<std::string> FakeFirewall::Installed() const {
  std::lock_guard lock(mu_);
  return installed_;
}

Result<RulePtr> FakeFirewall::AddDNATRule(const ForwardRule& rule) {
  std::lock_guard lock(mu_);
  const std::string id = rule.ID();
  calls_.push_back("add " + id);
  // Tested before the scripted failures, so with noNAT set this message wins for every forward.
  if (noNAT) return Fail(std::string(kNoNATSupport));
  if (failAdd.contains(id)) return Fail("scripted add failure");
  installed_.insert(id);
  return std::make_shared<FakeRule>(id);
}

Result<void> FakeFirewall::DeleteDNATRule(const RulePtr& rule) {
  std::lock_guard lock(mu_);
  // A null handle is logged with an empty ID instead of being dereferenced.
  const std::string id = rule ? rule->ID() : std::string();
  calls_.push_back("delete " + id);
  if (noNAT) return Fail(std::string(kNoNATSupport));
  if (failDelete.contains(id)) return Fail("scripted delete failure");
  // Erasing an ID that is not installed does nothing and still counts as success, unlike
  // deleteFilterRule, which reports an unknown rule.
  installed_.erase(id);
  return {};
}

// The caller must already hold mu_, as this changes the counter and the rule table without
// locking.
RulePtr FakeFirewall::installLocked(std::string text) {
  const std::string id = fmt::format("rule-{}", ++nextRule_);
  filterRules_[id] = std::move(text);
  return std::make_shared<FakeRule>(id);
}

Result<void> FakeFirewall::deleteFilterRule(const RulePtr& rule) {
  std::lock_guard lock(mu_);
  // The null test comes first, so ID() is not called on an empty handle. erase returns how many
  // entries it removed, so deleting the same rule twice fails the second time and is not counted.
  if (!rule || filterRules_.erase(rule->ID()) == 0) return Fail("no such rule");
  ++filterDeletes_;
  return {};
}

std::vector<std::string> FakeFirewall::FilterRules() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [id, text] : filterRules_) out.push_back(text);
  // Sorted by text, so the result does not depend on the IDs or the order of installation.
  std::sort(out.begin(), out.end());
  return out;
}

int FakeFirewall::FilterDeletes() const {
  std::lock_guard lock(mu_);
  return filterDeletes_;
}

std::vector<std::string> FakeFirewall::FilterCalls() const {
  std::lock_guard lock(mu_);
  return filterCalls_;
}

Result<std::vector<RulePtr>> FakeFirewall::AddPeerFiltering(std::string_view id, const IPAddr& ip,
                                                            const Protocol& proto, const std::optional<Port>& sPort,
                                                            const std::optional<Port>& dPort, Action action,
                                                            std::string_view ipsetName) {
  std::lock_guard lock(mu_);
  // The call log leaves out the source port, the set name and the rule id; the text of the
  // installed rule below has them all.
  filterCalls_.push_back(
      fmt::format("peer {} {} {} {}", ip.String(), proto, dPort ? dPort->String() : "-", String(action)));
  if (failPeer) return Fail("scripted peer rule failure");
  return std::vector<RulePtr>{
      installLocked(fmt::format("peer {} {} {} {} {} {} {}", ip.String(), proto, portText(sPort), portText(dPort),
                                String(action), orDash(ipsetName), orDash(id)))};
}

Result<RulePtr> FakeFirewall::AddRouteFiltering(std::string_view id, const std::vector<vl::Prefix>& sources,
                                                const Network& destination, const Protocol& proto,
                                                const std::optional<Port>&, const std::optional<Port>& dPort,
                                                Action action) {
  std::lock_guard lock(mu_);
  std::string src;
  for (const auto& p : sources) src += (src.empty() ? "" : ",") + p.String();
  filterCalls_.push_back(fmt::format("route {} {} {} {}", src, destination.String(), proto, String(action)));
  // Failures are chosen by destination, so one route can fail while others succeed.
  if (failRoute.contains(destination.String())) return Fail("scripted route rule failure");
  return installLocked(fmt::format("route {} {} {} {} {} {}", orDash(src), destination.String(), proto, portText(dPort),
                                   String(action), orDash(id)));
}

std::vector<std::string> FakeFirewall::SetUpdates() const {
  std::lock_guard lock(mu_);
  return setUpdates_;
}

Result<void> FakeFirewall::UpdateSet(const Set& set, const std::vector<vl::Prefix>& prefixes) {
  std::lock_guard lock(mu_);
  // With no prefixes the entry is the name and a trailing space, which expected strings must
  // include.
  std::string text = set.HashedName() + " ";
  for (size_t i = 0; i < prefixes.size(); ++i) text += (i ? "," : "") + prefixes[i].String();
  setUpdates_.push_back(std::move(text));
  if (failSet) return Fail("set update refused");
  return {};
}

std::vector<std::string> FakeFirewall::RoutingCalls() const {
  std::lock_guard lock(mu_);
  return routingCalls_;
}

// A null pair means an operation without arguments, logged by its name alone. Only "enable" can be
// made to fail, with the text held in failEnable; calls with a pair are logged with its ID, source
// and destination and succeed.
Result<void> FakeFirewall::routing(std::string_view op, const RouterPair* pair) {
  std::lock_guard lock(mu_);
  if (pair == nullptr) {
    routingCalls_.emplace_back(op);
    if (op == "enable" && failEnable) return Fail(*failEnable);
    return {};
  }
  routingCalls_.push_back(fmt::format("{} {} {} {}", op, pair->ID, pair->Source.String(), pair->Destination.String()));
  return {};
}

}  // namespace vl::pktfilter::rules::testing
