// Probes of the STUN and TURN servers of the network map, for the status
// output: the address a STUN server sees us at, and the relayed address a TURN
// server grants. Each probe opens its own sockets outside the tunnel; none
// touches the tunnel or the ICE agents. Probes block their caller: run them on
// threads that may block.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ice/ice.h"
#include "platform/core/clock.h"
#include "platform/core/context.h"
#include "platform/core/error.h"

namespace vl::traversal::probes {

inline constexpr Duration kProbeTimeout = std::chrono::seconds(6);

struct ProbeResult {
  std::string URI;  // scheme, host, port and, for TURN, the transport
  std::optional<Error> Err;
  std::string Addr;  // "host:port"; empty when the probe failed
};

using ProbeFunc = std::function<Result<std::string>(const Context& ctx, const ice::URL& uri)>;

// Probes every server at once, each within 6 s; results in the order of
// `uris`. Never fails as a whole.
std::vector<ProbeResult> ProbeAll(const Context& ctx, const ProbeFunc& probe, const std::vector<ice::URL>& uris,
                                  Clock& clock = SystemClock::Get());

// The address ("host:port") at which the server sees this device.
Result<std::string> ProbeSTUN(const Context& ctx, const ice::URL& uri);
// The relayed address of an allocation the server grants; the allocation is
// given back at once. "turns:" servers are reached over TLS, their
// certificate checked against the trusted roots and the URI's host. When the
// probe gives up while the allocation is pending, a job of the BlockingPool
// waits a few seconds more and gives back one that is granted late.
Result<std::string> ProbeTURN(const Context& ctx, const ice::URL& uri);

}  // namespace vl::traversal::probes
