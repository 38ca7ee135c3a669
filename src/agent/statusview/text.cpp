// The record as text for people: the short summary and the full detail.
#include <fmt/format.h>

#include <algorithm>

#include "agent/statusview/statusview.h"
#include "api/netmap/netmap.h"
#include "platform/buildinfo/buildinfo.h"
#include "platform/core/text.h"

namespace vl::statusview {

namespace {

// With the two-space indent of line(), a value starts after 16 characters. The longest label used
// below, "Local network", has 13, so a new label should stay under 14 to keep a space before its
// value.
constexpr int kLabelWidth = 14;
// Caps the warnings printed as text: with 13 of them, 10 are shown and a closing line says 3 more,
// 13 in total.
constexpr size_t kMaxWarningsShown = 10;


// The width is passed as a format argument: "Address" has 7 characters and gets 7 spaces. A longer
// label is not cut, it pushes its value to the right.
void line(std::string& out, std::string_view label, std::string_view value) {
  out += fmt::format("  {:<{}}{}\n", label, kLabelWidth, value);
}

// The body brings its own line breaks: callers start each entry with a newline and four spaces, so
// the label ends up alone on its line. An empty body becomes an ordinary row saying "none".
void block(std::string& out, std::string_view label, const std::string& body) {
  if (body.empty()) {
    line(out, label, "none");
    return;
  }
  out += fmt::format("  {}{}\n", label, body);
}

// A pending approval wins over the connection states, which are then not looked at. Otherwise both
// links up, both down or just one up choose among the three phrases.
std::string headline(const OutputOverview& o) {
  if (o.AwaitingApprovalSince) {
    const int64_t s = o.AwaitingApprovalSince->seconds;
    // Integer division rounds toward zero, so seconds before 1970 are shifted first to round down.
    // For s = -1 this gives (-1 - 86399) / 86400 = -1, which is 31 Dec 1969, and the second of the
    // day below becomes 86399, or 23:59.
    const auto days = std::chrono::sys_days(std::chrono::days(s >= 0 ? s / 86400 : (s - 86399) / 86400));
    const int64_t secOfDay = s - days.time_since_epoch().count() * int64_t{86400};
    const std::chrono::year_month_day ymd(days);
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // For example s = 90061 is day 1 with 3661 seconds left, printed as "2 Jan 1970 01:01 UTC".
    // Months count from 1 and the table from 0, hence the subtraction.
    return fmt::format("Awaiting approval since {} {} {:04} {:02}:{:02} UTC", static_cast<unsigned>(ymd.day()),
                       kMonths[static_cast<unsigned>(ymd.month()) - 1], static_cast<int>(ymd.year()),
                       secOfDay / 3600, secOfDay / 60 % 60);
  }
  const bool svc = o.ManagementState.Connected, disc = o.SignalState.Connected;
  if (svc && disc) return "Connected";
  if (!svc && !disc) return "Not connected";
  return "Partly connected";
}

// The error is shown only while disconnected. The address needs both the flag and a non-empty
// text, so a missing one never leaves a dangling "Connected to".
std::string connString(bool connected, const std::string& addr, const std::string& err, bool showAddresses) {
  if (connected) return showAddresses && !addr.empty() ? "Connected to " + addr : "Connected";
  return err.empty() ? "Disconnected" : fmt::format("Disconnected ({})", err);
}

// Punycode may carry any character, so the Unicode form is escaped again.
std::string unicode(const std::string& name) {
  return EscapeControls(netmap::Domain::FromPunycode(name).SafeString());
}

// Takes the list by value, so sorting leaves the caller's order alone. The second text stands in
// for an empty list.
std::string sortedJoin(std::vector<std::string> list, std::string_view empty) {
  if (list.empty()) return std::string(empty);
  std::sort(list.begin(), list.end());
  return fmt::format("{}", fmt::join(list, ", "));
}

std::string trimSpace(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return {};
  // The early return above guarantees a character that is not a space, so the last one is found
  // too and the length is at least 1. For "  a b " the first is at 2 and the last at 4, giving 3
  // characters.
  return std::string(s.substr(b, s.find_last_not_of(" \t\r\n\v\f") - b + 1));
}

// The record with every text that came from outside (the control plane,
// other devices, the local network) made safe for a terminal: no text may
// move the cursor, clear the screen or start a line of its own.
OutputOverview escaped(OutputOverview o) {
  auto esc = [](std::string& s) { s = EscapeControls(s); };
  auto escAll = [&](std::vector<std::string>& v) { std::for_each(v.begin(), v.end(), esc); };
  for (std::string* s : {&o.ProfileName, &o.CliVersion, &o.DaemonVersion, &o.IP, &o.FQDN, &o.PubKey,
                         &o.ManagementState.URL, &o.ManagementState.Error, &o.SignalState.URL, &o.SignalState.Error,
                         &o.ForwardingError, &o.AccountEmail})
    esc(*s);
  escAll(o.Networks);
  for (auto& r : o.Relays.Details) {
    esc(r.URI);
    esc(r.Error);
  }
  for (auto& g : o.NSServerGroups) {
    escAll(g.Servers);
    escAll(g.Domains);
    // Trimming has to come before escaping: a trailing newline that is already escaped would no
    // longer count as white space and would stay in the text.
    g.Error = EscapeControls(trimSpace(g.Error));
  }
  for (auto& p : o.Peers.Details) {
    for (std::string* s : {&p.IP, &p.FQDN, &p.PubKey, &p.Status, &p.ConnType, &p.IceCandidateType.Local,
                           &p.IceCandidateType.Remote, &p.IceCandidateEndpoint.Local, &p.IceCandidateEndpoint.Remote,
                           &p.RelayAddress})
      esc(*s);
    escAll(p.Networks);
  }
  for (auto& e : o.Events) {
    for (std::string* s : {&e.ID, &e.Severity, &e.Category, &e.UserMessage, &e.Message}) esc(*s);
    // Keys of a map can't be changed in place, so it is built anew. If two keys become equal once
    // escaped, emplace keeps the first.
    std::map<std::string, std::string> meta;
    for (const auto& [k, v] : e.Metadata) meta.emplace(EscapeControls(k), EscapeControls(v));
    e.Metadata = std::move(meta);
  }
  for (auto& w : o.Warnings)
    for (std::string* s : {&w.Kind, &w.Network, &w.Interface, &w.Range, &w.Message}) esc(*s);
  return o;
}

std::string dash(const std::string& s) { return s.empty() ? "-" : s; }

// Covers the four pairings of the two devices' settings. When only this device has it on, its
// permissive mode decides whether the text speaks of a plain fallback or of a connection that
// needs that mode; when only the other has it on, the hint points at the other device.
std::string quantumText(bool mine, bool permissive, bool theirs) {
  if (!mine) return theirs ? "off (the other device needs permissive mode)" : "off";
  if (theirs) return "on";
  return permissive ? "off (the other device has it off)" : "off (needs permissive mode to connect)";
}

// The result follows "Devices:" directly, so it starts with a space or a newline of its own. The
// two flags are this device's quantum settings, which quantumText compares with each peer's. Each
// entry also ends with a newline, which ParseToFullDetailSummary strips from the end of the last
// one.
std::string parsePeers(const std::vector<PeerStateDetailOutput>& peers, bool pq, bool permissive, const Time& now) {
  if (peers.empty()) return " none";
  std::string out;
  for (const auto& p : peers) {
    out += fmt::format(
        "\n {}:\n  Address: {}\n  Key: {}\n  State: {}\n  Path: {}\n  Candidates (local/remote): {}/{}\n"
        "  Candidate addresses (local/remote): {}/{}\n  Relay: {}\n  Last change: {}\n  Last handshake: {}\n"
        "  Transferred (received/sent): {}/{}\n  Quantum res.: {}\n  Reaches: {}\n  Round trip: {}\n",
        unicode(p.FQDN), p.IP, p.PubKey, p.Status, p.ConnType, dash(p.IceCandidateType.Local),
        dash(p.IceCandidateType.Remote), dash(p.IceCandidateEndpoint.Local), dash(p.IceCandidateEndpoint.Remote),
        p.RelayAddress, TimeAgo(p.LastStatusUpdate, now), TimeAgo(p.LastWireguardHandshake, now),
        ToIEC(p.TransferReceived), ToIEC(p.TransferSent), quantumText(pq, permissive, p.RosenpassEnabled),
        sortedJoin(p.Networks, "-"), FormatDuration(p.Latency));
  }
  return out;
}

// Like parsePeers, the result supplies its own leading space or newline, here after "Recent
// events:". Entries have no closing newline, because the caller's format adds it.
std::string parseEvents(const std::vector<SystemEventOutput>& events, const Time& now) {
  if (events.empty()) return " none recorded";
  std::string out;
  for (const auto& e : events) {
    std::string attrs;
    if (!e.Metadata.empty()) {
      std::vector<std::string> kv;
      for (const auto& [k, v] : e.Metadata) kv.push_back(fmt::format("{}: {}", k, v));
      // The list is never empty here, so the empty-list text is not used.
      attrs = "\n    attrs: " + sortedJoin(std::move(kv), "");
    }
    out += fmt::format("\n  {}  {}/{}  ({})\n    {}{}", TimeAgo(e.Timestamp, now), e.Severity, e.Category, e.ID,
                       e.Message, attrs);
  }
  return out;
}

// A zero second unit is left out: 120 seconds read "2m ago", 125 seconds "2m5s ago".
std::string agoPair(int64_t n1, std::string_view u1, int64_t n2, std::string_view u2) {
  if (n2 != 0) return fmt::format("{}{}{}{} ago", n1, u1, n2, u2);
  return fmt::format("{}{} ago", n1, u1);
}

}  // namespace

// Shows at most two units and cuts off the rest: 3725 seconds give "1h2m ago" and 90000 seconds
// give "1d1h ago".
std::string TimeAgo(const Time& t, const Time& now) {
  // Both an unset time and the Unix epoch itself stand for "never happened".
  if (t.IsZero() || (t.seconds == 0 && t.nanos == 0)) return "-";
  // Counted in 128 bits, since a wide gap in seconds times a billion can exceed 64. The nanosecond
  // part may be negative and borrows from the seconds: 10.1 s minus 8.9 s is 2 s - 0.8 s, so 1 s
  // after cutting.
  const __int128 diff = (static_cast<__int128>(now.seconds) - t.seconds) * 1'000'000'000 + (now.nanos - t.nanos);
  // Also catches times ahead of now, whose difference is negative, for instance when two clocks
  // disagree.
  if (diff < 1'000'000'000) return "just now";
  const int64_t secs = static_cast<int64_t>(diff / 1'000'000'000);
  if (secs < 60) return fmt::format("{}s ago", secs);
  if (secs < 3600) return agoPair(secs / 60, "m", secs % 60, "s");
  const int64_t hours = secs / 3600;
  if (hours >= 24) return agoPair(hours / 24, "d", hours % 24, "h");
  return agoPair(hours, "h", secs / 60 % 60, "m");
}

std::string ToIEC(int64_t bytes) {
  const uint64_t b = static_cast<uint64_t>(bytes);
  // Tested on the signed value, so a negative count is printed as plain bytes and never reaches
  // the unsigned division below.
  if (bytes < 1024) return fmt::format("{} B", bytes);
  uint64_t div = 1024;
  int exp = 0;
  // Divides until less than 1024 is left, keeping the divisor and the unit letter in step. 1536
  // skips the loop and gives "1.5 KiB"; 1048576 takes one turn and gives "1.0 MiB". The largest
  // int64_t takes five turns and ends at E, the last letter.
  for (uint64_t n = b / 1024; n >= 1024; n /= 1024) {
    div *= 1024;
    ++exp;
  }
  return fmt::format("{:.1f} {}iB", static_cast<double>(b) / static_cast<double>(div), "KMGTPE"[exp]);
}

namespace {

// Expects a record that has been through escaped(), as both public functions below ensure. Each
// flag swaps a count for a list or adds addresses, and any one of them also turns on the closing
// block of settings.
std::string summary(const OutputOverview& o, bool showAddresses, bool showRelays, bool showNameservers) {
  std::string out = headline(o) + "\n\n";
  if (!o.Warnings.empty()) {
    std::string body;
    for (size_t i = 0; i < o.Warnings.size() && i < kMaxWarningsShown; ++i) body += "\n    " + o.Warnings[i].Message;
    if (o.Warnings.size() > kMaxWarningsShown)
      body += fmt::format(
          "\n    And {} more local networks overlap the range, {} in total. \"veltrana info --json\" lists them all.",
          o.Warnings.size() - kMaxWarningsShown, o.Warnings.size());
    block(out, "Local network", body);
    out += "\n";
  }
  // A non-empty error is itself the sign that forwarding is off; there is no separate flag.
  if (!o.ForwardingError.empty()) {
    block(out, "Routing",
          "\n    IP forwarding is off, so this device can't pass traffic for the networks and routes it serves (" +
              o.ForwardingError +
              ").\n    Turn it on with: sudo sysctl -w net.ipv4.ip_forward=1 (in a container, start it with --sysctl "
              "net.ipv4.ip_forward=1), then run: sudo veltrana stop; sudo veltrana start");
    out += "\n";
  }
  line(out, "This device", unicode(o.FQDN));
  if (!o.AccountEmail.empty()) line(out, "Account", o.AccountEmail);
  line(out, "Address", o.IP.empty() && !o.KernelInterface ? "N/A" : o.IP);
  line(out, "Devices", fmt::format("{} of {} connected", o.Peers.Connected, o.Peers.Total));
  line(out, "Networks", sortedJoin(o.Networks, "none"));
  out += "\n";
  line(out, "Service",
       connString(o.ManagementState.Connected, o.ManagementState.URL, o.ManagementState.Error, showAddresses));
  line(out, "Discovery", connString(o.SignalState.Connected, o.SignalState.URL, o.SignalState.Error, showAddresses));
  if (showRelays) {
    std::string body;
    // The error is printed only for a relay that can't be reached, even if an available one still
    // carries a text.
    for (const auto& r : o.Relays.Details)
      body += fmt::format("\n    {}: {}{}", r.URI, r.Available ? "Reachable" : "Not reachable",
                          r.Available ? "" : fmt::format(" ({})", r.Error));
    block(out, "Relays", body);
  } else {
    line(out, "Relays", fmt::format("{} of {} available", o.Relays.Available, o.Relays.Total));
  }
  if (showNameservers) {
    std::string body;
    for (const auto& g : o.NSServerGroups) {
      // A group without domains is not limited to some names, so it is shown as answering for all
      // of them.
      const std::string domains = g.Domains.empty() ? "all domains" : fmt::format("{}", fmt::join(g.Domains, ", "));
      const std::string err = trimSpace(g.Error);
      body += fmt::format("\n    {} answers for {}: {}{}", fmt::join(g.Servers, ", "), domains,
                          g.Enabled ? "Reachable" : "Not reachable", err.empty() ? "" : fmt::format(" ({})", err));
    }
    block(out, "Nameservers", body);
  } else {
    const auto active = std::count_if(o.NSServerGroups.begin(), o.NSServerGroups.end(),
                                      [](const NsServerGroupStateOutput& g) { return g.Enabled; });
    line(out, "Nameservers", fmt::format("{} of {} available", active, o.NSServerGroups.size()));
  }
  if (showAddresses || showRelays || showNameservers) {
    out += "\n";
    line(out, "Identity", o.ProfileName);
    // The kernel flag is tested first. Without it, an address is the sign that a userspace
    // interface exists, and no address means no interface to name.
    line(out, "Interface", o.KernelInterface ? "Kernel" : (o.IP.empty() ? "N/A" : "Userspace"));
    line(out, "Quantum res.",
         o.RosenpassEnabled ? (o.RosenpassPermissive ? "on (permissive)" : "on") : "off");
    line(out, "Lazy conn.", o.LazyConnectionEnabled ? "on" : "off");
    line(out, "Forwarding", fmt::format("{} rules", o.NumberOfForwardingRules));
    line(out, "OS", fmt::format("{}/{}", buildinfo::OS(), buildinfo::Arch()));
    line(out, "Agent", o.DaemonVersion);
    line(out, "CLI", o.CliVersion);
  } else {
    out += "\nRun \"veltrana info -d\" for per-device detail.\n";
  }
  return out;
}

}  // namespace

std::string ParseGeneralSummary(const OutputOverview& o, bool showAddresses, bool showRelays, bool showNameservers) {
  return summary(escaped(o), showAddresses, showRelays, showNameservers);
}

// Escapes the record once and calls summary() rather than ParseGeneralSummary, which would escape
// it again. One value of now serves both lists, so ages can be compared with each other.
std::string ParseToFullDetailSummary(const OutputOverview& record, Time now) {
  const OutputOverview o = escaped(record);
  std::string peers = parsePeers(o.Peers.Details, o.RosenpassEnabled, o.RosenpassPermissive, now);
  while (!peers.empty() && peers.back() == '\n') peers.pop_back();
  return fmt::format("{}\nDevices:{}\n\nRecent events:{}\n", summary(o, true, true, true), peers,
                     parseEvents(o.Events, now));
}

}  // namespace vl::statusview
