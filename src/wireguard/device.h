// The WireGuard device: peers, handshakes, timers and the data path over a
// TunDevice and a Bind, configured through the text configuration protocol.
//
// Threads (all owned by the device; receivers run from Up to Down, the
// others are joined by Close):
//   tun reader   TUN batch -> allowed-IP route -> nonces -> outbound ring
//   receivers    one per receive function: batch -> keypair by index ->
//                inbound ring; handshake messages with a valid mac1 go to
//                the workers' bounded queue
//   crypto       a pool that seals and opens ring elements in parallel
//                (DeviceOptions::cryptoWorkers)
//   sender       outbound ring in order -> Send batches per peer (Send never
//                waits: a path without room drops, counted per peer)
//   tun writer   inbound ring in order -> replay and source checks -> TUN
//                batch write
//   (crypto, sender and tun writer run from construction to Close; a
//   reader or receiver that published a lone element seals or opens and
//   delivers it itself when the consumer is idle, for latency)
//   workers      two: handshakes, cookie replies, timer
//                actions, staged flushes; a peer's timer work runs in order
//                on one of them (staged packets go out through the outbound
//                ring, in order with the reader's)
// Configuration is typed and incremental: Apply takes a DeviceChange naming
// the peers and fields it touches; the text protocol (IpcSet, IpcGet) is
// parsed into the same change and exists for the configuration socket.
// Changes are serialised by one lock that the packet path never takes: it
// reads an immutable peer table (a map by key and the allowed-IP trie, both
// persistent) swapped atomically, published once per change. A change costs
// time in the peers and prefixes it names (times the logarithm of the
// table), not in the peers the device holds; a new private key and
// replacePeers touch every peer. GetPeerStats reads one peer's counters
// without the configuration lock.
// Errors go to DeviceOptions::logger.error (the process log when empty), at
// most 10 lines per 10 s; what is dropped is counted (Drops).
//
// All public methods are thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/core/clock.h"
#include "platform/core/error.h"
#include "platform/core/function_ref.h"
#include "platform/core/netaddr.h"
#include "platform/core/rand.h"
#include "wireguard/constants.h"
#include "wireguard/crypto.h"
#include "wireguard/wireguard.h"

namespace vl::wireguard {

struct DeviceOptions {
  Clock* clock = nullptr;  // SystemClock when empty
  Rand* rand = nullptr;    // for timer jitter; a private one when empty
  Timings timings;
  Logger logger;
  // Crypto worker threads at most (they start with the load and end when
  // idle); 0 = one per hardware thread.
  size_t cryptoWorkers = 0;
};

// Packets dropped, by reason; for tests and diagnostics.
struct DropCounters {
  uint64_t noPeer = 0;        // outbound without an allowed-IP peer
  uint64_t malformed = 0;     // wrong size or type, bad inner packet
  uint64_t unknownIndex = 0;  // receiver index not ours
  uint64_t decrypt = 0;       // authentication failed or key expired
  uint64_t replay = 0;
  uint64_t sourceCheck = 0;  // inner source not in the peer's allowed IPs
  uint64_t handshake = 0;    // invalid handshake messages (decrypt, replay, rate under load)
  uint64_t queueFull = 0;    // handshake queue or staged queue overflow
  uint64_t sendDropped = 0;  // outbound datagrams the bind had no room for (ErrSendDropped)
  uint64_t tunWrite = 0;     // inbound packets the TUN device did not take
  uint64_t mac1 = 0;         // handshake messages with an invalid mac1 (dropped on receipt)
};

// Error of Device::CreateOutboundPacket when the peer already holds
// MaxStagedPackets packets waiting to be sent: the packet was not taken.
inline const Error ErrStagedFull = Error::Sentinel("the peer's queue of packets to send is full");

// The errno that a configuration failure answers with (negative, as in
// "errno=-22"). Errors not made by the configuration code give -55.
int IpcErrno(const Error& err);

class Device {
 public:
  // `tun` and `bind` must outlive the device.
  Device(TunDevice& tun, Bind& bind, DeviceOptions options = {});
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // Opens the bind on the configured port, starts peers and threads.
  Result<void> Up();
  // Stops the threads and peers and closes the bind; configuration stays.
  Result<void> Down();
  // Down and close the TUN device. Idempotent.
  void Close();

  // Applies a change as a whole. A change that fails changes nothing: its
  // checks (values, the peer limit, allowed IPs to remove) come first, then
  // the listen port and fwmark, undone should either fail, and only then
  // keys and peers. Errors carry the errno the configuration socket
  // answers with (IpcErrno).
  Result<void> Apply(const DeviceChange& change);
  // The counters of the peer `publicKey`, read from the published table
  // (no configuration lock, no dump); nullopt for an unknown peer.
  std::optional<PeerStats> GetPeerStats(const Key& publicKey) const;
  // The device and every peer as typed records.
  DeviceInfo Info() const;

  // The text configuration protocol: a set body (the lines after "set=1",
  // without the blank end line), parsed and applied as one change, and the
  // get body (without "errno=").
  Result<void> IpcSet(std::string_view config);
  Result<std::string> IpcGet();
  // Answers one request of the stream form ("get=1" or "set=1" and its
  // lines, without the blank line that ends it) with the reply text,
  // ending in "errno=N" and a blank line.
  std::string IpcRequest(std::string_view request);

  // Encrypts and sends one IP packet to the peer whose allowed IPs hold
  // `destination` (staged until a handshake completes, and until a worker
  // flushes it). At most 65519 bytes. When the peer already holds
  // MaxStagedPackets packets the packet is refused with ErrStagedFull
  // (counted in queueFull) and nothing is dropped: the caller keeps it and
  // offers it again, as the user-space stack does with a segment it could
  // not send. The TUN reader's packets push out the oldest instead: it has
  // no one to report to.
  Result<void> CreateOutboundPacket(std::span<const uint8_t> packet, const IPAddr& destination);
  // The same for a packet of `size` bytes that `write` puts straight into
  // the peer's buffer (all `size` bytes of the span it is given), so that
  // the caller's packet is copied once. `write` runs on the calling thread
  // before the packet is staged; when it answers false the packet is
  // dropped uncounted and the call succeeds. Nothing runs it when the call
  // fails before (no peer, too large).
  Result<void> CreateOutboundPacket(size_t size, const IPAddr& destination,
                                    FunctionRef<bool(std::span<uint8_t> packet)> write);

  size_t BatchSize() const;
  DropCounters Drops() const;
  // Datagrams to the peer `publicKey` that its path had no room for (its
  // Bind::Send answered ErrSendDropped), since the peer was added; nullopt
  // for an unknown peer.
  std::optional<uint64_t> PeerSendDrops(const Key& publicKey) const;
  // No queued or running handshake/timer work and no packet in the crypto
  // pipeline; for tests on simulated time.
  bool Idle() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vl::wireguard
