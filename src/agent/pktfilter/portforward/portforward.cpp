/*
 * Brings the firewall's forwards in line with a wanted list by comparing IDs and calling the
 * firewall only for the differences. Update strikes each forward still wanted from a copy of the
 * table, and what is left in the copy gets removed. Additions run first, so a forward with a
 * changed target briefly exists in both forms.
 */
#include "agent/pktfilter/portforward/portforward.h"

#include <fmt/format.h>

#include "platform/logging/logging.h"

namespace vl::pktfilter::portforward {
namespace {

Result<void> gathered(const std::vector<Error>& errs) {
  if (auto err = FormatErrorOrNil(errs)) return Fail(*err);
  return {};
}

}  // namespace

Result<void> Manager::Update(const std::vector<rules::ForwardRule>& wanted) {
  std::lock_guard lock(rulesMu_);
  std::vector<Error> errs;
  // Being a copy, it can be walked below while entries are erased from rules_.
  std::map<std::string, RulePair> toRemove = rules_;

  for (const auto& forward : wanted) {
    const std::string id = forward.ID();
    // Repeats in the list end here too: for {a, b, a} the second a finds the entry the first one
    // made.
    if (rules_.contains(id)) {
      toRemove.erase(id);
      continue;
    }
    auto rule = dnatFirewall_->AddDNATRule(forward);
    if (!rule) {
      errs.emplace_back(fmt::format("could not add port forward {}: {}", forward.String(), rule.error().Message()));
      continue;
    }
    logging::Info("port forward {} is in place", forward.String());
    rules_.emplace(id, RulePair{forward, *rule});
  }

  for (const auto& [id, pair] : toRemove) {
    if (auto r = dnatFirewall_->DeleteDNATRule(pair.Rule); !r) {
      errs.emplace_back(fmt::format("could not remove port forward {}: {}", pair.String(), r.error().Message()));
      // The entry stays in rules_, so a later Update that still does not want it tries the removal
      // again.
      continue;
    }
    logging::Info("port forward {} removed", pair.String());
    rules_.erase(id);
  }
  return gathered(errs);
}

Result<void> Manager::Close() {
  std::lock_guard lock(rulesMu_);
  logging::Info("removing all {} port forwards", rules_.size());
  std::vector<Error> errs;
  for (const auto& [id, pair] : rules_) {
    if (auto r = dnatFirewall_->DeleteDNATRule(pair.Rule); !r) {
      errs.emplace_back(fmt::format("could not remove port forward {}: {}", pair.String(), r.error().Message()));
    }
  }
  rules_.clear();
  return gathered(errs);
}

std::vector<rules::ForwardRule> Manager::Rules() const {
  std::lock_guard lock(rulesMu_);
  std::vector<rules::ForwardRule> out;
  out.reserve(rules_.size());
  for (const auto& [id, pair] : rules_) out.push_back(pair.Forward);
  return out;
}

}  // namespace vl::pktfilter::portforward
