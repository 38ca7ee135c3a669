// The record for programs: compact JSON and a block-style YAML document
// with the same keys in the same order.
//
// Both are written from one ordered tree; they differ in how empty lists
// and maps read (JSON null, YAML [] and {}) and in durations (JSON whole
// nanoseconds, YAML duration text).
#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "agent/statusview/statusview.h"
#include "platform/core/text.h"

namespace vl::statusview {

using Tree = nlohmann::ordered_json;

// The offset is added first and the shifted seconds are then split into a day and a second of that
// day, so the calendar part needs no knowledge of zones.
std::string Time::RFC3339() const {
  const int64_t local = seconds + offsetSeconds;
  // Integer division rounds toward zero, which would put times before 1970 on the wrong day. For
  // -1 this gives (-1 - 86399) / 86400 = -1, leaving second 86399 of the day: 1969-12-31T23:59:59.
  const int64_t dayNum = local >= 0 ? local / 86400 : (local - 86399) / 86400;
  const int64_t secOfDay = local - dayNum * 86400;
  const std::chrono::year_month_day ymd{std::chrono::sys_days(std::chrono::days(dayNum))};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                secOfDay / 3600, secOfDay / 60 % 60, secOfDay % 60);
  if (nanos != 0) {
    // Padding to nine digits keeps the leading zeros: 500 becomes "000000500" and, stripped,
    // ".0000005". The loop always stops because nanos is not zero here.
    std::string frac = fmt::format("{:09}", nanos);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  if (offsetSeconds == 0) return out + "Z";
  // The sign is taken off before dividing and written separately: -12600 gives "-03:30". Seconds
  // within an offset are not shown.
  const int32_t off = offsetSeconds < 0 ? -offsetSeconds : offsetSeconds;
  return out + fmt::format("{}{:02}:{:02}", offsetSeconds < 0 ? '-' : '+', off / 3600, off / 60 % 60);
}

namespace {

// Chosen once by ParseToJSON or ParseToYAML and handed down while the tree is built. It decides
// how empty lists and attributes read and how the round trip time is written.
enum class Form { JSON, YAML };

Tree list(const std::vector<std::string>& v, Form f) {
  if (v.empty()) return f == Form::JSON ? Tree(nullptr) : Tree::array();
  return Tree(v);
}

// With emptyAsList an empty list stays [] in JSON as well, as for nameservers and eventLog.
// Without it JSON gets null, as for the relay and device items. YAML gets [] either way.
template <typename T, typename Fn>
Tree listOf(const std::vector<T>& v, Form f, bool emptyAsList, Fn fn) {
  if (v.empty()) return f == Form::JSON && !emptyAsList ? Tree(nullptr) : Tree::array();
  Tree out = Tree::array();
  for (const auto& x : v) out.push_back(fn(x));
  return out;
}

Tree link(const ManagementStateOutput& s) {
  Tree t = Tree::object();
  t["endpoint"] = s.URL;
  t["reachable"] = s.Connected;
  t["failure"] = s.Error;
  return t;
}

Tree pair(const IceCandidatePair& p) {
  Tree t = Tree::object();
  t["ours"] = p.Local;
  t["theirs"] = p.Remote;
  return t;
}

Tree peer(const PeerStateDetailOutput& p, Form f) {
  Tree t = Tree::object();
  t["address"] = p.IP;
  t["dnsName"] = p.FQDN;
  t["deviceKey"] = p.PubKey;
  t["state"] = p.Status;
  t["stateChangedAt"] = p.LastStatusUpdate.RFC3339();
  t["path"] = p.ConnType;
  // A latency of 12.5 ms becomes the number 12500000 in JSON and the text "12.5ms" in YAML.
  if (f == Form::JSON) {
    t["rtt"] = static_cast<int64_t>(p.Latency.count());
  } else {
    t["rtt"] = FormatDuration(p.Latency);
  }
  t["rxBytes"] = p.TransferReceived;
  t["txBytes"] = p.TransferSent;
  t["lastHandshakeAt"] = p.LastWireguardHandshake.RFC3339();
  t["candidateKind"] = pair(p.IceCandidateType);
  t["candidateAddr"] = pair(p.IceCandidateEndpoint);
  t["relayVia"] = p.RelayAddress;
  t["pqMode"] = p.RosenpassEnabled;
  t["routes"] = list(p.Networks, f);
  return t;
}

// The tree keeps keys in the order they are inserted, so the order of these statements is the
// order of both outputs. Moving a line changes what programs and the golden texts see.
Tree tree(const OutputOverview& o, Form f) {
  Tree t = Tree::object();
  t["profile"] = o.ProfileName;
  t["cliBuild"] = o.CliVersion;
  t["daemonBuild"] = o.DaemonVersion;
  t["address"] = o.IP;
  t["dnsName"] = o.FQDN;
  t["deviceKey"] = o.PubKey;
  t["kernelTunnel"] = o.KernelInterface;
  t["pqMode"] = o.RosenpassEnabled;
  t["pqPermissive"] = o.RosenpassPermissive;
  t["lazyConnections"] = o.LazyConnectionEnabled;
  t["routes"] = list(o.Networks, f);
  t["portForwards"] = o.NumberOfForwardingRules;
  t["service"] = link(o.ManagementState);
  t["discovery"] = link(o.SignalState);
  Tree relays = Tree::object();
  relays["count"] = o.Relays.Total;
  relays["usable"] = o.Relays.Available;
  relays["items"] = listOf(o.Relays.Details, f, false, [](const RelayStateOutputDetail& r) {
    Tree x = Tree::object();
    x["address"] = r.URI;
    x["usable"] = r.Available;
    x["failure"] = r.Error;
    return x;
  });
  t["relayServers"] = std::move(relays);
  t["nameservers"] = listOf(o.NSServerGroups, f, true, [f](const NsServerGroupStateOutput& g) {
    Tree x = Tree::object();
    x["addresses"] = list(g.Servers, f);
    x["matchDomains"] = list(g.Domains, f);
    x["active"] = g.Enabled;
    x["failure"] = g.Error;
    return x;
  });
  Tree devices = Tree::object();
  devices["count"] = o.Peers.Total;
  devices["online"] = o.Peers.Connected;
  devices["items"] = listOf(o.Peers.Details, f, false, [f](const PeerStateDetailOutput& p) { return peer(p, f); });
  t["devices"] = std::move(devices);
  t["eventLog"] = listOf(o.Events, f, true, [f](const SystemEventOutput& e) {
    Tree x = Tree::object();
    x["at"] = e.Timestamp.RFC3339();
    x["ref"] = e.ID;
    x["level"] = e.Severity;
    x["area"] = e.Category;
    x["notice"] = e.UserMessage;
    x["details"] = e.Message;
    if (e.Metadata.empty()) {
      x["attrs"] = f == Form::JSON ? Tree(nullptr) : Tree::object();
    } else {
      Tree m = Tree::object();
      for (const auto& [k, v] : e.Metadata) m[k] = v;  // std::map: sorted keys
      x["attrs"] = std::move(m);
    }
    return x;
  });
  // Unlike the lists above, this key is missing altogether when there is nothing to report. The
  // same holds for the two keys after it, so a reader must expect any of the three to be absent.
  if (!o.Warnings.empty()) {
    t["warnings"] = listOf(o.Warnings, f, false, [](const NetworkWarningOutput& w) {
      Tree x = Tree::object();
      x["kind"] = w.Kind;
      x["network"] = w.Network;
      if (!w.Interface.empty()) x["interface"] = w.Interface;
      x["range"] = w.Range;
      x["blocksTunnel"] = w.BlocksTunnel;
      x["message"] = w.Message;
      return x;
    });
  }
  if (!o.ForwardingError.empty()) t["forwardingError"] = o.ForwardingError;
  if (o.AwaitingApprovalSince) t["awaitingApprovalSince"] = o.AwaitingApprovalSince->RFC3339();
  return t;
}

// ---- YAML ----

// Longer texts are quoted without a closer look when they could read as a
// number: the pattern matcher recurses once per character.
constexpr size_t kMaxNumberScan = 256;
// A key longer than this cannot be an implicit key and is written in the
// explicit "? key" form.
constexpr size_t kMaxImplicitKey = 1024;

// Reads the first character, so the text must not be empty; plainSafe checks that first. Over 256
// characters the first character alone decides: 40,000 sevens are quoted, while an "x" before them
// keeps the text plain.
bool looksLikeNumberOrKeyword(const std::string& s) {
  if (s.size() > kMaxNumberScan) return std::string_view("+-.0123456789").find(s.front()) != std::string_view::npos;
  // Both patterns are compiled once, on first use, and must match the whole text. The part with
  // colons catches values such as 12:30, which YAML 1.1 readers take for a base-60 number. A date
  // such as 2026-03-05 matches neither and stays plain.
  static const std::regex kNumber(
      R"(^[-+]?(\.[0-9]+|[0-9][0-9_]*(\.[0-9_]*)?([eE][-+]?[0-9]+)?|0x[0-9a-fA-F_]+|0o?[0-7_]+|0b[01_]+|\.(inf|Inf|INF)|[0-9][0-9_]*(:[0-5]?[0-9])+(\.[0-9_]*)?)$)");
  static const std::regex kKeyword(
      R"(^(~|null|Null|NULL|true|True|TRUE|false|False|FALSE|yes|Yes|YES|no|No|NO|on|On|ON|off|Off|OFF|y|Y|n|N|\.nan|\.NaN|\.NAN)$)");
  return std::regex_match(s, kNumber) || std::regex_match(s, kKeyword);
}

bool plainSafe(const std::string& s) {
  if (s.empty() || !IsValidUTF8(s) || looksLikeNumberOrKeyword(s)) return false;
  // A reader strips outer spaces from a plain text and takes a final colon for the end of a key.
  if (s.front() == ' ' || s.back() == ' ' || s.back() == ':') return false;
  if (std::string_view("-?:,[]{}#&*!|>'\"%@`").find(s.front()) != std::string_view::npos) {
    // "-", "?" and ":" start a plain scalar only when followed by a non-space.
    if (!(std::string_view("-?:").find(s.front()) != std::string_view::npos && s.size() > 1 && s[1] != ' '))
      return false;
  }
  if (s.find(": ") != std::string::npos || s.find(" #") != std::string::npos) return false;
  // The unsigned type matters: as signed chars the bytes of non-ASCII letters would be negative
  // and count as controls.
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return false;
  return true;
}

std::string scalar(const Tree& v) {
  switch (v.type()) {
    case Tree::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case Tree::value_t::number_integer:
    case Tree::value_t::number_unsigned:
      return v.dump();
    case Tree::value_t::string: {
      const auto& s = v.get_ref<const std::string&>();
      if (plainSafe(s)) return s;
      // A JSON string is also a valid double-quoted YAML text, so the JSON writer does the
      // escaping. The replace handler turns invalid UTF-8 into U+FFFD where the default would
      // throw.
      return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    default:
      return "null";
  }
}

bool isEmptyContainer(const Tree& v) { return (v.is_array() || v.is_object()) && v.empty(); }

void emitValue(std::string& out, const Tree& v, int indent);

// With firstInline the caller has already written "- ", so the first key continues that line and
// only later keys are indented.
void emitMap(std::string& out, const Tree& m, int indent, bool firstInline) {
  bool first = true;
  for (const auto& [k, v] : m.items()) {
    if (!(first && firstInline)) out.append(static_cast<size_t>(indent), ' ');
    first = false;
    // Keys follow the same quoting rules as values, so an attribute named "no" does not turn into
    // a boolean.
    const std::string key = scalar(Tree(k));
    // The length is taken after quoting, since escapes can push a shorter key over the limit.
    if (key.size() <= kMaxImplicitKey) {
      out += key + ":";
    } else {
      out += "? " + key + "\n";
      out.append(static_cast<size_t>(indent), ' ');
      out += ":";
    }
    emitValue(out, v, indent);
  }
}

// Writes what follows "key:" (or "- "): a scalar on the same line, or a
// nested block on the following lines.
void emitValue(std::string& out, const Tree& v, int indent) {
  // Empty containers come first: as a block they would leave nothing after the colon, which reads
  // back as null.
  if (isEmptyContainer(v)) {
    out += v.is_array() ? " []\n" : " {}\n";
  } else if (v.is_object()) {
    out += "\n";
    emitMap(out, v, indent + 4, false);
  } else if (v.is_array()) {
    out += "\n";
    for (const auto& item : v) {
      out.append(static_cast<size_t>(indent + 4), ' ');
      out += "- ";
      if (item.is_object() && !item.empty()) {
        // The 6 is the list's 4 plus the two characters of "- ", which lines later keys up under
        // the first: at indent 0 the dash is in column 4 and the keys in column 6.
        emitMap(out, item, indent + 6, true);
      } else if (isEmptyContainer(item)) {
        out += item.is_array() ? "[]\n" : "{}\n";
      } else {
        out += scalar(item) + "\n";
      }
    }
  } else {
    out += " " + scalar(v) + "\n";
  }
}

}  // namespace

Result<std::string> ParseToJSON(const OutputOverview& o) {
  std::string raw;
  try {
    raw = tree(o, Form::JSON).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception&) {
    return Fail("json marshal failed");
  }
  // <, > and & only occur inside strings in JSON text.
  std::string out;
  out.reserve(raw.size());
  // Going byte by byte is enough, because no byte of a multi-byte UTF-8 character equals one of
  // these three.
  for (char c : raw) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
  return out;
}

Result<std::string> ParseToYAML(const OutputOverview& o) {
  std::string out;
  try {
    emitMap(out, tree(o, Form::YAML), 0, false);
  } catch (const std::exception&) {
    return Fail("yaml marshal failed");
  }
  return out;
}

}  // namespace vl::statusview
