// The host forwarder's ICMP side: a peer's ICMP request is written to a raw
// ICMP socket of the host; an echo request's answer is relayed back.
//
//   tunnel thread ──Serve──▶ start event; echo: our id in, pending[target, id, seq] + 5 s timer; sendto
//   raw socket readable ──Poller──▶ strand: echo reply matched by (source, id, sequence)
//        ──▶ peer's id restored, IPv4 header (TTL 64, source = the address pinged) ──▶ PacketOut, end event
//   timer ──▶ strand: no answer, end event with TxBytes 0
//
// Echo requests never wait on the tunnel's receive path: each is sent with an
// identifier of ours, so that its answer is told apart from every other
// pending echo (concurrent pings, the host's own), and at most `maxPending`
// wait at once, `maxPendingPerPeer` of one peer (beyond that a request ends
// at once without an answer; counted and logged at powers of two). An
// echo reply sent by a peer is consumed without an event; other requests
// (timestamp, ...) are written with their start event only and get no end
// event. When no raw ICMP socket can be opened (no CAP_NET_RAW), Serve reports
// the packet as not handled.
//
// Flow events carry ports 0; the rule id of a request is the one registered
// for (peer, address pinged, echo identifier, 0).
//
// Threads: Serve on the tunnel's receive path; answers and time-outs on the
// relay's strand. One lock guards the pending table and the socket; it is
// never held across a callback.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "agent/hostfwd/flow/flow.h"
#include "agent/pktfilter/packet/packet.h"
#include "platform/core/dropcount.h"
#include "platform/core/fd.h"

namespace vl::hostfwd::icmp {

struct Timings {
  Duration echoTimeout = std::chrono::seconds(5);
  size_t maxPending = 64;         // echo requests waiting for their answer at once
  size_t maxPendingPerPeer = 16;  // of them, requests of one peer address
};

// Opens the raw ICMP socket (non-blocking). Tests replace it to fail.
using SocketOpener = std::function<Result<Fd>()>;
// The production opener: a raw IPv4 ICMP socket that receives echo replies only.
Result<Fd> OpenRawSocket();

// Thread-safe.
class ICMPRelay {
 public:
  explicit ICMPRelay(Services s, Timings t = {}, SocketOpener open = OpenRawSocket);
  // Stops.
  ~ICMPRelay();
  ICMPRelay(const ICMPRelay&) = delete;
  ICMPRelay& operator=(const ICMPRelay&) = delete;

  // One ICMP packet from a peer (`d` its decoding, transport ICMPv4). False
  // when it was not handled: no raw socket could be opened. Never waits.
  bool Serve(std::span<const uint8_t> packet, const pktfilter::packet::Decoded& d);

  // Ends every pending echo (end events without an answer) and closes the
  // socket; later packets are not handled. Not from a handler of this relay.
  void Stop();

  size_t Pending() const;
  // Echo requests ended at once because too many waited.
  uint64_t Refused() const;

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace vl::hostfwd::icmp
