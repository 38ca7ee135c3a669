/*
 * Checks the checksum routines, the splitter and the coalescer against packets built byte by byte
 * with an independent, slow checksum. The builders makeSeg and makeUdp produce complete IPv4 or
 * IPv6 packets, so an expected result is another built packet and a comparison covers every header
 * field and checksum at once. Two helpers drive the code under test: split runs ParseGso and then
 * WriteSegment for each segment, and plan runs Plan and flattens what Gather returns. The
 * round-trip tests feed the output of plan into split and expect the original batch back. Random
 * inputs come from fixed seeds, so a failure repeats on the next run.
 */
#include "wireguard/tcp_offload.h"

#include <gtest/gtest.h>

#include <cstring>
#include <iostream>
#include <random>
#include <span>
#include <vector>

namespace vl::wireguard {
namespace {

using Bytes = std::vector<uint8_t>;

// The slow, plain RFC 1071 sum: big-endian words, odd byte padded, carries
// folded at the end.
uint16_t slowSum(const Bytes& b) {
  // 64 bits because carries pile up until the end: the 2,200,000-byte range of all ones adds
  // 1,100,000 words of 0xffff, about 7.2e10, which would overflow 32 bits.
  uint64_t s = 0;
  // A lone last byte counts as the high half of its word, so {0x12} sums to 0x1200.
  for (size_t i = 0; i < b.size(); i += 2) s += uint32_t{b[i]} << 8 | (i + 1 < b.size() ? b[i + 1] : 0);
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return static_cast<uint16_t>(s);
}

// The IPv4 header length is the low nibble in 32-bit words, so 0x45 gives 5 * 4 = 20. Any other
// version counts as the fixed 40 bytes of IPv6. The packet must not be empty.
size_t ipHdrLen(const Bytes& p) {
  return p[0] >> 4 == 4 ? (p[0] & 15u) * 4 : 40;
}

// Lays out the pseudo-header followed by the packet from `from` to its end, ready for slowSum. The
// pseudo-header is 12 bytes for IPv4 (addresses, zero, protocol, 16-bit length) and 40 for IPv6
// (addresses, 32-bit length, three zeros, next header).
Bytes pseudoPlus(const Bytes& p, size_t from) {
  bool v6 = p[0] >> 4 == 6;
  uint8_t proto = v6 ? p[6] : p[9];
  Bytes ph(p.begin() + (v6 ? 8 : 12), p.begin() + (v6 ? 40 : 20));
  // Taken from the buffer's size, not from a length field in the packet. Only 16 bits of it are
  // written below, also for IPv6, so the part after the IP header must stay under 64 KiB.
  size_t len = p.size() - from;
  Bytes tail = {0, 0, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len), 0, 0, 0, proto};
  if (!v6) tail = {0, proto, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)};
  ph.insert(ph.end(), tail.begin(), tail.end());
  ph.insert(ph.end(), p.begin() + static_cast<long>(from), p.end());
  return ph;
}

// The sum runs over the stored checksum too. That field is the complement of everything else, and
// x + ~x is 0xffff, so a correct segment gives exactly that.
bool tcpVerifies(const Bytes& p) {
  return slowSum(pseudoPlus(p, ipHdrLen(p))) == 0xffff;
}

// The header values that stay the same along one TCP flow. What changes from segment to segment
// (sequence number, payload, flags, IPv4 identification) is passed to makeSeg instead, so a test
// can vary one flow field and get a segment that no longer matches its neighbours.
struct Flow {
  bool v6 = false;
  uint16_t sport = 40000, dport = 5201;
  Bytes options;  // multiple of 4
  uint8_t tos = 0, ttl = 64;
  bool df = true;  // IPv4
  uint32_t ack = 0x01020304;
  uint16_t window = 500;
};

// Bits of byte 13 of the TCP header.
constexpr uint8_t FIN = 0x01, SYN = 0x02, RST = 0x04, PSH = 0x08, ACK = 0x10, URG = 0x20, ECE = 0x40, CWR = 0x80;

// A well-formed segment with correct checksums, built field by field.
Bytes makeSeg(const Flow& f, uint32_t seq, const Bytes& payload, uint8_t flags = ACK, uint16_t id = 7) {
  // With IPv4, 12 bytes of options and 1000 of payload this gives 20 + 32 + 1000 = 1052.
  const size_t ihl = f.v6 ? 40 : 20, thl = 20 + f.options.size(), total = ihl + thl + payload.size();
  // Starts zeroed, which the checksums below depend on: each is computed while its own field still
  // reads as zero.
  Bytes p(total);
  if (f.v6) {
    // The traffic class straddles two bytes: tos 0x12 leaves 0x61 in byte 0 and 0x20 in byte 1.
    p[0] = 0x60 | f.tos >> 4;
    p[1] = static_cast<uint8_t>(f.tos << 4);
    // The IPv6 length leaves out the 40-byte header itself, while the IPv4 total length below
    // includes its header.
    p[4] = static_cast<uint8_t>((total - 40) >> 8), p[5] = static_cast<uint8_t>(total - 40);
    p[6] = 6, p[7] = f.ttl;
    p[8] = 0x20, p[9] = 0x01, p[23] = 1;    // 2001::1
    p[24] = 0x20, p[25] = 0x01, p[39] = 2;  // 2001::2
  } else {
    p[0] = 0x45, p[1] = f.tos;
    p[2] = static_cast<uint8_t>(total >> 8), p[3] = static_cast<uint8_t>(total);
    // The identification exists in IPv4 only; for IPv6 the id argument has no effect.
    p[4] = static_cast<uint8_t>(id >> 8), p[5] = static_cast<uint8_t>(id);
    p[6] = f.df ? 0x40 : 0, p[8] = f.ttl, p[9] = 6;
    p[12] = 192, p[13] = 0, p[14] = 2, p[15] = 1;
    p[16] = 192, p[17] = 0, p[18] = 2, p[19] = 2;
    // Has to follow every other write to the IPv4 header, since it covers all 20 bytes.
    uint16_t c = static_cast<uint16_t>(~slowSum(Bytes(p.begin(), p.begin() + 20)));
    p[10] = static_cast<uint8_t>(c >> 8), p[11] = static_cast<uint8_t>(c);
  }
  uint8_t* t = p.data() + ihl;
  t[0] = static_cast<uint8_t>(f.sport >> 8), t[1] = static_cast<uint8_t>(f.sport);
  t[2] = static_cast<uint8_t>(f.dport >> 8), t[3] = static_cast<uint8_t>(f.dport);
  for (int i = 0; i < 4; ++i) t[4 + i] = static_cast<uint8_t>(seq >> (24 - 8 * i));
  for (int i = 0; i < 4; ++i) t[8 + i] = static_cast<uint8_t>(f.ack >> (24 - 8 * i));
  // The data offset counts 32-bit words in the high nibble: a 32-byte header gives 8, stored as
  // 0x80. Four bits allow at most 15 words, so options can take up to 40 bytes.
  t[12] = static_cast<uint8_t>(thl / 4 << 4), t[13] = flags;
  t[14] = static_cast<uint8_t>(f.window >> 8), t[15] = static_cast<uint8_t>(f.window);
  std::copy(f.options.begin(), f.options.end(), t + 20);
  std::copy(payload.begin(), payload.end(), t + thl);
  // Last step, because it covers the TCP header, the options, the payload and the IP addresses.
  uint16_t c = static_cast<uint16_t>(~slowSum(pseudoPlus(p, ihl)));
  t[16] = static_cast<uint8_t>(c >> 8), t[17] = static_cast<uint8_t>(c);
  return p;
}

// A UDP datagram between the same hosts, built the same way (a computed
// checksum of zero is sent as all ones).
Bytes makeUdp(bool v6, const Bytes& payload, uint16_t id = 7) {
  Flow f;
  f.v6 = v6;
  // Borrows the IP header of an empty TCP segment; the TCP part is cut off next, and the length,
  // protocol and IPv4 checksum are patched afterwards.
  Bytes p = makeSeg(f, 0, {}, ACK, id);
  const size_t ihl = v6 ? 40 : 20, total = ihl + 8 + payload.size();
  p.resize(ihl);
  // Source port 0x3039 (12345), destination port 0x0035 (53), then the UDP length, which counts
  // its own 8-byte header, and a zero checksum to be filled in below.
  p.insert(p.end(),
           {0x30, 0x39, 0x00, 0x35, static_cast<uint8_t>((total - ihl) >> 8), static_cast<uint8_t>(total - ihl), 0, 0});
  p.insert(p.end(), payload.begin(), payload.end());
  if (v6) {
    p[4] = static_cast<uint8_t>((total - 40) >> 8), p[5] = static_cast<uint8_t>(total - 40), p[6] = 17;
  } else {
    // The borrowed checksum covered the old length and protocol, so it is cleared before the
    // header is summed again.
    p[2] = static_cast<uint8_t>(total >> 8), p[3] = static_cast<uint8_t>(total), p[9] = 17, p[10] = p[11] = 0;
    uint16_t c = static_cast<uint16_t>(~slowSum(Bytes(p.begin(), p.begin() + 20)));
    p[10] = static_cast<uint8_t>(c >> 8), p[11] = static_cast<uint8_t>(c);
  }
  uint16_t c = static_cast<uint16_t>(~slowSum(pseudoPlus(p, ihl)));
  // In UDP a zero field means that no checksum was sent. All ones is the other ones' complement
  // zero, so the datagram still verifies.
  if (c == 0) c = 0xffff;
  p[ihl + 6] = static_cast<uint8_t>(c >> 8), p[ihl + 7] = static_cast<uint8_t>(c);
  return p;
}

// Bytes step by 7 modulo 256, so pattern(3, 1) is 1, 8, 15. Different seeds give different
// payloads, which lets a comparison notice segments that were swapped or repeated.
Bytes pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
  return b;
}
// Cuts at the end of the buffer, as the last segment needs: from 2900 bytes, slice(b, 2000, 1000)
// returns 900. `from` itself must not lie past the end.
Bytes slice(const Bytes& b, size_t from, size_t n) {
  return Bytes(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(std::min(b.size(), from + n)));
}
// Two one-byte no-ops pad the 10-byte timestamp option (kind 8, length 10, two 32-bit values) to
// 12 bytes, keeping the TCP header a multiple of 4.
const Bytes kTimestamps = {1, 1, 8, 10, 0, 0, 0, 1, 0, 0, 0, 2};

TEST(TcpOffloadTest, OnesSumMatchesSlowSum) {
  std::mt19937 rng(1);
  for (int iter = 0; iter < 2000; ++iter) {
    Bytes b(rng() % 300);
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    // Reaches past 16 bits, so the folding of `initial` is exercised as well.
    uint32_t initial = rng() % 0x20000;
    // Folding keeps the value modulo 0xffff and never turns a nonzero sum into 0, so the result is
    // unique and can be compared exactly, whatever order the carries were added in.
    uint64_t want = slowSum(b) + (initial & 0xffff) + (initial >> 16);
    while (want >> 16) want = (want & 0xffff) + (want >> 16);
    ASSERT_EQ(OnesSum(b, initial), want) << "size " << b.size();
  }
}

// The scalar and vector sums against the slow one, on lengths around the
// vector widths (odd ones too), at every alignment, with random bytes and
// with all ones (every add carries), up to a range long enough that the
// vector lanes must be emptied on the way.
TEST(TcpOffloadTest, OnesSumWaysAgree) {
  std::mt19937 rng(2);
  // The 64 spare bytes leave room for the largest offset, 31, behind the longest length.
  Bytes random(2'200'000 + 64), ones(random.size(), 0xff);
  for (auto& x : random) x = static_cast<uint8_t>(rng());
  const bool avx2 = OnesSumAvx2Available();
  if (!avx2) std::cout << "no AVX2 here: only the scalar sum is checked\n";
  for (const Bytes* buf : {&random, &ones}) {
    for (size_t len : {0, 1, 2, 3, 31, 32, 33, 63, 64, 65, 127, 128, 129, 191, 1499, 1500, 1501, 65535, 2'200'000}) {
      for (size_t offset : {0, 1, 2, 3, 31}) {
        SCOPED_TRACE(testing::Message() << "len " << len << " offset " << offset << (buf == &ones ? " ones" : ""));
        // The offset moves only the memory address. The first byte of the span is still the high
        // half of the first word, so the expected sum is taken from the same bytes copied out.
        std::span<const uint8_t> data(buf->data() + offset, len);
        const uint16_t want = slowSum(Bytes(data.begin(), data.end()));
        // No start value, the largest 16-bit one, and one with a high half: 0x1fffe folds to
        // 0xfffe + 1 = 0xffff.
        for (uint32_t initial : {0u, 0xffffu, 0x1fffeu}) {
          uint64_t w = uint64_t{want} + (initial & 0xffff) + (initial >> 16);
          while (w >> 16) w = (w & 0xffff) + (w >> 16);
          ASSERT_EQ(OnesSumScalar(data, initial), w);
          if (avx2) {
            ASSERT_EQ(OnesSumAvx2(data, initial), w);
          }
          ASSERT_EQ(OnesSum(data, initial), w);
        }
      }
    }
  }
}

TEST(TcpOffloadTest, CompleteChecksum) {
  // UDP over IPv6 as the kernel hands it over: the checksum field holds
  // the pseudo-header sum.
  Bytes p(40 + 8 + 27);
  // The payload length 35 is the 8-byte UDP header plus 27 bytes of data. The odd size makes the
  // final sum pad its last byte.
  p[0] = 0x60, p[5] = 35, p[6] = 17, p[7] = 64, p[8] = 0xfd, p[23] = 1, p[24] = 0xfd, p[39] = 2;
  p[40] = 0x12, p[42] = 0x34, p[45] = 35;
  for (size_t i = 48; i < p.size(); ++i) p[i] = static_cast<uint8_t>(i * 13);
  Bytes ph(p.begin() + 8, p.begin() + 40);
  ph.insert(ph.end(), {0, 0, 0, 35, 0, 0, 0, 17});
  uint16_t partial = slowSum(ph);
  p[46] = static_cast<uint8_t>(partial >> 8), p[47] = static_cast<uint8_t>(partial);
  // The segment starts at 40 and its checksum is 6 bytes in, so the field is at bytes 46 and 47,
  // where the partial sum was just stored.
  VnetHdr h{kVnetNeedsCsum, kVnetGsoNone, 0, 0, 40, 6};
  ASSERT_TRUE(CompleteChecksum(h, p));
  Bytes all(p.begin() + 8, p.begin() + 40);
  all.insert(all.end(), {0, 0, 0, 35, 0, 0, 0, 17});
  all.insert(all.end(), p.begin() + 40, p.end());
  EXPECT_EQ(slowSum(all), 0xffff);

  Bytes before = p;
  // The packet has 75 bytes. Both 74 + 0 and 40 + 34 put the two-byte field at byte 74, where just
  // one byte is left; the last pair points far past the end.
  for (VnetHdr bad : {VnetHdr{1, 0, 0, 0, 74, 0}, VnetHdr{1, 0, 0, 0, 40, 34}, VnetHdr{1, 0, 0, 0, 0xffff, 0xffff}}) {
    EXPECT_FALSE(CompleteChecksum(bad, p)) << bad.csumStart << "+" << bad.csumOffset;
  }
  EXPECT_EQ(p, before);
}

// Returns the segments of a super-packet, or nothing when ParseGso refuses it. The packet is taken
// by value because the last step overwrites it. A segment longer than dstSize comes back empty, as
// WriteSegment then returns 0.
std::vector<Bytes> split(const VnetHdr& h, Bytes pkt, size_t dstSize = 2048) {
  GsoPacket g;
  if (!ParseGso(h, pkt, g)) return {};
  std::vector<Bytes> out;
  // All segments are written to separate buffers first: the in-place write below changes the
  // headers that the others are derived from.
  for (size_t i = 0; i < g.segments; ++i) {
    Bytes d(dstSize);
    size_t n = WriteSegment(g, pkt, i, d);
    d.resize(n);
    out.push_back(d);
  }
  // Segment 0 written in place gives the same bytes.
  if (WriteSegment(g, pkt, 0, pkt) != 0) pkt.resize(out[0].size());
  EXPECT_EQ(pkt, out[0]);
  return out;
}

TEST(TcpOffloadTest, SplitTable) {
  // gsoExtra is ORed into the gso type, which is how the ECN bit gets there.
  struct Case {
    const char* name;
    bool v6;
    Bytes options;
    size_t payload, mss;
    uint8_t flags;
    uint8_t gsoExtra;
  };
  // The odd mss case makes 1001 / 7 = 143 segments, with every second one starting at an odd
  // payload offset. The case without payload still has to give one segment.
  const Case cases[] = {
      {"v4 three full", false, {}, 3000, 1000, ACK, 0},
      {"v4 timestamps, short last, psh+fin at end", false, kTimestamps, 2900, 1000, ACK | PSH | FIN, 0},
      {"v4 cwr first only, ecn gso", false, {}, 2500, 1000, ACK | CWR | ECE, kVnetGsoEcn},
      {"v6 timestamps", true, kTimestamps, 4000, 1388, ACK | PSH, 0},
      {"v6 one segment", true, {}, 700, 1388, ACK | PSH, 0},
      {"v4 odd mss", false, {}, 1001, 7, ACK, 0},
      {"v4 no payload", false, {}, 0, 1000, ACK | FIN, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Flow f;
    f.v6 = c.v6;
    f.options = c.options;
    Bytes data = pattern(c.payload, 3);
    // The start values wrap on the way: with an mss of 1000 the third segment's sequence number is
    // 0xfffffc00 + 2000 = 976 modulo 2^32, and its identification is 0xfffe + 2 = 0.
    Bytes super = makeSeg(f, 0xfffffc00, data, c.flags, 0xfffe);
    super[ipHdrLen(super) + 16] ^= 0x5a;  // a partial checksum: split ignores it
    VnetHdr h{kVnetNeedsCsum,
              static_cast<uint8_t>((c.v6 ? kVnetGsoTcpV6 : kVnetGsoTcpV4) | c.gsoExtra),
              999 /* not trusted */,
              static_cast<uint16_t>(c.mss),
              0,
              16};
    auto segs = split(h, super);
    // Rounds up: 2900 bytes at 1000 give 3899 / 1000 = 3 segments, the last with 900.
    size_t want = c.payload == 0 ? 1 : (c.payload + c.mss - 1) / c.mss;
    ASSERT_EQ(segs.size(), want);
    for (size_t i = 0; i < segs.size(); ++i) {
      uint8_t flags = c.flags;
      // FIN and PSH belong to the end of the data and CWR to its start, so middle segments carry
      // none of them. ECE is left on all segments.
      if (i + 1 < want) flags &= ~(FIN | PSH);
      if (i > 0) flags &= ~CWR;
      Bytes expect = makeSeg(f, static_cast<uint32_t>(0xfffffc00 + i * c.mss), slice(data, i * c.mss, c.mss), flags,
                             static_cast<uint16_t>(0xfffe + i));
      ASSERT_EQ(segs[i], expect) << "segment " << i;
      ASSERT_TRUE(tcpVerifies(segs[i]));
    }
  }
}

TEST(TcpOffloadTest, SplitUdp) {
  // A payload whose datagram checksum computes to zero: its last two bytes
  // cancel the rest of the sum.
  Bytes zeroSum = pattern(600, 9);
  for (bool v6 : {false, true}) {
    const size_t ihl = v6 ? 40 : 20;
    // Done anew for each IP version, since the addresses and so the sum differ.
    zeroSum[598] = zeroSum[599] = 0;
    Bytes d = makeUdp(v6, zeroSum);
    // The checksum field must read as zero while the rest is summed.
    d[ihl + 6] = d[ihl + 7] = 0;
    uint16_t rest = slowSum(pseudoPlus(d, ihl));
    // Bytes 598 and 599 form one aligned word of the sum. Setting it to ~rest brings the total to
    // 0xffff, whose complement is 0.
    zeroSum[598] = static_cast<uint8_t>(~rest >> 8), zeroSum[599] = static_cast<uint8_t>(~rest);
    // Confirms that the payload hits the special case: makeUdp has replaced the zero by 0xffff.
    ASSERT_EQ(makeUdp(v6, zeroSum)[ihl + 6], 0xff);
    struct Case {
      Bytes payload;
      size_t mss;
    };
    // In turn: an exact multiple, a last datagram of 501 bytes, a payload below the mss, and the
    // zero checksum in a single datagram.
    for (const auto& c :
         {Case{pattern(3000, 1), 1000}, Case{pattern(2501, 2), 1000}, Case{pattern(10, 3), 1000}, Case{zeroSum, 600}}) {
      SCOPED_TRACE(std::to_string(v6) + " " + std::to_string(c.payload.size()) + "/" + std::to_string(c.mss));
      Bytes super = makeUdp(v6, c.payload, 0xfffe);
      super[ihl + 6] ^= 0x33;  // a partial checksum: split ignores it
      auto segs =
          split(VnetHdr{kVnetNeedsCsum, kVnetGsoUdpL4, 0, static_cast<uint16_t>(c.mss), static_cast<uint16_t>(ihl), 6},
                super);
      ASSERT_EQ(segs.size(), (c.payload.size() + c.mss - 1) / c.mss);
      for (size_t i = 0; i < segs.size(); ++i) {
        ASSERT_EQ(segs[i], makeUdp(v6, slice(c.payload, i * c.mss, c.mss), static_cast<uint16_t>(0xfffe + i)))
            << "datagram " << i;
      }
    }
  }
}

TEST(TcpOffloadTest, SplitRejectsMalformed) {
  Flow f4, f6;
  f6.v6 = true;
  const Bytes v4 = makeSeg(f4, 1, pattern(3000, 1)), v6 = makeSeg(f6, 1, pattern(3000, 1));
  // Both headers fit their packets, so a case below fails for the fault it plants. That h4 with v4
  // is accepted is asserted at the end.
  const VnetHdr h4{0, kVnetGsoTcpV4, 40, 1000, 20, 16}, h6{0, kVnetGsoTcpV6, 60, 1000, 40, 16};
  struct Case {
    const char* name;
    VnetHdr h;
    Bytes pkt;
  };
  // Changes one byte in a copy and leaves the checksums as they were.
  auto with = [](Bytes p, size_t at, uint8_t v) {
    p[at] = v;
    return p;
  };
  // Some entries are patched by index after the table, so a case inserted before them shifts those
  // indexes.
  std::vector<Case> cases = {
      {"udp gso type", VnetHdr{0, 3, 40, 1000, 20, 6}, v4},
      {"zero gso size", VnetHdr{0, kVnetGsoTcpV4, 40, 0, 20, 16}, v4},
      {"v6 type on v4", h6, v4},
      {"v4 type on v6", h4, v6},
      {"v4 length mismatch", h4, slice(v4, 0, 2000)},
      {"v6 length mismatch", h6, slice(v6, 0, 2000)},
      {"too short for ip", h4, slice(v4, 0, 19)},
      {"ihl below 5", h4, with(v4, 0, 0x44)},
      {"ihl past end", h4, with(with(with(v4, 0, 0x4f), 2, 0), 3, 50)},
      {"more fragments", h4, with(v4, 6, 0x20)},
      {"fragment offset", h4, with(v4, 7, 1)},
      {"not tcp", h4, with(v4, 9, 17)},
      {"v6 extension header", h6, with(v6, 6, 0)},
      {"data offset below 5", h4, with(v4, 32, 0x40)},
      {"data offset past end", h4, with(with(with(v4, 2, 0), 3, 50), 32, 0xf0)},
      {"tcp header cut", h4, with(with(v4, 2, 0), 3, 30)},
      {"udp type on tcp", VnetHdr{0, kVnetGsoUdpL4, 28, 1000, 20, 6}, v4},
      {"udp type on v6 tcp", VnetHdr{0, kVnetGsoUdpL4, 48, 1000, 40, 6}, v6},
      {"udp header cut", VnetHdr{0, kVnetGsoUdpL4, 28, 1000, 20, 6}, slice(makeUdp(false, {}), 0, 27)},
      {"udp v6 length mismatch", VnetHdr{0, kVnetGsoUdpL4, 48, 1000, 40, 6},
       slice(makeUdp(true, pattern(9, 1)), 0, 50)},
      {"udp unknown ip version", VnetHdr{0, kVnetGsoUdpL4, 28, 1000, 20, 6},
       with(makeUdp(false, pattern(9, 1)), 0, 0x55)},
  };
  // These three set a short IPv4 length in the table; cutting the buffers to the same 30 or 50
  // bytes makes the lengths agree. What remains wrong is a header too long for the packet: only 10
  // bytes left for TCP here, and 60-byte TCP and IP headers in 50-byte packets below.
  cases[15].pkt.resize(30);
  cases[14].pkt.resize(50);
  cases[8].pkt.resize(50);
  {
    // The last UDP case's length field matches the cut, so only the header
    // is short.
    Bytes& cut = cases[18].pkt;
    // 27 is the 20-byte IP header plus 7, one byte less than a UDP header.
    cut[2] = 0, cut[3] = 27;
  }
  for (const auto& c : cases) {
    GsoPacket g;
    EXPECT_FALSE(ParseGso(c.h, c.pkt, g)) << c.name;
  }
  // A destination too small for a segment is refused, not overrun.
  GsoPacket g;
  ASSERT_TRUE(ParseGso(h4, v4, g));
  // Segment 1 needs 20 + 20 + 1000 = 1040 bytes, so this is one short.
  Bytes small(1039);
  EXPECT_EQ(WriteSegment(g, v4, 1, small), 0u);
  EXPECT_EQ(WriteSegment(g, v4, 1, std::span<uint8_t>(small.data(), 0)), 0u);
}

// One planned write, copied out of the coalescer so that it outlives the next Plan on the same
// object.
struct Planned {
  VnetHdr h;
  std::vector<uint16_t> members;
  Bytes bytes;  // after the vnet header
};

// Plans a batch and returns its writes. The batch must hold at most kMaxBatch packets, otherwise
// Plan takes fewer and the first check fails.
std::vector<Planned> plan(TcpCoalescer& co, const std::vector<Bytes>& pkts, bool authenticated = false) {
  std::vector<std::span<const uint8_t>> spans(pkts.begin(), pkts.end());
  EXPECT_EQ(co.Plan(spans, authenticated), pkts.size());
  std::vector<Planned> out;
  size_t covered = 0;
  for (size_t k = 0; k < co.Writes(); ++k) {
    iovec iov[TcpCoalescer::kMaxBatch + 2];
    size_t n = co.Gather(k, iov);
    Bytes all;
    for (size_t i = 0; i < n; ++i) {
      auto* b = static_cast<const uint8_t*>(iov[i].iov_base);
      // Joins the pieces in order, which is the byte sequence a gathered write would hand to the
      // device.
      all.insert(all.end(), b, b + iov[i].iov_len);
    }
    Planned p{VnetHdr::Decode(all.data()), {}, Bytes(all.begin() + kVnetHdrLen, all.end())};
    EXPECT_EQ(p.h, co.Header(k));
    auto m = co.Members(k);
    p.members.assign(m.begin(), m.end());
    // Summed over all writes this must equal the batch size, which catches a packet that was left
    // out.
    covered += m.size();
    out.push_back(p);
  }
  EXPECT_EQ(covered, pkts.size());
  return out;
}

TEST(TcpOffloadTest, CoalescesARun) {
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "v6" : "v4");
    Flow f;
    f.v6 = v6;
    f.options = kTimestamps;
    // Each sequence number is the previous one plus its payload (100, 600, 1100), the
    // identifications go up by one, and only the last segment is shorter and has PSH.
    std::vector<Bytes> pkts = {makeSeg(f, 100, pattern(500, 1), ACK, 1), makeSeg(f, 600, pattern(500, 2), ACK, 2),
                               makeSeg(f, 1100, pattern(200, 3), ACK | PSH, 3)};
    TcpCoalescer co;
    auto w = plan(co, pkts);
    ASSERT_EQ(w.size(), 1u);
    const size_t ihl = v6 ? 40 : 20;
    // The header length is the IP header plus 20 bytes of TCP and 12 of options, 52 for IPv4. The
    // gso size is the payload of the first segment, and 16 is the checksum's place in the TCP
    // header.
    EXPECT_EQ(w[0].h, (VnetHdr{kVnetNeedsCsum, v6 ? kVnetGsoTcpV6 : kVnetGsoTcpV4, static_cast<uint16_t>(ihl + 32), 500,
                               static_cast<uint16_t>(ihl), 16}));
    EXPECT_EQ(w[0].members, (std::vector<uint16_t>{0, 1, 2}));
    // The merged packet: first header with lengths fixed and PSH of the
    // last, the payloads in order, and a pseudo-header sum in the checksum.
    Bytes payload = pattern(500, 1), p2 = pattern(500, 2), p3 = pattern(200, 3);
    payload.insert(payload.end(), p2.begin(), p2.end());
    payload.insert(payload.end(), p3.begin(), p3.end());
    Bytes expect = makeSeg(f, 100, payload, ACK | PSH, 1);
    Bytes ph = pseudoPlus(expect, ihl);
    // Keeps just the pseudo-header of what pseudoPlus returned. Its length field covers the whole
    // merged segment, so the partial sum belongs to the super-packet and not to its first member.
    ph.resize(v6 ? 40 : 12);
    uint16_t partial = slowSum(ph);
    expect[ihl + 16] = static_cast<uint8_t>(partial >> 8), expect[ihl + 17] = static_cast<uint8_t>(partial);
    EXPECT_EQ(w[0].bytes, expect);
    // The input is left as it was.
    EXPECT_EQ(pkts[0], makeSeg(f, 100, pattern(500, 1), ACK, 1));
  }
}

TEST(TcpOffloadTest, DoesNotMerge) {
  Flow f;
  f.options = kTimestamps;
  const Bytes a = makeSeg(f, 1000, pattern(100, 1));
  // Builds the segment that would continue `a`: sequence number 1100 and identification 8 after
  // 1000 and 7. `change` then spoils one property, so a case shows that this property alone
  // prevents the merge.
  auto other = [&](auto change) {
    Flow g = f;
    uint32_t seq = 1100;
    Bytes payload = pattern(100, 2);
    uint8_t flags = ACK;
    change(g, seq, payload, flags);
    return makeSeg(g, seq, payload, flags, 8);
  };
  // Flips a payload bit and keeps the old checksum, so the TCP checksum no longer verifies.
  auto corrupt = [](Bytes p) {
    p.back() ^= 1;
    return p;
  };
  auto withIPv4 = [](Bytes p, size_t at, uint8_t v) {  // keeps the IPv4 header checksum valid
    p[at] = v;
    p[10] = p[11] = 0;
    uint16_t c = static_cast<uint16_t>(~slowSum(Bytes(p.begin(), p.begin() + 20)));
    p[10] = static_cast<uint8_t>(c >> 8), p[11] = static_cast<uint8_t>(c);
    return p;
  };
  auto withTcp = [](Bytes p, size_t at, uint8_t v) {  // keeps the TCP checksum valid
    p[20 + at] = v;
    // The checksum is at 20 + 16 = 36, which assumes an IPv4 header without options.
    p[36] = p[37] = 0;
    uint16_t c = static_cast<uint16_t>(~slowSum(pseudoPlus(p, 20)));
    p[36] = static_cast<uint8_t>(c >> 8), p[37] = static_cast<uint8_t>(c);
    return p;
  };
  struct Case {
    const char* name;
    Bytes first, second;
  };
  Flow big;
  // In "short first" the sequence numbers do join (1001 + 99 = 1100), but the second payload is
  // larger than the first. In "over 64 KiB" the payloads alone make 66000 bytes, more than the
  // 16-bit IPv4 length can hold.
  const std::vector<Case> cases = {
      {"gap in seq", a, other([](Flow&, uint32_t& s, Bytes&, uint8_t&) { s += 1; })},
      {"overlap", a, other([](Flow&, uint32_t& s, Bytes&, uint8_t&) { s -= 1; })},
      {"other port", a, other([](Flow& g, uint32_t&, Bytes&, uint8_t&) { g.sport++; })},
      {"other ack", a, other([](Flow& g, uint32_t&, Bytes&, uint8_t&) { g.ack++; })},
      {"other window", a, other([](Flow& g, uint32_t&, Bytes&, uint8_t&) { g.window++; })},
      {"other tos", a, other([](Flow& g, uint32_t&, Bytes&, uint8_t&) { g.tos = 2; })},
      {"other ttl", a, other([](Flow& g, uint32_t&, Bytes&, uint8_t&) { g.ttl = 63; })},
      {"other options", a, other([](Flow& g, uint32_t&, Bytes&, uint8_t&) { g.options[11] = 3; })},
      {"no options", a, other([](Flow& g, uint32_t&, Bytes&, uint8_t&) { g.options.clear(); })},
      {"larger second", a, other([](Flow&, uint32_t&, Bytes& p, uint8_t&) { p.resize(101); })},
      {"empty second", a, other([](Flow&, uint32_t&, Bytes& p, uint8_t&) { p.clear(); })},
      {"short first", makeSeg(f, 1001, pattern(99, 1)), other([](Flow&, uint32_t&, Bytes&, uint8_t&) {})},
      {"psh first", makeSeg(f, 1000, pattern(100, 1), ACK | PSH), other([](Flow&, uint32_t&, Bytes&, uint8_t&) {})},
      {"fin", a, other([](Flow&, uint32_t&, Bytes&, uint8_t& fl) { fl |= FIN; })},
      {"syn", a, other([](Flow&, uint32_t&, Bytes&, uint8_t& fl) { fl |= SYN; })},
      {"rst", a, other([](Flow&, uint32_t&, Bytes&, uint8_t& fl) { fl |= RST; })},
      {"urg", a, other([](Flow&, uint32_t&, Bytes&, uint8_t& fl) { fl |= URG; })},
      {"ece", a, other([](Flow&, uint32_t&, Bytes&, uint8_t& fl) { fl |= ECE; })},
      {"cwr", a, other([](Flow&, uint32_t&, Bytes&, uint8_t& fl) { fl |= CWR; })},
      {"reserved bits", a, withTcp(other([](Flow&, uint32_t&, Bytes&, uint8_t&) {}), 12, 0x81)},
      {"no ack", a, other([](Flow&, uint32_t&, Bytes&, uint8_t& fl) { fl = PSH; })},
      {"bad tcp checksum second", a, corrupt(other([](Flow&, uint32_t&, Bytes&, uint8_t&) {}))},
      {"bad tcp checksum first", corrupt(a), other([](Flow&, uint32_t&, Bytes&, uint8_t&) {})},
      {"bad ip checksum", a,
       [&] {
         Bytes p = other([](Flow&, uint32_t&, Bytes&, uint8_t&) {});
         p[11] ^= 1;
         return p;
       }()},
      {"df differs", a, withIPv4(other([](Flow&, uint32_t&, Bytes&, uint8_t&) {}), 6, 0)},
      {"ip fragment", a, withIPv4(other([](Flow&, uint32_t&, Bytes&, uint8_t&) {}), 6, 0x20)},
      {"over 64 KiB", makeSeg(big, 0, pattern(33000, 1), ACK, 7), makeSeg(big, 33000, pattern(33000, 2), ACK, 8)},
      {"v6 after v4", a, other([](Flow& g, uint32_t&, Bytes&, uint8_t&) { g.v6 = true; })},
  };
  for (const auto& c : cases) {
    TcpCoalescer co;
    auto w = plan(co, {c.first, c.second});
    ASSERT_EQ(w.size(), 2u) << c.name;
    // Packets that go alone must come out byte for byte, including those with wrong checksums.
    EXPECT_EQ(w[0].bytes, c.first) << c.name;
    EXPECT_EQ(w[1].bytes, c.second) << c.name;
    EXPECT_EQ(w[0].h, VnetHdr{}) << c.name;
    EXPECT_EQ(w[1].h, VnetHdr{}) << c.name;
  }
  // The control: the unchanged second segment merges.
  TcpCoalescer co;
  EXPECT_EQ(plan(co, {a, other([](Flow&, uint32_t&, Bytes&, uint8_t&) {})}).size(), 1u);
}

// Packets the AEAD proved are not summed again: segments whose checksums
// would not verify still merge (the kernel finishes the merged checksum),
// and a TCP segment that goes alone is marked valid; other packets, and
// unproven ones, go with a zero header.
TEST(TcpOffloadTest, AuthenticatedPacketsAreNotVerifiedAgain) {
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "v6" : "v4");
    Flow f;
    f.v6 = v6;
    Bytes first = makeSeg(f, 100, pattern(500, 1), ACK, 1), second = makeSeg(f, 600, pattern(500, 2), ACK, 2);
    // One segment gets a damaged payload and the other a damaged checksum field, so neither would
    // verify.
    first.back() ^= 1;
    second[v6 ? 40 + 16 : 20 + 16] ^= 0x40;  // the TCP checksum itself
    TcpCoalescer co;
    auto merged = plan(co, {first, second}, true);
    ASSERT_EQ(merged.size(), 1u);
    EXPECT_EQ(merged[0].h.flags, kVnetNeedsCsum);
    EXPECT_EQ(merged[0].members, (std::vector<uint16_t>{0, 1}));
    // The same two packets without the flag are summed, fail, and go separately.
    EXPECT_EQ(plan(co, {first, second}).size(), 2u);

    // Neither can merge: a SYN is no data segment and the other is not TCP.
    const Bytes syn = makeSeg(f, 100, {}, SYN), udp = makeUdp(v6, pattern(30, 4));
    auto alone = plan(co, {syn, udp}, true);
    ASSERT_EQ(alone.size(), 2u);
    EXPECT_EQ(alone[0].h, (VnetHdr{kVnetDataValid}));
    EXPECT_EQ(alone[0].bytes, syn);
    EXPECT_EQ(alone[1].h, VnetHdr{});
    for (const auto& w : plan(co, {syn, udp})) EXPECT_EQ(w.h, VnetHdr{});
  }
}

TEST(TcpOffloadTest, MergesIPv4OnlyWithIdsGoingUpByOne) {
  // A merged packet is segmented with IDs counted up from its first
  // member's, so a member merges only where that gives back its own ID.
  struct Case {
    const char* name;
    bool df;
    std::vector<uint16_t> ids;
    std::vector<std::vector<uint16_t>> writes;
  };
  // The wrapping case counts 0xfffe, 0xffff, 0, so "up by one" is meant modulo 2^16. Equal
  // identifications stay apart even with DF set.
  const std::vector<Case> cases = {
      {"up by one", true, {7, 8, 9}, {{0, 1, 2}}},
      {"up by one without DF", false, {7, 8, 9}, {{0, 1, 2}}},
      {"wrapping", true, {0xfffe, 0xffff, 0}, {{0, 1, 2}}},
      {"equal with DF", true, {7, 7}, {{0}, {1}}},
      {"equal without DF", false, {7, 7}, {{0}, {1}}},
      {"up by two", true, {7, 9}, {{0}, {1}}},
      {"down by one", true, {8, 7}, {{0}, {1}}},
      {"a gap ends the run", true, {7, 8, 10, 11}, {{0, 1}, {2, 3}}},
  };
  // One object serves all cases, so this also checks that nothing from an earlier Plan leaks into
  // the next.
  TcpCoalescer co;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Flow f;
    f.df = c.df;
    std::vector<Bytes> pkts;
    for (size_t i = 0; i < c.ids.size(); ++i) {
      pkts.push_back(makeSeg(f, static_cast<uint32_t>(1000 + 100 * i), pattern(100, uint8_t(i)), ACK, c.ids[i]));
    }
    auto w = plan(co, pkts);
    ASSERT_EQ(w.size(), c.writes.size());
    for (size_t k = 0; k < w.size(); ++k) {
      ASSERT_EQ(w[k].members, c.writes[k]);
      // Whatever merged splits back into its members, IDs included.
      std::vector<Bytes> want;
      for (uint16_t m : w[k].members) want.push_back(pkts[m]);
      // A write with one member has a zero vnet header, which is no gso type that split accepts,
      // so its bytes are compared directly.
      EXPECT_EQ(w[k].members.size() == 1 ? std::vector<Bytes>{w[k].bytes} : split(w[k].h, w[k].bytes), want);
    }
  }
  // IPv6 has no identification to keep.
  Flow f6;
  f6.v6 = true;
  EXPECT_EQ(plan(co, {makeSeg(f6, 0, pattern(100, 1)), makeSeg(f6, 100, pattern(100, 2))}).size(), 1u);
}

TEST(TcpOffloadTest, KeepsOrderWithinAFlow) {
  Flow fa, fb;
  fb.sport = 40001;
  auto A = [&](uint32_t i, uint8_t flags = ACK) {
    return makeSeg(fa, i * 100, pattern(100, uint8_t(i)), flags, uint16_t(i));
  };
  auto B = [&](uint32_t i) { return makeSeg(fb, i * 100, pattern(100, uint8_t(i + 50)), ACK, uint16_t(i)); };
  // Sits at sequence number 200, exactly where A(1) ends and A(2) begins, so A(2) would still fit
  // the first run by its numbers alone.
  Bytes pureAck = makeSeg(fa, 200, {}, ACK);
  Bytes udp = pattern(60, 9);
  udp[0] = 0x45, udp[9] = 17;
  TcpCoalescer co;
  // Interleaved flows merge separately, written in order of their first packet.
  auto w = plan(co, {A(0), B(0), udp, A(1), B(1), A(2)});
  // Three writes, not six: A and B each continue their own run across the packets in between.
  ASSERT_EQ(w.size(), 3u);
  EXPECT_EQ(w[0].members, (std::vector<uint16_t>{0, 3, 5}));
  EXPECT_EQ(w[1].members, (std::vector<uint16_t>{1, 4}));
  EXPECT_EQ(w[2].members, (std::vector<uint16_t>{2}));
  // A packet of the flow that cannot merge ends the run: what follows it
  // starts a new run behind it.
  w = plan(co, {A(0), A(1), pureAck, A(2), A(3)});
  ASSERT_EQ(w.size(), 3u);
  EXPECT_EQ(w[0].members, (std::vector<uint16_t>{0, 1}));
  EXPECT_EQ(w[1].members, (std::vector<uint16_t>{2}));
  EXPECT_EQ(w[2].members, (std::vector<uint16_t>{3, 4}));
  // So does an IPv4 fragment between the same hosts (its ports are unseen).
  Bytes frag = A(2);
  frag[6] = 0x20;
  w = plan(co, {A(0), frag, A(1)});
  // A(1) continues A(0) in sequence number and identification, yet it must not be written ahead of
  // the fragment that arrived before it.
  ASSERT_EQ(w.size(), 3u);
  // PSH ends a run.
  w = plan(co, {A(0), A(1, ACK | PSH), A(2), A(3)});
  // A(1) still joins the run and ends it with its PSH, so A(2) opens the second write.
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[1].members, (std::vector<uint16_t>{2, 3}));
}

TEST(TcpOffloadTest, RandomRoundTrip) {
  std::mt19937 rng(7);
  TcpCoalescer co;
  for (int iter = 0; iter < 300; ++iter) {
    Flow f;
    f.v6 = rng() % 2;
    // 0 to 40 bytes in steps of 4, the whole range a TCP header can carry. The contents are
    // random, so they need not be valid options.
    f.options.assign((rng() % 11) * 4, 1);
    for (auto& b : f.options) b = static_cast<uint8_t>(rng());
    f.tos = static_cast<uint8_t>(rng());
    f.ack = rng();
    const size_t mss = 1 + rng() % 1460;
    // Keeps the payload within 60000 bytes, so with at most 100 bytes of headers the merged packet
    // stays below 64 KiB and one write is always expected. At the largest mss, 1460, the bound is
    // 41.
    const size_t count = 1 + rng() % std::min<size_t>(TcpCoalescer::kMaxBatch, 60000 / mss);
    uint32_t seq = rng();
    uint16_t id = static_cast<uint16_t>(rng());
    std::vector<Bytes> segs;
    for (size_t i = 0; i < count; ++i) {
      bool last = i + 1 == count;
      // Only the last segment may be shorter or carry PSH; either one earlier would end the run
      // and give more than one write.
      size_t n = last ? 1 + rng() % mss : mss;
      uint8_t flags = last && rng() % 2 ? ACK | PSH : ACK;
      Bytes payload(n);
      for (auto& b : payload) b = static_cast<uint8_t>(rng());
      segs.push_back(makeSeg(f, seq, payload, flags, static_cast<uint16_t>(id + i)));
      seq += static_cast<uint32_t>(n);
    }
    auto w = plan(co, segs);
    ASSERT_EQ(w.size(), 1u) << "iteration " << iter;
    std::vector<Bytes> back;
    if (count == 1) {
      EXPECT_EQ(w[0].h, VnetHdr{});
      back = {w[0].bytes};
    } else {
      back = split(w[0].h, w[0].bytes);
    }
    ASSERT_EQ(back, segs) << "iteration " << iter << " mss " << mss << " count " << count;
  }
}

TEST(TcpOffloadTest, DamagedInputStaysInBounds) {
  // Random damage to real packets: parsing, splitting and planning keep to
  // their buffers (the sanitizer build checks every access), and whatever
  // the planner merges is a super-packet that splits back into its members.
  std::mt19937 rng(11);
  Flow f4, f6;
  f6.v6 = true;
  f6.options = kTimestamps;
  const std::vector<Bytes> seeds = {makeSeg(f4, 1, pattern(3000, 1)), makeSeg(f6, 1, pattern(2000, 2)),
                                    makeUdp(false, pattern(1500, 3)), makeUdp(true, pattern(900, 4))};
  // Overwrites up to three bytes among the first 80, where the headers are, and in one of three
  // cases cuts the packet, possibly to nothing. It needs a packet that is not empty, because its
  // size is used as a modulus.
  auto damage = [&rng](Bytes& p) {
    for (int k = static_cast<int>(rng() % 4); k-- > 0;) p[rng() % std::min<size_t>(p.size(), 80)] = uint8_t(rng());
    if (rng() % 3 == 0) p.resize(rng() % (p.size() + 1));
  };
  const uint8_t types[] = {kVnetGsoTcpV4, kVnetGsoTcpV6, kVnetGsoUdpL4, kVnetGsoTcpV4 | kVnetGsoEcn, 3};
  for (int iter = 0; iter < 3000; ++iter) {
    Bytes p = seeds[rng() % seeds.size()];
    damage(p);
    // The gso size can be 0 and the type may not match the packet, so the refusals are reached as
    // well as the splits.
    VnetHdr h{0, types[rng() % 5], 0, static_cast<uint16_t>(rng() % 1500), 0, 0};
    GsoPacket g;
    if (ParseGso(h, p, g)) {
      ASSERT_EQ(g.hdrLen + g.payload, p.size());
      ASSERT_GE(g.segments, 1u);
      // The first, second and last segments cover the different treatment of flags and the short
      // end; the second is skipped when there is only one.
      for (size_t i : {size_t{0}, size_t{1}, g.segments - 1}) {
        if (i >= g.segments) continue;
        // Sized exactly for the segment, so a write of even one byte more leaves the buffer and
        // the sanitizer sees it.
        Bytes d(g.hdrLen + std::min(g.mss, g.payload - i * g.mss));
        ASSERT_EQ(WriteSegment(g, p, i, d), d.size());
      }
    }
    VnetHdr c{kVnetNeedsCsum, 0, 0, 0, static_cast<uint16_t>(rng() % 80), static_cast<uint16_t>(rng() % 20)};
    // The result does not matter here: the offsets may or may not fit, and the call only has to
    // stay inside the packet.
    CompleteChecksum(c, p);
  }
  TcpCoalescer co;
  for (int iter = 0; iter < 300; ++iter) {
    Flow f = rng() % 2 ? f4 : f6;
    std::vector<Bytes> batch;
    for (size_t i = 0, n = 1 + rng() % 20; i < n; ++i) {
      batch.push_back(makeSeg(f, static_cast<uint32_t>(i * 100), pattern(100, uint8_t(i)), ACK, uint16_t(i)));
      // About a quarter of the packets are damaged, so runs get interrupted while intact
      // neighbours can still merge.
      if (rng() % 4 == 0) damage(batch.back());
    }
    for (const auto& w : plan(co, batch)) {
      if (w.members.size() == 1) continue;
      auto back = split(w.h, w.bytes);
      // Compares the number of segments, not their bytes.
      ASSERT_EQ(back.size(), w.members.size());
    }
  }
}

}  // namespace
}  // namespace vl::wireguard
