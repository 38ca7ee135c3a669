// The access rules of the network map, kept in the packet filter.
//
// Each network map carries filter rules (traffic between one peer and this
// device) and route filter rules (traffic this device routes for peers).
// DefaultManager turns both into rules of the firewall contract and keeps
// what is installed in step with the latest map:
//
//   ApplyFiltering(map)
//     peer rules:  squash accept rules that cover every peer into one rule
//                  for 0.0.0.0 (per direction and protocol) ─▶ install the
//                  rules not yet installed (found by a digest of their
//                  fields) ─▶ delete those the map no longer has
//     route rules: install every rule anew ─▶ delete the earlier installs
//     ─▶ Flush
//
// A peer rule that allows and cannot be installed stays absent (its traffic
// stays blocked); one that denies and cannot be installed removes every peer
// rule until a later map installs them again. Nothing fails towards the
// caller: failures are logged.
//
// Thread-safe: one ApplyFiltering at a time (the engine calls it from its
// map update); the firewall does its own locking and is called with the
// manager's mutex held.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/access/routes.h"
#include "agent/engineapi/engineapi.h"
#include "agent/pktfilter/rules/rules.h"

namespace veltrana::control::v1 {
class FilterRule;
class NetworkSnapshot;
}  // namespace veltrana::control::v1

namespace vl::access {

// The SSH port of this device, opened to every peer when the map turns its
// SSH console on.
inline constexpr uint16_t kSSHPort = 24822;

class DefaultManager final : public engineapi::AccessRules {
 public:
  // `firewall` may be absent: every call then only logs.
  explicit DefaultManager(std::shared_ptr<pktfilter::rules::Manager> firewall);

  void ApplyFiltering(const veltrana::control::v1::NetworkSnapshot& snapshot, bool routerResolvesDNS) override;

 private:
  struct Installed {
    std::string id;  // the peer rule id; empty when nothing is installed
    std::vector<pktfilter::rules::RulePtr> rules;
  };

  void applyPeerACLs(const veltrana::control::v1::NetworkSnapshot& snapshot);
  Result<Installed> protoRuleToFirewallRule(const veltrana::control::v1::FilterRule& rule,
                                            const std::string& ipsetName);
  void removeAllPeerRules();

  std::mutex mutex_;
  const std::shared_ptr<pktfilter::rules::Manager> firewall_;
  int ipsetCounter_ = 0;  // the last set number handed out; only grows
  // Peer rule id -> the firewall rules installed for it.
  std::map<std::string, std::vector<pktfilter::rules::RulePtr>> peerRulesPairs_;
  detail::RouteRules routeRules_;
};

}  // namespace vl::access
