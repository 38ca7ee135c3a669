/*
 * Compares, serialises and prints the DNS settings of the network map. Name servers are written as
 * JSON and read back with type and range checks whose failures are returned as errors. Server
 * groups are compared by pairing off equal list elements, so order does not matter. Records become
 * zone-file text, their type number looked up in a static table.
 */
#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <utility>

#include "api/netmap/netmap.h"

namespace vl::netmap {
namespace {

// Same length and the same elements with the same counts.
template <typename T, typename Eq>
bool sameMultiset(const std::vector<T>& a, const std::vector<T>& b, Eq eq) {
  if (a.size() != b.size()) return false;
  // Marks elements of b already paired, so {x, x, y} does not equal {x, y, y}: the second x finds
  // no free partner. With equal sizes, pairing all of a leaves nothing over in b. The cost is
  // quadratic.
  std::vector<bool> used(b.size(), false);
  for (const T& x : a) {
    bool found = false;
    for (size_t i = 0; i < b.size(); ++i) {
      if (!used[i] && eq(x, b[i])) {
        used[i] = true;
        found = true;
        break;
      }
    }
    if (!found) return false;
  }
  return true;
}

// Keep the array size in step with the entries: a larger size would add zero-filled pairs, and
// type 0 would then get an empty name.
constexpr std::array<std::pair<int, std::string_view>, 58> kRecordTypes{{
    {1, "A"},        {2, "NS"},          {3, "MD"},     {4, "MF"},      {5, "CNAME"},   {6, "SOA"},
    {7, "MB"},       {8, "MG"},          {9, "MR"},     {10, "NULL"},   {11, "WKS"},    {12, "PTR"},
    {13, "HINFO"},   {14, "MINFO"},      {15, "MX"},    {16, "TXT"},    {17, "RP"},     {18, "AFSDB"},
    {19, "X25"},     {20, "ISDN"},       {21, "RT"},    {24, "SIG"},    {25, "KEY"},    {26, "PX"},
    {27, "GPOS"},    {28, "AAAA"},       {29, "LOC"},   {30, "NXT"},    {33, "SRV"},    {35, "NAPTR"},
    {36, "KX"},      {37, "CERT"},       {39, "DNAME"}, {41, "OPT"},    {42, "APL"},    {43, "DS"},
    {44, "SSHFP"},   {45, "IPSECKEY"},   {46, "RRSIG"}, {47, "NSEC"},   {48, "DNSKEY"}, {49, "DHCID"},
    {50, "NSEC3"},   {51, "NSEC3PARAM"}, {52, "TLSA"},  {53, "SMIMEA"}, {55, "HIP"},    {59, "CDS"},
    {60, "CDNSKEY"}, {61, "OPENPGPKEY"}, {62, "CSYNC"}, {63, "ZONEMD"}, {64, "SVCB"},   {65, "HTTPS"},
    {99, "SPF"},     {255, "ANY"},       {256, "URI"},  {257, "CAA"},
}};

}  // namespace

std::string_view String(NameServerType t) {
  return t == NameServerType::UDP ? "udp" : "invalid";
}

bool NameServer::IsEqual(const NameServer& o) const {
  return IP == o.IP && NSType == o.NSType && Port == o.Port;
}

std::string NameServer::MarshalJSON() const {
  nlohmann::ordered_json j;
  // An invalid address is written as empty text, which UnmarshalJSON reads back as an unset IP.
  j["IP"] = IP.IsValid() ? IP.String() : std::string();
  j["NSType"] = static_cast<int>(NSType);
  j["Port"] = Port;
  return j.dump();
}

Result<NameServer> NameServer::UnmarshalJSON(std::string_view json) {
  // Without exceptions, malformed text yields a discarded value, caught on the next line.
  nlohmann::json j = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) return Fail("decode name server: not a JSON object");
  NameServer ns;
  if (auto it = j.find("IP"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return Fail("decode name server: IP is not a string");
    const auto& text = it->get_ref<const std::string&>();
    if (!text.empty()) {
      auto ip = IPAddr::Parse(text);
      if (!ip) return Fail(Wrap("decode name server", ip.error()));
      ns.IP = *ip;
    }
  }
  // A missing or null key reads as 0; a fraction or a string is an error.
  const auto readInt = [&](const char* key, int64_t max) -> Result<int> {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return 0;
    if (!it->is_number_integer()) return Fail(fmt::format("decode name server: {} is not a whole number", key));
    const auto v = it->get<int64_t>();
    // An unsigned number too large for int64_t turns negative in the conversion above and is
    // rejected here as well.
    if (v < 0 || v > max) return Fail(fmt::format("decode name server: {} is out of range", key));
    return static_cast<int>(v);
  };
  auto type = readInt("NSType", 255);
  if (!type) return Fail(type.error());
  // Any number from 0 to 255 is kept, even one that String names "invalid".
  ns.NSType = static_cast<NameServerType>(*type);
  auto port = readInt("Port", 65535);
  if (!port) return Fail(port.error());
  ns.Port = *port;
  return ns;
}

DNSServerGroup DNSServerGroup::Copy() const {
  DNSServerGroup g = *this;
  g.AccountID.clear();
  return g;
}

bool DNSServerGroup::IsEqual(const DNSServerGroup& o) const {
  const auto eq = [](const auto& a, const auto& b) { return a == b; };
  const auto nsEq = [](const NameServer& a, const NameServer& b) { return a.IsEqual(b); };
  return ID == o.ID && Name == o.Name && Description == o.Description && Primary == o.Primary &&
         SearchDomainsEnabled == o.SearchDomainsEnabled && sameMultiset(NameServers, o.NameServers, nsEq) &&
         sameMultiset(Groups, o.Groups, eq) && sameMultiset(Domains, o.Domains, eq);
}

std::string RecordTypeName(int type) {
  for (const auto& [num, name] : kRecordTypes) {
    if (num == type) return std::string(name);
  }
  return fmt::format("TYPE{}", type);
}

std::string SimpleRecord::String() const {
  // "a.example" becomes "a.example."; a name that already ends in a dot is unchanged.
  const std::string name = Name.ends_with('.') ? Name : Name + ".";
  return fmt::format("{} {} {} {} {}", name, TTL, Class, RecordTypeName(Type), RData);
}

int SimpleRecord::Len() const {
  switch (Type) {
    case 1:
      return RData.empty() ? 0 : 4;
    case 28:
      return RData.empty() ? 0 : 16;
    case 5:
      // On the wire each label has a length byte and a zero byte ends the name: "b.example." has
      // 10 characters and takes 11 bytes. The root is the zero byte alone.
      return (RData.empty() || RData == ".") ? 1 : static_cast<int>(RData.size()) + 1;
    default:
      return 0;
  }
}

}  // namespace vl::netmap
