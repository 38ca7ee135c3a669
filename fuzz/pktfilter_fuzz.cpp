// Packets from a peer and from the host through the user-space packet filter:
// the decoder, the connection trackers and the rules together. Each input
// gets a filter of its own (a finding replays from its file alone) over a
// fake tunnel interface, on a fake clock, with connection tracking on, peer
// rules (TCP 22 and a port range from given peers, ICMP from every peer, UDP
// denied from one peer), routing on through a fake host forwarder with route
// rules (a prefix, a drop rule, a named set with members), an internal DNAT
// mapping, and UDP hooks in both directions (the in-tunnel DNS address
// outbound, one local port inbound). The filter's log runs at trace level
// into a sink, so every line a packet can cause is formatted.
//
// Input: records of one byte (bit 0: outbound; bit 1: move the clock on by
// the byte's upper six bits in seconds first, so the trackers' sweeps run),
// two bytes of length and the packet's bytes.
//
// Checks, per packet:
// - an inbound packet the decoder refuses is dropped; an outbound packet is
//   dropped only when the hook takes it;
// - a packet that passes keeps valid checksums valid (IPv4 header and, for
//   a whole unfragmented packet, TCP, UDP or ICMP; a UDP checksum of zero
//   stays zero): the DNAT rewrite updates them;
// - allocation: a packet the filter drops, or one it cannot decode, takes
//   nothing from the heap; any other packet at most a new flow's worth (the
//   tables grow per flow, not per packet).
#include <algorithm>
#include <atomic>

#include "agent/pktfilter/packet/packet.h"
#include "agent/pktfilter/userspace/userspace.h"
#include "fuzz/driver/fuzz.h"
#include "platform/core/clock.h"
#include "platform/logging/logging.h"
#include "testing/alloccount/alloccount.h"

using namespace vl;
using namespace vl::pktfilter;

namespace {

constexpr std::array<uint8_t, 4> kTunnel = {100, 64, 0, 1};
constexpr std::array<uint8_t, 4> kPeer = {100, 64, 0, 2};
constexpr std::array<uint8_t, 4> kOther = {100, 64, 0, 3};
constexpr std::array<uint8_t, 4> kDNS = {100, 64, 255, 254};
constexpr std::array<uint8_t, 4> kDNATOriginal = {100, 64, 0, 5};
constexpr std::array<uint8_t, 4> kDNATTarget = {10, 9, 9, 9};
constexpr uint16_t kInboundHookPort = 5353;

// What one packet may take from the heap when it opens a flow: the record,
// its table entry and a table that grows; for a peer's first flow, also the
// peer's entry in the table of flows per peer and that table's growth.
constexpr uint64_t kFlowAllocations = 5;

IPAddr v4(std::array<uint8_t, 4> a) {
  return IPAddr::V4(a[0], a[1], a[2], a[3]);
}

class Tunnel final : public userspace::IFaceMapper {
 public:
  tunnel::device::Address Address() const override {
    return {v4(kTunnel), Prefix(IPAddr::V4(100, 64, 0, 0), 16)};
  }
  bool HasWGDevice() const override { return true; }
  Result<void> SetFilter(std::shared_ptr<tunnel::device::PacketFilter>) override { return {}; }
  bool IsUserspaceBind() const override { return true; }
};

// Takes routed packets and forgets them.
class Forwarder final : public userspace::Forwarder {
 public:
  Result<void> InjectIncomingPacket(std::span<const uint8_t>) override { return {}; }
  void RegisterRuleID(const IPAddr&, const IPAddr&, uint16_t, uint16_t, std::string_view) override {}
  void DeleteRuleID(const IPAddr&, const IPAddr&, uint16_t, uint16_t) override {}
  void Stop() override {}
};

// One log for the process: formatting happens on its writer thread, which
// the allocation check (this thread only) leaves out.
std::shared_ptr<logqueue::Logger> sharedLog() {
  // The process log gets a line per filter closed (the host firewall).
  logging::SetLevel(logging::Level::Error);
  static auto log =
      std::make_shared<logqueue::Logger>([](std::string_view) {}, logqueue::Level::Trace, SystemClock::Get());
  return log;
}

#define CHECK_OK(expr)                                                                     \
  do {                                                                                     \
    if (auto r_ = (expr); !r_) {                                                           \
      std::fprintf(stderr, "%s: %s\n", #expr, r_.error().Message().c_str());               \
      std::abort();                                                                        \
    }                                                                                      \
  } while (0)

struct World {
  FakeClock clock;
  std::shared_ptr<userspace::Manager> filter;

  World() {
    userspace::Options o;
    o.clock = &clock;
    o.logger = sharedLog();
    o.lookupEnv = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
    o.interfaces = [] { return Result<std::vector<userspace::InterfaceAddrs>>(std::vector<userspace::InterfaceAddrs>{}); };
    o.forwarders = [](userspace::IFaceMapper&, std::shared_ptr<logqueue::Logger>, std::shared_ptr<flowlog::FlowLogger>,
                      bool) -> Result<std::shared_ptr<userspace::Forwarder>> {
      return std::shared_ptr<userspace::Forwarder>(std::make_shared<Forwarder>());
    };
    auto made = userspace::Manager::New(std::make_shared<Tunnel>(), std::move(o));
    CHECK_OK(made);
    filter = *made;
    userspace::Manager& f = *filter;
    using rules::Action;
    const IPAddr any = IPAddr::V4(0, 0, 0, 0);
    CHECK_OK(f.AddPeerFiltering("ssh", v4(kPeer), "tcp", std::nullopt, rules::NewPort({22}).value(), Action::Accept, ""));
    CHECK_OK(f.AddPeerFiltering("web", v4(kOther), "tcp", std::nullopt, rules::Port{true, {8000, 8100}},
                                Action::Accept, ""));
    CHECK_OK(f.AddPeerFiltering("ping", any, "icmp", std::nullopt, std::nullopt, Action::Accept, ""));
    CHECK_OK(f.AddPeerFiltering("no-udp", v4(kPeer), "udp", std::nullopt, std::nullopt, Action::Drop, ""));
    CHECK_OK(f.AddPeerFiltering("dns-replies", any, "udp", rules::NewPort({53}).value(), std::nullopt,
                                Action::Accept, ""));

    CHECK_OK(f.EnableRouting());
    const std::vector<Prefix> overlay = {Prefix(IPAddr::V4(100, 64, 0, 0), 16)};
    CHECK_OK(f.AddRouteFiltering("https", overlay, rules::Network{{}, Prefix(IPAddr::V4(10, 1, 0, 0), 16)}, "tcp",
                                 std::nullopt, rules::NewPort({443}).value(), Action::Accept));
    CHECK_OK(f.AddRouteFiltering("no-udp-lab", {Prefix(v4(kPeer), 32)},
                                 rules::Network{{}, Prefix(IPAddr::V4(10, 1, 2, 0), 24)}, "udp", std::nullopt,
                                 std::nullopt, Action::Drop));
    const rules::Set set({1, 2, 3, 4}, "lab.example");
    CHECK_OK(f.AddRouteFiltering("lab", overlay, rules::Network{set, {}}, "all", std::nullopt, std::nullopt,
                                 Action::Accept));
    CHECK_OK(f.UpdateSet(set, {Prefix(IPAddr::V4(10, 2, 0, 0), 24)}));

    CHECK_OK(f.AddInternalDNATMapping(v4(kDNATOriginal), v4(kDNATTarget)));
    f.AddUDPPacketHook(false, v4(kDNS), 53, [](std::span<const uint8_t>, bool) { return true; });
    f.AddUDPPacketHook(true, v4(kTunnel), kInboundHookPort, [](std::span<const uint8_t>, bool) { return true; });
  }
  ~World() { (void)filter->Close(nullptr); }
};

bool takenByHook(std::span<const uint8_t> pkt) {
  packet::Decoded d;
  if (packet::Decode(pkt, d) != packet::DecodeError::None) return false;
  if (d.Transport != packet::Layer::UDP) return false;
  return std::equal(kDNS.begin(), kDNS.end(), d.IP.DstBytes()) && d.UDP.DstPort() == 53;
}

// Which of a packet's checksums verify.
struct Sums {
  bool ip = false;
  bool transport = false;
  bool noUDPChecksum = false;
};

Sums checksums(std::span<const uint8_t> pkt) {
  Sums s;
  packet::Decoded d;
  if (packet::Decode(pkt, d) != packet::DecodeError::None) return s;
  s.ip = packet::OnesSum(pkt.first(d.IPHeaderLen)) == 0xffff;
  const size_t total = d.IP.TotalLength();
  if (d.Layers < 2 || d.IP.IsFragment() || total > pkt.size() || total < d.IPHeaderLen) return s;
  const auto segment = pkt.subspan(d.IPHeaderLen, total - d.IPHeaderLen);
  switch (d.Transport) {
    case packet::Layer::UDP:
      if (d.UDP.Checksum() == 0) {
        s.noUDPChecksum = true;
        return s;
      }
      [[fallthrough]];
    case packet::Layer::TCP: {
      const uint8_t pseudo[4] = {0, d.IP.Protocol(), static_cast<uint8_t>(segment.size() >> 8),
                                 static_cast<uint8_t>(segment.size())};
      uint32_t sum = packet::OnesSum(std::span(d.IP.SrcBytes(), 8));
      sum = packet::OnesSum(pseudo, sum);
      s.transport = packet::OnesSum(segment, sum) == 0xffff;
      return s;
    }
    case packet::Layer::ICMPv4:
      s.transport = packet::OnesSum(segment) == 0xffff;
      return s;
    default:
      return s;
  }
}

std::vector<uint8_t> record(uint8_t op, const std::vector<uint8_t>& pkt) {
  std::vector<uint8_t> out{op, static_cast<uint8_t>(pkt.size() >> 8), static_cast<uint8_t>(pkt.size())};
  out.insert(out.end(), pkt.begin(), pkt.end());
  return out;
}

}  // namespace

namespace vl::fuzz {

std::vector<std::vector<uint8_t>> Seeds() {
  using packet::IPv4Fields;
  const IPv4Fields in{kPeer, kTunnel}, out{kTunnel, kPeer}, other{kOther, kTunnel};
  const auto syn = packet::BuildTCP(in, {40000, 22, 1, 0, packet::kTCPSyn, 65535});
  const auto ack = packet::BuildTCP(in, {40000, 22, 2, 1, packet::kTCPAck, 65535}, Bytes("hello"));
  const auto synOut = packet::BuildTCP(out, {41000, 80, 7, 0, packet::kTCPSyn, 65535});
  const auto synAckIn = packet::BuildTCP(in, {80, 41000, 9, 8, packet::kTCPSyn | packet::kTCPAck, 65535});
  const auto finIn = packet::BuildTCP(in, {80, 41000, 10, 8, packet::kTCPFin | packet::kTCPAck, 65535});
  const auto web = packet::BuildTCP(other, {42000, 8080, 1, 0, packet::kTCPSyn, 65535});
  const auto echo = packet::BuildICMPv4(out, {8, 0, 7, 1}, Bytes("ping"));
  const auto reply = packet::BuildICMPv4(in, {0, 0, 7, 1}, Bytes("ping"));
  const auto unreachable = packet::BuildICMPv4(other, {3, 3, 0, 0}, std::span(synOut).first(28));
  const auto udpOut = packet::BuildUDP(out, {5353, 53}, Bytes("query"));
  const auto udpIn = packet::BuildUDP(in, {53, 5353}, Bytes("answer"));
  const auto dns = packet::BuildUDP({kTunnel, kDNS}, {5353, 53}, Bytes("query"));
  const auto hooked = packet::BuildUDP(other, {1234, kInboundHookPort}, Bytes("mdns"));
  // Address translation: out to the mapped address, the reply from its target.
  const auto natOut = packet::BuildTCP({kTunnel, kDNATOriginal}, {43000, 80, 1, 0, packet::kTCPSyn, 65535});
  const auto natIn =
      packet::BuildTCP({kDNATTarget, kTunnel}, {80, 43000, 5, 2, packet::kTCPSyn | packet::kTCPAck, 65535});
  const auto natUDPOut = packet::BuildUDP({kTunnel, kDNATOriginal}, {6000, 7000}, Bytes("nat"));
  const auto natPing = packet::BuildICMPv4({kTunnel, kDNATOriginal}, {8, 0, 9, 1}, Bytes("nat"));
  // Routed: allowed by prefix, by set member, denied by a drop rule, into
  // the tunnel's own network.
  const auto routedHTTPS = packet::BuildTCP({kPeer, {10, 1, 0, 7}}, {44000, 443, 1, 0, packet::kTCPSyn, 65535});
  const auto routedSet = packet::BuildUDP({kOther, {10, 2, 0, 9}}, {1000, 2000}, Bytes("routed"));
  const auto routedDenied = packet::BuildUDP({kPeer, {10, 1, 2, 3}}, {1000, 2000}, Bytes("routed"));
  const auto routedOverlay = packet::BuildUDP({kPeer, {100, 64, 0, 9}}, {1000, 2000}, Bytes("routed"));
  IPv4Fields frag = in;
  frag.Flags = packet::kIPv4MoreFragments;
  frag.ID = 99;
  const auto fragment = packet::BuildIPv4(frag, packet::kProtoUDP, Bytes("fragment"));
  frag.Flags = 0;
  frag.FragOffset = 3;
  const auto laterFragment = packet::BuildIPv4(frag, packet::kProtoUDP, Bytes("fragment"));
  const auto gre = packet::BuildIPv4(in, 47, Bytes("gre"));
  auto badIHL = syn;
  badIHL[0] = 0x4f;

  std::vector<std::vector<uint8_t>> seeds;
  auto series = [&](std::initializer_list<std::vector<uint8_t>> recs) {
    std::vector<uint8_t> s;
    for (const auto& r : recs) s.insert(s.end(), r.begin(), r.end());
    seeds.push_back(std::move(s));
  };
  series({record(0, syn), record(0, ack), record(0, web)});
  series({record(1, synOut), record(0, synAckIn), record(0, finIn), record(2 | (60 << 2), finIn)});
  series({record(1, echo), record(0, reply), record(0, unreachable)});
  series({record(1, udpOut), record(0, udpIn), record(2 | (31 << 2), udpIn), record(1, dns), record(0, hooked)});
  series({record(1, natOut), record(0, natIn), record(1, natUDPOut), record(1, natPing)});
  series({record(0, routedHTTPS), record(0, routedSet), record(0, routedDenied), record(0, routedOverlay)});
  series({record(0, fragment), record(0, laterFragment), record(0, gre)});
  series({record(0, std::vector<uint8_t>(syn.begin(), syn.begin() + 30)), record(0, badIHL), record(1, badIHL)});
  return seeds;
}

}  // namespace vl::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  World w;
  vl::fuzz::Reader in(data, size);
  std::vector<uint8_t> buf;
  buf.reserve(65536);
  while (!in.Empty()) {
    const uint8_t op = in.Byte();
    const size_t len = in.U16();
    const auto bytes = in.Take(len);
    if (op & 2) w.clock.Advance(std::chrono::seconds(op >> 2));
    buf.assign(bytes.begin(), bytes.end());
    packet::Decoded d;
    const bool decodes = packet::Decode(buf, d) == packet::DecodeError::None;
    const bool hook = takenByHook(buf);
    const Sums before = checksums(buf);

    alloccount::StartThisThread();
    const bool dropped = (op & 1) ? w.filter->FilterOutbound(buf, buf.size()) : w.filter->FilterInbound(buf, buf.size());
    const uint64_t allocations = alloccount::StopThisThread();

    if (op & 1) {
      VL_FUZZ_CHECK(dropped == hook);
    } else {
      VL_FUZZ_CHECK(decodes || dropped);
    }
    if (dropped || !decodes) {
      VL_FUZZ_CHECK(allocations == 0);
    } else {
      VL_FUZZ_CHECK(allocations <= kFlowAllocations);
      const Sums after = checksums(buf);
      VL_FUZZ_CHECK(!before.ip || after.ip);
      VL_FUZZ_CHECK(!before.transport || after.transport);
      VL_FUZZ_CHECK(before.noUDPChecksum == after.noUDPChecksum);
    }
  }
  return 0;
}
