/*
 * Turns filter rule values into text and builds ports and domain sets from raw input. Ports are
 * range-checked as they are built, so their text form needs no checks. A domain set gets its name
 * from a hash of its sorted domains, and a network that holds a set shows that name.
 */
#include "api/filterrules/filterrules.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>

namespace vl::filterrules {

std::string_view String(Action a) {
  switch (a) {
    case Action::Accept:
      return "accept";
    case Action::Drop:
      return "drop";
  }
  // Reached when a number outside the enumerators was cast to Action.
  return "unknown";
}

std::string Port::String() const {
  std::string out = IsRange ? "range:" : "";
  out += fmt::format("{}", fmt::join(Values, ","));
  return out;
}

Result<Port> NewPort(const std::vector<int>& ports) {
  if (ports.empty()) return Fail("at least one port is required");
  Port p;
  for (int v : ports) {
    // Checked before the cast: 65536 would otherwise wrap to port 0.
    if (v < 1 || v > 65535) return Fail(fmt::format("port {} is out of range 1-65535", v));
    p.Values.push_back(static_cast<uint16_t>(v));
  }
  p.IsRange = ports.size() > 1;
  return p;
}

Result<Port> NewPort(std::initializer_list<int> ports) {
  // The explicit vector selects the other overload; passing `ports` itself would call this
  // function again.
  return NewPort(std::vector<int>(ports));
}

std::string Set::HashedName() const {
  return fmt::format("vl-{:02x}{:02x}{:02x}{:02x}", hash_[0], hash_[1], hash_[2], hash_[3]);
}

std::string Set::String() const {
  return comment_.empty() ? HashedName() : HashedName() + ": " + comment_;
}

Set NewDomainSet(netmap::List& domains) {
  // Sorting first makes the name independent of the caller's order.
  std::sort(domains.Items().begin(), domains.Items().end());
  std::string joined;
  for (const auto& d : domains) joined += d.PunycodeString();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // SHA-256 of a buffer in memory cannot fail short of memory exhaustion.
  if (EVP_Digest(joined.data(), joined.size(), digest, &len, EVP_sha256(), nullptr) != 1 || len < 4) {
    std::fill(std::begin(digest), std::end(digest), 0);
  }
  return Set({digest[0], digest[1], digest[2], digest[3]}, domains.SafeString());
}

std::string Network::String() const {
  // The prefix wins when both are present.
  if (IsPrefix()) return Prefix.String();
  if (IsSet()) return Set.HashedName();
  return "<invalid network>";
}

std::string ForwardRule::ID() const {
  return fmt::format("{};{};{};{}", Protocol, DestinationPort.String(), TranslatedAddress.String(),
                     TranslatedPort.String());
}

std::string ForwardRule::String() const {
  return fmt::format("{} port {} sent to {} port {}", Protocol, DestinationPort.String(), TranslatedAddress.String(),
                     TranslatedPort.String());
}

}  // namespace vl::filterrules
