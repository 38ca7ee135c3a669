// IPv4 packets on the filter's path: a decoder that reads the headers in
// place, the Internet checksum routines (full and incremental) and a
// builder for whole packets.
//
//   bytes ──Decode──▶ Decoded { IPv4 view, transport view (TCP|UDP|ICMPv4|ICMPv6) }
//
// The decoder reads the caller's buffer and allocates nothing; the views it
// fills point into that buffer, so they see any rewrite made in place and
// are valid only as long as the buffer is. Decoding starts at an IPv4 header
// (the tunnel carries bare IP packets) and stops quietly at a transport it
// does not know, and at a fragment that is not the first of its datagram:
// such packets decode to the network layer alone. Everything here is plain
// functions over bytes, safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "platform/core/byteorder.h"
#include "platform/core/error.h"
#include "platform/core/netaddr.h"

namespace vl::pktfilter::packet {

// IP protocol numbers of the transports the filter tells apart.
inline constexpr uint8_t kProtoICMPv4 = 1;
inline constexpr uint8_t kProtoTCP = 6;
inline constexpr uint8_t kProtoUDP = 17;
inline constexpr uint8_t kProtoICMPv6 = 58;

inline constexpr size_t kIPv4MinHeader = 20;
inline constexpr size_t kMaxIPv4Packet = 65535;

// TCP flags as one byte, as the trackers take them.
inline constexpr uint8_t kTCPFin = 1;
inline constexpr uint8_t kTCPSyn = 2;
inline constexpr uint8_t kTCPRst = 4;
inline constexpr uint8_t kTCPPsh = 8;
inline constexpr uint8_t kTCPAck = 16;
inline constexpr uint8_t kTCPUrg = 32;

// IPv4 flags (the top three bits of bytes 6-7).
inline constexpr uint8_t kIPv4MoreFragments = 1;
inline constexpr uint8_t kIPv4DontFragment = 2;

enum class Layer : uint8_t { None, IPv4, IPv6, TCP, UDP, ICMPv4, ICMPv6 };
// "IPv4", "TCP", ...; "None" for no layer.
std::string_view LayerName(Layer l);

// Why a packet does not decode: a one-byte reason that feeds the filter's
// counters.
enum class DecodeError : uint8_t {
  None,
  Oversized,          // longer than any IPv4 packet can be
  ShortIPHeader,      // fewer than 20 bytes
  NotIPv4,            // the version nibble is not 4
  BadHeaderLength,    // IHL below 5, or beyond the total length or the bytes given
  BadTotalLength,     // total length below 20
  ShortTransport,     // the transport header does not fit the bytes given
  BadTCPDataOffset,   // TCP data offset below 5 words or beyond the bytes given
};
std::string_view DecodeErrorText(DecodeError e);

class IPv4View {
 public:
  IPv4View() = default;
  explicit IPv4View(const uint8_t* p) : p_(p) {}
  uint8_t Version() const { return p_[0] >> 4; }
  uint8_t IHL() const { return p_[0] & 0x0f; }
  size_t HeaderLen() const { return size_t{IHL()} * 4; }
  uint16_t TotalLength() const { return LoadBE16(p_ + 2); }
  uint16_t ID() const { return LoadBE16(p_ + 4); }
  uint8_t Flags() const { return p_[6] >> 5; }
  uint16_t FragOffset() const { return LoadBE16(p_ + 6) & 0x1fff; }
  uint8_t TTL() const { return p_[8]; }
  uint8_t Protocol() const { return p_[9]; }
  uint16_t Checksum() const { return LoadBE16(p_ + 10); }
  const uint8_t* SrcBytes() const { return p_ + 12; }
  const uint8_t* DstBytes() const { return p_ + 16; }
  IPAddr Src() const { return IPAddr::V4(p_[12], p_[13], p_[14], p_[15]); }
  IPAddr Dst() const { return IPAddr::V4(p_[16], p_[17], p_[18], p_[19]); }
  bool IsFragment() const { return (Flags() & kIPv4MoreFragments) != 0 || FragOffset() != 0; }

 private:
  const uint8_t* p_ = nullptr;
};

class TCPView {
 public:
  TCPView() = default;
  explicit TCPView(const uint8_t* p) : p_(p) {}
  uint16_t SrcPort() const { return LoadBE16(p_); }
  uint16_t DstPort() const { return LoadBE16(p_ + 2); }
  uint32_t Seq() const { return LoadBE32(p_ + 4); }
  uint32_t Ack() const { return LoadBE32(p_ + 8); }
  size_t HeaderLen() const { return size_t{static_cast<uint8_t>(p_[12] >> 4)} * 4; }
  // FIN 1, SYN 2, RST 4, PSH 8, ACK 16, URG 32 (ECE and CWR left out).
  uint8_t Flags() const { return p_[13] & 0x3f; }
  uint16_t Window() const { return LoadBE16(p_ + 14); }
  uint16_t Checksum() const { return LoadBE16(p_ + 16); }

 private:
  const uint8_t* p_ = nullptr;
};

class UDPView {
 public:
  UDPView() = default;
  explicit UDPView(const uint8_t* p) : p_(p) {}
  uint16_t SrcPort() const { return LoadBE16(p_); }
  uint16_t DstPort() const { return LoadBE16(p_ + 2); }
  uint16_t Length() const { return LoadBE16(p_ + 4); }
  uint16_t Checksum() const { return LoadBE16(p_ + 6); }

 private:
  const uint8_t* p_ = nullptr;
};

// ICMPv4 and ICMPv6 share the first four bytes; the identifier and sequence
// number are those of an echo (bytes 4 to 7, read only when present).
class ICMPView {
 public:
  ICMPView() = default;
  ICMPView(const uint8_t* p, size_t len) : p_(p), len_(len) {}
  uint8_t Type() const { return p_[0]; }
  uint8_t Code() const { return p_[1]; }
  uint16_t Checksum() const { return LoadBE16(p_ + 2); }
  uint16_t ID() const { return len_ >= 8 ? LoadBE16(p_ + 4) : 0; }
  uint16_t Seq() const { return len_ >= 8 ? LoadBE16(p_ + 6) : 0; }

 private:
  const uint8_t* p_ = nullptr;
  size_t len_ = 0;
};

// One decoded packet. Filled by Decode; reuse it freely between packets.
struct Decoded {
  // The layers found, in order: 0 (error), 1 (network only) or 2.
  int Layers = 0;
  Layer Network = Layer::None;
  Layer Transport = Layer::None;
  IPv4View IP;
  size_t IPHeaderLen = 0;
  TCPView TCP;
  UDPView UDP;
  ICMPView ICMP;  // ICMPv4 or ICMPv6
  // From the transport header to the end of the IP payload (as far as the
  // bytes given reach).
  std::span<const uint8_t> TransportBytes;
  // The bytes after the transport header (the ICMP message body after its
  // first 8 bytes).
  std::span<const uint8_t> Payload;
};

// Decodes `packet` into `out`. Trailing bytes beyond the IPv4 total length
// are ignored; a packet shorter than its total length decodes as far as its
// bytes go. On an error `out.Layers` is 0.
DecodeError Decode(std::span<const uint8_t> packet, Decoded& out);

// Whether a packet from the network has a destination that only the host
// itself may use: 0.0.0.0/8, 127.0.0.0/8, :: or ::1 (the IPv4 ones also
// written IPv4-mapped). The host's stack drops such packets ("martians");
// accepted from a peer, they would reach services that listen on the host's
// loopback. `packet` is an IPv4 or IPv6 packet from its header on; anything
// too short for its header is not one.
bool HasMartianDestination(std::span<const uint8_t> packet);
// The same test of one address (4 or 16 bytes); false for any other length.
bool IsMartianDestination(std::span<const uint8_t> addr);

// ---------------------------------------------------------------------------
// Checksums: the Internet checksum of RFC 1071 (one's complement sum of
// big-endian 16-bit words, an odd last byte taken as the high byte of a final
// word) and its incremental update of RFC 1624.

// The folded one's complement sum of `data` added to `initial` (not
// complemented).
uint16_t OnesSum(std::span<const uint8_t> data, uint32_t initial = 0);
// The complemented sum of `data`.
uint16_t Checksum(std::span<const uint8_t> data);
// Over an IPv4 header, skipping its checksum field (bytes 10 and 11); 0 for
// fewer than 20 bytes.
uint16_t ChecksumIPv4Header(std::span<const uint8_t> header);
// Over a whole ICMP message.
uint16_t ChecksumICMP(std::span<const uint8_t> message);
// RFC 1624 (eqn. 3): `old` updated for `oldBytes` replaced by `newBytes`
// (same length).
uint16_t AdjustChecksum(uint16_t old, std::span<const uint8_t> oldBytes, std::span<const uint8_t> newBytes);
// The TCP or UDP checksum of `segment` (header and payload, its checksum
// field already zero) over the IPv4 pseudo-header.
uint16_t PseudoHeaderChecksum(const uint8_t src[4], const uint8_t dst[4], uint8_t proto,
                              std::span<const uint8_t> segment);

// After the address bytes `oldAddr` of the packet became `newAddr`: updates
// the TCP or UDP checksum incrementally (a UDP checksum of 0, none sent,
// stays 0; an update that comes out 0 is sent as 0xFFFF). The increment is
// right for the first fragment of a datagram too, whose checksum covers
// bytes it does not carry. The ICMPv4 checksum covers no address and is
// left alone. `ihl` is the IP header length in bytes.
void FixTransportChecksum(std::span<uint8_t> pkt, size_t ihl, Layer transport, std::span<const uint8_t> oldAddr,
                          std::span<const uint8_t> newAddr);

// ---------------------------------------------------------------------------
// Building packets with lengths and checksums filled in. Every IPv4 header
// field not given is zero.

struct IPv4Fields {
  std::array<uint8_t, 4> Src{};
  std::array<uint8_t, 4> Dst{};
  uint8_t TTL = 64;
  uint16_t ID = 0;
  uint8_t Flags = 0;
  uint16_t FragOffset = 0;
};
struct TCPFields {
  uint16_t SrcPort = 0;
  uint16_t DstPort = 0;
  uint32_t Seq = 0;
  uint32_t Ack = 0;
  uint8_t Flags = 0;  // kTCPFin ...
  uint16_t Window = 0;
};
struct UDPFields {
  uint16_t SrcPort = 0;
  uint16_t DstPort = 0;
};
struct ICMPFields {
  uint8_t Type = 0;
  uint8_t Code = 0;
  uint16_t ID = 0;
  uint16_t Seq = 0;
};

// Each writes the whole packet into `out` and returns its length, or 0 when
// it does not fit `out` or 65535 bytes. WriteIPv4 takes the transport bytes
// as they are (any protocol).
size_t WriteIPv4(std::span<uint8_t> out, const IPv4Fields& ip, uint8_t proto, std::span<const uint8_t> body);
size_t WriteTCP(std::span<uint8_t> out, const IPv4Fields& ip, const TCPFields& tcp, std::span<const uint8_t> payload);
size_t WriteUDP(std::span<uint8_t> out, const IPv4Fields& ip, const UDPFields& udp, std::span<const uint8_t> payload);
size_t WriteICMPv4(std::span<uint8_t> out, const IPv4Fields& ip, const ICMPFields& icmp,
                   std::span<const uint8_t> payload);

// The same as new buffers (for callers off the packet path).
std::vector<uint8_t> BuildIPv4(const IPv4Fields& ip, uint8_t proto, std::span<const uint8_t> body);
std::vector<uint8_t> BuildTCP(const IPv4Fields& ip, const TCPFields& tcp, std::span<const uint8_t> payload = {});
std::vector<uint8_t> BuildUDP(const IPv4Fields& ip, const UDPFields& udp, std::span<const uint8_t> payload = {});
std::vector<uint8_t> BuildICMPv4(const IPv4Fields& ip, const ICMPFields& icmp, std::span<const uint8_t> payload = {});

}  // namespace vl::pktfilter::packet
