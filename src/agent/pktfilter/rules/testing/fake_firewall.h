// An in-memory firewall for tests. Destination translations are scripted:
// by default they succeed and are kept in a table; `noNAT` answers every
// translation call like the user-space filter without a NAT back end; the
// fail sets make the add or delete of single forwards (by their ID) fail.
// Peer and route rules are recorded, each installation under an ID of its
// own, and kept until deleted (they may be made to fail by destination);
// other operations succeed and record nothing. Thread-safe.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agent/pktfilter/rules/rules.h"

namespace vl::pktfilter::rules::testing {

inline constexpr std::string_view kNoNATSupport = "the userspace filter has no NAT support";

class FakeFirewall final : public Manager {
 public:
  // Scripting; set before use or under no concurrent calls.
  bool noNAT = false;
  std::set<std::string> failAdd;     // forward IDs whose AddDNATRule fails
  std::set<std::string> failDelete;  // forward IDs whose DeleteDNATRule fails
  std::set<std::string> failRoute;   // destinations whose AddRouteFiltering fails
  bool failPeer = false;             // AddPeerFiltering fails
  std::atomic<bool> failSet{false};  // UpdateSet fails (may be set while the fake is in use)
  bool stateful = true;              // what IsStateful answers
  std::optional<Error> failEnable;   // what EnableRouting fails with

  // NAT pairs and the routing switch, as "nat+ <id> <source> <destination>",
  // "nat- <id> <source> <destination>", "enable" and "disable".
  std::vector<std::string> RoutingCalls() const;

  // Every DNAT call made, as "add <id>" or "delete <id>".
  std::vector<std::string> Calls() const;
  // The forward IDs installed now.
  std::set<std::string> Installed() const;
  // Every peer and route rule asked for, as "peer <ip> <proto> <dport>
  // <action>" and "route <sources> <destination> <proto> <action>" (an
  // absent port reads "-").
  std::vector<std::string> FilterCalls() const;
  // The peer and route rules installed now, sorted, each as "peer <ip>
  // <proto> <sport> <dport> <action> <set> <access id>" or "route
  // <sources> <destination> <proto> <dport> <action> <access id>" (an
  // absent port or an empty text reads "-").
  std::vector<std::string> FilterRules() const;
  // How many peer and route rules were deleted.
  int FilterDeletes() const;
  // Every UpdateSet asked for, as "<set name> <prefix>,<prefix>...".
  std::vector<std::string> SetUpdates() const;

  Result<RulePtr> AddDNATRule(const ForwardRule& rule) override;
  Result<void> DeleteDNATRule(const RulePtr& rule) override;

  Result<void> AddNatRule(const RouterPair& pair) override { return routing("nat+", &pair); }
  Result<std::vector<RulePtr>> AddPeerFiltering(std::string_view id, const IPAddr& ip, const Protocol& proto,
                                                const std::optional<Port>& sPort, const std::optional<Port>& dPort,
                                                Action action, std::string_view ipsetName) override;
  Result<RulePtr> AddRouteFiltering(std::string_view id, const std::vector<vl::Prefix>& sources,
                                    const Network& destination, const Protocol& proto, const std::optional<Port>& sPort,
                                    const std::optional<Port>& dPort, Action action) override;
  Result<void> AllowVeltrana() override { return {}; }
  Result<void> Close(cleanupstate::Manager*) override {
    std::lock_guard lock(mu_);
    ++closed_;
    return {};
  }
  // How often Close was called.
  int Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  Result<void> DeletePeerRule(const RulePtr& rule) override { return deleteFilterRule(rule); }
  Result<void> DeleteRouteRule(const RulePtr& rule) override { return deleteFilterRule(rule); }
  Result<void> DisableRouting() override { return routing("disable", nullptr); }
  Result<void> EnableRouting() override { return routing("enable", nullptr); }
  Result<void> Flush() override { return {}; }
  Result<void> Init(cleanupstate::Manager*) override { return {}; }
  bool IsServerRouteSupported() const override { return false; }
  bool IsStateful() const override { return stateful; }
  Result<void> RemoveNatRule(const RouterPair& pair) override { return routing("nat-", &pair); }
  void SetLogLevel(logging::Level) override {}
  Result<void> UpdateSet(const Set& set, const std::vector<vl::Prefix>& prefixes) override;

 private:
  // With mu_ held: keeps `text` under a new rule ID.
  RulePtr installLocked(std::string text);
  Result<void> deleteFilterRule(const RulePtr& rule);
  Result<void> routing(std::string_view op, const RouterPair* pair);

  mutable std::mutex mu_;
  int nextRule_ = 0;
  std::map<std::string, std::string> filterRules_;  // rule ID -> text
  int filterDeletes_ = 0;
  std::vector<std::string> calls_;
  std::vector<std::string> filterCalls_;
  std::vector<std::string> setUpdates_;
  std::vector<std::string> routingCalls_;
  int closed_ = 0;
  std::set<std::string> installed_;
};

}  // namespace vl::pktfilter::rules::testing
