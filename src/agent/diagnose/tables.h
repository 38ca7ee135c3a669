// Plain-text renderings of host and agent state for the support archive:
// the host's routes, its interfaces, the routed domains' addresses and the
// tunnel's WireGuard peers. With `anonymize` addresses and domain names go
// through the archive's anonymizer; everything else is written unchanged.
// Formatting never fails.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "agent/diagnose/diagnose.h"
#include "agent/diagnose/redact/redact.h"
#include "agent/peerstatus/peerstatus.h"
#include "agent/tunnel/peercfg/peercfg.h"

namespace vl::diagnose {

// The title underlined with "=", an empty line, the headings, a line of
// dashes and the rows. Column widths are measured in bytes, padding counted
// in code points, and every cell (the last too) is padded to its width + 2.
std::string FormatTable(std::string_view title, const std::vector<std::string>& headings,
                        const std::vector<std::vector<std::string>>& rows);

// "No routes found.\n" for no rows; otherwise the "Routes:" table sorted by
// table, then by the real destination text.
std::string FormatRoutesTable(std::vector<RouteRow> rows, bool anonymize, redact::Anonymizer& a);

// Sorted by name; each interface's addresses come from `addrs`.
std::string FormatInterfaces(std::vector<InterfaceInfo> ifaces, const AddressLister& addrs, bool anonymize,
                             redact::Anonymizer& a);

// "No domain has been resolved yet.\n" for an empty map.
std::string FormatResolvedDomains(const std::map<netmap::Domain, peerstatus::ResolvedDomainInfo>& domains,
                                  bool anonymize, redact::Anonymizer& a);

// The tunnel statistics; the handshake time in the process's local zone.
std::string ToWGShowFormat(const tunnel::peercfg::Stats& s, bool anonymize, redact::Anonymizer& a);

}  // namespace vl::diagnose
