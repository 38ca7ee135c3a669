#include "agent/pktfilter/rules/testing/fake_firewall.h"

namespace vl::pktfilter::rules::testing {
namespace {

class FakeRule final : public Rule {
 public:
  explicit FakeRule(std::string id) : id_(std::move(id)) {}
  std::string ID() const override { return id_; }

 private:
  std::string id_;
};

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
  if (noNAT) return Fail(std::string(kNoNATSupport));
  if (failAdd.contains(id)) return Fail("scripted add failure");
  installed_.insert(id);
  return std::make_shared<FakeRule>(id);
}

Result<void> FakeFirewall::DeleteDNATRule(const RulePtr& rule) {
  std::lock_guard lock(mu_);
  const std::string id = rule ? rule->ID() : std::string();
  calls_.push_back("delete " + id);
  if (noNAT) return Fail(std::string(kNoNATSupport));
  if (failDelete.contains(id)) return Fail("scripted delete failure");
  installed_.erase(id);
  return {};
}

}  // namespace vl::pktfilter::rules::testing
