/*
 * Renders routes, interfaces, resolved domains and tunnel peers as plain text, each formatter
 * building and returning one string. Routes become rows of cells and go through FormatTable, which
 * sizes the columns; the other formatters append their lines directly. The anonymizer hands out
 * replacements in the order it is asked, so the order of the mask calls decides which replacement
 * an address gets. Where a formatter sorts, it does so on real values before masking, except for a
 * domain's prefixes, which are sorted as printed.
 */
#include "agent/diagnose/tables.h"

#include <net/if.h>

#include <algorithm>
#include <ctime>

#include <fmt/format.h>

namespace vl::diagnose {
namespace {

// Skips UTF-8 continuation bytes, whose top two bits are 10: "né" is the bytes 6e c3 a9, a9 is
// skipped and the result is 2.
size_t codePoints(std::string_view s) {
  return static_cast<size_t>(std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

// Loops over the widths, not the cells, so a short row is filled up with blank cells and cells
// beyond the last column are dropped.
void appendRow(std::string& out, const std::vector<std::string>& cells, const std::vector<size_t>& widths) {
  for (size_t i = 0; i < widths.size(); ++i) {
    const std::string_view cell = i < cells.size() ? std::string_view(cells[i]) : std::string_view();
    out += cell;
    const size_t len = codePoints(cell);
    // The comparison keeps the unsigned subtraction from wrapping. A width of 3 and a
    // two-character cell give 3 + 2 - 2 = 3 blanks.
    if (len < widths[i] + 2) out.append(widths[i] + 2 - len, ' ');
  }
  out += '\n';
}

std::string maskAddr(const IPAddr& ip, bool anonymize, redact::Anonymizer& a) {
  return anonymize ? a.AnonymizeIP(ip).String() : ip.String();
}

std::string maskPrefix(const Prefix& p, bool anonymize, redact::Anonymizer& a) {
  if (!anonymize) return p.String();
  return fmt::format("{}/{}", a.AnonymizeIP(p.Addr()).String(), p.Bits());
}

std::string dashOr(int v, bool shown) { return shown ? std::to_string(v) : "-"; }

// Names come in the order of the table, and bits without an entry are left out, so "0" means that
// none of the listed flags is set, not that the value is zero.
std::string interfaceFlags(unsigned flags) {
  static constexpr std::pair<unsigned, const char*> kNames[] = {
      {IFF_UP, "up"},           {IFF_BROADCAST, "broadcast"}, {IFF_LOOPBACK, "loopback"},
      {IFF_POINTOPOINT, "pointtopoint"}, {IFF_MULTICAST, "multicast"}, {IFF_RUNNING, "running"}};
  std::string out;
  for (const auto& [bit, name] : kNames) {
    if (!(flags & bit)) continue;
    if (!out.empty()) out += '|';
    out += name;
  }
  return out.empty() ? "0" : out;
}

std::string rfc1123Local(WallTime t) {
  const std::time_t secs =
      std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[64];
  // strftime returns 0 when the text does not fit, which makes the result an empty string.
  const size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S %Z", &tm);
  return std::string(buf, n);
}

}  // namespace

std::string FormatTable(std::string_view title, const std::vector<std::string>& headings,
                        const std::vector<std::vector<std::string>>& rows) {
  std::vector<size_t> widths(headings.size());
  for (size_t i = 0; i < headings.size(); ++i) {
    widths[i] = headings[i].size();
    // A row shorter than the headings has no say in the columns it lacks.
    for (const auto& row : rows)
      if (i < row.size()) widths[i] = std::max(widths[i], row[i].size());
  }
  std::string out(title);
  out += '\n';
  out.append(title.size(), '=');
  out += "\n\n";
  appendRow(out, headings, widths);
  std::vector<std::string> dashes;
  for (size_t w : widths) dashes.emplace_back(w, '-');
  appendRow(out, dashes, widths);
  for (const auto& row : rows) appendRow(out, row, widths);
  return out;
}

std::string FormatRoutesTable(std::vector<RouteRow> rows, bool anonymize, redact::Anonymizer& a) {
  if (rows.empty()) return "No routes found.\n";
  std::vector<std::pair<std::string, std::string>> keys;
  // Indexes are sorted instead of the rows, so that keys[i] goes on belonging to rows[i] while the
  // order changes.
  std::vector<size_t> order(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    keys.emplace_back(rows[i].Table, rows[i].Dst.String());
    order[i] = i;
  }
  std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) { return keys[x] < keys[y]; });
  std::vector<std::vector<std::string>> cells;
  for (size_t i : order) {
    const RouteRow& r = rows[i];
    // The unset value differs by field: an index counts only above 0, while a metric of 0 is real
    // and only a negative one becomes a dash. The braced list is evaluated left to right, so the
    // destination is masked before the gateway.
    cells.push_back({maskPrefix(r.Dst, anonymize, a), r.Gw.IsValid() ? maskAddr(r.Gw, anonymize, a) : "-",
                     r.InterfaceName.empty() ? "-" : r.InterfaceName, dashOr(r.InterfaceIndex, r.InterfaceIndex > 0),
                     dashOr(r.Metric, r.Metric >= 0), dashOr(r.InterfaceMetric, r.InterfaceMetric >= 0), r.Protocol,
                     r.Scope, r.Type});
  }
  return FormatTable("Routes:", {"To", "Via", "Link", "Ifindex", "Metric", "Link Metric", "Proto", "Age", "Origin"},
                     cells);
}

std::string FormatInterfaces(std::vector<InterfaceInfo> ifaces, const AddressLister& addrs, bool anonymize,
                             redact::Anonymizer& a) {
  std::stable_sort(ifaces.begin(), ifaces.end(),
                   [](const InterfaceInfo& x, const InterfaceInfo& y) { return x.Name < y.Name; });
  std::string out = "Addresses by interface:\n";
  for (const auto& ifc : ifaces) {
    out += fmt::format("\nInterface: {}\n  Index: {}\n  MTU: {}\n  Flags: {}\n", ifc.Name, ifc.Index, ifc.MTU,
                       interfaceFlags(ifc.Flags));
    auto list = addrs(ifc);
    // A failed listing is reported in place of the addresses and the loop goes on, so one
    // interface cannot cost the others their output.
    if (!list) {
      out += fmt::format("  Addresses: could not list them: {}\n", list.error().Message());
      continue;
    }
    out += "  Addresses:\n";
    for (const auto& text : *list) {
      auto p = Prefix::Parse(text);
      if (!p) {
        out += fmt::format("    unparsable address: {}\n", p.error().Message());
        continue;
      }
      out += fmt::format("    {}/{}\n", maskAddr(p->Addr(), anonymize, a), p->Bits());
    }
  }
  return out;
}

std::string FormatResolvedDomains(const std::map<netmap::Domain, peerstatus::ResolvedDomainInfo>& domains,
                                  bool anonymize, redact::Anonymizer& a) {
  if (domains.empty()) return "No domain has been resolved yet.\n";
  std::vector<std::pair<std::string, const peerstatus::ResolvedDomainInfo*>> sorted;
  // The pointers refer to the caller's map, which stays unchanged during the call, so the prefix
  // lists need not be copied.
  for (const auto& [d, info] : domains) sorted.emplace_back(d.SafeString(), &info);
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  // 28 is the length of the title line and has to change with it.
  std::string out = "Addresses of routed domains:\n" + std::string(28, '=') + "\n\n";
  for (const auto& [name, info] : sorted) {
    out += (anonymize ? a.AnonymizeDomain(name) : name) + ":\n";
    std::vector<std::string> prefixes;
    for (const auto& p : info->Prefixes) prefixes.push_back(maskPrefix(p, anonymize, a));
    std::sort(prefixes.begin(), prefixes.end());
    for (const auto& p : prefixes) out += "  " + p + "\n";
    out += '\n';
  }
  return out;
}

std::string ToWGShowFormat(const tunnel::peercfg::Stats& s, bool anonymize, redact::Anonymizer& a) {
  std::string out = fmt::format("interface: {}\n  public key: {}\n  listen port: {}\n", s.DeviceName, s.PublicKey,
                                s.ListenPort);
  if (s.FWMark != 0) out += fmt::format("  fwmark: {:#x}\n", s.FWMark);
  for (const auto& p : s.Peers) {
    out += fmt::format("\npeer: {}\n", p.PublicKey);
    if (p.Endpoint.IsValid()) {
      // The port is kept when the address is replaced.
      const AddrPort ep = anonymize ? AddrPort(a.AnonymizeIP(p.Endpoint.Addr()), p.Endpoint.Port()) : p.Endpoint;
      out += fmt::format("  endpoint: {}\n", ep.String());
    }
    if (!p.AllowedIPs.empty()) {
      std::string nets;
      for (const auto& n : p.AllowedIPs) nets += (nets.empty() ? "" : ", ") + n.String();
      out += fmt::format("  allowed ips: {}\n", nets);
    }
    out += fmt::format("  latest handshake: {}\n", rfc1123Local(p.LastHandshake));
    out += fmt::format("  traffic: {} B in, {} B out\n", p.RxBytes, p.TxBytes);
    // Tells only that a key is set.
    if (p.PresharedKey) out += "  preshared key: (hidden)\n";
  }
  return out;
}

}  // namespace vl::diagnose
