// The host forwarder's UDP side: one relayed flow per (peer address and port,
// target address and port), each over a connected non-blocking socket of the
// host.
//
//   tunnel thread ──Serve──▶ table lookup ─┬─ open flow: send on its socket (peer to remote)
//                                          └─ new flow: start event, connect, insert, send
//   host socket readable ──Poller──▶ flow's strand: recv, build IPv4/UDP, PacketOut (remote to peer)
//   reaper (every 60 s on the clock): flows idle > 30 s are shut ──▶ end event
//
// The two directions end independently: an error reading the host socket
// (the target answered "port unreachable") ends remote to peer only, and the
// peer's datagrams still go to the target. A flow ends when both directions
// have failed, when it has been idle too long, when it gives way to a new
// flow (below), or at Stop; its end event then
// counts RxPackets/RxBytes from the target to the peer and TxPackets/TxBytes
// from the peer to the target (UDP payload bytes).
//
// Caps: at most maxFlows flows at once, and maxFlowsPerPeer of one peer
// (each further held to a share of the descriptor limit). A new flow beyond
// a cap takes the place of the longest idle flow that never had an answer
// (of the same peer when the peer is at its cap); when every flow has had
// one, or no socket can be had (EMFILE), the datagram is dropped. Both are
// counted and logged at powers of two.
//
// Threads: Serve runs on the tunnel's receive path and never waits (sending
// on a non-blocking socket, connecting a UDP socket); the remote-to-peer
// direction and the end of a flow run on the flow's strand; the reaper runs
// on the clock. Locks: the table's lock, then a flow's lock (held only around
// a non-blocking send or the close of its socket); neither is held across a
// callback.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "agent/hostfwd/flow/flow.h"
#include "agent/pktfilter/packet/packet.h"
#include "platform/core/dropcount.h"

namespace vl::hostfwd::udp {

struct Timings {
  Duration idle = std::chrono::seconds(30);       // a flow idle longer than this is closed
  Duration reapEvery = std::chrono::seconds(60);  // how often idle flows are looked for
  size_t maxFlows = 4096;        // flows open at once
  size_t maxFlowsPerPeer = 1024;  // flows of one peer address
};

struct Stats {
  size_t flows = 0;
  uint64_t evicted = 0;  // flows closed early for a new one
  uint64_t refused = 0;  // new flows dropped: no room, or no socket
};

// One flow as it stands, for status and tests.
struct FlowState {
  FlowEndpointID ID;
  bool ToPeer = false;    // the remote-to-peer direction still runs
  bool ToTarget = false;  // the peer-to-remote direction still runs
  uint64_t RxPackets = 0, RxBytes = 0;  // target to peer
  uint64_t TxPackets = 0, TxBytes = 0;  // peer to target
};

// The UDP flow table of one forwarder. Thread-safe.
class UDPRelay {
 public:
  // Starts the idle reaper.
  explicit UDPRelay(Services s, Timings t = {});
  // Stops.
  ~UDPRelay();
  UDPRelay(const UDPRelay&) = delete;
  UDPRelay& operator=(const UDPRelay&) = delete;

  // One datagram from a peer: `packet` is the whole IPv4 packet, `d` its
  // decoding (transport UDP). The datagram of an open flow goes to its
  // target; the first one of a flow opens it (start event). Returns at once;
  // datagrams the host cannot take right now are dropped, as UDP allows.
  void Serve(std::span<const uint8_t> packet, const pktfilter::packet::Decoded& d);

  // Ends the reaper and closes every flow; each has emitted its end event and
  // closed its socket when Stop returns. Later datagrams are discarded. Not
  // from a handler of this relay.
  void Stop();

  size_t Flows() const;
  Stats Counts() const;
  std::vector<FlowState> Snapshot() const;

  struct Core;
  struct Flow;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace vl::hostfwd::udp
