// From the agent's answer to the record: mapping, device filters, sorting
// and anonymizing.
#include <time.h>

#include <algorithm>
#include <cctype>

#include "agent.pb.h"
#include "agent/statusview/statusview.h"
#include "platform/buildinfo/buildinfo.h"
#include "platform/core/netaddr.h"

namespace vl::statusview {

namespace pb = ::veltrana::agent::v1;

Time Time::UTC(int64_t seconds, int32_t nanos) { return Time{seconds, nanos, 0}; }

Time Time::Local(int64_t seconds, int32_t nanos) {
  Time t{seconds, nanos, 0};
  if (t.IsZero()) return t;  // "never" reads the same in every zone
  const time_t s = static_cast<time_t>(seconds);
  struct tm tm {};
  // The offset is the one in force at that instant, not today's, so daylight saving follows the
  // timestamp: two hours ahead of UTC gives 7200. If the lookup fails, the offset stays 0 and the
  // time reads as UTC.
  if (localtime_r(&s, &tm) != nullptr) t.offsetSeconds = static_cast<int32_t>(tm.tm_gmtoff);
  return t;
}

Time Time::Now() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  // Splits the count into whole seconds and the rest: 1'500'000'000 ns gives 1 s and 500'000'000
  // ns.
  return Local(ns / 1'000'000'000, static_cast<int32_t>(ns % 1'000'000'000));
}

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // tolower is undefined for negative values, hence the unsigned cast. Folding goes byte by byte,
  // so multi-byte letters are not handled as characters.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool equalFold(std::string_view a, std::string_view b) { return lower(a) == lower(b); }

std::vector<std::string> texts(const google::protobuf::RepeatedPtrField<std::string>& list) {
  return {list.begin(), list.end()};
}

Time localTime(const google::protobuf::Timestamp& ts) { return Time::Local(ts.seconds(), ts.nanos()); }

// Returns true when the device must be left out. An empty filter restricts nothing, and those that
// are set must all match. Status and connection type ignore case; address and name prefix do not.
bool skipDetailByFilters(const pb::DeviceState& d, const std::string& state, const Filters& f,
                         const std::string& path) {
  if (!f.status.empty() && !equalFold(f.status, state)) return true;
  if (!f.addressSet.empty() && !f.addressSet.contains(d.tunnel_address())) return true;
  // namePrefixes switches this filter on, but the matching reads namePrefixSet, so the two must be
  // filled together. One matching prefix is enough.
  if (!f.namePrefixes.empty()) {
    const bool any = std::any_of(f.namePrefixSet.begin(), f.namePrefixSet.end(),
                                 [&](const std::string& p) { return d.dns_name().starts_with(p); });
    if (!any) return true;
  }
  if (!f.connectionType.empty() && !equalFold(f.connectionType, path)) return true;
  return false;
}

PeersStateOutput mapPeers(const google::protobuf::RepeatedPtrField<pb::DeviceState>& devices, const Filters& f) {
  PeersStateOutput out;
  for (const auto& d : devices) {
    const auto& st = d.stats();
    // This comparison is exact, unlike the status filter, so another spelling would count as not
    // connected.
    const bool connected = st.connection_state() == "Connected";
    // Rests on the relay flag alone, so a device that is not connected and has no relay flag reads
    // "P2P" and also matches that filter.
    const std::string path = st.via_relay() ? "Relayed" : "P2P";
    // Filtering comes before any counting, so Connected and Total both describe the devices kept,
    // not all those the agent reported.
    if (skipDetailByFilters(d, st.connection_state(), f, path)) continue;
    PeerStateDetailOutput p;
    // Candidates, relay, handshake and traffic are copied only for a connected device; otherwise
    // they keep their defaults, even if the agent sent values.
    if (connected) {
      p.IceCandidateType = {st.local_candidate_kind(), st.remote_candidate_kind()};
      p.IceCandidateEndpoint = {st.local_candidate_address(), st.remote_candidate_address()};
      p.RelayAddress = st.relay_url();
      p.LastWireguardHandshake = localTime(st.last_handshake_at());
      p.TransferReceived = st.received_bytes();
      p.TransferSent = st.sent_bytes();
      ++out.Connected;
    }
    p.IP = d.tunnel_address();
    p.PubKey = d.tunnel_key();
    p.Status = st.connection_state();
    p.LastStatusUpdate = localTime(st.state_changed_at());
    p.ConnType = path;
    p.FQDN = d.dns_name();
    // A protobuf duration has two parts that must be added: 0 s and 25'000'000 ns make 25 ms.
    p.Latency = std::chrono::seconds(st.round_trip_time().seconds()) +
                std::chrono::nanoseconds(st.round_trip_time().nanos());
    p.RosenpassEnabled = d.post_quantum_enabled();
    p.Networks = texts(d.routed_networks());
    out.Details.push_back(std::move(p));
  }
  SortPeersByIP(out.Details);
  out.Total = static_cast<int>(out.Details.size());
  return out;
}

std::vector<NetworkWarningOutput> mapNetworkWarnings(
    const google::protobuf::RepeatedPtrField<pb::LocalNetworkConflict>& conflicts) {
  std::vector<NetworkWarningOutput> out;
  // The values are matched to the struct's fields by position, so a change in its field order must
  // be repeated here.
  for (const auto& c : conflicts)
    out.push_back({c.kind(), c.local_network(), c.interface_name(), c.network_range(), c.blocks_tunnel(), c.message()});
  return out;
}

// The level is an index into the table, so the order of names must follow the enum's numbers: 1
// gives "WARNING". A number outside the table is printed as digits, so 4 gives "4".
std::string eventLevelName(int level) {
  static constexpr const char* kNames[] = {"INFO", "WARNING", "ERROR", "CRITICAL"};
  if (level >= 0 && level < 4) return kNames[level];
  return std::to_string(level);
}

// Works like the level names: 2 gives "AUTHENTICATION", and 5, being past the table, gives "5".
std::string eventAreaName(int area) {
  static constexpr const char* kNames[] = {"NETWORK", "DNS", "AUTHENTICATION", "CONNECTIVITY", "SYSTEM"};
  if (area >= 0 && area < 5) return kNames[area];
  return std::to_string(area);
}

// Splits "host:port" at the last colon (brackets allowed around the host).
std::optional<std::pair<std::string, std::string>> splitHostPort(std::string_view s) {
  // Splitting at the last colon lets a bracketed IPv6 host keep its own: "[fd00::1]:53" gives
  // "fd00::1" and "53". A bare "fd00::1" still has a colon in the host part and is refused below.
  const size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = s.substr(0, colon);
  std::string_view port = s.substr(colon + 1);
  if (host.starts_with('[')) {
    if (!host.ends_with(']')) return std::nullopt;
    // The host starts with one bracket and ends with the other, so it has at least two characters
    // and the subtraction cannot wrap.
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return std::nullopt;  // too many colons
  }
  // Catches stray brackets, as in "a]:1". The port is not checked otherwise, so "host:" gives an
  // empty port.
  if (host.find_first_of("[]") != std::string_view::npos || port.find_first_of("[]") != std::string_view::npos)
    return std::nullopt;
  return std::make_pair(std::string(host), std::string(port));
}

std::string anonymizeHostPort(Anonymizer& a, const std::string& s) {
  auto hp = splitHostPort(s);
  if (!hp) return s;
  // The host goes in without port or brackets; both are put back around the replacement, so the
  // port survives unchanged.
  const std::string host = a.AnonymizeIPString(hp->first);
  // An IPv6 host keeps its brackets, or the port would read as part of it.
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + hp->second;
  return host + ":" + hp->second;
}

void anonymizePeerDetail(Anonymizer& a, PeerStateDetailOutput& p) {
  p.FQDN = a.AnonymizeDomain(p.FQDN);
  p.IceCandidateEndpoint.Local = anonymizeHostPort(a, p.IceCandidateEndpoint.Local);
  p.IceCandidateEndpoint.Remote = anonymizeHostPort(a, p.IceCandidateEndpoint.Remote);
  p.RelayAddress = a.AnonymizeURI(p.RelayAddress);
  for (auto& r : p.Networks) r = a.AnonymizeIPString(r);
  // This second pass works on the output of the first, not on the original networks.
  for (auto& r : p.Networks) r = a.AnonymizeRoute(r);
}

}  // namespace

std::vector<SystemEventOutput> MapEvents(const std::vector<const pb::AgentEvent*>& events) {
  std::vector<SystemEventOutput> out;
  out.reserve(events.size());
  for (const pb::AgentEvent* e : events) {
    // A null entry is read as an event with default values instead of being dropped, so the output
    // keeps the length and order of the input.
    const pb::AgentEvent& ev = e != nullptr ? *e : pb::AgentEvent::default_instance();
    SystemEventOutput o;
    o.ID = ev.id();
    o.Severity = eventLevelName(ev.level());
    o.Category = eventAreaName(ev.area());
    o.Message = ev.details();
    o.UserMessage = ev.notice();
    // Event times are in UTC, while the peer times above carry the local offset.
    o.Timestamp = Time::UTC(ev.timestamp().seconds(), ev.timestamp().nanos());
    o.Metadata = {ev.attributes().begin(), ev.attributes().end()};
    out.push_back(std::move(o));
  }
  return out;
}

void SortPeersByIP(std::vector<PeerStateDetailOutput>& peers) {
  auto key = [](const PeerStateDetailOutput& p) -> std::optional<IPAddr> {
    auto a = IPAddr::Parse(p.IP);
    if (!a) return std::nullopt;
    return *a;
  };
  std::stable_sort(peers.begin(), peers.end(), [&](const PeerStateDetailOutput& x, const PeerStateDetailOutput& y) {
    auto a = key(x), b = key(y);
    // Two unparsed addresses must compare as equal, hence the check on b; returning true for both
    // directions would break the strict ordering that the sort requires.
    if (!a) return b.has_value();
    if (!b) return false;
    return *a < *b;
  });
}

// Overwrites the record in place, so the original values are gone afterwards. A new field that can
// hold an address, a domain or free text needs its own line here.
void AnonymizeOverview(Anonymizer& a, OutputOverview& o) {
  for (auto& p : o.Peers.Details) anonymizePeerDetail(a, p);
  o.ManagementState.URL = a.AnonymizeURI(o.ManagementState.URL);
  o.ManagementState.Error = a.AnonymizeString(o.ManagementState.Error);
  o.SignalState.URL = a.AnonymizeURI(o.SignalState.URL);
  o.SignalState.Error = a.AnonymizeString(o.SignalState.Error);
  o.ForwardingError = a.AnonymizeString(o.ForwardingError);
  o.IP = a.AnonymizeIPString(o.IP);
  for (auto& r : o.Relays.Details) {
    r.URI = a.AnonymizeURI(r.URI);
    r.Error = a.AnonymizeString(r.Error);
  }
  for (auto& g : o.NSServerGroups) {
    for (auto& d : g.Domains) d = a.AnonymizeDomain(d);
    for (auto& s : g.Servers) s = anonymizeHostPort(a, s);
  }
  for (auto& r : o.Networks) r = a.AnonymizeRoute(r);
  o.FQDN = a.AnonymizeDomain(o.FQDN);
  for (auto& e : o.Events) {
    e.Message = a.AnonymizeString(e.Message);
    e.UserMessage = a.AnonymizeString(e.UserMessage);
    // Only the values are rewritten; the keys stay as they are.
    for (auto& [k, v] : e.Metadata) v = a.AnonymizeString(v);
  }
  for (auto& w : o.Warnings) {
    w.Network = a.AnonymizeRoute(w.Network);
    w.Range = a.AnonymizeRoute(w.Range);
    w.Message = a.AnonymizeString(w.Message);
  }
}

OutputOverview ConvertToStatusOutputOverview(const pb::InfoResponse* resp, Anonymizer* anonymizer,
                                             const Filters& filters, std::string_view profileName) {
  // The default instance lives as long as the program, so the references taken below stay valid.
  // With a null response the record still gets the client version and the profile name.
  const pb::InfoResponse& r = resp != nullptr ? *resp : pb::InfoResponse::default_instance();
  const pb::InfoDetail& d = r.detail();
  OutputOverview o;
  o.ManagementState = {d.control().url(), d.control().link_up(), d.control().last_error()};
  // Before a control link exists, why the connection's last attempt failed
  // is the service's reason.
  if (!o.ManagementState.Connected && o.ManagementState.Error.empty()) o.ManagementState.Error = r.last_error();
  o.SignalState = {d.rendezvous().url(), d.rendezvous().link_up(), d.rendezvous().last_error()};
  for (const auto& s : d.relay_servers()) {
    o.Relays.Details.push_back({s.address(), s.usable(), s.last_error()});
    if (s.usable()) ++o.Relays.Available;
  }
  // Total counts all listed relays, while Available has counted only the usable ones.
  o.Relays.Total = d.relay_servers_size();
  o.Peers = mapPeers(d.devices(), filters);
  o.CliVersion = std::string(buildinfo::AgentRelease());
  o.DaemonVersion = r.agent_release();
  const auto& me = d.this_device();
  o.IP = me.tunnel_address();
  o.PubKey = me.tunnel_key();
  o.KernelInterface = me.kernel_tunnel();
  o.FQDN = me.dns_name();
  o.RosenpassEnabled = me.post_quantum_enabled();
  o.RosenpassPermissive = me.post_quantum_fallback();
  o.Networks = texts(me.served_networks());
  o.NumberOfForwardingRules = d.port_forward_count();
  o.LazyConnectionEnabled = d.on_demand_enabled();
  for (const auto& g : d.dns_server_groups())
    o.NSServerGroups.push_back({texts(g.server_addresses()), texts(g.match_domains()), g.enabled(), g.last_error()});
  std::vector<const pb::AgentEvent*> events;
  // These pointers refer into the response, which must stay unchanged until MapEvents has copied
  // the events.
  for (const auto& e : d.recent_events()) events.push_back(&e);
  o.Events = MapEvents(events);
  o.Warnings = mapNetworkWarnings(d.local_network_conflicts());
  o.ForwardingError = d.forwarding_error();
  o.ProfileName = std::string(profileName);
  // All three conditions are needed: the state can be set without its details, and an unset
  // timestamp would otherwise read as 1970. If one fails, the field keeps its default.
  if (r.state() == "AwaitingApproval" && r.has_awaiting_approval() && r.awaiting_approval().has_since()) {
    const auto& since = r.awaiting_approval().since();
    o.AwaitingApprovalSince = Time::UTC(since.seconds(), since.nanos());
  }
  // Must stay last, since a field filled after this call would keep its real value. A null
  // anonymizer leaves the record as it is.
  if (anonymizer != nullptr) AnonymizeOverview(*anonymizer, o);
  return o;
}

}  // namespace vl::statusview
