// Keeps the installed port forwards (destination translations) equal to the
// set the latest network map asks for, through the firewall's translation
// operations, and remembers the handle of every forward it installed.
//
// Thread-safe: one lock serialises Update, Close and Rules, and is held
// while the firewall is called.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/pktfilter/rules/rules.h"
#include "platform/core/error.h"

namespace vl::pktfilter::portforward {

using DNATFirewall = rules::DNATFirewall;

// One installed forward: the forward as asked for and its handle.
struct RulePair {
  rules::ForwardRule Forward;
  rules::RulePtr Rule;
  std::string String() const { return Forward.String(); }
};

class Manager {
 public:
  explicit Manager(std::shared_ptr<DNATFirewall> firewall) : dnatFirewall_(std::move(firewall)) {}
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Installs the wanted forwards that are missing, then removes the installed
  // ones no longer wanted. Every forward is tried; the failures come back
  // together. A failed add is tried again by the next Update; a failed
  // removal stays installed and tracked.
  Result<void> Update(const std::vector<rules::ForwardRule>& wanted);
  // Removes every installed forward and forgets them all, also those whose
  // removal failed.
  Result<void> Close();
  // The forwards installed now, in no fixed order.
  std::vector<rules::ForwardRule> Rules() const;

 private:
  std::shared_ptr<DNATFirewall> dnatFirewall_;
  std::map<std::string, RulePair> rules_;  // by the forward's ID
  mutable std::mutex rulesMu_;
};

}  // namespace vl::pktfilter::portforward
