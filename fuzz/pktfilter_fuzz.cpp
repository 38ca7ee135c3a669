// Packets from a peer and from the host through the user-space packet filter:
// the decoder, the connection trackers and the rules together. One filter is
// built once per process over a fake tunnel interface, with connection
// tracking on, peer rules (TCP 22 from one peer, ICMP from every peer, UDP
// denied from that peer) and a UDP hook for the in-tunnel DNS address, on a
// fake clock (the filter's log queue runs on the system clock). Each input is a series of packets, each handed to
// FilterInbound or FilterOutbound as bytes the filter may rewrite, with the
// clock moved on between them now and then (the trackers' sweeps run).
//
// Input: records of one byte (bit 0: outbound; bit 1: move the clock on by
// the byte's upper six bits in seconds first), two bytes of length and the
// packet's bytes.
//
// Checks: an inbound packet the decoder refuses is dropped; an outbound
// packet is dropped only when the hook takes it.
#include <algorithm>
#include <mutex>

#include "agent/pktfilter/packet/packet.h"
#include "agent/pktfilter/userspace/userspace.h"
#include "fuzz/driver/fuzz.h"
#include "platform/core/clock.h"
#include "platform/logging/logging.h"

using namespace vl;
using namespace vl::pktfilter;

namespace {

constexpr std::array<uint8_t, 4> kTunnel = {100, 64, 0, 1};
constexpr std::array<uint8_t, 4> kPeer = {100, 64, 0, 2};
constexpr std::array<uint8_t, 4> kOther = {100, 64, 0, 3};
constexpr std::array<uint8_t, 4> kDNS = {100, 64, 255, 254};

class Tunnel final : public userspace::IFaceMapper {
 public:
  tunnel::device::Address Address() const override {
    return {IPAddr::V4(100, 64, 0, 1), Prefix(IPAddr::V4(100, 64, 0, 0), 16)};
  }
  bool HasWGDevice() const override { return false; }
  Result<void> SetFilter(std::shared_ptr<tunnel::device::PacketFilter>) override { return {}; }
  bool IsUserspaceBind() const override { return true; }
};

struct World {
  FakeClock clock;
  std::shared_ptr<userspace::Manager> filter;
  std::mutex mu;  // one input at a time

  World() {
    // Peers' packets that do not fit their flow are logged at warn level;
    // a run would print little else.
    logging::SetLevel(logging::Level::Error);
    userspace::Options o;
    o.clock = &clock;  // the trackers' sweeps
    o.logger = logqueue::Logger::NewFromProcessLogger();
    o.lookupEnv = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
    o.interfaces = [] { return Result<std::vector<userspace::InterfaceAddrs>>(std::vector<userspace::InterfaceAddrs>{}); };
    auto made = userspace::Manager::New(std::make_shared<Tunnel>(), std::move(o));
    if (!made) {
      std::fprintf(stderr, "cannot build the filter: %s\n", made.error().Message().c_str());
      std::abort();
    }
    filter = *made;
    const IPAddr peer = IPAddr::V4(100, 64, 0, 2);
    bool ok = filter->AddPeerFiltering("ssh", peer, "tcp", std::nullopt, rules::NewPort({22}).value(),
                                       rules::Action::Accept, "")
                  .has_value();
    ok &= filter->AddPeerFiltering("ping", IPAddr::V4(0, 0, 0, 0), "icmp", std::nullopt, std::nullopt,
                                   rules::Action::Accept, "")
              .has_value();
    ok &= filter->AddPeerFiltering("no-udp", peer, "udp", std::nullopt, std::nullopt, rules::Action::Drop, "")
              .has_value();
    filter->AddUDPPacketHook(false, IPAddr::V4(100, 64, 255, 254), 53, [](std::span<const uint8_t>) { return true; });
    if (!ok) {
      std::fprintf(stderr, "cannot add the rules\n");
      std::abort();
    }
  }
  ~World() { (void)filter->Close(nullptr); }
};

World& world() {
  static World w;
  return w;
}

bool takenByHook(std::span<const uint8_t> pkt) {
  packet::Decoded d;
  if (packet::Decode(pkt, d) != packet::DecodeError::None) return false;
  if (d.Transport != packet::Layer::UDP) return false;
  return std::equal(kDNS.begin(), kDNS.end(), d.IP.DstBytes()) && d.UDP.DstPort() == 53;
}

bool decodes(std::span<const uint8_t> pkt) {
  packet::Decoded d;
  return packet::Decode(pkt, d) == packet::DecodeError::None;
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
  const auto echo = packet::BuildICMPv4(out, {8, 0, 7, 1}, Bytes("ping"));
  const auto reply = packet::BuildICMPv4(in, {0, 0, 7, 1}, Bytes("ping"));
  const auto unreachable = packet::BuildICMPv4(other, {3, 3, 0, 0}, std::span(synOut).first(28));
  const auto udpOut = packet::BuildUDP(out, {5353, 53}, Bytes("query"));
  const auto udpIn = packet::BuildUDP(in, {53, 5353}, Bytes("answer"));
  const auto dns = packet::BuildUDP({kTunnel, kDNS}, {5353, 53}, Bytes("query"));
  IPv4Fields frag = in;
  frag.Flags = 1;  // more fragments
  frag.ID = 99;
  const auto fragment = packet::BuildIPv4(frag, 17, Bytes("fragment"));
  const auto routed = packet::BuildUDP({kPeer, {10, 1, 2, 3}}, {1000, 2000}, Bytes("routed"));
  const auto gre = packet::BuildIPv4(in, 47, Bytes("gre"));

  std::vector<std::vector<uint8_t>> seeds;
  auto series = [&](std::initializer_list<std::vector<uint8_t>> recs) {
    std::vector<uint8_t> s;
    for (const auto& r : recs) s.insert(s.end(), r.begin(), r.end());
    seeds.push_back(std::move(s));
  };
  series({record(0, syn), record(0, ack)});
  series({record(1, synOut), record(0, synAckIn), record(0, finIn), record(2 | (60 << 2), finIn)});
  series({record(1, echo), record(0, reply), record(0, unreachable)});
  series({record(1, udpOut), record(0, udpIn), record(2 | (31 << 2), udpIn), record(1, dns)});
  series({record(0, fragment), record(0, routed), record(0, gre)});
  series({record(0, std::vector<uint8_t>(syn.begin(), syn.begin() + 30))});
  return seeds;
}

}  // namespace vl::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  World& w = world();
  std::lock_guard l(w.mu);
  vl::fuzz::Reader in(data, size);
  std::vector<uint8_t> buf;
  while (!in.Empty()) {
    const uint8_t op = in.Byte();
    const size_t len = in.U16();
    const auto bytes = in.Take(len);
    if (op & 2) w.clock.Advance(std::chrono::seconds(op >> 2));
    buf.assign(bytes.begin(), bytes.end());
    if (op & 1) {
      const bool hook = takenByHook(buf);
      const bool dropped = w.filter->FilterOutbound(buf, buf.size());
      VL_FUZZ_CHECK(dropped == hook);
    } else {
      const bool valid = decodes(buf);
      const bool dropped = w.filter->FilterInbound(buf, buf.size());
      VL_FUZZ_CHECK(valid || dropped);
    }
  }
  return 0;
}
