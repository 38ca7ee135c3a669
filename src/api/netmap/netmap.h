// Value types of the control server's network map: routes and their
// high-availability grouping, the DNS settings of the map, and domain names
// held in their ASCII (Punycode) form and shown in Unicode.
//
// Plain values: copy them freely; none is shared between threads by itself.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.h"
#include "platform/core/netaddr.h"

namespace vl::netmap {

// ---------------------------------------------------------------------------
// Domains

// A domain name in ASCII form, lower case, each internationalised label as
// "xn--" and its Punycode.
class Domain {
 public:
  Domain() = default;

  // Converts `text` to the ASCII form and lower-cases it. A label that
  // begins with "xn--" must be valid Punycode; a label with non-ASCII
  // characters is encoded. No other mapping, folding or length check.
  static Result<Domain> FromString(std::string_view text);
  // Takes text already in ASCII form; only lower-cases it.
  static Domain FromPunycode(std::string_view text);

  const std::string& PunycodeString() const { return ascii_; }
  // The Unicode form; fails when an "xn--" label is not valid Punycode.
  Result<std::string> String() const;
  // The Unicode form, or the stored text when it does not convert.
  std::string SafeString() const;

  friend bool operator==(const Domain&, const Domain&) = default;
  // Ascending byte order of the stored text.
  friend std::strong_ordering operator<=>(const Domain& a, const Domain& b) { return a.ascii_ <=> b.ascii_; }

 private:
  explicit Domain(std::string ascii) : ascii_(std::move(ascii)) {}
  std::string ascii_;
};

class List {
 public:
  List() = default;
  List(std::initializer_list<Domain> d) : items_(d) {}
  explicit List(std::vector<Domain> d) : items_(std::move(d)) {}

  // Each text lower-cased, without conversion.
  static List FromPunycodeList(const std::vector<std::string>& texts);

  std::vector<std::string> ToPunycodeList() const;
  // Fails at the first domain that does not convert.
  Result<std::vector<std::string>> ToStringList() const;
  std::vector<std::string> ToSafeStringList() const;

  // The stored texts joined by ", ".
  std::string PunycodeString() const;
  // The Unicode forms joined by ", ", or the first conversion error.
  Result<std::string> String() const;
  // String(), or, when any domain fails to convert, every stored text
  // joined by ", " (the whole list falls back).
  std::string SafeString() const;

  // Same length and the same domains with the same counts, in any order.
  bool Equal(const List& other) const;
  // Element by element, in order.
  friend bool operator==(const List&, const List&) = default;

  const std::vector<Domain>& Items() const { return items_; }
  std::vector<Domain>& Items() { return items_; }
  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  void push_back(Domain d) { items_.push_back(std::move(d)); }
  const Domain& operator[](size_t i) const { return items_[i]; }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }

 private:
  std::vector<Domain> items_;
};

// The zone name without a leading "*.".
std::string NormalizeZone(std::string_view zone);

// Converts and checks up to 32 domain names. On failure `value` holds the
// names accepted before the failing one.
struct ValidatedDomains {
  List value;
  std::optional<Error> err;
};
ValidatedDomains ValidateDomains(const std::vector<std::string>& texts);

// Whether `ascii` matches the domain pattern as a whole: an optional "*."
// and labels separated by "."; every label but the last may begin with "_",
// the last begins with a letter or digit; each label ends with a letter or
// digit, has at most 63 characters after an optional "xn--", and may hold
// "-" and "_" inside. Matched by hand, in linear time, for any length.
bool MatchesDomainPattern(std::string_view ascii);

// ---------------------------------------------------------------------------
// Routes

using ID = std::string;     // of a route
using NetID = std::string;  // of a network
using ResID = std::string;  // of a resource: a route's ID up to its first ":"

// The id of a high-availability route group: "<NetID>|<network text>".
class HAUniqueID {
 public:
  HAUniqueID() = default;
  explicit HAUniqueID(std::string id) : id_(std::move(id)) {}
  const std::string& String() const { return id_; }
  // The part before the last "|" (the whole text when there is none).
  netmap::NetID NetID() const;
  friend bool operator==(const HAUniqueID&, const HAUniqueID&) = default;
  friend std::strong_ordering operator<=>(const HAUniqueID&, const HAUniqueID&) = default;

 private:
  std::string id_;
};

enum class NetworkType : int { IPv4 = 1, IPv6 = 2, Domain = 3 };
// "IPv4", "IPv6", "Domain"; "Invalid" for any other value.
std::string_view String(NetworkType t);

// Event attributes, as the status recorder takes them.
using EventMeta = std::map<std::string, std::string>;

struct Route {
  netmap::ID ID;
  std::string AccountID;  // not copied, not compared
  Prefix Network;         // invalid for a domain route
  List Domains;
  bool KeepRoute = false;
  netmap::NetID NetID;
  std::string Description;
  std::string Peer;
  std::string PeerID;
  std::vector<std::string> PeerGroups;
  netmap::NetworkType NetworkType{};
  bool Masquerade = false;
  int Metric = 0;
  bool Enabled = false;
  std::vector<std::string> Groups;
  std::vector<std::string> AccessControlGroups;

  // Every field but AccountID.
  Route Copy() const;
  // Every field but AccountID; lists element by element in order.
  bool Equal(const Route& other) const;
  // "name", "network_range", "domains", "peer_id", "peer_groups" (the groups
  // joined by ", ").
  netmap::EventMeta EventMeta() const;
  HAUniqueID GetHAUniqueID() const;
  ResID GetResourceID() const;
  bool IsDynamic() const { return NetworkType == NetworkType::Domain; }
  // SafeString of the domains for a domain route, else the prefix text.
  std::string NetString() const;
};

// Both absent is equal, one absent is not.
bool Equal(const Route* a, const Route* b);

using HAMap = std::map<HAUniqueID, std::vector<std::shared_ptr<Route>>>;

// A change of the user's choice of routed networks, as the local API asks
// it; the route manager applies it to the groups it holds at that moment.
struct SelectionChange {
  bool Select = true;   // turn on (true) or off
  bool All = false;     // every network, those that appear later too; NetIDs ignored
  bool Append = false;  // turning on: the networks that are on stay on
  std::vector<NetID> NetIDs = {};
};

// ---------------------------------------------------------------------------
// DNS settings

enum class NameServerType : int { UDP = 1 };
// "udp"; "invalid" for any other value.
std::string_view String(NameServerType t);

struct NameServer {
  IPAddr IP;
  NameServerType NSType{};
  int Port = 0;

  NameServer Copy() const { return *this; }
  bool IsEqual(const NameServer& other) const;
  friend bool operator==(const NameServer&, const NameServer&) = default;

  // {"IP":"<address>","NSType":<number>,"Port":<number>}.
  std::string MarshalJSON() const;
  static Result<NameServer> UnmarshalJSON(std::string_view json);
};

struct DNSServerGroup {
  std::string ID;
  std::string AccountID;  // not copied, not compared
  std::string Name;
  std::string Description;
  std::vector<NameServer> NameServers;
  std::vector<std::string> Groups;
  bool Primary = false;
  std::vector<std::string> Domains;
  bool Enabled = false;  // not compared
  bool SearchDomainsEnabled = false;

  DNSServerGroup Copy() const;
  // ID, Name, Description, Primary and SearchDomainsEnabled equal, and the
  // three lists equal as multisets (order does not matter, counts do).
  bool IsEqual(const DNSServerGroup& other) const;
  netmap::EventMeta EventMeta() const { return {{"name", Name}}; }
  static constexpr std::string_view TableName() { return "name_server_groups"; }
};

struct SimpleRecord {
  std::string Name;
  int Type = 0;  // DNS record type: 1 A, 5 CNAME, 28 AAAA, ...
  std::string Class;
  int TTL = 0;
  std::string RData;

  // Zone-file form: "<name.> <ttl> <class> <type> <rdata>".
  std::string String() const;
  // Length of the record data on the wire (A 4, AAAA 16, CNAME name length).
  int Len() const;
  friend bool operator==(const SimpleRecord&, const SimpleRecord&) = default;
};

// The mnemonic of a DNS record type ("A", "CNAME"), or "TYPE<n>".
std::string RecordTypeName(int type);

struct CustomZone {
  std::string Domain;
  std::vector<SimpleRecord> Records;
  friend bool operator==(const CustomZone&, const CustomZone&) = default;
};

struct Config {
  bool ServiceEnable = false;
  std::vector<std::shared_ptr<DNSServerGroup>> DNSServerGroups;
  std::vector<CustomZone> CustomZones;
};

}  // namespace vl::netmap
