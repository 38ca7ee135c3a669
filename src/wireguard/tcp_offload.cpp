#include "wireguard/tcp_offload.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstdlib>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "platform/core/byteorder.h"

namespace vl::wireguard {

namespace {

constexpr uint8_t kFin = 0x01;
constexpr uint8_t kPsh = 0x08;
constexpr uint8_t kAck = 0x10;
constexpr uint8_t kCwr = 0x80;
constexpr uint8_t kProtoTcp = 6;
constexpr uint8_t kProtoUdp = 17;
constexpr size_t kMaxIpLen = 65535;

uint16_t fold(uint64_t s) {
  s = (s & 0xffffffff) + (s >> 32);
  s = (s & 0xffffffff) + (s >> 32);
  s = (s & 0xffff) + (s >> 16);
  s = (s & 0xffff) + (s >> 16);
  s = (s & 0xffff) + (s >> 16);
  return static_cast<uint16_t>(s);
}

// Pseudo-header sum for `l4Len` bytes of `proto` in packet p.
uint16_t pseudoSum(const uint8_t* p, bool v6, uint8_t proto, size_t l4Len) {
  uint32_t extra = proto + static_cast<uint32_t>(l4Len);
  return v6 ? OnesSum({p + 8, 32}, extra) : OnesSum({p + 12, 8}, extra);
}

void setIPv4Checksum(uint8_t* p, size_t ihl) {
  p[10] = p[11] = 0;
  StoreBE16(p + 10, static_cast<uint16_t>(~OnesSum({p, ihl})));
}

}  // namespace

void VnetHdr::Encode(uint8_t out[kVnetHdrLen]) const {
  out[0] = flags;
  out[1] = gsoType;
  std::memcpy(out + 2, &hdrLen, 2);
  std::memcpy(out + 4, &gsoSize, 2);
  std::memcpy(out + 6, &csumStart, 2);
  std::memcpy(out + 8, &csumOffset, 2);
}

VnetHdr VnetHdr::Decode(const uint8_t in[kVnetHdrLen]) {
  VnetHdr h;
  h.flags = in[0];
  h.gsoType = in[1];
  std::memcpy(&h.hdrLen, in + 2, 2);
  std::memcpy(&h.gsoSize, in + 4, 2);
  std::memcpy(&h.csumStart, in + 6, 2);
  std::memcpy(&h.csumOffset, in + 8, 2);
  return h;
}

namespace {

// Summing host-order words and swapping at the end gives the sum of the
// big-endian words (the ones' complement sum commutes with byte swapping).
// The sum of host-order words with end-around carry, not folded.
uint64_t addCarry(uint64_t s, uint64_t w) {
  s += w;
  return s + (s < w);
}

uint64_t hostSum(const uint8_t* p, size_t n) {
  uint64_t s = 0;
  while (n >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    s = addCarry(s, w);
    p += 8;
    n -= 8;
  }
  if (n >= 4) {
    uint32_t w;
    std::memcpy(&w, p, 4);
    s = addCarry(s, w);
    p += 4;
    n -= 4;
  }
  if (n >= 2) {
    uint16_t w;
    std::memcpy(&w, p, 2);
    s = addCarry(s, w);
    p += 2;
    n -= 2;
  }
  if (n == 1) s = addCarry(s, std::endian::native == std::endian::little ? uint64_t{*p} : uint64_t{*p} << 8);
  return s;
}

uint16_t finish(uint64_t s, uint32_t initial) {
  uint16_t r = fold(s);
  if constexpr (std::endian::native == std::endian::little) r = static_cast<uint16_t>(r << 8 | r >> 8);
  return fold(uint64_t{r} + initial);
}

#if defined(__x86_64__)
// 64 bytes a step: the 16-bit words go to 32-bit lanes (even and odd words
// apart), two words per lane a step; the lanes are moved to the scalar sum
// long before 2^16 words could overflow one.
__attribute__((target("avx2"))) uint64_t hostSumAvx2(const uint8_t* p, size_t n) {
  const __m256i low = _mm256_set1_epi32(0xffff);
  uint64_t s = 0;
  while (n >= 64) {
    __m256i a = _mm256_setzero_si256(), b = _mm256_setzero_si256();
    for (size_t steps = std::min<size_t>(n / 64, 16383); steps > 0; --steps) {
      const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
      const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
      a = _mm256_add_epi32(a, _mm256_add_epi32(_mm256_and_si256(x, low), _mm256_and_si256(y, low)));
      b = _mm256_add_epi32(b, _mm256_add_epi32(_mm256_srli_epi32(x, 16), _mm256_srli_epi32(y, 16)));
      p += 64;
      n -= 64;
    }
    // Eight 32-bit lanes of each, widened to 64 bits and added up.
    const __m256i sum = _mm256_add_epi64(_mm256_add_epi64(_mm256_cvtepu32_epi64(_mm256_castsi256_si128(a)),
                                                          _mm256_cvtepu32_epi64(_mm256_extracti128_si256(a, 1))),
                                         _mm256_add_epi64(_mm256_cvtepu32_epi64(_mm256_castsi256_si128(b)),
                                                          _mm256_cvtepu32_epi64(_mm256_extracti128_si256(b, 1))));
    alignas(32) uint64_t lanes[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), sum);
    for (uint64_t l : lanes) s = addCarry(s, l);
  }
  return addCarry(s, hostSum(p, n));
}

// Below this the vector setup costs more than it saves.
constexpr size_t kAvx2From = 128;
// Also right when asked before this is initialised: the scalar sum.
const bool kHaveAvx2 = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}();
#endif

}  // namespace

uint16_t OnesSumScalar(std::span<const uint8_t> data, uint32_t initial) {
  return finish(hostSum(data.data(), data.size()), initial);
}

bool OnesSumAvx2Available() {
#if defined(__x86_64__)
  return kHaveAvx2;
#else
  return false;
#endif
}

uint16_t OnesSumAvx2(std::span<const uint8_t> data, uint32_t initial) {
#if defined(__x86_64__)
  if (kHaveAvx2) return finish(hostSumAvx2(data.data(), data.size()), initial);
#endif
  std::abort();
}

uint16_t OnesSum(std::span<const uint8_t> data, uint32_t initial) {
#if defined(__x86_64__)
  if (kHaveAvx2 && data.size() >= kAvx2From) return finish(hostSumAvx2(data.data(), data.size()), initial);
#endif
  return finish(hostSum(data.data(), data.size()), initial);
}

bool CompleteChecksum(const VnetHdr& hdr, std::span<uint8_t> pkt) {
  size_t start = hdr.csumStart;
  size_t at = start + hdr.csumOffset;
  if (at + 2 > pkt.size()) return false;
  auto c = static_cast<uint16_t>(~OnesSum(pkt.subspan(start)));
  // UDP sends a computed zero as all ones (zero means "no checksum").
  if (c == 0 && hdr.csumOffset == 6) c = 0xffff;
  StoreBE16(pkt.data() + at, c);
  return true;
}

bool ParseGso(const VnetHdr& hdr, std::span<const uint8_t> pkt, GsoPacket& g) {
  const uint8_t type = hdr.gsoType & ~kVnetGsoEcn;
  const uint8_t* p = pkt.data();
  const size_t len = pkt.size();
  g = GsoPacket{};
  if (hdr.gsoSize == 0 || len < 20) return false;
  g.udp = type == kVnetGsoUdpL4;
  const uint8_t proto = g.udp ? kProtoUdp : kProtoTcp;
  // UDP's type leaves the IP version to the packet.
  if (type == kVnetGsoTcpV4 || (g.udp && p[0] >> 4 == 4)) {
    if (p[0] >> 4 != 4) return false;
    g.ipHdrLen = size_t{p[0] & 15u} * 4;
    if (g.ipHdrLen < 20 || LoadBE16(p + 2) != len || (LoadBE16(p + 6) & 0x3fff) != 0 || p[9] != proto) return false;
    g.ipId = LoadBE16(p + 4);
  } else if (type == kVnetGsoTcpV6 || g.udp) {
    if (len < 40 || p[0] >> 4 != 6 || p[6] != proto || size_t{LoadBE16(p + 4)} + 40 != len) return false;
    g.v6 = true;
    g.ipHdrLen = 40;
  } else {
    return false;
  }
  const uint8_t* t = p + g.ipHdrLen;
  if (g.udp) {
    if (len < g.ipHdrLen + 8) return false;
    g.hdrLen = g.ipHdrLen + 8;
  } else {
    if (len < g.ipHdrLen + 20) return false;
    size_t thl = size_t{t[12]} / 16 * 4;
    if (thl < 20 || len < g.ipHdrLen + thl) return false;
    g.hdrLen = g.ipHdrLen + thl;
    g.seq = LoadBE32(t + 4);
    g.tcpFlags = t[13];
  }
  g.mss = hdr.gsoSize;
  g.payload = len - g.hdrLen;
  g.segments = g.payload == 0 ? 1 : (g.payload + g.mss - 1) / g.mss;
  return true;
}

size_t WriteSegment(const GsoPacket& g, std::span<const uint8_t> pkt, size_t i, std::span<uint8_t> dst) {
  assert(i < g.segments && (dst.data() != pkt.data() || i == 0));
  const size_t off = i * g.mss;
  const size_t n = std::min(g.mss, g.payload - off);
  const size_t total = g.hdrLen + n;
  if (dst.size() < total) return 0;
  uint8_t* d = dst.data();
  if (d != pkt.data()) {
    std::memcpy(d, pkt.data(), g.hdrLen);
    std::memcpy(d + g.hdrLen, pkt.data() + g.hdrLen + off, n);
  }
  if (g.v6) {
    StoreBE16(d + 4, static_cast<uint16_t>(total - 40));
  } else {
    StoreBE16(d + 2, static_cast<uint16_t>(total));
    StoreBE16(d + 4, static_cast<uint16_t>(g.ipId + i));
    setIPv4Checksum(d, g.ipHdrLen);
  }
  uint8_t* t = d + g.ipHdrLen;
  const size_t l4Len = total - g.ipHdrLen;
  if (g.udp) {
    StoreBE16(t + 4, static_cast<uint16_t>(l4Len));
    t[6] = t[7] = 0;
    auto c = static_cast<uint16_t>(~OnesSum({t, l4Len}, pseudoSum(d, g.v6, kProtoUdp, l4Len)));
    StoreBE16(t + 6, c == 0 ? 0xffff : c);  // zero would mean "no checksum"
    return total;
  }
  StoreBE32(t + 4, g.seq + static_cast<uint32_t>(off));
  uint8_t flags = g.tcpFlags;
  if (i + 1 < g.segments) flags &= static_cast<uint8_t>(~(kFin | kPsh));
  if (i > 0) flags &= static_cast<uint8_t>(~kCwr);
  t[13] = flags;
  t[16] = t[17] = 0;
  StoreBE16(t + 16, static_cast<uint16_t>(~OnesSum({t, l4Len}, pseudoSum(d, g.v6, kProtoTcp, l4Len))));
  return total;
}

// ---- coalescing ----

struct TcpCoalescer::Seg {
  enum Kind : uint8_t {
    kOther,  // not TCP: independent of every run
    kAddrs,  // IP whose transport we cannot see (fragments, extension headers)
    kTcp,    // a TCP segment we can identify but not merge
    kMergeable
  };
  Kind kind = kOther;
  bool v6 = false;
  uint16_t ipHdrLen = 0;
  uint16_t tcpHdrLen = 0;
  uint16_t payload = 0;
  uint16_t ipId = 0;  // IPv4
  uint32_t seq = 0;
  const uint8_t* p = nullptr;
};

struct TcpCoalescer::Run {
  uint16_t first;
  uint16_t last;
  uint16_t count;
  uint16_t gso;
  uint16_t nextId;  // IPv4: the identification the next member must carry
  uint32_t nextSeq;
  uint32_t total;
  bool open;
  bool psh;
};

size_t TcpCoalescer::Plan(std::span<const std::span<const uint8_t>> pkts, bool authenticated) {
  const size_t n = std::min(pkts.size(), kMaxBatch);
  pkts_ = pkts.first(n);
  Seg segs[kMaxBatch];
  Run runs[kMaxBatch];
  int16_t runOf[kMaxBatch];
  uint16_t next[kMaxBatch];
  size_t nRuns = 0;

  auto sameAddrs = [](const Seg& a, const Seg& b) {
    if (a.v6 != b.v6) return false;
    return a.v6 ? std::memcmp(a.p + 8, b.p + 8, 32) == 0 : std::memcmp(a.p + 12, b.p + 12, 8) == 0;
  };
  auto samePorts = [](const Seg& a, const Seg& b) { return std::memcmp(a.p + a.ipHdrLen, b.p + b.ipHdrLen, 4) == 0; };
  // Everything but sequence and sizes that must match for b to follow a in
  // one super-packet: the kernel will give every segment a's headers.
  auto sameHeaders = [](const Seg& a, const Seg& b) {
    if (a.tcpHdrLen != b.tcpHdrLen) return false;
    if (a.v6) {
      // version, traffic class, flow label; hop limit
      if (std::memcmp(a.p, b.p, 4) != 0 || a.p[7] != b.p[7]) return false;
    } else if (a.p[1] != b.p[1] || a.p[8] != b.p[8] || (a.p[6] & 0x40) != (b.p[6] & 0x40)) {
      return false;  // TOS, TTL, DF
    }
    const uint8_t* ta = a.p + a.ipHdrLen;
    const uint8_t* tb = b.p + b.ipHdrLen;
    // ack number, header length with the reserved bits, window, options
    return std::memcmp(ta + 8, tb + 8, 5) == 0 && std::memcmp(ta + 14, tb + 14, 2) == 0 &&
           std::memcmp(ta + 20, tb + 20, a.tcpHdrLen - 20u) == 0;
  };

  for (size_t i = 0; i < n; ++i) {
    Seg& s = segs[i];
    s = Seg{};
    runOf[i] = -1;
    const uint8_t* p = pkts_[i].data();
    const size_t len = pkts_[i].size();
    s.p = p;
    bool exact = false;  // consistent lengths, no options/fragments/extensions
    if (len >= 20 && p[0] >> 4 == 4) {
      size_t ihl = size_t{p[0] & 15u} * 4;
      if (ihl < 20 || len < ihl) continue;
      s.kind = Seg::kAddrs;
      if (p[9] != kProtoTcp) {
        s.kind = Seg::kOther;
        continue;
      }
      if ((LoadBE16(p + 6) & 0x3fff) != 0) continue;
      s.ipHdrLen = static_cast<uint16_t>(ihl);
      s.ipId = LoadBE16(p + 4);
      exact = ihl == 20 && LoadBE16(p + 2) == len && (authenticated || OnesSum({p, ihl}) == 0xffff);
    } else if (len >= 40 && p[0] >> 4 == 6) {
      s.v6 = true;
      s.kind = Seg::kAddrs;
      if (p[6] != kProtoTcp) {
        // UDP, ICMPv6 and the like need no ordering against TCP runs.
        if (p[6] == kProtoUdp || p[6] == 58) s.kind = Seg::kOther;
        continue;
      }
      s.ipHdrLen = 40;
      exact = size_t{LoadBE16(p + 4)} + 40 == len;
    } else {
      continue;
    }
    if (len < s.ipHdrLen + 20u) continue;
    const uint8_t* t = p + s.ipHdrLen;
    size_t thl = size_t{t[12]} / 16 * 4;
    if (thl < 20 || len < s.ipHdrLen + thl) continue;
    s.kind = Seg::kTcp;
    s.tcpHdrLen = static_cast<uint16_t>(thl);
    s.payload = static_cast<uint16_t>(len - s.ipHdrLen - thl);
    s.seq = LoadBE32(t + 4);
    const uint8_t flags = t[13];
    if (exact && s.payload > 0 && (flags & ~kPsh) == kAck &&
        (authenticated || OnesSum({t, len - s.ipHdrLen}, pseudoSum(p, s.v6, kProtoTcp, len - s.ipHdrLen)) == 0xffff)) {
      s.kind = Seg::kMergeable;
    }
  }

  for (size_t i = 0; i < n; ++i) {
    const Seg& s = segs[i];
    if (s.kind == Seg::kOther) continue;
    // At most one run per flow is open: close it if i cannot extend it, so
    // that nothing of the flow is written out of order.
    size_t r = nRuns;
    for (size_t k = 0; k < nRuns; ++k) {
      const Seg& f = segs[runs[k].first];
      if (!runs[k].open || !sameAddrs(f, s)) continue;
      if (s.kind == Seg::kAddrs) {
        runs[k].open = false;  // may belong to any flow between these hosts
      } else if (samePorts(f, s)) {
        r = k;
        break;
      }
    }
    if (r < nRuns) {
      Run& run = runs[r];
      const Seg& f = segs[run.first];
      // Segmentation numbers IPv4 members up from the first's ID, so only
      // IDs that go up by one come back as they were. (The kernel's own GRO
      // also merges equal IDs under DF and marks the result to keep them;
      // a vnet header has no such mark.)
      if (s.kind == Seg::kMergeable && s.seq == run.nextSeq && s.payload <= run.gso &&
          run.total + s.payload <= kMaxIpLen && (s.v6 || s.ipId == run.nextId) && sameHeaders(f, s)) {
        next[run.last] = static_cast<uint16_t>(i);
        run.last = static_cast<uint16_t>(i);
        run.count++;
        run.nextSeq += s.payload;
        run.nextId++;
        run.total += s.payload;
        run.psh = (s.p[s.ipHdrLen + 13] & kPsh) != 0;
        run.open = s.payload == run.gso && !run.psh;
        runOf[i] = static_cast<int16_t>(r);
        continue;
      }
      run.open = false;
    }
    if (s.kind != Seg::kMergeable) continue;
    bool psh = (s.p[s.ipHdrLen + 13] & kPsh) != 0;
    runs[nRuns] = Run{static_cast<uint16_t>(i),
                      static_cast<uint16_t>(i),
                      1,
                      s.payload,
                      static_cast<uint16_t>(s.ipId + 1),
                      s.seq + s.payload,
                      static_cast<uint32_t>(pkts_[i].size()),
                      !psh,
                      psh};
    runOf[i] = static_cast<int16_t>(nRuns++);
  }

  nItems_ = 0;
  size_t pos = 0;
  for (size_t i = 0; i < n; ++i) {
    Item& item = items_[nItems_];
    if (runOf[i] >= 0) {
      const Run& run = runs[runOf[i]];
      if (run.first != i) continue;
      item.start = static_cast<uint16_t>(pos);
      item.count = run.count;
      for (size_t j = run.first, c = 0; c < run.count; ++c, j = next[j]) {
        order_[pos++] = static_cast<uint16_t>(j);
      }
    } else {
      item.start = static_cast<uint16_t>(pos);
      item.count = 1;
      order_[pos++] = static_cast<uint16_t>(i);
    }
    item.vnet = VnetHdr{};
    item.headLen = 0;
    // A whole TCP segment (no fragment) whose bytes the AEAD proved: the
    // kernel need not sum it again.
    if (item.count == 1 && authenticated && segs[i].kind >= Seg::kTcp) item.vnet.flags = kVnetDataValid;
    if (item.count > 1) {
      const Run& run = runs[runOf[i]];
      const Seg& f = segs[i];
      const size_t ihl = f.ipHdrLen;
      item.headLen = static_cast<uint16_t>(ihl + f.tcpHdrLen);
      uint8_t* h = item.head;
      std::memcpy(h, f.p, item.headLen);
      if (f.v6) {
        StoreBE16(h + 4, static_cast<uint16_t>(run.total - 40));
      } else {
        StoreBE16(h + 2, static_cast<uint16_t>(run.total));
        setIPv4Checksum(h, ihl);
      }
      if (run.psh) h[ihl + 13] |= kPsh;
      // Checksum-partial: the field holds the pseudo-header sum, the kernel
      // adds the rest.
      StoreBE16(h + ihl + 16, pseudoSum(h, f.v6, kProtoTcp, run.total - ihl));
      item.vnet.flags = kVnetNeedsCsum;
      item.vnet.gsoType = f.v6 ? kVnetGsoTcpV6 : kVnetGsoTcpV4;
      item.vnet.hdrLen = item.headLen;
      item.vnet.gsoSize = run.gso;
      item.vnet.csumStart = static_cast<uint16_t>(ihl);
      item.vnet.csumOffset = 16;
    }
    item.vnet.Encode(item.vnetBytes);
    nItems_++;
  }
  return n;
}

size_t TcpCoalescer::Gather(size_t k, iovec* iov) const {
  const Item& item = items_[k];
  iov[0] = {const_cast<uint8_t*>(item.vnetBytes), kVnetHdrLen};
  auto whole = pkts_[order_[item.start]];
  if (item.count == 1) {
    iov[1] = {const_cast<uint8_t*>(whole.data()), whole.size()};
    return 2;
  }
  iov[1] = {const_cast<uint8_t*>(item.head), item.headLen};
  size_t c = 2;
  for (size_t m = 0; m < item.count; ++m) {
    auto pkt = pkts_[order_[item.start + m]];
    iov[c++] = {const_cast<uint8_t*>(pkt.data() + item.headLen), pkt.size() - item.headLen};
  }
  return c;
}

}  // namespace vl::wireguard
