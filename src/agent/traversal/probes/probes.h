// Probes of the STUN and TURN servers of the network map, for the status
// output: the address a STUN server sees us at, and the relayed address a TURN
// server grants. Each probe opens its own sockets outside the tunnel; none
// touches the tunnel or the ICE agents.
//
// A probe holds no thread while it waits for its server: it runs on a strand
// of its own over the shared worker pool; its socket reports through the
// poller, its retransmissions and time limits are clock posts. Only the
// blocking set-up (a name lookup, a TCP connect, a TLS handshake) is one short
// job of the BlockingPool, bounded by the probe's context; when the pool is
// full the probe fails at once ("dial: blocking pool is full").
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ice/ice.h"
#include "platform/core/clock.h"
#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/core/executor.h"

namespace vl::traversal::probes {

inline constexpr Duration kProbeTimeout = std::chrono::seconds(6);

struct ProbeResult {
  std::string URI;  // scheme, host, port and, for TURN, the transport
  std::optional<Error> Err;
  std::string Addr;  // "host:port"; empty when the probe failed
};

// A probe's outcome, handed over once, on the probe's own strand: it must
// only pass the result on (post it, store it).
using ProbeDone = std::function<void(Result<std::string>)>;
// Starts a probe and returns at once.
using AsyncProbeFunc = std::function<void(const Context& ctx, const ice::URL& uri, ProbeDone done)>;

// The address ("host:port") at which the server sees this device.
void ProbeSTUNAsync(const Context& ctx, const ice::URL& uri, ProbeDone done);
// The relayed address of an allocation the server grants; the allocation is
// given back at once. "turns:" servers are reached over TLS, their
// certificate checked against the trusted roots and the URI's host. When the
// probe gives up while the allocation is pending, it waits a few seconds
// more (on its strand, after `done`) and gives back one that is granted late.
void ProbeTURNAsync(const Context& ctx, const ice::URL& uri, ProbeDone done);

// Probes every server at once, each within 6 s on `clock`, and posts the
// results, in the order of `uris`, to `ex` (the caller's strand), which must
// take posts until then. Never fails as a whole; no thread is held meanwhile.
void ProbeAllAsync(const Context& ctx, Executor& ex, AsyncProbeFunc probe, std::vector<ice::URL> uris,
                   std::function<void(std::vector<ProbeResult>)> done, Clock& clock = SystemClock::Get());

// The blocking forms, for callers on threads that may block: they wait on
// the calling thread for the probes above.
using ProbeFunc = std::function<Result<std::string>(const Context& ctx, const ice::URL& uri)>;
Result<std::string> ProbeSTUN(const Context& ctx, const ice::URL& uri);
Result<std::string> ProbeTURN(const Context& ctx, const ice::URL& uri);
// ProbeAllAsync, waited for on the calling thread.
std::vector<ProbeResult> ProbeAll(const Context& ctx, const AsyncProbeFunc& probe, const std::vector<ice::URL>& uris,
                                  Clock& clock = SystemClock::Get());
// Runs a blocking probe per server on a thread each; results in the order
// of `uris`. Prefer the asynchronous probes, which hold no thread.
std::vector<ProbeResult> ProbeAll(const Context& ctx, const ProbeFunc& probe, const std::vector<ice::URL>& uris,
                                  Clock& clock = SystemClock::Get());

}  // namespace vl::traversal::probes
