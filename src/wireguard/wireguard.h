// Our user-space WireGuard: the seams the device runs over (TUN and UDP
// bind), the records of a configuration change, and the device itself
// (device.h).
//
// Packet I/O moves batches: a caller hands N buffers it owns, each with
// `offset` bytes of room in front of the packet so that headers are written
// and crypto runs in place. One virtual call per batch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/clock.h"
#include "platform/core/error.h"
#include "platform/core/netaddr.h"
#include "wireguard/crypto.h"

namespace vl::wireguard {

// What a batch write did: how many packets the device took, and the error
// of the first one it refused (the rest of the batch was still tried).
struct TunWriteResult {
  size_t written = 0;
  std::optional<Error> err;
};

// A layer-3 tunnel device. Read and Write may run concurrently with each
// other (one reader thread, writers from several receive threads); Close
// makes a blocked Read return an error.
class TunDevice {
 public:
  virtual ~TunDevice() = default;
  // Reads up to bufs.size() packets; packet i lands at bufs[i][offset..] and
  // its length in sizes[i]. Returns the count, or an error when closed.
  virtual Result<size_t> Read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes, size_t offset) = 0;
  // Writes each bufs[i][offset..end] as one packet; a packet the device
  // refuses does not stop the others. The packets came out of the AEAD, so
  // their bytes are as their sender made them: a device may take their
  // checksums as valid.
  virtual TunWriteResult Write(std::span<const std::span<uint8_t>> bufs, size_t offset) = 0;
  virtual Result<int> MTU() = 0;
  virtual Result<std::string> Name() = 0;
  // The largest batch Read returns.
  virtual size_t BatchSize() = 0;
  virtual Result<void> Close() = 0;
};

// Where a datagram came from or goes to: the remote address and, for
// replies, the local address it arrived on (zero when unknown).
struct Endpoint {
  AddrPort dst;
  IPAddr src;
  int srcIfIndex = 0;

  void ClearSrc() {
    src = IPAddr();
    srcIfIndex = 0;
  }
  std::string DstToString() const { return dst.String(); }
  // The remote address and port as bytes, for cookies: 4 or 16 address
  // bytes then the port, big-endian.
  size_t DstToBytes(uint8_t out[18]) const;
  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

// Error of a receive function whose bind was closed: the receiving thread
// ends without logging.
inline const Error ErrBindClosed = Error::Sentinel("use of closed network connection");

// Fills packets[0..n) with datagrams, sizes and their endpoints (equal
// lengths); returns n, or an error (ErrBindClosed after Close).
using ReceiveFunc = std::function<Result<size_t>(std::span<const std::span<uint8_t>> packets, std::span<size_t> sizes,
                                                 std::span<Endpoint> endpoints)>;

struct BindOpenResult {
  std::vector<ReceiveFunc> receivers;
  uint16_t port = 0;
};

// Error of Send when the path to the endpoint had no room for the batch
// (socket buffer or the connection's queue full): the datagrams of the batch
// that had not left were dropped. The device counts them per peer
// (Device::PeerSendDrops) and does not retry.
inline const Error ErrSendDropped = Error::Sentinel("send dropped: path full");

// The UDP side of the device. Open/Close are serialised by the device; Send
// may be called from several threads at once.
class Bind {
 public:
  virtual ~Bind() = default;
  // Opens on `port` (0 = any); returns the receive functions and the port
  // actually bound.
  virtual Result<BindOpenResult> Open(uint16_t port) = 0;
  virtual Result<void> Close() = 0;
  virtual Result<void> SetMark(uint32_t mark) = 0;
  // Sends every buffer as one datagram to `endpoint`. Never blocks: one
  // sender thread serves every peer, so a path that cannot take the batch
  // now (full socket buffer, full per-peer queue of a relayed or ICE
  // connection) drops it and answers ErrSendDropped instead of waiting.
  // Other errors mean the endpoint cannot be reached at all.
  virtual Result<void> Send(std::span<const std::span<const uint8_t>> bufs, const Endpoint& endpoint) = 0;
  virtual Result<Endpoint> ParseEndpoint(std::string_view text) = 0;
  virtual size_t BatchSize() = 0;
};

// The device's log output. An empty verbose is silent; an empty error
// writes to the process log. Lines never hold key material.
struct Logger {
  std::function<void(const std::string&)> verbose;
  std::function<void(const std::string&)> error;
};

// A change of one peer (Device::Apply). Fields left empty stay as they are.
// The allowed IPs change in this order: replaceAllowedIPs drops every
// prefix of the peer, removeAllowedIPs takes the named ones off, and
// allowedIPs adds the named ones (taking them from another peer that held
// them). Prefixes are masked; an IPv4-mapped prefix of 96 bits or more is
// that IPv4 prefix.
struct PeerChange {
  Key publicKey{};
  bool updateOnly = false;  // change the peer only if it exists
  bool remove = false;      // the other fields do not count
  std::optional<Key> presharedKey;
  std::optional<Endpoint> endpoint;
  std::optional<uint16_t> keepaliveSeconds;  // persistent keepalive; 0 turns it off
  bool replaceAllowedIPs = false;
  // Each must be held by the peer before the change (ErrAllowedIPNotHeld).
  std::vector<Prefix> removeAllowedIPs;
  std::vector<Prefix> allowedIPs;
};

// A change of the device: the interface fields it names, then its peers in
// order. replacePeers removes every peer first; a new private key removes a
// peer holding its public key.
struct DeviceChange {
  std::optional<Key> privateKey;
  std::optional<uint16_t> listenPort;
  std::optional<uint32_t> fwmark;
  bool replacePeers = false;
  std::vector<PeerChange> peers;
};

// Error of a change that takes off an allowed IP its peer does not hold
// (or names a peer that does not exist).
inline const Error ErrAllowedIPNotHeld = Error::Sentinel("peer has no such allowed IP");

// A peer's handshake time (the Unix epoch before the first) and byte counts.
struct PeerStats {
  WallTime lastHandshake{};
  uint64_t txBytes = 0;
  uint64_t rxBytes = 0;
};

// A peer as the device holds it; the preshared key itself is not read.
struct PeerInfo {
  Key publicKey{};
  bool hasPresharedKey = false;
  std::optional<AddrPort> endpoint;
  uint16_t keepaliveSeconds = 0;
  std::vector<Prefix> allowedIPs;  // in the order they were added
  PeerStats stats;
};

// The device as its configuration reads; the private key is not read.
struct DeviceInfo {
  std::optional<Key> publicKey;  // none without a private key
  uint16_t listenPort = 0;       // the bound port while up
  uint32_t fwmark = 0;
  std::vector<PeerInfo> peers;  // in creation order
};

}  // namespace vl::wireguard
