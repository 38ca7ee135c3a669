// The packet filter's rule vocabulary and the firewall contract (`Manager`)
// through which the engine, access rules, routing, DNS forwarding and port
// forwarding ask the filter for rules. The vocabulary is plain values; the
// one implementation of `Manager` is the user-space packet filter.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/netmap/netmap.h"
#include "platform/core/error.h"
#include "platform/core/netaddr.h"
#include "platform/logging/logging.h"

namespace vl::cleanupstate {
class Manager;
}

namespace vl::pktfilter::rules {

enum class Action : int { Accept = 0, Drop = 1 };
// "accept", "drop"; "unknown" for any other value.
std::string_view String(Action a);

// "all", "tcp", "udp" or "icmp" (ICMPv6 for IPv6 rules).
using Protocol = std::string;
inline constexpr std::string_view ProtocolALL = "all";
inline constexpr std::string_view ProtocolTCP = "tcp";
inline constexpr std::string_view ProtocolUDP = "udp";
inline constexpr std::string_view ProtocolICMP = "icmp";

enum class RuleDirection : int { In = 0, Out = 1 };

// A port selector: any of Values, or with IsRange every port from the first
// value to the second.
struct Port {
  bool IsRange = false;
  std::vector<uint16_t> Values;

  // "443", "80,443", "range:1000,2000".
  std::string String() const;
  friend bool operator==(const Port&, const Port&) = default;
};

// One value is a single port, two or more a range (first, last). Fails for
// no value ("at least one port is required") and for values outside 1-65535.
Result<Port> NewPort(std::initializer_list<int> ports);
Result<Port> NewPort(const std::vector<int>& ports);

// A named address set whose members the filter receives through UpdateSet.
class Set {
 public:
  Set() = default;
  Set(std::array<uint8_t, 4> hash, std::string comment) : hash_(hash), comment_(std::move(comment)) {}

  // "vl-" and the four hash bytes as eight lower-case hex digits.
  std::string HashedName() const;
  const std::string& Comment() const { return comment_; }
  // The hashed name, then ": " and the comment when there is one.
  std::string String() const;
  // The empty set (zero hash, no comment) means that no set is given.
  bool IsEmpty() const { return hash_ == std::array<uint8_t, 4>{} && comment_.empty(); }

  friend bool operator==(const Set&, const Set&) = default;

 private:
  std::array<uint8_t, 4> hash_{};
  std::string comment_;
};

// Sorts `domains` in place (byte order of the stored text) and names the set
// by the first four bytes of SHA-256 over the stored texts, one after
// another; the comment is the sorted list's SafeString.
Set NewDomainSet(netmap::List& domains);

// The destination of a route rule or a side of a NAT pair: a set or a prefix.
struct Network {
  rules::Set Set;
  vl::Prefix Prefix;

  bool IsSet() const { return !Set.IsEmpty(); }
  bool IsPrefix() const { return Prefix.IsValid(); }
  // The prefix, else the set's hashed name, else "<invalid network>".
  std::string String() const;
  friend bool operator==(const Network&, const Network&) = default;
};

// One destination translation (port forward).
struct ForwardRule {
  rules::Protocol Protocol;
  Port DestinationPort;
  IPAddr TranslatedAddress;
  Port TranslatedPort;

  // "<protocol>;<port>;<address>;<port>": identifies the forward by value.
  std::string ID() const;
  // "<protocol> port <port> sent to <address> port <port>".
  std::string String() const;
  friend bool operator==(const ForwardRule&, const ForwardRule&) = default;
};

// One forwarding pair of a network this device serves.
struct RouterPair {
  std::string ID;
  Network Source;
  Network Destination;
  bool Masquerade = false;
  bool Inverse = false;
  friend bool operator==(const RouterPair&, const RouterPair&) = default;
};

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
