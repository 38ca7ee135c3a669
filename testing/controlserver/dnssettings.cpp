/*
 * Turns DNS settings and a list of devices into the DNS part of a network map, and parses the text
 * form of a name server group. Both paths read server addresses through the same helper, so a
 * group that parsed does not fail on its servers when it is added to a map. The map is filled in
 * as the input is read, so after an error it holds the part done so far.
 */
#include "testing/controlserver/dnssettings.h"

#include <fmt/format.h>

#include "platform/core/netaddr.h"

namespace vl::controlserver {
namespace {

// Empty pieces are dropped: "a,,b," gives a and b, and an empty text gives nothing.
std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  while (!s.empty()) {
    auto at = s.find(sep);
    std::string_view part = s.substr(0, at);
    if (!part.empty()) out.emplace_back(part);
    if (at == std::string_view::npos) break;
    s.remove_prefix(at + 1);
  }
  return out;
}

Result<AddrPort> serverAddr(const std::string& text) {
  // The form with a port is tried first; a bare address gets port 53.
  if (auto ap = AddrPort::Parse(text)) return *ap;
  auto ip = IPAddr::Parse(text);
  if (!ip) return Fail(fmt::format("DNS server {}: not an address", text));
  return AddrPort(*ip, 53);
}

// The DNS type number, or 0 for a name not supported. Case matters.
int recordType(std::string_view name) {
  if (name == "A") return 1;
  if (name == "CNAME") return 5;
  if (name == "TXT") return 16;
  if (name == "AAAA") return 28;
  return 0;
}

}  // namespace

Result<void> AddDNSSettings(const DNSSettings& dns, const std::vector<PolicyDevice>& devices,
                            pb::NetworkSnapshot& snapshot) {
  pb::DnsSettings* s = snapshot.mutable_dns_settings();
  s->set_enabled(dns.enabled);
  for (const DNSGroup& g : dns.groups) {
    pb::DnsServerGroup* pg = s->add_server_groups();
    for (const std::string& text : g.servers) {
      auto ap = serverAddr(text);
      if (!ap) return Fail(ap.error());
      pb::DnsServer* m = pg->add_members();
      m->set_ip(ap->Addr().String());
      m->set_server_kind(1);
      m->set_port(ap->Port());
    }
    pg->set_catch_all(g.catchAll);
    for (const std::string& d : g.matchDomains) pg->add_match_domains(d);
    pg->set_use_search_domains(g.searchDomains);
  }
  // Without a zone the extra records are not checked either.
  if (dns.zone.empty()) return {};
  pb::PrivateZone* zone = s->add_private_zones();
  zone->set_domain(dns.zone);
  auto add = [&](const std::string& name, int type, const std::string& rdata) {
    pb::DnsRecord* r = zone->add_entries();
    r->set_name(name.ends_with('.') ? name : name + ".");
    r->set_type(type);
    r->set_class_("IN");
    r->set_ttl(300);
    r->set_rdata(rdata);
  };
  // The leading dot keeps out names that merely end alike: "xvl.internal" is not in "vl.internal".
  const std::string suffix = "." + dns.zone;
  for (const PolicyDevice& d : devices) {
    if (d.dnsName.ends_with(suffix) && !d.address.empty()) add(d.dnsName, 1, d.address);
  }
  for (const std::string& line : dns.extraRecords) {
    auto words = split(line, ' ');
    // Exactly three words, so rdata containing a space is refused.
    if (words.size() != 3 || recordType(words[1]) == 0) return Fail(fmt::format("DNS record {}: not \"name type rdata\"", line));
    add(words[0], recordType(words[1]), words[2]);
  }
  return {};
}

Result<DNSGroup> ParseDNSGroup(std::string_view text) {
  auto eq = text.find('=');
  if (eq == std::string_view::npos) return Fail(fmt::format("DNS group {}: no \"=\"", text));
  DNSGroup g;
  std::string_view domains = text.substr(0, eq);
  if (domains == "catch-all") {
    g.catchAll = true;
  } else {
    g.matchDomains = split(domains, ',');
  }
  g.servers = split(text.substr(eq + 1), ',');
  for (const auto& s : g.servers) {
    if (auto ap = serverAddr(s); !ap) return Fail(ap.error());
  }
  // Checked after splitting, so "," counts as no domains.
  if (g.servers.empty() || (!g.catchAll && g.matchDomains.empty()))
    return Fail(fmt::format("DNS group {}: needs domains and servers", text));
  return g;
}

}  // namespace vl::controlserver
