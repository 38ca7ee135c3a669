// The identity of an installed filter rule as the access rules remember it:
// a text that stands for the rule wherever the firewall expects one, for
// instance to delete a route rule by the id it was installed under.
#pragma once

#include <string>
#include <utility>

#include "agent/pktfilter/rules/rules.h"

namespace vl::access::ruleid {

class RuleID final : public pktfilter::rules::Rule {
 public:
  explicit RuleID(std::string id) : id_(std::move(id)) {}
  std::string ID() const override { return id_; }

 private:
  std::string id_;
};

}  // namespace vl::access::ruleid
