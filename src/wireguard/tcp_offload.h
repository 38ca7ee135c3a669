// TCP segmentation offload (and UDP segmentation on read) between a TUN
// device opened with a vnet header and the device's one-packet-per-buffer
// batches, with no I/O:
//
//   read:  [vnet hdr][IP|TCP| 64 KiB payload ]  --ParseGso/WriteSegment-->  [IP|TCP|mss] x k
//   write: [IP|TCP|p1] [IP|TCP|p2] ...          --TcpCoalescer--> [vnet hdr][IP|TCP|p1 p2 ...]
//
// Splitting recomputes every segment's checksums. Coalescing only merges
// segments whose checksums verify, because the merged packet goes to the
// kernel as checksum-partial, which it trusts; packets the AEAD proved need
// no second verification.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <span>

namespace vl::wireguard {

// struct virtio_net_hdr, in host byte order (a TUN device without
// TUNSETVNETLE/BE uses the host's).
inline constexpr size_t kVnetHdrLen = 10;
inline constexpr uint8_t kVnetNeedsCsum = 1;
inline constexpr uint8_t kVnetDataValid = 2;
inline constexpr uint8_t kVnetGsoNone = 0;
inline constexpr uint8_t kVnetGsoTcpV4 = 1;
inline constexpr uint8_t kVnetGsoTcpV6 = 4;
inline constexpr uint8_t kVnetGsoUdpL4 = 5;
inline constexpr uint8_t kVnetGsoEcn = 0x80;

struct VnetHdr {
  uint8_t flags = 0;
  uint8_t gsoType = 0;
  uint16_t hdrLen = 0;
  uint16_t gsoSize = 0;
  uint16_t csumStart = 0;
  uint16_t csumOffset = 0;

  void Encode(uint8_t out[kVnetHdrLen]) const;
  static VnetHdr Decode(const uint8_t in[kVnetHdrLen]);
  friend bool operator==(const VnetHdr&, const VnetHdr&) = default;
};

// Ones' complement sum (not complemented) of `data` as big-endian 16-bit
// words, added to `initial`; folded to 16 bits. `data` is taken as starting
// on an even offset of the summed range.
// AVX2 where the CPU has it (chosen at run time), the scalar sum otherwise
// and for short ranges.
uint16_t OnesSum(std::span<const uint8_t> data, uint32_t initial = 0);
// The two ways of OnesSum, for tests and benchmarks. OnesSumAvx2 only where
// OnesSumAvx2Available().
uint16_t OnesSumScalar(std::span<const uint8_t> data, uint32_t initial = 0);
bool OnesSumAvx2Available();
uint16_t OnesSumAvx2(std::span<const uint8_t> data, uint32_t initial = 0);

// Finishes a checksum-partial packet: the 16-bit field at
// csumStart + csumOffset holds the pseudo-header sum; it becomes the full
// checksum of [csumStart, end). False (packet untouched) when the offsets do
// not fit the packet.
bool CompleteChecksum(const VnetHdr& hdr, std::span<uint8_t> pkt);

// A TCP or UDP super-packet read from the device, checked against its
// length. Header lengths come from the packet, not from the vnet header.
struct GsoPacket {
  bool v6 = false;
  bool udp = false;
  size_t ipHdrLen = 0;
  size_t hdrLen = 0;  // IP + TCP
  size_t mss = 0;
  size_t payload = 0;
  size_t segments = 0;  // at least 1
  uint16_t ipId = 0;
  uint32_t seq = 0;
  uint8_t tcpFlags = 0;
};

// Checks a read with gso type TCPV4/TCPV6 (ECN bit allowed) or UDP_L4. False
// means drop it: another gso type, zero gso size, an IP, TCP or UDP header
// that does not fit the length or the type, an IPv4 fragment, IPv6 extension
// headers.
bool ParseGso(const VnetHdr& hdr, std::span<const uint8_t> pkt, GsoPacket& out);

// Writes segment i (< segments) of `pkt` to dst: the headers with IPv4
// length/id/checksum or IPv6 length fixed; for TCP the sequence number and
// flags (FIN and PSH on the last segment only, CWR on the first only), for
// UDP the length; a full checksum. dst may be pkt itself for segment 0 (that segment then stays in
// place). Returns the segment's length, 0 if dst is too small.
size_t WriteSegment(const GsoPacket& g, std::span<const uint8_t> pkt, size_t i, std::span<uint8_t> dst);

// Groups a batch of packets for writing: consecutive segments of one TCP
// flow (IPv4 identifications going up by one, so that segmentation gives
// every member back its own) become one super-packet, everything else goes
// alone with a zero vnet header. Plan reads the packets and keeps pointers into them; they must
// stay unchanged until the writes are done. Holds fixed arrays (about 20 KiB)
// and allocates nothing.
class TcpCoalescer {
 public:
  static constexpr size_t kMaxBatch = 128;
  static constexpr size_t kMaxHead = 40 + 60;  // IPv6 + TCP with options

  // Plans the writes of pkts[0..min(size, kMaxBatch)); returns how many
  // packets it took. `authenticated`: the packets' integrity is proven
  // already (the AEAD opened them), so their checksums are taken as they
  // are instead of verified, and a packet that goes alone says so to the
  // kernel (kVnetDataValid).
  size_t Plan(std::span<const std::span<const uint8_t>> pkts, bool authenticated = false);
  // The writes in order of their first packet.
  size_t Writes() const { return nItems_; }
  // Fills iov with the vnet header and the pieces of write k; returns the
  // count (at most kMaxBatch + 2). Valid until the next Plan.
  size_t Gather(size_t k, iovec* iov) const;
  // The packets write k carries (indexes into Plan's batch, in order).
  std::span<const uint16_t> Members(size_t k) const { return {order_ + items_[k].start, items_[k].count}; }
  const VnetHdr& Header(size_t k) const { return items_[k].vnet; }

 private:
  struct Seg;
  struct Run;
  struct Item {
    VnetHdr vnet;
    uint8_t vnetBytes[kVnetHdrLen];
    uint16_t start;  // into order_
    uint16_t count;
    uint16_t headLen;
    uint8_t head[kMaxHead];
  };
  std::span<const std::span<const uint8_t>> pkts_;
  Item items_[kMaxBatch];
  uint16_t order_[kMaxBatch];
  size_t nItems_ = 0;
};

}  // namespace vl::wireguard
