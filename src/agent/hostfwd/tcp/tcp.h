// TCP forwarding of the host forwarder: connections that peers open through
// this device are terminated in the process's user-space stack and relayed
// to the host target over an ordinary socket of the host.
//
//   peer SYN ─▶ Serve ─▶ ring ─▶ loop: held, the host target dialed (non-blocking)
//                                 ├─ refused ─▶ RST+ACK to the peer, start and end events
//                                 └─ reached ─▶ SYN rewritten to the interface's address
//                                               and a port mapped for the flow ─▶ stack
//   stack ─▶ output: copied into the link's buffer, rewrite undone there
//            (checksums adjusted) ─▶ packetOut ─▶ peer
//   stack connection ◀── relay on the loop ──▶ host socket (FIN carried each way)
//
// The relay holds no buffer of its own: the target's data is received
// straight into the memory the stack sends it from and stays there until
// the peer acknowledges it, and the peer's data waits in the stack until
// the target's socket takes it, both within the stack's budgets.
//
// The stack only takes packets for its own interface's address, so every
// segment of a flow is rewritten on the way in (destination = the
// interface's address and listening port, source port = the flow's mapped
// port) and back on the way out. Everything after Serve runs on the stack's
// loop (netstack::Loop): the dials, the relays and the rewrite; no thread is
// made per flow. A flow ends when both directions have ended (end of stream
// forwarded as a half-close), on a reset or error, or on Stop, with its end
// event.
//
// Caps: at most maxFlows flows hold a socket of the host at once (dialing,
// in their handshake or relayed), maxFlowsPerPeer of one peer (both further
// held to a share of the descriptor limit), and at most maxLingering ended
// flows keep their mapping. A new connection beyond a cap takes the place
// of the oldest one that never completed (still dialing, or whose peer
// never finished the handshake), of the same peer when the peer is at its
// cap; when there is none, or no socket can be had (EMFILE), the peer gets
// a reset. Both are counted and logged at powers of two.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "agent/hostfwd/flow/flow.h"
#include "platform/core/error.h"

namespace vl::hostfwd::tcp {

struct Timings {
  // Connection attempts in flight (held SYNs whose target is being dialed);
  // a SYN beyond them is dropped and the peer sends it again.
  size_t maxInFlight = 1024;
  // A flow whose target answered but whose peer never completes the
  // handshake is given up after this.
  std::chrono::milliseconds handshakeTimeout{std::chrono::seconds(30)};
  // How long the mapping of an ended flow stays, so that the stack's last
  // segments (FIN, the final ACK) still find their way; the stack's own
  // TIME-WAIT.
  std::chrono::milliseconds linger{std::chrono::seconds(120)};
  size_t maxFlows = 4096;         // flows holding a host socket
  size_t maxFlowsPerPeer = 1024;  // of them, flows of one peer address
  size_t maxLingering = 16384;    // ended flows keeping their mapping
};

// Flows in each state, for tests and diagnostics.
struct Stats {
  size_t dialing = 0;
  size_t relayed = 0;  // handshake or relay
  size_t lingering = 0;
  uint64_t dropped = 0;  // packets not taken (unknown flow, limit, bad packet)
  uint64_t evicted = 0;  // unfinished flows ended early for a new one
  uint64_t refused = 0;  // connections reset: no room, or no socket
};

// Thread-safe: Serve from any thread (never waits); Stop and Counts from any
// thread but the stack's loop.
class TCPForwarder {
 public:
  static Result<std::unique_ptr<TCPForwarder>> New(Services services, Timings timings = {});
  ~TCPForwarder();
  TCPForwarder(const TCPForwarder&) = delete;
  TCPForwarder& operator=(const TCPForwarder&) = delete;

  // One IPv4/TCP packet from a peer. The bytes are copied; false when the
  // hand-over queue is full or the forwarder stopped (the packet is lost,
  // TCP sends it again).
  bool Serve(std::span<const uint8_t> packet);

  // Ends every flow (end events emitted, sockets closed, pending dials
  // aborted) and removes the stack interface; waits for all of it.
  // Idempotent.
  void Stop();

  Stats Counts() const;

  struct Impl;

 private:
  explicit TCPForwarder(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace vl::hostfwd::tcp
