// The packet filter's rule vocabulary: plain values shared by the modules
// that ask the filter for rules (engine, access rules, routing, DNS
// forwarding, port forwarding) and by the conversion of the control plane's
// snapshot. The firewall contract that takes them is agent/pktfilter/rules.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "api/netmap/netmap.h"
#include "platform/core/error.h"
#include "platform/core/netaddr.h"

namespace vl::filterrules {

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
  filterrules::Set Set;
  vl::Prefix Prefix;

  bool IsSet() const { return !Set.IsEmpty(); }
  bool IsPrefix() const { return Prefix.IsValid(); }
  // The prefix, else the set's hashed name, else "<invalid network>".
  std::string String() const;
  friend bool operator==(const Network&, const Network&) = default;
};

// One destination translation (port forward).
struct ForwardRule {
  filterrules::Protocol Protocol;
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

}  // namespace vl::filterrules
