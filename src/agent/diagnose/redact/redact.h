// Consistent replacement of IP addresses and domain names in diagnostic
// output, so that a capture can be shared while a reader can still follow
// one peer or server through it.
//
// Within one Anonymizer the same address always gets the same replacement
// and the same two-label domain suffix the same "anon-xxxxx.domain" name.
// Addresses that say nothing about the user's network (loopback, private,
// link-local, multicast, the shared 100.64.0.0/10 range, well-known public
// resolvers) and the agent's own domains stay as they are.
//
// Not thread-safe: one owner uses an instance from one task at a time. The
// process-wide tables are built on first use and read-only afterwards.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "platform/core/netaddr.h"

namespace vl::diagnose::redact {

struct StartAddresses {
  IPAddr v4;
  IPAddr v6;
};

// 198.51.100.0 and 100::.
StartAddresses DefaultAddresses();

class Anonymizer {
 public:
  explicit Anonymizer(const StartAddresses& start = DefaultAddresses());

  IPAddr AnonymizeIP(const IPAddr& ip);
  // A text that is exactly one address becomes its replacement's text;
  // anything else comes back unchanged.
  std::string AnonymizeIPString(std::string_view text);
  // The last two labels replaced ("a.example.org." -> "a.anon-Xy3k9.domain.");
  // own domains and single labels unchanged.
  std::string AnonymizeDomain(std::string_view name);
  // A URL with its host (or opaque host:port part) anonymized, an address
  // literal (IPv6 in brackets too) like AnonymizeIP; text that is no URL
  // unchanged.
  std::string AnonymizeURI(std::string_view text);
  // Free text: address literals, known domains, URLs and "domain=" fields.
  std::string AnonymizeString(std::string_view text);
  // A prefix keeps its length; otherwise a ", "-separated list of domains.
  std::string AnonymizeRoute(std::string_view text);

 private:
  bool issued(const IPAddr& ip) const;
  std::string anonymizeHost(std::string_view host);
  std::string anonymizeHostPort(std::string_view text);

  std::map<IPAddr, IPAddr> ips_;
  std::map<std::string, std::string> domains_;
  IPAddr firstV4_, nextV4_;
  IPAddr firstV6_, nextV6_;
};

}  // namespace vl::diagnose::redact
