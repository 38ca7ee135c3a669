// Conversion of the network snapshot's parts into the shared value types:
// routes into netmap::Route, the DNS settings into netmap::Config (with the
// reverse zone of the tunnel network), port forwards into
// filterrules::ForwardRule.
//
// An item that does not convert is left out, with an error log, a warning or
// a returned error as each function says; the rest is still converted.
// Nothing reads a field of an absent message. Pure apart from logging; any
// thread may call them.
#pragma once

#include <optional>
#include <vector>

#include "api/filterrules/filterrules.h"
#include "api/netmap/netmap.h"
#include "platform/core/error.h"
#include "platform/core/netaddr.h"

namespace google::protobuf {
template <typename Element>
class RepeatedPtrField;
}  // namespace google::protobuf

namespace veltrana::control::v1 {
class DnsSettings;
class NetworkRoute;
class PortForward;
}  // namespace veltrana::control::v1

namespace vl::snapshotconv {

namespace pb = ::veltrana::control::v1;

// One Route per NetworkRoute, in order. A route with domains is given its
// domains (lower-cased) and no network; otherwise its prefix, masked to the
// network address. A prefix that does not parse drops that route (error log
// "skipping bad prefix %s: %v").
std::vector<netmap::Route> ToRoutes(const google::protobuf::RepeatedPtrField<pb::NetworkRoute>& routes);

// The DNS settings as a Config. Pass `snapshot.dns_settings()`: an absent
// message reads as every field at its zero value. A name server whose
// address does not parse is left out with a warning. When at least one
// private zone exists and `tunnelNetwork` is IPv4, the reverse zone of the
// tunnel network is appended (see ReverseZone).
netmap::Config ToDNSConfig(const pb::DnsSettings& settings, const Prefix& tunnelNetwork);

// The reverse zone for the private zones of a Config: its domain is the
// network's first ceil(bits/8) octets reversed with ".in-addr.arpa.", and it
// holds one PTR record per A record whose address lies in the network.
// Nothing when the network is not IPv4 (warning) or a private zone already
// has that domain (debug log).
std::optional<netmap::CustomZone> ReverseZone(const std::vector<netmap::CustomZone>& zones,
                                              const Prefix& tunnelNetwork);

// One ForwardRule, or the error that names the failing part:
// "forward rule protocol %q: %w", "forward rule destination port %v: %w",
// "forward rule target port %v: %w", "forward rule target address %q: %w".
Result<filterrules::ForwardRule> ToForwardRule(const pb::PortForward& forward);

// Every forward that converts, in order, and the errors of those that do
// not, gathered ("1 step failed:" / "%d steps failed:").
struct ForwardRules {
  std::vector<filterrules::ForwardRule> value;
  std::optional<Error> err;
};
ForwardRules ToForwardRules(const google::protobuf::RepeatedPtrField<pb::PortForward>& forwards);

}  // namespace vl::snapshotconv
