// Packets from peers through the host forwarder's UDP and ICMP sides, with
// real host sockets. Every packet is addressed to this device's tunnel
// address in the user-space stack mode, so whatever the input, the host
// sockets only reach 127.0.0.1 (a raw ICMP socket needs root; without it the
// ICMP side reports packets as not handled).
//
// Input: records of one byte (bit 0: move the fake clock on by the byte's
// upper seven bits in seconds first, so idle flows are reaped and echoes time
// out), two bytes of length and the packet's bytes.
//
// Checks, per input, after both sides have stopped:
// - every UDP flow that started has ended exactly once;
// - every ICMP end event belongs to a started request;
// - every packet sent towards a peer is a whole IPv4 packet with a valid
//   header checksum, from the tunnel address.
#include <map>

#include "agent/hostfwd/flow/testing/recorder.h"
#include "agent/hostfwd/icmp/icmp.h"
#include "agent/hostfwd/udp/udp.h"
#include "fuzz/driver/fuzz.h"

using namespace vl;
using namespace vl::hostfwd;
namespace pkt = vl::pktfilter::packet;

namespace {

constexpr std::array<uint8_t, 4> kTunnel = {100, 64, 0, 1};
constexpr std::array<uint8_t, 4> kPeer = {100, 64, 0, 2};

void record(std::vector<uint8_t>& out, uint8_t op, const std::vector<uint8_t>& p) {
  out.push_back(op);
  out.push_back(static_cast<uint8_t>(p.size() >> 8));
  out.push_back(static_cast<uint8_t>(p.size()));
  out.insert(out.end(), p.begin(), p.end());
}

}  // namespace

std::vector<std::vector<uint8_t>> vl::fuzz::Seeds() {
  const pkt::IPv4Fields in{kPeer, kTunnel};
  const auto query = pkt::BuildUDP(in, {5300, 53}, Bytes("query"));
  const auto other = pkt::BuildUDP(in, {5301, 9}, Bytes("discard"));
  const auto echo = pkt::BuildICMPv4(in, {8, 0, 7, 1}, Bytes("ping"));
  const auto reply = pkt::BuildICMPv4(in, {0, 0, 7, 1}, Bytes("ping"));
  const auto timestamp = pkt::BuildICMPv4(in, {13, 0, 7, 2}, Bytes("0123456789ab"));
  std::vector<uint8_t> flows;
  record(flows, 0, query);
  record(flows, 0, query);
  record(flows, 0, other);
  record(flows, 1 | (61 << 1), query);
  std::vector<uint8_t> icmp;
  record(icmp, 0, echo);
  record(icmp, 0, reply);
  record(icmp, 0, timestamp);
  record(icmp, 1 | (6 << 1), echo);
  return {flows, icmp};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FakeClock clock;
  testing::Recorder udpRec, icmpRec;
  auto services = [&](testing::Recorder& rec) {
    Services s = rec.Make(&clock);
    s.deviceIP = CompactIP::V4(kTunnel[0], kTunnel[1], kTunnel[2], kTunnel[3]);
    s.netstack = true;
    return s;
  };
  udp::UDPRelay udpRelay(services(udpRec));
  icmp::ICMPRelay icmpRelay(services(icmpRec), icmp::Timings{.echoTimeout = std::chrono::seconds(5), .maxPending = 4});

  vl::fuzz::Reader in(data, size);
  std::vector<uint8_t> buf;
  while (!in.Empty()) {
    const uint8_t op = in.Byte();
    const auto bytes = in.Take(in.U16());
    if (op & 1) clock.Advance(std::chrono::seconds(op >> 1));
    buf.assign(bytes.begin(), bytes.end());
    // Whatever the input says, the host only ever reaches its loopback.
    if (buf.size() >= pkt::kIPv4MinHeader) std::copy(kTunnel.begin(), kTunnel.end(), buf.begin() + 16);
    pkt::Decoded d;
    if (pkt::Decode(buf, d) != pkt::DecodeError::None) continue;
    if (d.Transport == pkt::Layer::UDP) udpRelay.Serve(buf, d);
    if (d.Transport == pkt::Layer::ICMPv4) (void)icmpRelay.Serve(buf, d);
  }
  udpRelay.Stop();
  icmpRelay.Stop();

  std::map<flowlog::UUID, int> udpFlows;
  for (const auto& e : udpRec.Events()) udpFlows[e.Event.FlowID] += e.Event.Type == flowlog::Type::Start ? 1 : 10;
  for (const auto& [id, n] : udpFlows) VL_FUZZ_CHECK(n == 11);
  std::map<flowlog::UUID, int> icmpFlows;
  for (const auto& e : icmpRec.Events()) {
    if (e.Event.Type == flowlog::Type::Start) {
      icmpFlows[e.Event.FlowID] = 1;
    } else {
      VL_FUZZ_CHECK(icmpFlows[e.Event.FlowID]++ == 1);
    }
  }
  for (const testing::Recorder* rec : {&udpRec, &icmpRec}) {
    for (const auto& p : rec->Packets()) {
      pkt::Decoded d;
      VL_FUZZ_CHECK(pkt::Decode(p, d) == pkt::DecodeError::None);
      VL_FUZZ_CHECK(d.IP.TotalLength() == p.size());
      VL_FUZZ_CHECK(pkt::ChecksumIPv4Header(std::span<const uint8_t>(p).first(20)) == d.IP.Checksum());
      VL_FUZZ_CHECK(std::equal(kTunnel.begin(), kTunnel.end(), d.IP.SrcBytes()));
    }
  }
  return 0;
}
