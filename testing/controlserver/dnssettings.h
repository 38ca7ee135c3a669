// The DNS settings that test maps carry: a private zone that names every
// device of the map (self and peers) by its DNS name, and name-server groups
// that send match domains (or, for a catch-all group, every other name) to
// upstream servers.
//
//   DNSSettings dns;                                    // zone "vl.internal"
//   dns.groups.push_back({{"10.88.0.1:5300"}, false, {"corp.example"}});
//   AddDNSSettings(dns, devices, snapshot);
#pragma once

#include <string>
#include <vector>

#include "control.pb.h"
#include "platform/core/error.h"
#include "testing/controlserver/policy.h"

namespace vl::controlserver {

struct DNSGroup {
  std::vector<std::string> servers;  // "ip:port" or "[ipv6]:port"; port 53 when absent
  bool catchAll = false;
  std::vector<std::string> matchDomains;
  bool searchDomains = false;
};

struct DNSSettings {
  bool enabled = true;
  // The private zone of the devices' names; the devices' DNS names must end
  // in "." + zone to be listed. Empty: no zone.
  std::string zone = "vl.internal";
  // More records of the zone ("name type rdata": "www.vl.internal A
  // 100.64.0.9"), for zone contents beyond the devices.
  std::vector<std::string> extraRecords;
  std::vector<DNSGroup> groups;
};

// Sets snapshot.dns_settings from `dns`: the zone with one A record (class
// IN, TTL 300) per device of `devices` whose name lies in it, and the groups.
// A server or extra record that does not read fails with its text.
Result<void> AddDNSSettings(const DNSSettings& dns, const std::vector<PolicyDevice>& devices,
                            pb::NetworkSnapshot& snapshot);

// "--dns-group" text: "catch-all|<domain>[,<domain>...]=<ip:port>[,<ip:port>...]".
Result<DNSGroup> ParseDNSGroup(std::string_view text);

}  // namespace vl::controlserver
