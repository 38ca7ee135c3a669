// vl-pktfilter-bench [Google Benchmark flags]: packets per second through
// the packet filter's FilterInbound on one core, side by side in one run:
//   - a reply of an established TCP flow (the tracker's fast path; the
//     filter holds 500 peer rules over 200 peers that it never looks at);
//   - a packet no rule accepts (rules looked at, a drop event made);
//   - an established flow's reply and a bare decode of the same packet, as
//     the floor the filter is measured against.
// The filter runs with its production defaults except for fixed local
// addresses and environment (nothing is read from the host).
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "agent/pktfilter/userspace/fake_iface.h"
#include "agent/pktfilter/userspace/userspace.h"

using namespace vl;
using namespace vl::pktfilter;
using namespace vl::pktfilter::userspace;

namespace {

std::shared_ptr<Manager> newFilter() {
  Options o;
  o.lookupEnv = [](std::string_view) { return std::optional<std::string>(); };
  o.interfaces = [] { return Result<std::vector<InterfaceAddrs>>{}; };
  auto m = Manager::New(std::make_shared<testing::FakeIFace>(), std::move(o));
  if (!m) std::abort();
  // 500 rules over 200 peers, none for the benchmark's peer.
  for (int i = 0; i < 500; ++i) {
    const IPAddr peer = IPAddr::V4(100, 64, static_cast<uint8_t>(10 + i % 200 / 100), static_cast<uint8_t>(i % 100));
    (void)(*m)->AddPeerFiltering("rule", peer, "tcp", std::nullopt, rules::Port{false, {static_cast<uint16_t>(i)}},
                                 rules::Action::Accept, "");
  }
  return *m;
}

const packet::IPv4Fields kOut{.Src = {100, 64, 0, 1}, .Dst = {100, 64, 0, 2}};
const packet::IPv4Fields kIn{.Src = {100, 64, 0, 2}, .Dst = {100, 64, 0, 1}};
const std::vector<uint8_t> kPayload(1200, 0x61);

void BM_EstablishedInbound(benchmark::State& state) {
  auto f = newFilter();
  auto syn = packet::BuildTCP(kOut, {.SrcPort = 50000, .DstPort = 443, .Flags = packet::kTCPSyn}, {});
  auto synAck = packet::BuildTCP(kIn, {.SrcPort = 443, .DstPort = 50000, .Flags = packet::kTCPSyn | packet::kTCPAck}, {});
  auto ack = packet::BuildTCP(kOut, {.SrcPort = 50000, .DstPort = 443, .Flags = packet::kTCPAck}, {});
  f->FilterOutbound(syn, syn.size());
  f->FilterInbound(synAck, synAck.size());
  f->FilterOutbound(ack, ack.size());
  auto data = packet::BuildTCP(kIn, {.SrcPort = 443, .DstPort = 50000, .Flags = packet::kTCPAck}, kPayload);
  for (auto _ : state) {
    benchmark::DoNotOptimize(f->FilterInbound(data, data.size()));
  }
  state.SetItemsProcessed(state.iterations());
  (void)f->Close(nullptr);
}
BENCHMARK(BM_EstablishedInbound);

void BM_DeniedInbound(benchmark::State& state) {
  auto f = newFilter();
  auto syn = packet::BuildTCP(kIn, {.SrcPort = 40000, .DstPort = 80, .Flags = packet::kTCPSyn}, {});
  for (auto _ : state) {
    benchmark::DoNotOptimize(f->FilterInbound(syn, syn.size()));
  }
  state.SetItemsProcessed(state.iterations());
  (void)f->Close(nullptr);
}
BENCHMARK(BM_DeniedInbound);

void BM_DecodeOnly(benchmark::State& state) {
  auto data = packet::BuildTCP(kIn, {.SrcPort = 443, .DstPort = 50000, .Flags = packet::kTCPAck}, kPayload);
  packet::Decoded d;
  for (auto _ : state) {
    benchmark::DoNotOptimize(packet::Decode(data, d));
    benchmark::DoNotOptimize(d);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeOnly);

}  // namespace

BENCHMARK_MAIN();
