// The TUN offload codec on what the kernel hands over (a vnet header and a
// super-packet) and on batches the device writes (coalescing). Parsed
// packets split into segments that fit; whatever the planner merges is a
// super-packet that splits back into its members.
//
// Input: a mode byte; for reads the 10-byte vnet header and the packet; for
// writes packets of two length bytes each.
#include <cstring>

#include "fuzz/driver/fuzz.h"
#include "wireguard/tcp_offload.h"

using namespace vl::wireguard;
using Packet = std::vector<uint8_t>;

namespace {

void splitAll(const VnetHdr& h, std::span<const uint8_t> pkt) {
  GsoPacket g;
  if (!ParseGso(h, pkt, g)) return;
  VL_FUZZ_CHECK(g.hdrLen + g.payload == pkt.size() && g.segments >= 1 && g.mss > 0);
  VL_FUZZ_CHECK((g.segments - 1) * g.mss < g.payload || (g.payload == 0 && g.segments == 1));
  Packet dst(g.hdrLen + g.mss);
  const size_t count = std::min<size_t>(g.segments, 64);
  for (size_t k = 0; k < count; ++k) {
    const size_t i = k + 1 == count ? g.segments - 1 : k;
    const size_t want = g.hdrLen + std::min(g.mss, g.payload - i * g.mss);
    VL_FUZZ_CHECK(WriteSegment(g, pkt, i, dst) == want);
  }
  VL_FUZZ_CHECK(WriteSegment(g, pkt, 0, std::span<uint8_t>(dst.data(), g.hdrLen)) == 0 || g.payload == 0);
}

// The TCP checksum of a whole segment verifies.
bool tcpChecksumOk(std::span<const uint8_t> p, size_t ihl) {
  const bool v6 = p[0] >> 4 == 6;
  Packet ph(p.begin() + (v6 ? 8 : 12), p.begin() + (v6 ? 40 : 20));
  const size_t len = p.size() - ihl;
  for (uint8_t b : {uint8_t{0}, uint8_t{6}, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)}) ph.push_back(b);
  return OnesSum(p.subspan(ihl), OnesSum(ph)) == 0xffff;
}

// A segment split from a merged packet equals the member it came from. The
// urgent pointer means nothing without URG and merging keeps the first
// member's: there only a valid checksum is asked for.
bool sameSegment(const Packet& seg, const Packet& member, size_t ihl) {
  if (seg.size() != member.size()) return false;
  if (member[ihl + 13] & 0x20) return seg == member;
  Packet a = seg, b = member;
  for (size_t i = ihl + 16; i < ihl + 20; ++i) a[i] = b[i] = 0;
  return a == b && tcpChecksumOk(seg, ihl);
}

void coalesce(vl::fuzz::Reader& r) {
  std::vector<Packet> pkts;
  while (!r.Empty() && pkts.size() < TcpCoalescer::kMaxBatch) {
    const auto b = r.Take(r.U16());
    pkts.emplace_back(b.begin(), b.end());
  }
  std::vector<std::span<const uint8_t>> spans(pkts.begin(), pkts.end());
  static TcpCoalescer co;  // about 20 KiB: kept off the stack
  const size_t taken = co.Plan(spans);
  VL_FUZZ_CHECK(taken == pkts.size());
  std::vector<int> seen(pkts.size(), 0);
  for (size_t k = 0; k < co.Writes(); ++k) {
    iovec iov[TcpCoalescer::kMaxBatch + 2];
    const size_t n = co.Gather(k, iov);
    VL_FUZZ_CHECK(n <= TcpCoalescer::kMaxBatch + 2);
    Packet all;
    for (size_t i = 0; i < n; ++i) {
      const auto* p = static_cast<const uint8_t*>(iov[i].iov_base);
      all.insert(all.end(), p, p + iov[i].iov_len);
    }
    VL_FUZZ_CHECK(all.size() >= kVnetHdrLen);
    const auto members = co.Members(k);
    for (uint16_t m : members) {
      VL_FUZZ_CHECK(m < pkts.size());
      ++seen[m];
    }
    const VnetHdr h = VnetHdr::Decode(all.data());
    VL_FUZZ_CHECK(h == co.Header(k));
    const std::span<const uint8_t> body(all.data() + kVnetHdrLen, all.size() - kVnetHdrLen);
    if (members.size() == 1) {
      VL_FUZZ_CHECK(std::equal(body.begin(), body.end(), pkts[members[0]].begin(), pkts[members[0]].end()));
      continue;
    }
    Packet merged(body.begin(), body.end());
    VL_FUZZ_CHECK(CompleteChecksum(h, merged));
    GsoPacket g;
    VL_FUZZ_CHECK(ParseGso(h, body, g));
    VL_FUZZ_CHECK(g.segments == members.size());
    for (size_t i = 0; i < g.segments; ++i) {
      Packet seg(g.hdrLen + g.mss);
      seg.resize(WriteSegment(g, body, i, seg));
      VL_FUZZ_CHECK(sameSegment(seg, pkts[members[i]], g.ipHdrLen));
    }
  }
  for (int s : seen) VL_FUZZ_CHECK(s == 1);
}

// A TCP segment with correct checksums.
Packet segment(bool v6, uint32_t seq, size_t payload, uint8_t flags, uint16_t id) {
  const size_t ihl = v6 ? 40 : 20, total = ihl + 20 + payload;
  Packet p(total, 0);
  if (v6) {
    p[0] = 0x60;
    p[4] = static_cast<uint8_t>((total - 40) >> 8), p[5] = static_cast<uint8_t>(total - 40);
    p[6] = 6, p[7] = 64, p[8] = 0x20, p[9] = 0x01, p[23] = 1, p[24] = 0x20, p[25] = 0x01, p[39] = 2;
  } else {
    p[0] = 0x45, p[2] = static_cast<uint8_t>(total >> 8), p[3] = static_cast<uint8_t>(total);
    p[4] = static_cast<uint8_t>(id >> 8), p[5] = static_cast<uint8_t>(id), p[6] = 0x40, p[8] = 64, p[9] = 6;
    p[12] = 192, p[14] = 2, p[15] = 1, p[16] = 192, p[18] = 2, p[19] = 2;
    const uint16_t c = static_cast<uint16_t>(~OnesSum(std::span(p).first(20)));
    p[10] = static_cast<uint8_t>(c >> 8), p[11] = static_cast<uint8_t>(c);
  }
  uint8_t* t = p.data() + ihl;
  t[0] = 0x9c, t[1] = 0x40, t[2] = 0x14, t[3] = 0x51;
  for (int i = 0; i < 4; ++i) t[4 + i] = static_cast<uint8_t>(seq >> (24 - 8 * i));
  t[8] = 1, t[12] = 0x50, t[13] = flags, t[14] = 1;
  for (size_t i = 0; i < payload; ++i) t[20 + i] = static_cast<uint8_t>(seq + i * 7);
  // Pseudo-header: addresses, protocol, TCP length.
  Packet ph(p.begin() + (v6 ? 8 : 12), p.begin() + (v6 ? 40 : 20));
  const size_t len = total - ihl;
  for (uint8_t b : {uint8_t{0}, uint8_t{6}, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)}) ph.push_back(b);
  const uint16_t c = static_cast<uint16_t>(~OnesSum(std::span(p).subspan(ihl), OnesSum(ph)));
  t[16] = static_cast<uint8_t>(c >> 8), t[17] = static_cast<uint8_t>(c);
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vl::fuzz::Reader r(data, size);
  const uint8_t mode = r.Byte();
  if (mode & 1) {
    coalesce(r);
    return 0;
  }
  uint8_t raw[kVnetHdrLen] = {};
  const auto h = r.Take(kVnetHdrLen);
  std::copy(h.begin(), h.end(), raw);
  const VnetHdr hdr = VnetHdr::Decode(raw);
  const auto body = r.Rest();
  splitAll(hdr, body);
  Packet copy(body.begin(), body.end());
  (void)CompleteChecksum(hdr, copy);
  return 0;
}

std::vector<std::vector<uint8_t>> vl::fuzz::Seeds() {
  std::vector<std::vector<uint8_t>> out;
  // Reads: a TCP super-packet of each family (mss 500).
  for (bool v6 : {false, true}) {
    Packet s = {0};
    uint8_t raw[kVnetHdrLen];
    VnetHdr{kVnetNeedsCsum,
            v6 ? kVnetGsoTcpV6 : kVnetGsoTcpV4,
            static_cast<uint16_t>(v6 ? 60 : 40),
            500,
            static_cast<uint16_t>(v6 ? 40 : 20),
            16}
        .Encode(raw);
    s.insert(s.end(), raw, raw + kVnetHdrLen);
    const Packet p = segment(v6, 1000, 1700, 0x18, 9);
    s.insert(s.end(), p.begin(), p.end());
    out.push_back(std::move(s));
  }
  // Writes: a run of one flow, then a segment of another family.
  Packet w = {1};
  auto add = [&w](const Packet& p) {
    w.push_back(static_cast<uint8_t>(p.size() >> 8));
    w.push_back(static_cast<uint8_t>(p.size()));
    w.insert(w.end(), p.begin(), p.end());
  };
  for (uint32_t i = 0; i < 4; ++i)
    add(segment(false, 100 + 300 * i, 300, i == 3 ? 0x18 : 0x10, static_cast<uint16_t>(7 + i)));
  add(segment(true, 5, 100, 0x10, 0));
  out.push_back(std::move(w));
  return out;
}
