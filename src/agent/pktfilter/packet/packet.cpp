/*
 * Decodes IPv4 packets in place, computes and patches Internet checksums, and writes whole packets
 * into buffers the caller provides. Decode checks each length before it reads the field behind it
 * and hands out views only on success. The checksum helpers build on OnesSum, except
 * AdjustChecksum, which folds its own sum from the changed bytes. The Write functions check the
 * fit, move the payload into place, then fill in headers and checksums; the Build functions wrap
 * them with a vector of the right size. Nothing here keeps state between calls.
 */
#include "agent/pktfilter/packet/packet.h"

#include <algorithm>
#include <cstring>

namespace vl::pktfilter::packet {

// The switch has no default, so a compiler can warn when a new layer lacks a name; the return
// after it catches values outside the enum.
std::string_view LayerName(Layer l) {
  switch (l) {
    case Layer::None: return "None";
    case Layer::IPv4: return "IPv4";
    case Layer::IPv6: return "IPv6";
    case Layer::TCP: return "TCP";
    case Layer::UDP: return "UDP";
    case Layer::ICMPv4: return "ICMPv4";
    case Layer::ICMPv6: return "ICMPv6";
  }
  return "None";
}

std::string_view DecodeErrorText(DecodeError e) {
  switch (e) {
    case DecodeError::None: return "no error";
    case DecodeError::Oversized: return "packet longer than 65535 bytes";
    case DecodeError::ShortIPHeader: return "IPv4 header shorter than 20 bytes";
    case DecodeError::NotIPv4: return "not an IPv4 packet";
    case DecodeError::BadHeaderLength: return "bad IPv4 header length";
    case DecodeError::BadTotalLength: return "IPv4 total length shorter than 20 bytes";
    case DecodeError::ShortTransport: return "transport header truncated";
    case DecodeError::BadTCPDataOffset: return "bad TCP data offset";
  }
  return "unknown error";
}

bool IsMartianDestination(std::span<const uint8_t> addr) {
  const auto v4 = [](const uint8_t* a) { return a[0] == 0 || a[0] == 127; };
  if (addr.size() == 4) return v4(addr.data());
  if (addr.size() != 16) return false;
  const uint8_t* a = addr.data();
  if (std::any_of(a, a + 10, [](uint8_t b) { return b != 0; })) return false;
  if (a[10] == 0xff && a[11] == 0xff) return v4(a + 12);  // IPv4-mapped
  if (a[10] != 0 || a[11] != 0 || a[12] != 0 || a[13] != 0 || a[14] != 0) return false;
  return a[15] <= 1;  // :: or ::1
}

// Works on the raw bytes without Decode, choosing by the version nibble. The destination starts at
// byte 16 in IPv4 and 24 in IPv6; the size test comes first because subspan past the end is
// undefined.
bool HasMartianDestination(std::span<const uint8_t> packet) {
  if (packet.empty()) return false;
  switch (packet[0] >> 4) {
    case 4: return packet.size() >= kIPv4MinHeader && IsMartianDestination(packet.subspan(16, 4));
    case 6: return packet.size() >= 40 && IsMartianDestination(packet.subspan(24, 16));
    default: return false;
  }
}

// The result is built in a local and copied to out only on success, so an error after some fields
// were set still leaves out cleared. With Layers at 1 the transport views hold null pointers, so
// callers must check Transport before reading them.
DecodeError Decode(std::span<const uint8_t> packet, Decoded& out) {
  out = Decoded{};
  if (packet.size() > kMaxIPv4Packet) return DecodeError::Oversized;
  if (packet.size() < kIPv4MinHeader) return DecodeError::ShortIPHeader;
  const IPv4View ip(packet.data());
  if (ip.Version() != 4) return DecodeError::NotIPv4;
  // A zero total length is what segmentation offload leaves: the bytes given
  // are the packet.
  size_t total = ip.TotalLength() == 0 ? packet.size() : ip.TotalLength();
  if (total < kIPv4MinHeader) return DecodeError::BadTotalLength;
  const size_t ihl = ip.HeaderLen();
  // An IHL of 4 gives 16 bytes and is too short; an IHL of 15 gives 60 and fails in a 40-byte
  // packet. Testing against both total and the real size keeps total - ihl below from wrapping
  // around.
  if (ihl < kIPv4MinHeader || ihl > total || ihl > packet.size()) return DecodeError::BadHeaderLength;
  total = std::min(total, packet.size());

  Decoded d;
  d.Layers = 1;
  d.Network = Layer::IPv4;
  d.IP = ip;
  d.IPHeaderLen = ihl;
  const std::span<const uint8_t> body = packet.subspan(ihl, total - ihl);
  // Only the first fragment carries the transport header.
  if (ip.FragOffset() != 0) {
    out = d;
    return DecodeError::None;
  }
  size_t hdr = 0;
  switch (ip.Protocol()) {
    case kProtoTCP: {
      // The fixed 20 bytes must be there before HeaderLen reads the data offset in byte 12.
      if (body.size() < 20) return DecodeError::ShortTransport;
      d.TCP = TCPView(body.data());
      hdr = d.TCP.HeaderLen();
      // The upper bound also keeps body.subspan(hdr) valid further down.
      if (hdr < 20 || hdr > body.size()) return DecodeError::BadTCPDataOffset;
      d.Transport = Layer::TCP;
      break;
    }
    case kProtoUDP:
      if (body.size() < 8) return DecodeError::ShortTransport;
      d.UDP = UDPView(body.data());
      hdr = 8;
      d.Transport = Layer::UDP;
      break;
    case kProtoICMPv4:
      if (body.size() < 8) return DecodeError::ShortTransport;
      d.ICMP = ICMPView(body.data(), body.size());
      hdr = 8;
      d.Transport = Layer::ICMPv4;
      break;
    case kProtoICMPv6:
      // Four bytes are enough here, because ICMPView returns 0 for ID and Seq when the message is
      // shorter than 8.
      if (body.size() < 4) return DecodeError::ShortTransport;
      d.ICMP = ICMPView(body.data(), body.size());
      hdr = 4;
      d.Transport = Layer::ICMPv6;
      break;
    // An unknown protocol is no error: the packet decodes with Layers at 1 and no transport.
    default:
      out = d;
      return DecodeError::None;
  }
  d.Layers = 2;
  d.TransportBytes = body;
  d.Payload = body.subspan(hdr);
  out = d;
  return DecodeError::None;
}

// Adds 16-bit words in 64 bits and then folds the carries back in: ff ff 00 02 sums to 0x10001,
// which folds to 0x0002. A lone last byte ab counts as 0xab00. A sum can be carried on through
// initial only if the earlier piece had an even length, or the words would shift.
uint16_t OnesSum(std::span<const uint8_t> data, uint32_t initial) {
  uint64_t sum = initial;
  size_t i = 0;
  for (; i + 1 < data.size(); i += 2) sum += LoadBE16(data.data() + i);
  if (i < data.size()) sum += uint32_t{data[i]} << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}

// Data that already contains its correct checksum gives 0 here.
uint16_t Checksum(std::span<const uint8_t> data) {
  return static_cast<uint16_t>(~OnesSum(data));
}

// Summing bytes 0 to 9 and then from 12 on means the old checksum need not be cleared first. Both
// cuts fall on word boundaries, so the two sums join.
uint16_t ChecksumIPv4Header(std::span<const uint8_t> header) {
  if (header.size() < kIPv4MinHeader) return 0;
  const uint16_t head = OnesSum(header.first(10));
  return static_cast<uint16_t>(~OnesSum(header.subspan(12), head));
}

// The message's own checksum field is summed too, so it must be zero when a new checksum is
// computed.
uint16_t ChecksumICMP(std::span<const uint8_t> message) {
  return Checksum(message);
}

// Takes out the old words by adding their complements, then adds the new ones. With old 0x1234 and
// a word going from 0x0001 to 0x0002, 0xedcb + 0xfffe + 0x0002 folds to 0xedcc, whose complement
// is 0x1233. The replaced bytes must start on a word boundary of the checksummed data.
uint16_t AdjustChecksum(uint16_t old, std::span<const uint8_t> oldBytes, std::span<const uint8_t> newBytes) {
  uint64_t sum = static_cast<uint16_t>(~old);
  auto word = [](std::span<const uint8_t> b, size_t i) -> uint32_t {
    return i + 1 < b.size() ? LoadBE16(b.data() + i) : uint32_t{b[i]} << 8;
  };
  for (size_t i = 0; i < oldBytes.size(); i += 2) sum += static_cast<uint16_t>(~word(oldBytes, i));
  for (size_t i = 0; i < newBytes.size(); i += 2) sum += word(newBytes, i);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// The 12 pseudo-header bytes are an even count, so their sum can be passed on as the start of the
// segment's sum. The length field holds 16 bits, which bounds the segment.
uint16_t PseudoHeaderChecksum(const uint8_t src[4], const uint8_t dst[4], uint8_t proto,
                              std::span<const uint8_t> segment) {
  uint8_t pseudo[12];
  std::memcpy(pseudo, src, 4);
  std::memcpy(pseudo + 4, dst, 4);
  pseudo[8] = 0;
  pseudo[9] = proto;
  StoreBE16(pseudo + 10, static_cast<uint16_t>(segment.size()));
  return static_cast<uint16_t>(~OnesSum(segment, OnesSum(pseudo)));
}

// Reads only the IP total length and the checksum, so it does not matter whether the address has
// been rewritten yet. The IPv4 header checksum is not touched; the caller has to update that
// separately.
void FixTransportChecksum(std::span<uint8_t> pkt, size_t ihl, Layer transport, std::span<const uint8_t> oldAddr,
                          std::span<const uint8_t> newAddr) {
  if (ihl > pkt.size()) return;
  // The transport ends where the IP total length says (or the bytes end).
  size_t end = pkt.size();
  if (pkt.size() >= 4) {
    const size_t total = LoadBE16(pkt.data() + 2);
    // A total length of 0 is below ihl, so the end of the bytes is kept in that case.
    if (total >= ihl && total < end) end = total;
  }
  uint8_t* t = pkt.data() + ihl;
  const size_t tlen = end - ihl;
  switch (transport) {
    case Layer::TCP:
      // 18 bytes are needed because the TCP checksum sits at bytes 16 and 17; the rest of the
      // header is not read.
      if (tlen >= 18) StoreBE16(t + 16, AdjustChecksum(LoadBE16(t + 16), oldAddr, newAddr));
      break;
    case Layer::UDP:
      if (tlen >= 8 && LoadBE16(t + 6) != 0) {
        const uint16_t c = AdjustChecksum(LoadBE16(t + 6), oldAddr, newAddr);
        StoreBE16(t + 6, c == 0 ? 0xffff : c);  // zero would mean "no checksum"
      }
      break;
    default:
      break;
  }
}

namespace {

// Writes a 20-byte header without options: 0x45 is version 4 and five 32-bit words. It overwrites
// those bytes, so any payload lying there must have been moved already.
void writeIPv4Header(uint8_t* p, const IPv4Fields& ip, uint8_t proto, size_t total) {
  std::memset(p, 0, kIPv4MinHeader);
  p[0] = 0x45;
  StoreBE16(p + 2, static_cast<uint16_t>(total));
  StoreBE16(p + 4, ip.ID);
  // The flags take the top three bits and the offset the lower 13: flags 2 with offset 0 gives
  // 0x4000, flags 1 with offset 185 gives 0x20b9.
  StoreBE16(p + 6, static_cast<uint16_t>(uint16_t{static_cast<uint8_t>(ip.Flags & 7)} << 13 | (ip.FragOffset & 0x1fff)));
  p[8] = ip.TTL;
  p[9] = proto;
  std::memcpy(p + 12, ip.Src.data(), 4);
  std::memcpy(p + 16, ip.Dst.data(), 4);
  // Comes last, since the checksum covers the fields set above.
  StoreBE16(p + 10, ChecksumIPv4Header(std::span<const uint8_t>(p, kIPv4MinHeader)));
}

// The header room and total of a packet with a transport header of `hdr`
// bytes; 0 when it does not fit.
size_t fits(std::span<uint8_t> out, size_t hdr, size_t payload) {
  const size_t total = kIPv4MinHeader + hdr + payload;
  // 0 can stand for failure because a real total is at least 20. With an 8-byte transport header,
  // 65507 payload bytes make exactly 65535 and still fit; one more does not.
  if (total > kMaxIPv4Packet || total > out.size()) return 0;
  return total;
}

}  // namespace

size_t WriteIPv4(std::span<uint8_t> out, const IPv4Fields& ip, uint8_t proto, std::span<const uint8_t> body) {
  const size_t total = fits(out, 0, body.size());
  if (total == 0) return 0;
  // memmove allows body to lie inside out, and it runs before the header is written so that the
  // header cannot overwrite bytes not yet moved. The empty check avoids passing a null pointer.
  if (!body.empty()) std::memmove(out.data() + kIPv4MinHeader, body.data(), body.size());
  writeIPv4Header(out.data(), ip, proto, total);
  return total;
}

size_t WriteTCP(std::span<uint8_t> out, const IPv4Fields& ip, const TCPFields& tcp, std::span<const uint8_t> payload) {
  const size_t total = fits(out, 20, payload.size());
  if (total == 0) return 0;
  uint8_t* t = out.data() + kIPv4MinHeader;
  if (!payload.empty()) std::memmove(t + 20, payload.data(), payload.size());
  std::memset(t, 0, 20);
  StoreBE16(t, tcp.SrcPort);
  StoreBE16(t + 2, tcp.DstPort);
  StoreBE32(t + 4, tcp.Seq);
  StoreBE32(t + 8, tcp.Ack);
  // The data offset is in the upper four bits: 5 words, or 20 bytes, so no options.
  t[12] = 5 << 4;
  t[13] = tcp.Flags;
  StoreBE16(t + 14, tcp.Window);
  writeIPv4Header(out.data(), ip, kProtoTCP, total);
  // The memset above left the checksum field at zero, as the sum requires, and all other header
  // fields and the payload are in place by now.
  StoreBE16(t + 16, PseudoHeaderChecksum(ip.Src.data(), ip.Dst.data(), kProtoTCP,
                                         std::span<const uint8_t>(t, 20 + payload.size())));
  return total;
}

size_t WriteUDP(std::span<uint8_t> out, const IPv4Fields& ip, const UDPFields& udp, std::span<const uint8_t> payload) {
  const size_t total = fits(out, 8, payload.size());
  if (total == 0) return 0;
  uint8_t* u = out.data() + kIPv4MinHeader;
  if (!payload.empty()) std::memmove(u + 8, payload.data(), payload.size());
  StoreBE16(u, udp.SrcPort);
  StoreBE16(u + 2, udp.DstPort);
  StoreBE16(u + 4, static_cast<uint16_t>(8 + payload.size()));
  // There is no memset here, so the field must be cleared by hand; leftover buffer bytes would
  // otherwise enter the sum.
  StoreBE16(u + 6, 0);
  writeIPv4Header(out.data(), ip, kProtoUDP, total);
  const uint16_t c = PseudoHeaderChecksum(ip.Src.data(), ip.Dst.data(), kProtoUDP,
                                          std::span<const uint8_t>(u, 8 + payload.size()));
  // In one's complement 0 and 0xffff are the same value, so a receiver's check still works out,
  // while 0 would say that no checksum was sent.
  StoreBE16(u + 6, c == 0 ? 0xffff : c);
  return total;
}

size_t WriteICMPv4(std::span<uint8_t> out, const IPv4Fields& ip, const ICMPFields& icmp,
                   std::span<const uint8_t> payload) {
  const size_t total = fits(out, 8, payload.size());
  if (total == 0) return 0;
  uint8_t* m = out.data() + kIPv4MinHeader;
  if (!payload.empty()) std::memmove(m + 8, payload.data(), payload.size());
  m[0] = icmp.Type;
  m[1] = icmp.Code;
  StoreBE16(m + 2, 0);
  StoreBE16(m + 4, icmp.ID);
  StoreBE16(m + 6, icmp.Seq);
  // ICMPv4 has no pseudo-header, so the sum covers the message alone and does not depend on the
  // addresses.
  StoreBE16(m + 2, ChecksumICMP(std::span<const uint8_t>(m, 8 + payload.size())));
  writeIPv4Header(out.data(), ip, kProtoICMPv4, total);
  return total;
}

namespace {

// The size is capped one byte above the largest packet, so an oversized request allocates little
// and still fails in write. A UDP payload of 70000 bytes allocates 65536, write returns 0, and the
// resize leaves an empty vector.
template <typename F>
std::vector<uint8_t> build(size_t hdr, size_t payload, F write) {
  std::vector<uint8_t> out(std::min(kIPv4MinHeader + hdr + payload, kMaxIPv4Packet + 1));
  out.resize(write(std::span<uint8_t>(out)));
  return out;
}

}  // namespace

// The header size passed to build must match the one the Write function uses; a smaller one would
// make the buffer too short and the result empty.
std::vector<uint8_t> BuildIPv4(const IPv4Fields& ip, uint8_t proto, std::span<const uint8_t> body) {
  return build(0, body.size(), [&](std::span<uint8_t> o) { return WriteIPv4(o, ip, proto, body); });
}
std::vector<uint8_t> BuildTCP(const IPv4Fields& ip, const TCPFields& tcp, std::span<const uint8_t> payload) {
  return build(20, payload.size(), [&](std::span<uint8_t> o) { return WriteTCP(o, ip, tcp, payload); });
}
std::vector<uint8_t> BuildUDP(const IPv4Fields& ip, const UDPFields& udp, std::span<const uint8_t> payload) {
  return build(8, payload.size(), [&](std::span<uint8_t> o) { return WriteUDP(o, ip, udp, payload); });
}
std::vector<uint8_t> BuildICMPv4(const IPv4Fields& ip, const ICMPFields& icmp, std::span<const uint8_t> payload) {
  return build(8, payload.size(), [&](std::span<uint8_t> o) { return WriteICMPv4(o, ip, icmp, payload); });
}

}  // namespace vl::pktfilter::packet
