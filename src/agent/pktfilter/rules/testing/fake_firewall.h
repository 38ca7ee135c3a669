// An in-memory firewall for tests. Destination translations are scripted:
// by default they succeed and are kept in a table; `noNAT` answers every
// translation call like the user-space filter without a NAT back end; the
// fail sets make the add or delete of single forwards (by their ID) fail.
// Other operations succeed and record nothing. Thread-safe.
#pragma once

#include <map>
#include <mutex>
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

  // Every DNAT call made, as "add <id>" or "delete <id>".
  std::vector<std::string> Calls() const;
  // The forward IDs installed now.
  std::set<std::string> Installed() const;

  Result<RulePtr> AddDNATRule(const ForwardRule& rule) override;
  Result<void> DeleteDNATRule(const RulePtr& rule) override;

  Result<void> AddNatRule(const RouterPair&) override { return {}; }
  Result<std::vector<RulePtr>> AddPeerFiltering(std::string_view, const IPAddr&, const Protocol&,
                                                const std::optional<Port>&, const std::optional<Port>&, Action,
                                                std::string_view) override {
    return std::vector<RulePtr>{};
  }
  Result<RulePtr> AddRouteFiltering(std::string_view, const std::vector<vl::Prefix>&, const Network&, const Protocol&,
                                    const std::optional<Port>&, const std::optional<Port>&, Action) override {
    return RulePtr{};
  }
  Result<void> AllowVeltrana() override { return {}; }
  Result<void> Close(cleanupstate::Manager*) override { return {}; }
  Result<void> DeletePeerRule(const RulePtr&) override { return {}; }
  Result<void> DeleteRouteRule(const RulePtr&) override { return {}; }
  Result<void> DisableRouting() override { return {}; }
  Result<void> EnableRouting() override { return {}; }
  Result<void> Flush() override { return {}; }
  Result<void> Init(cleanupstate::Manager*) override { return {}; }
  bool IsServerRouteSupported() const override { return false; }
  bool IsStateful() const override { return true; }
  Result<void> RemoveNatRule(const RouterPair&) override { return {}; }
  void SetLogLevel(logging::Level) override {}
  Result<void> UpdateSet(const Set&, const std::vector<vl::Prefix>&) override { return {}; }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
  std::set<std::string> installed_;
};

}  // namespace vl::pktfilter::rules::testing
