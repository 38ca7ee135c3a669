/*
 * Turns NAT mapping settings into plain address texts, finds an interface's IPv4 address and
 * compares prefix lists. The mapping parser falls back on the interface lookup when the internal
 * part is not an address, and calls the lister anew for each such entry. Nothing is kept between
 * calls.
 */
#include "agent/engine/hostaddr/hostaddr.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>

#include "agent/traversal/ifdiscovery/ifdiscovery.h"
#include "platform/logging/logging.h"

namespace vl::engine::hostaddr {

InterfaceLister HostInterfaces() {
  return [] { return traversal::ifdiscovery::HostInterfaces(); };
}

Result<IPAddr> FindIPFromInterfaceName(const InterfaceLister& lister, std::string_view name) {
  auto ifs = lister();
  if (!ifs) return Fail(ifs.error());
  auto it = std::find_if(ifs->begin(), ifs->end(), [&](const ice::Interface& i) { return i.name == name; });
  if (it == ifs->end()) {
    // Wraps the sentinel so that callers can still recognise it, while the text also names the
    // interface.
    return Fail(Error::Wrapping(fmt::format("{}: {}", traversal::ifdiscovery::ErrInterfaceNotFound.Message(), name),
                                traversal::ifdiscovery::ErrInterfaceNotFound));
  }
  for (const auto& a : it->addrs) {
    if (!a.IsValid()) continue;
    const IPAddr ip = a.Addr().Unmap();
    if (ip.Is4()) return ip;
  }
  return Fail(fmt::format("no IPv4 address on interface {}", name));
}

namespace {

// Keeps empty parts: "a/" gives "a" and "", and an empty text gives one empty part. The result
// therefore has at least one element, and parts[0] can be read without a check.
std::vector<std::string> splitSlash(const std::string& s) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t pos = s.find('/', start);
    // On the last part `pos` is npos, and substr cuts the oversized count to the end of the text.
    parts.push_back(s.substr(start, pos - start));
    if (pos == std::string::npos) return parts;
    start = pos + 1;
  }
}

// Addresses only: a zone or anything else a bare address text cannot hold
// does not count.
std::optional<IPAddr> parseIP(const std::string& s) {
  auto ip = IPAddr::Parse(s);
  if (!ip) return std::nullopt;
  return *ip;
}

}  // namespace

std::vector<std::string> ParseNATExternalIPMappings(const std::vector<std::string>& entries,
                                                    const std::vector<std::string>& denyList,
                                                    const InterfaceLister& lister) {
  const std::set<std::string> denied(denyList.begin(), denyList.end());
  std::vector<std::string> out;
  for (const auto& entry : entries) {
    const auto parts = splitSlash(entry);
    if (parts.size() > 2) {
      logging::Warn("skipping NAT mapping '{}': more than one slash", entry);
      // Leaves the loop instead of going on to the next entry: one bad entry already makes the
      // result empty, as the size check at the end sees fewer texts than entries.
      break;
    }
    std::optional<IPAddr> internal;
    if (parts.size() == 2) {
      internal = parseIP(parts[1]);
      if (!internal) {
        // Asked only when the part is not an address, and before the lookup, so an excluded
        // interface is never resolved.
        if (denied.contains(parts[1])) {
          logging::Warn("skipping NAT mapping: interface '{}' is excluded ('{}')", parts[1], entry);
          break;
        }
        auto ip = FindIPFromInterfaceName(lister, parts[1]);
        if (!ip) {
          logging::Warn("skipping NAT mapping: no address on interface '{}' ('{}'): {}", parts[1], entry,
                        ip.error().Message());
          break;
        }
        internal = *ip;
      }
    }
    auto external = parseIP(parts[0]);
    if (!external) {
      logging::Warn("skipping NAT mapping: bad public IP {} ('{}')", parts[0], entry);
      break;
    }
    std::string result = external->String();
    if (internal) result += "/" + internal->String();
    logging::Info("NAT mapping '{}' read as '{}'", entry, result);
    out.push_back(std::move(result));
  }
  // Each good entry adds exactly one text, so a difference in size means the loop was left early.
  // No entries at all gives an empty result without the warning.
  if (out.size() != entries.size()) {
    logging::Warn("a NAT mapping was invalid, using none of them");
    return {};
  }
  return out;
}

bool CompareNetIPLists(const std::vector<Prefix>& prefixes, const std::vector<std::string>& texts) {
  if (prefixes.size() != texts.size()) return false;
  std::map<std::string, int> counts;
  for (const auto& p : prefixes) ++counts[p.String()];
  for (const auto& t : texts) {
    auto p = Prefix::Parse(t);
    if (!p) return false;
    // Looked up by the parsed prefix printed again, so a different spelling of the same prefix
    // still matches.
    auto it = counts.find(p->String());
    if (it == counts.end() || it->second == 0) return false;
    --it->second;
  }
  return std::all_of(counts.begin(), counts.end(), [](const auto& kv) { return kv.second == 0; });
}

}  // namespace vl::engine::hostaddr
