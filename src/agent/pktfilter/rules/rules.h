// The firewall contract (`Manager`) through which the engine, access rules,
// routing, DNS forwarding and port forwarding ask the filter for rules, in the
// rule vocabulary of api/filterrules. The one implementation of `Manager` is
// the user-space packet filter.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/filterrules/filterrules.h"
#include "platform/core/error.h"
#include "platform/core/netaddr.h"
#include "platform/logging/logging.h"

namespace vl::cleanupstate {
class Manager;
}

namespace vl::pktfilter::rules {

// The vocabulary (api/filterrules) under the names the contract uses.
using filterrules::Action;
using filterrules::ForwardRule;
using filterrules::Network;
using filterrules::NewDomainSet;
using filterrules::NewPort;
using filterrules::Port;
using filterrules::Protocol;
using filterrules::ProtocolALL;
using filterrules::ProtocolICMP;
using filterrules::ProtocolTCP;
using filterrules::ProtocolUDP;
using filterrules::RouterPair;
using filterrules::RuleDirection;
using filterrules::Set;
using filterrules::String;

// The handle of one installed rule; callers keep it to delete the rule.
class Rule {
 public:
  virtual ~Rule() = default;
  // Unique among the rules the filter holds.
  virtual std::string ID() const = 0;
};
using RulePtr = std::shared_ptr<Rule>;

// The destination-translation part of the contract (what port forwarding
// needs). On success of AddDNATRule the translation is active; on error
// nothing was installed.
class DNATFirewall {
 public:
  virtual ~DNATFirewall() = default;
  virtual Result<RulePtr> AddDNATRule(const ForwardRule& rule) = 0;
  virtual Result<void> DeleteDNATRule(const RulePtr& rule) = 0;
};

// The firewall contract. Every operation may be called from any thread; the
// implementation does its own locking. `id` is the access rule id (bytes, may
// be empty); an absent port matches every port; the address 0.0.0.0 (or ::)
// in AddPeerFiltering stands for every peer.
class Manager : public DNATFirewall {
 public:
  // 1 AddDNATRule and 7 DeleteDNATRule come from DNATFirewall.
  virtual Result<void> AddNatRule(const RouterPair& pair) = 0;
  virtual Result<std::vector<RulePtr>> AddPeerFiltering(std::string_view id, const IPAddr& ip, const Protocol& proto,
                                                        const std::optional<Port>& sPort,
                                                        const std::optional<Port>& dPort, Action action,
                                                        std::string_view ipsetName) = 0;
  virtual Result<RulePtr> AddRouteFiltering(std::string_view id, const std::vector<vl::Prefix>& sources,
                                            const Network& destination, const Protocol& proto,
                                            const std::optional<Port>& sPort, const std::optional<Port>& dPort,
                                            Action action) = 0;
  virtual Result<void> AllowVeltrana() = 0;
  // Undoes every rule and host change of the filter.
  virtual Result<void> Close(cleanupstate::Manager* store) = 0;
  virtual Result<void> DeletePeerRule(const RulePtr& rule) = 0;
  virtual Result<void> DeleteRouteRule(const RulePtr& rule) = 0;
  virtual Result<void> DisableRouting() = 0;
  virtual Result<void> EnableRouting() = 0;
  // Commits pending changes.
  virtual Result<void> Flush() = 0;
  virtual Result<void> Init(cleanupstate::Manager* store) = 0;
  virtual bool IsServerRouteSupported() const = 0;
  // True when replies to allowed traffic pass by connection tracking.
  virtual bool IsStateful() const = 0;
  virtual Result<void> RemoveNatRule(const RouterPair& pair) = 0;
  virtual void SetLogLevel(logging::Level level) = 0;
  // Route rules whose destination is `set` match `prefixes` afterwards.
  virtual Result<void> UpdateSet(const Set& set, const std::vector<vl::Prefix>& prefixes) = 0;
};

}  // namespace vl::pktfilter::rules
