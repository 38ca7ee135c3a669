// vl-synflood-bench [--seconds N] [--rate R]: the heap the packet filter
// holds while one peer floods it with SYNs (default 50,000 a second for 30
// seconds, each SYN a new flow: changing source and destination ports, all
// accepted by a rule), then 90 seconds of silence. Time is simulated (the
// filter's clock is a FakeClock advanced 1 ms per R/1000 SYNs), so the
// figures do not depend on the machine's speed; memory is the allocator's
// bytes in use (mallinfo2), measured before the filter is made and then
// every 5 simulated seconds. Prints one line per reading and the peak. Not a
// test; needs no root. Build an optimised tree, e.g.
//   cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release && ninja -C build-rel vl_synflood_bench
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "agent/pktfilter/userspace/fake_iface.h"
#include "agent/pktfilter/userspace/userspace.h"
#include "platform/core/byteorder.h"

using namespace vl;
using namespace vl::pktfilter;
using namespace vl::pktfilter::userspace;

namespace {

size_t heapInUse() {
  const struct mallinfo2 mi = mallinfo2();
  return mi.uordblks + mi.hblkhd;
}

double mib(size_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

}  // namespace

int main(int argc, char** argv) {
  int seconds = 30;
  int rate = 50000;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--rate") == 0) rate = std::atoi(argv[i + 1]);
  }
  if (seconds <= 0 || rate < 1000) {
    std::fprintf(stderr, "usage: vl-synflood-bench [--seconds N] [--rate R>=1000]\n");
    return 2;
  }
  const size_t base = heapInUse();
  FakeClock clock;
  Options o;
  o.lookupEnv = [](std::string_view) { return std::optional<std::string>(); };
  o.interfaces = [] { return Result<std::vector<InterfaceAddrs>>{}; };
  o.clock = &clock;
  // The filter's log lines (the caps' warnings) go to stderr; the log
  // queue's own flushes run on real time.
  o.logger = std::make_shared<logqueue::Logger>(
      [](std::string_view lines) { std::fwrite(lines.data(), 1, lines.size(), stderr); }, logqueue::Level::Warn);
  auto m = Manager::New(std::make_shared<testing::FakeIFace>(), std::move(o));
  if (!m) {
    std::fprintf(stderr, "filter: %s\n", m.error().Message().c_str());
    return 1;
  }
  auto& f = *m;
  const IPAddr peer = IPAddr::V4(100, 64, 0, 2);
  if (!f->AddPeerFiltering("flood", peer, "tcp", std::nullopt, std::nullopt, rules::Action::Accept, "")) {
    std::fprintf(stderr, "rule refused\n");
    return 1;
  }
  const packet::IPv4Fields in{.Src = {100, 64, 0, 2}, .Dst = {100, 64, 0, 1}};
  auto syn = packet::BuildTCP(in, {.SrcPort = 1024, .DstPort = 1, .Flags = packet::kTCPSyn}, {});

  std::printf("%8s %10s %12s\n", "time_s", "syns", "heap_MiB");
  size_t peak = 0;
  uint64_t sent = 0;
  const int perMs = rate / 1000;
  const int total = seconds + 90;
  for (int ms = 0; ms < total * 1000; ++ms) {
    if (ms < seconds * 1000) {
      for (int k = 0; k < perMs; ++k, ++sent) {
        // A new flow each time: source port over 60,000 values, then the
        // next destination port.
        StoreBE16(syn.data() + 20, static_cast<uint16_t>(1024 + sent % 60000));
        StoreBE16(syn.data() + 22, static_cast<uint16_t>(1 + sent / 60000));
        // The filter checks no checksum; the packet is judged as is.
        (void)f->FilterInbound(syn, syn.size());
      }
    }
    clock.Advance(std::chrono::milliseconds(1));
    if ((ms + 1) % 5000 == 0) {
      const size_t used = heapInUse() - base;
      if (used > peak) peak = used;
      std::printf("%8d %10llu %12.1f\n", (ms + 1) / 1000, static_cast<unsigned long long>(sent), mib(used));
      std::fflush(stdout);
    }
  }
  std::printf("peak %.1f MiB over %d s of %d SYN/s from one peer\n", mib(peak), seconds, rate);
  std::fflush(stdout);
  (void)f->Close(nullptr);
  return 0;
}
