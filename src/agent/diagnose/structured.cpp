#include "agent/diagnose/structured.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "control.pb.h"

namespace vl::diagnose {
namespace pb = ::veltrana::control::v1;
using nlohmann::json;

namespace {

std::optional<std::string> prefixRule(std::string_view text, redact::Anonymizer& a) {
  if (text.find('/') == std::string_view::npos) return std::nullopt;
  auto p = Prefix::Parse(text);
  if (!p) return std::nullopt;
  return fmt::format("{}/{}", a.AnonymizeIP(p->Addr()).String(), p->Bits());
}

std::string prefixOrAddress(std::string_view text, redact::Anonymizer& a) {
  if (auto p = prefixRule(text, a)) return *p;
  return a.AnonymizeIPString(text);
}

void anonymizeSSHKey(pb::SshConsole* console) {
  if (!console->ssh_key().empty()) console->set_ssh_key("ssh-placeholder-key");
}

template <typename Repeated>
void eachDomain(Repeated* names, redact::Anonymizer& a) {
  for (auto& n : *names) n = a.AnonymizeDomain(n);
}

// The JSON texts the archive writes escape "<", ">", "&", U+2028 and U+2029.
// Each of them can only stand inside a string, so the dump is patched as a
// whole.
std::string escapedDump(const json& j, int indent) {
  const std::string raw = j.dump(indent, ' ', false, json::error_handler_t::replace);
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c == '<') out += "\\u003c";
    else if (c == '>') out += "\\u003e";
    else if (c == '&') out += "\\u0026";
    else if (c == '\xe2' && i + 2 < raw.size() && raw[i + 1] == '\x80' && (raw[i + 2] == '\xa8' || raw[i + 2] == '\xa9')) {
      out += raw[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

json anonymizeValue(const json& v, redact::Anonymizer& a) {
  if (v.is_object()) {
    json out = json::object();
    for (const auto& [k, val] : v.items()) out[prefixOrAddress(k, a)] = anonymizeValue(val, a);
    return out;
  }
  if (v.is_array()) {
    json out = json::array();
    for (const auto& e : v) out.push_back(anonymizeValue(e, a));
    return out;
  }
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    if (auto p = prefixRule(s, a)) return *p;
    if (IPAddr::Parse(s)) return a.AnonymizeIPString(s);
    return a.AnonymizeString(s);
  }
  return v;
}

}  // namespace

void SeedFromStatus(const peerstatus::FullStatus& st, redact::Anonymizer& a) {
  a.AnonymizeURI(st.ManagementState.URL);
  a.AnonymizeURI(st.SignalState.URL);
  a.AnonymizeDomain(st.LocalPeerState.FQDN);
  for (const auto& peer : st.Peers) {
    a.AnonymizeDomain(peer.FQDN);
    for (const auto& r : peer.GetRoutes()) a.AnonymizeRoute(r);
  }
  for (const auto& r : st.LocalPeerState.Routes) a.AnonymizeRoute(r);
  for (const auto& g : st.NSGroupStates)
    for (const auto& d : g.Domains) a.AnonymizeDomain(d);
  for (const auto& relay : st.Relays)
    if (!relay.URI.empty()) a.AnonymizeURI(relay.URI);
}

void AnonymizeNetworkMap(pb::NetworkSnapshot& m, redact::Anonymizer& a) {
  if (m.has_device_config()) {
    pb::DeviceConfig* dc = m.mutable_device_config();
    dc->set_tunnel_address(a.AnonymizeIPString(dc->tunnel_address()));
    if (dc->has_ssh_console()) anonymizeSSHKey(dc->mutable_ssh_console());
    dc->set_dns_address(a.AnonymizeString(dc->dns_address()));
    dc->set_dns_name(a.AnonymizeDomain(dc->dns_name()));
  }
  auto device = [&a](pb::RemoteDevice& d) {
    for (auto& p : *d.mutable_allowed_prefixes()) p = prefixOrAddress(p, a);
    d.set_dns_name(a.AnonymizeDomain(d.dns_name()));
    if (d.has_ssh_console()) anonymizeSSHKey(d.mutable_ssh_console());
  };
  for (auto& d : *m.mutable_reachable_devices()) device(d);
  for (auto& d : *m.mutable_offline_devices()) device(d);
  for (auto& r : *m.mutable_network_routes()) {
    if (auto p = prefixRule(r.prefix(), a)) r.set_prefix(*p);
    eachDomain(r.mutable_domains(), a);
    r.set_network_name(a.AnonymizeString(r.network_name()));
  }
  if (m.has_dns_settings()) {
    for (auto& g : *m.mutable_dns_settings()->mutable_server_groups()) {
      for (auto& s : *g.mutable_members()) s.set_ip(a.AnonymizeIPString(s.ip()));
      eachDomain(g.mutable_match_domains(), a);
    }
    for (auto& z : *m.mutable_dns_settings()->mutable_private_zones()) {
      z.set_domain(a.AnonymizeDomain(z.domain()));
      for (auto& e : *z.mutable_entries()) {
        e.set_name(a.AnonymizeDomain(e.name()));
        const bool address = e.type() == 1 || e.type() == 28;
        e.set_rdata(address ? a.AnonymizeIPString(e.rdata()) : a.AnonymizeString(e.rdata()));
      }
    }
  }
  for (auto& f : *m.mutable_filter_rules()) f.set_device_ip(a.AnonymizeIPString(f.device_ip()));
  for (auto& rf : *m.mutable_route_filter_rules()) {
    for (auto& p : *rf.mutable_source_prefixes())
      if (auto np = prefixRule(p, a)) p = *np;
    if (auto np = prefixRule(rf.route_prefix(), a)) rf.set_route_prefix(*np);
  }
}

std::vector<std::string> AnonymizeNATExternalIPs(const std::vector<std::string>& entries, redact::Anonymizer& a) {
  std::vector<std::string> out;
  out.reserve(entries.size());
  for (const auto& e : entries) {
    const auto slash = e.find('/');
    const std::string_view first = std::string_view(e).substr(0, slash);
    auto ip = IPAddr::Parse(first);
    if (!ip) {
      out.push_back(e);
      continue;
    }
    std::string r = a.AnonymizeIP(*ip).String();
    if (slash != std::string::npos) {
      const std::string_view second = std::string_view(e).substr(slash + 1);
      auto internal = IPAddr::Parse(second);
      r += "/" + (internal ? a.AnonymizeIP(*internal).String() : std::string(second));
    }
    out.push_back(std::move(r));
  }
  return out;
}

Result<void> AnonymizeStateFile(std::map<std::string, std::string>& states, redact::Anonymizer& a) {
  for (auto& [name, raw] : states) {
    if (raw == "null") continue;
    json v = json::parse(raw, nullptr, false);
    if (v.is_discarded() || !v.is_object()) {
      const std::string why = v.is_discarded() ? "invalid JSON" : fmt::format("a JSON {} is no object", v.type_name());
      return Fail(Wrap(fmt::format("unmarshal state {}", name), Error(why)));
    }
    raw = escapedDump(anonymizeValue(v, a), -1);
  }
  return {};
}

Result<std::string> SavedStateText(std::string_view raw, bool anonymize, redact::Anonymizer& a) {
  if (!anonymize) return std::string(raw);
  json doc = json::parse(raw, nullptr, false);
  if (doc.is_discarded() || !doc.is_object())
    return Fail(Wrap("unmarshal states", Error(doc.is_discarded() ? "invalid JSON" : "the state file is no object")));
  std::map<std::string, std::string> states;
  for (const auto& [k, v] : doc.items()) states[k] = v.dump();
  if (auto r = AnonymizeStateFile(states, a); !r) return Fail(Wrap("anonymize state file", r.error()));
  json out = json::object();
  for (const auto& [k, v] : states) out[k] = json::parse(v);
  return escapedDump(out, 2);
}

}  // namespace vl::diagnose
