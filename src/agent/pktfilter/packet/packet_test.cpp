/*
 * Checks the IPv4 decoder, the packet builders, the checksum helpers and the martian destination
 * test against known results. Libtins serves as the independent judge: it writes packets that
 * Decode has to read, and it parses and rewrites built packets, which have to come back byte for
 * byte. The damage tests patch built packets at fixed offsets, which work because the IP header
 * takes the first 20 bytes and the transport header follows. The rewriting tests change a
 * destination in place, repair the checksums and ask the same judge again. The random generators
 * have fixed seeds, so a failing round can be repeated.
 */
#include "agent/pktfilter/packet/packet.h"

#include <gtest/gtest.h>
#include <tins/icmp.h>
#include <tins/ip.h>
#include <tins/rawpdu.h>
#include <tins/tcp.h>
#include <tins/udp.h>

#include <random>

namespace vl::pktfilter::packet {
namespace {

// Packets serialised by libtins, which computes lengths and checksums on
// its own, to hold our decoder and builder against.
std::vector<uint8_t> tinsBytes(Tins::PDU& pdu) {
  Tins::PDU::serialization_type s = pdu.serialize();
  return {s.begin(), s.end()};
}

Tins::IP tinsIP(uint8_t proto = 0) {
  Tins::IP ip("198.51.100.7", "192.0.2.10");  // destination first
  ip.ttl(64);
  // With 0 the protocol is left alone, and libtins fills it in from the layer stacked on top when
  // it serialises.
  if (proto != 0) ip.protocol(proto);
  return ip;
}

// libtins recomputes every checksum when it writes a packet back out: a
// packet that comes back unchanged carried correct checksums.
void expectChecksumsValid(const std::vector<uint8_t>& pkt) {
  // The comparison covers the whole packet, not just the checksum fields, so a wrong length field
  // or stray bytes at the end make it fail as well.
  Tins::IP parsed(pkt.data(), static_cast<uint32_t>(pkt.size()));
  EXPECT_EQ(tinsBytes(parsed), pkt);
}

IPv4Fields fields() {
  // The same source and destination as tinsIP(), in source-first order.
  return IPv4Fields{.Src = {192, 0, 2, 10}, .Dst = {198, 51, 100, 7}};
}

TEST(DecodeTest, ReadsWhatAnotherEncoderWrote) {
  const std::vector<uint8_t> payload = {1, 2, 3, 4, 5};
  {
    // The libtins TCP and UDP constructors take the destination port first, so 443 is the
    // destination and 51000 the source.
    Tins::TCP tcp(443, 51000);
    tcp.flags(Tins::TCP::SYN | Tins::TCP::ACK);
    tcp.seq(1000);
    Tins::IP ip = tinsIP() / tcp / Tins::RawPDU(payload);
    const auto bytes = tinsBytes(ip);
    Decoded d;
    ASSERT_EQ(Decode(bytes, d), DecodeError::None);
    // Layers counts the IP header and the transport header, so a fully decoded packet gives 2.
    EXPECT_EQ(d.Layers, 2);
    EXPECT_EQ(d.Transport, Layer::TCP);
    EXPECT_EQ(d.IP.Src(), IPAddr::V4(192, 0, 2, 10));
    EXPECT_EQ(d.IP.Dst(), IPAddr::V4(198, 51, 100, 7));
    EXPECT_EQ(d.TCP.SrcPort(), 51000);
    EXPECT_EQ(d.TCP.DstPort(), 443);
    EXPECT_EQ(d.TCP.Flags(), kTCPSyn | kTCPAck);
    EXPECT_EQ(d.TCP.Seq(), 1000u);
    EXPECT_EQ(std::vector<uint8_t>(d.Payload.begin(), d.Payload.end()), payload);
  }
  {
    Tins::IP ip = tinsIP() / Tins::UDP(53, 40000) / Tins::RawPDU(payload);
    const auto bytes = tinsBytes(ip);
    Decoded d;
    ASSERT_EQ(Decode(bytes, d), DecodeError::None);
    EXPECT_EQ(d.Transport, Layer::UDP);
    EXPECT_EQ(d.UDP.SrcPort(), 40000);
    EXPECT_EQ(d.UDP.DstPort(), 53);
    EXPECT_EQ(d.Payload.size(), payload.size());
  }
  {
    Tins::ICMP icmp(Tins::ICMP::ECHO_REQUEST);
    icmp.id(77);
    icmp.sequence(9);
    Tins::IP ip = tinsIP() / icmp;
    const auto bytes = tinsBytes(ip);
    Decoded d;
    ASSERT_EQ(Decode(bytes, d), DecodeError::None);
    EXPECT_EQ(d.Transport, Layer::ICMPv4);
    // An echo request is ICMP type 8.
    EXPECT_EQ(d.ICMP.Type(), 8);
    EXPECT_EQ(d.ICMP.ID(), 77);
    EXPECT_EQ(d.ICMP.Seq(), 9);
  }
}

// Built packets parse elsewhere and carry correct lengths and checksums,
// odd payload lengths included.
TEST(BuildTest, IndependentParserAgrees) {
  // The checksum adds up 16-bit words, so with 1 or 7 bytes the last byte has no partner and must
  // count as the high half of a word padded with zero. The non-zero filler 0xa5 makes a mistake
  // there visible.
  for (size_t n : {0, 1, 7, 100}) {
    SCOPED_TRACE(n);
    const std::vector<uint8_t> payload(n, 0xa5);
    const auto tcp = BuildTCP(fields(), {.SrcPort = 1, .DstPort = 22, .Seq = 5, .Flags = kTCPSyn, .Window = 65535},
                              payload);
    expectChecksumsValid(tcp);
    Tins::IP ip(tcp.data(), static_cast<uint32_t>(tcp.size()));
    // fields() sets no TTL, so this pins the default the builder uses.
    EXPECT_EQ(ip.ttl(), 64);
    EXPECT_EQ(ip.find_pdu<Tins::TCP>()->window(), 65535);
    expectChecksumsValid(BuildUDP(fields(), {.SrcPort = 5000, .DstPort = 53}, payload));
    expectChecksumsValid(BuildICMPv4(fields(), {.Type = 8, .ID = 1, .Seq = 1}, payload));
  }
}

// The oracle itself notices a wrong checksum in each layer.
TEST(BuildTest, OracleCatchesWrongChecksums) {
  // Byte 10 is the high byte of the IP header checksum. Byte 36 is the high byte of the TCP
  // checksum, 16 bytes into the TCP header: 20 + 16.
  for (size_t at : {10, 36}) {
    auto tcp = BuildTCP(fields(), {.SrcPort = 1, .DstPort = 22});
    tcp[at] ^= 1;
    Tins::IP parsed(tcp.data(), static_cast<uint32_t>(tcp.size()));
    EXPECT_NE(tinsBytes(parsed), tcp) << at;
  }
  auto udp = BuildUDP(fields(), {.SrcPort = 1, .DstPort = 22});
  // The UDP checksum sits 6 bytes into its header: 20 + 6 = 26.
  udp[26] ^= 1;
  Tins::IP parsedUDP(udp.data(), static_cast<uint32_t>(udp.size()));
  EXPECT_NE(tinsBytes(parsedUDP), udp);
  auto icmp = BuildICMPv4(fields(), {.Type = 8});
  // The ICMP checksum sits 2 bytes into its header: 20 + 2 = 22.
  icmp[22] ^= 1;
  Tins::IP parsedICMP(icmp.data(), static_cast<uint32_t>(icmp.size()));
  EXPECT_NE(tinsBytes(parsedICMP), icmp);
}

TEST(BuildTest, RefusesWhatDoesNotFit) {
  // The smallest UDP packet is a 20-byte IP header and an 8-byte UDP header, 28 bytes, so 27 is
  // one too few. WriteUDP reports this by returning 0.
  std::array<uint8_t, 27> small{};
  EXPECT_EQ(WriteUDP(small, fields(), {}, {}), 0u);
  EXPECT_EQ(WriteUDP(std::span<uint8_t>(small).first(28 - 1), fields(), {}, {}), 0u);
  // The payload alone already uses up the whole limit, so the 28 header bytes push the packet over
  // it. BuildUDP then returns an empty vector.
  const std::vector<uint8_t> huge(kMaxIPv4Packet, 0);
  EXPECT_TRUE(BuildUDP(fields(), {}, huge).empty());
}

// Takes the packet by value, so the original stays intact for the other cases and calls can be
// nested to patch several bytes. The offset must lie inside the packet.
std::vector<uint8_t> with(std::vector<uint8_t> p, size_t at, uint8_t v) {
  p[at] = v;
  return p;
}

TEST(DecodeTest, DamagedAndOddPackets) {
  const auto tcp = BuildTCP(fields(), {.SrcPort = 1, .DstPort = 2}, std::vector<uint8_t>(10, 0));
  const auto udp = BuildUDP(fields(), {.SrcPort = 1, .DstPort = 2});
  const auto icmp = BuildICMPv4(fields(), {.Type = 11});
  // Protocol 47 is none of the decoded transports, so decoding ends after the IP header without an
  // error.
  const auto gre = BuildIPv4(fields(), 47, std::vector<uint8_t>(8, 0));
  const auto firstFrag = BuildUDP(IPv4Fields{.Src = {192, 0, 2, 10}, .Dst = {198, 51, 100, 7},
                                             .Flags = kIPv4MoreFragments},
                                  {.SrcPort = 1, .DstPort = 2}, std::vector<uint8_t>(16, 0));
  // Three bytes could not hold a UDP header. Since this is not the first fragment, the decoder
  // must not look for one, and the result is success with one layer instead of ShortTransport.
  const auto laterFrag = BuildIPv4(IPv4Fields{.Src = {192, 0, 2, 10}, .Dst = {198, 51, 100, 7}, .FragOffset = 3},
                                   kProtoUDP, std::vector<uint8_t>(3, 0));
  std::vector<uint8_t> v6(40, 0);
  v6[0] = 0x60;
  auto trailing = udp;
  // The total length field still says 28, so the 30 added bytes lie outside the packet.
  trailing.resize(udp.size() + 30, 0xee);
  // Bytes 2 and 3 hold the total length. Zero is accepted and the packet decodes in full, while a
  // value of 19, below the header size, is refused.
  auto zeroTotal = with(with(udp, 2, 0), 3, 0);

  // Header lengths count 4-byte words. 0x44 gives 4 words, 16 bytes, less than the minimum of 20;
  // 0x4f gives 60 bytes, more than the 28 of the UDP packet. The TCP data offset is the high half
  // of byte 32 (20 + 12): 0x40 again gives 16 bytes, and 0xf0 gives 60 where the segment has 30.
  // The cut packets keep their old total length, so a total length beyond the bytes at hand is not
  // BadTotalLength in itself; the missing transport header is what gets reported.
  struct Case {
    const char* name;
    std::vector<uint8_t> pkt;
    DecodeError err;
    int layers;
    Layer transport;
  } cases[] = {
      {"tcp", tcp, DecodeError::None, 2, Layer::TCP},
      {"udp", udp, DecodeError::None, 2, Layer::UDP},
      {"icmp", icmp, DecodeError::None, 2, Layer::ICMPv4},
      {"unknown transport stops quietly", gre, DecodeError::None, 1, Layer::None},
      {"first fragment carries its transport", firstFrag, DecodeError::None, 2, Layer::UDP},
      {"later fragment is network only", laterFrag, DecodeError::None, 1, Layer::None},
      {"trailing bytes ignored", trailing, DecodeError::None, 2, Layer::UDP},
      {"zero total length", zeroTotal, DecodeError::None, 2, Layer::UDP},
      {"empty", {}, DecodeError::ShortIPHeader, 0, Layer::None},
      {"19 bytes", std::vector<uint8_t>(tcp.begin(), tcp.begin() + 19), DecodeError::ShortIPHeader, 0, Layer::None},
      {"ipv6", v6, DecodeError::NotIPv4, 0, Layer::None},
      {"ihl 4", with(tcp, 0, 0x44), DecodeError::BadHeaderLength, 0, Layer::None},
      {"ihl beyond bytes", with(udp, 0, 0x4f), DecodeError::BadHeaderLength, 0, Layer::None},
      {"total length 19", with(with(tcp, 2, 0), 3, 19), DecodeError::BadTotalLength, 0, Layer::None},
      {"tcp cut", std::vector<uint8_t>(tcp.begin(), tcp.begin() + 39), DecodeError::ShortTransport, 0, Layer::None},
      {"tcp data offset 4", with(tcp, 32, 0x40), DecodeError::BadTCPDataOffset, 0, Layer::None},
      {"tcp data offset beyond", with(tcp, 32, 0xf0), DecodeError::BadTCPDataOffset, 0, Layer::None},
      {"udp cut", std::vector<uint8_t>(udp.begin(), udp.begin() + 27), DecodeError::ShortTransport, 0, Layer::None},
      {"icmp cut", std::vector<uint8_t>(icmp.begin(), icmp.begin() + 27), DecodeError::ShortTransport, 0,
       Layer::None},
      {"oversized", std::vector<uint8_t>(kMaxIPv4Packet + 1, 0x45), DecodeError::Oversized, 0, Layer::None},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Decoded d;
    EXPECT_EQ(Decode(c.pkt, d), c.err);
    // An error leaves Layers at 0 even when the IP header was good and only the transport failed,
    // so callers cannot take a partial result for a decoded one.
    EXPECT_EQ(d.Layers, c.layers);
    EXPECT_EQ(d.Transport, c.transport);
  }
}

// Every prefix and every single-byte damage of a packet decodes or fails
// cleanly, never reading past the bytes given (the sanitizers watch).
TEST(DecodeTest, CutsAndDamageStayInBounds) {
  std::mt19937 rng(7);
  const auto base = BuildTCP(fields(), {.SrcPort = 1, .DstPort = 2}, std::vector<uint8_t>(20, 1));
  // The base packet has 60 bytes (20 + 20 + 20), and the loop includes both the empty prefix and
  // the full packet.
  for (size_t n = 0; n <= base.size(); ++n) {
    std::vector<uint8_t> cut(base.begin(), base.begin() + static_cast<long>(n));
    Decoded d;
    (void)Decode(cut, d);
  }
  for (int i = 0; i < 2000; ++i) {
    auto p = base;
    p[rng() % p.size()] = static_cast<uint8_t>(rng());
    // The new size runs from 0 to the present size, so the packet only shrinks and resize adds no
    // bytes.
    p.resize(rng() % (p.size() + 1));
    Decoded d;
    // TransportBytes is checked only when a transport layer was decoded; its end must not pass the
    // end of the cut packet.
    if (Decode(p, d) == DecodeError::None && d.Layers == 2) {
      EXPECT_LE(d.TransportBytes.data() + d.TransportBytes.size(), p.data() + p.size());
    }
  }
}

// Destinations only the host itself may use, and their neighbours.
TEST(MartianTest, Destinations) {
  struct Case {
    std::string text;
    bool martian;
  } cases[] = {
      {"0.0.0.0", true},          {"0.255.255.255", true},     {"127.0.0.1", true},
      {"127.255.255.255", true},  {"1.0.0.0", false},          {"126.255.255.255", false},
      {"128.0.0.0", false},       {"100.64.0.1", false},       {"255.255.255.255", false},
      {"::", true},               {"::1", true},               {"::2", false},
      {"::ffff:127.0.0.1", true}, {"::ffff:0.0.0.0", true},    {"::ffff:10.0.0.1", false},
      {"fe80::1", false},         {"2001:db8::1", false},      {"::127.0.0.1", false},
      {"100::1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The result is dereferenced unchecked, so each row must hold an address that parses.
    const IPAddr ip = *IPAddr::Parse(c.text);
    if (ip.Is4()) {
      const auto b = ip.Bytes4();
      EXPECT_EQ(IsMartianDestination(b), c.martian);
      EXPECT_EQ(HasMartianDestination(BuildUDP({.Src = {10, 0, 0, 1}, .Dst = b}, {.SrcPort = 1, .DstPort = 2})),
                c.martian);
    } else {
      const auto b = ip.Bytes16();
      EXPECT_EQ(IsMartianDestination(b), c.martian);
      std::vector<uint8_t> v6(40, 0);
      v6[0] = 0x60;
      // In the 40-byte IPv6 header the destination is the last 16 bytes, starting at offset 24.
      std::copy(b.begin(), b.end(), v6.begin() + 24);
      EXPECT_EQ(HasMartianDestination(v6), c.martian);
    }
  }
  // Three bytes are neither an IPv4 nor an IPv6 address, so the answer is false although the first
  // byte is 127.
  EXPECT_FALSE(IsMartianDestination(std::vector<uint8_t>{127, 0, 0}));
  EXPECT_FALSE(HasMartianDestination(std::vector<uint8_t>(19, 0x45)));  // no whole header
  EXPECT_FALSE(HasMartianDestination(std::vector<uint8_t>(39, 0x60)));
  EXPECT_FALSE(HasMartianDestination({}));
}

TEST(ChecksumTest, HeaderOfFewerThan20BytesIsZero) {
  EXPECT_EQ(ChecksumIPv4Header(std::vector<uint8_t>(19, 0xff)), 0);
}

// The incremental update agrees with the full sum over random words.
TEST(ChecksumTest, IncrementalMatchesFull) {
  std::mt19937 rng(1);
  for (int i = 0; i < 1000; ++i) {
    // Sizes run from 2 to 41 bytes, odd ones included.
    std::vector<uint8_t> data(2 + rng() % 40);
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    // The changed range must start on a word boundary, because a byte's weight in the sum depends
    // on whether its offset is even. With 41 bytes the last possible start is 38, leaving 3 bytes;
    // an odd length thus occurs only at the end of the data, where the full sum pads in the same
    // way.
    const size_t at = (rng() % (data.size() / 2)) * 2;
    const size_t len = std::min<size_t>(4, data.size() - at);
    const uint16_t before = Checksum(data);
    std::vector<uint8_t> oldBytes(data.begin() + at, data.begin() + at + len);
    for (size_t k = 0; k < len; ++k) data[at + k] = static_cast<uint8_t>(rng());
    std::vector<uint8_t> newBytes(data.begin() + at, data.begin() + at + len);
    const uint16_t full = Checksum(data);
    const uint16_t inc = AdjustChecksum(before, oldBytes, newBytes);
    // 0 and 0xFFFF are the two forms of one's complement zero.
    EXPECT_TRUE(inc == full || (inc == 0 && full == 0xffff) || (inc == 0xffff && full == 0)) << i;
  }
}

void rewriteDst(std::vector<uint8_t>& pkt, Layer transport, std::array<uint8_t, 4> to) {
  std::array<uint8_t, 4> from;
  // The old destination must be saved before it is overwritten: FixTransportChecksum needs both
  // addresses, since the TCP and UDP sums cover them through the pseudo-header.
  std::copy(pkt.begin() + 16, pkt.begin() + 20, from.begin());
  std::copy(to.begin(), to.end(), pkt.begin() + 16);
  // The header checksum is defined over a header whose checksum field is zero, so the old value is
  // cleared before summing.
  StoreBE16(pkt.data() + 10, 0);
  StoreBE16(pkt.data() + 10, ChecksumIPv4Header(std::span<const uint8_t>(pkt).first(20)));
  FixTransportChecksum(pkt, 20, transport, from, to);
}

TEST(ChecksumTest, FixTransportChecksumAfterAddressChange) {
  std::mt19937 rng(3);
  for (int i = 0; i < 200; ++i) {
    std::vector<uint8_t> payload(rng() % 30);
    for (auto& b : payload) b = static_cast<uint8_t>(rng());
    const std::array<uint8_t, 4> to = {10, static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng()),
                                       static_cast<uint8_t>(rng())};
    auto tcp = BuildTCP(fields(), {.SrcPort = static_cast<uint16_t>(rng()), .DstPort = 80}, payload);
    rewriteDst(tcp, Layer::TCP, to);
    expectChecksumsValid(tcp);
    auto udp = BuildUDP(fields(), {.SrcPort = static_cast<uint16_t>(rng()), .DstPort = 53}, payload);
    rewriteDst(udp, Layer::UDP, to);
    expectChecksumsValid(udp);
    // In UDP over IPv4 a zero field means that no checksum was sent, so a sum that comes out as 0
    // has to be stored as 0xFFFF.
    EXPECT_NE(LoadBE16(udp.data() + 26), 0);
    auto icmp = BuildICMPv4(fields(), {.Type = 8, .ID = static_cast<uint16_t>(rng())}, payload);
    rewriteDst(icmp, Layer::ICMPv4, to);
    expectChecksumsValid(icmp);
  }
}

// A UDP datagram sent without a checksum keeps none.
TEST(ChecksumTest, UDPWithoutChecksumStaysWithout) {
  auto udp = BuildUDP(fields(), {.SrcPort = 1, .DstPort = 53}, std::vector<uint8_t>(4, 9));
  StoreBE16(udp.data() + 26, 0);
  rewriteDst(udp, Layer::UDP, {10, 9, 9, 9});
  // Read directly, because libtins would compute a checksum on rewriting and the round trip would
  // differ.
  EXPECT_EQ(LoadBE16(udp.data() + 26), 0);
}

// Bytes after the IP total length (padding) are not part of the ICMP sum.
TEST(ChecksumTest, ICMPSumEndsAtTotalLength) {
  auto icmp = BuildICMPv4(fields(), {.Type = 8, .ID = 1, .Seq = 1}, std::vector<uint8_t>(8, 3));
  const size_t len = icmp.size();
  icmp.resize(len + 6, 0x77);
  rewriteDst(icmp, Layer::ICMPv4, {10, 0, 0, 9});
  // The padding is cut off again before the check, which compares every byte.
  icmp.resize(len);
  expectChecksumsValid(icmp);
}

}  // namespace
}  // namespace vl::pktfilter::packet
