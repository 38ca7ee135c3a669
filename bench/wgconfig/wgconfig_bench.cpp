// vl-wgconfig-bench [peers]: the cost of configuring a device (up, over the
// in-memory bind) with many peers, each with one /32 and an endpoint.
//   one-by-one typed  one Apply per peer, as the agent makes them
//   one-by-one text   one set per peer, as the configuration socket gets them
//   all-at-once text  one set of every peer, on a fresh device (the reference)
//   get               one full get at that size (the best of five)
//   peer stats        one per-peer counter read at that size
// Prints each in total and per peer, the per-peer cost of the last tenth
// added one by one, and the ratios of one-by-one to all-at-once.
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/core/hex.h"
#include "wireguard/device.h"
#include "wireguard/testing/fakes.h"

using namespace vl;
using namespace vl::wireguard;
using SteadyClock = std::chrono::steady_clock;

namespace {

double msSince(SteadyClock::time_point t0) {
  return std::chrono::duration<double, std::milli>(SteadyClock::now() - t0).count();
}

struct PeerSpec {
  Key pub;
  std::string allowed;
  std::string endpoint;
};

std::vector<PeerSpec> makePeers(size_t n) {
  std::vector<PeerSpec> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    PeerSpec p;
    p.pub = PublicKeyOf(NewPrivateKey());
    p.allowed = fmt::format("100.64.{}.{}/32", (i >> 8) & 0xff, i & 0xff);
    p.endpoint = fmt::format("192.0.2.{}:{}", 1 + i % 250, 20000 + i % 40000);
    out.push_back(std::move(p));
  }
  return out;
}

PeerChange peerChange(const PeerSpec& p) {
  PeerChange c;
  c.publicKey = p.pub;
  c.allowedIPs.push_back(*Prefix::Parse(p.allowed));
  c.endpoint = Endpoint{*AddrPort::Parse(p.endpoint), {}, 0};
  return c;
}

std::string peerText(const PeerSpec& p) {
  return fmt::format("public_key={}\nallowed_ip={}\nendpoint={}\n", HexEncode(p.pub), p.allowed, p.endpoint);
}

DeviceOptions options() {
  DeviceOptions o;
  o.cryptoWorkers = 1;
  return o;
}

// A device that is up, over a fake TUN and bind, with its own key.
struct Rig {
  testing::FakeNetwork net;
  testing::FakeTun tun;
  testing::FakeBind bind{net, *IPAddr::Parse("192.0.2.200")};
  Device dev;
  Rig() : dev(tun, bind, options()) {
    if (!dev.IpcSet(fmt::format("private_key={}\nlisten_port=0\n", HexEncode(NewPrivateKey())))) std::abort();
    if (!dev.Up()) std::abort();
  }
};

void check(const Result<void>& r) {
  if (!r) {
    std::fprintf(stderr, "set failed: %s\n", r.error().Message().c_str());
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const size_t n = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 4000;
  if (n == 0) return 2;
  const auto peers = makePeers(n);
  const size_t tail = std::max<size_t>(1, n / 10);

  double typedMs = 0, typedTailMs = 0, statsUs = 0;
  {
    Rig rig;
    const auto t0 = SteadyClock::now();
    SteadyClock::time_point tailStart = t0;
    for (size_t i = 0; i < n; ++i) {
      if (i == n - tail) tailStart = SteadyClock::now();
      DeviceChange c;
      c.peers.push_back(peerChange(peers[i]));
      check(rig.dev.Apply(c));
    }
    typedMs = msSince(t0);
    typedTailMs = msSince(tailStart);
    const auto s0 = SteadyClock::now();
    for (size_t i = 0; i < n; ++i) {
      if (!rig.dev.GetPeerStats(peers[i].pub)) return 1;
    }
    statsUs = msSince(s0) * 1000 / double(n);
  }

  double oneByOneMs = 0, tailMs = 0, getMs = 0;
  size_t getBytes = 0;
  {
    Rig rig;
    const auto t0 = SteadyClock::now();
    SteadyClock::time_point tailStart = t0;
    for (size_t i = 0; i < n; ++i) {
      if (i == n - tail) tailStart = SteadyClock::now();
      check(rig.dev.IpcSet(peerText(peers[i])));
    }
    oneByOneMs = msSince(t0);
    tailMs = msSince(tailStart);
    // The best of five: the first also pays for cold caches.
    for (int k = 0; k < 5; ++k) {
      const auto g0 = SteadyClock::now();
      auto got = rig.dev.IpcGet();
      const double ms = msSince(g0);
      if (!got) return 1;
      getMs = k == 0 ? ms : std::min(getMs, ms);
      getBytes = got->size();
    }
  }

  double allMs = 0;
  {
    Rig rig;
    std::string all;
    for (const auto& p : peers) all += peerText(p);
    const auto t0 = SteadyClock::now();
    check(rig.dev.IpcSet(all));
    allMs = msSince(t0);
  }

  std::printf("%zu peers\n", n);
  std::printf("%-26s %10s %12s %14s\n", "", "total ms", "ms/peer", "last 10% ms/peer");
  std::printf("%-26s %10.1f %12.4f %14.4f\n", "one-by-one typed", typedMs, typedMs / double(n),
              typedTailMs / double(tail));
  std::printf("%-26s %10.1f %12.4f %14.4f\n", "one-by-one text", oneByOneMs, oneByOneMs / double(n),
              tailMs / double(tail));
  std::printf("%-26s %10.1f %12.4f\n", "all-at-once text", allMs, allMs / double(n));
  std::printf("%-26s %10.2f   (%zu bytes)\n", "get", getMs, getBytes);
  std::printf("%-26s %10.2f us\n", "peer stats (one peer)", statsUs);
  std::printf("one-by-one typed / all-at-once text: %.1f\n", typedMs / allMs);
  std::printf("one-by-one text / all-at-once text: %.1f\n", oneByOneMs / allMs);
  return 0;
}
