// vl-dnsmsg-bench [seconds]: parses and writes a typical query and reply with
// our DNS codec and with ldns in the same run, on one thread, and prints the
// rates and their ratio (ours / ldns; above 1 means ours is faster). Build an
// optimised tree first, e.g.
//   cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release && ninja -C build-rel vl_dnsmsg_bench
//   build-rel/bench/dnsmsg/vl-dnsmsg-bench 1
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

#include "agent/dns/msg/msg.h"

// After the C++ headers: ldns's own headers are C.
#include <ldns/ldns.h>

using namespace vl::dns::msg;
using SteadyClock = std::chrono::steady_clock;

namespace {

double rate(double seconds, const std::function<void()>& op) {
  uint64_t n = 0;
  const auto start = SteadyClock::now();
  const auto end = start + std::chrono::duration<double>(seconds);
  while (SteadyClock::now() < end) {
    for (int i = 0; i < 256; ++i) op();
    n += 256;
  }
  return static_cast<double>(n) / std::chrono::duration<double>(SteadyClock::now() - start).count();
}

Message reply() {
  Message m = NewQuery("web.corp.example.", TypeA, 77);
  m.Hdr.Response = true;
  m.Hdr.RecursionAvailable = true;
  for (uint8_t i = 1; i <= 3; ++i) m.Answer.push_back({"web.corp.example.", TypeA, ClassINET, 300, {100, 64, 0, i}});
  Edns e;
  e.UDPSize = 1232;
  m.SetEdns(e);
  return m;
}

void report(const char* what, double ours, double theirs) {
  std::printf("%-14s ours %10.0f/s  ldns %10.0f/s  ratio %.2f\n", what, ours, theirs, ours / theirs);
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 1.0;
  const auto query = *Pack(NewQuery("web.corp.example.", TypeA, 77));
  const Message msg = reply();
  const auto wire = *Pack(msg);

  auto parseOurs = [](const std::vector<uint8_t>& w) {
    return [&w] {
      if (!Unpack(w)) std::abort();
    };
  };
  auto parseLdns = [](const std::vector<uint8_t>& w) {
    return [&w] {
      ldns_pkt* p = nullptr;
      if (ldns_wire2pkt(&p, w.data(), w.size()) != LDNS_STATUS_OK) std::abort();
      ldns_pkt_free(p);
    };
  };
  report("parse query", rate(seconds, parseOurs(query)), rate(seconds, parseLdns(query)));
  report("parse reply", rate(seconds, parseOurs(wire)), rate(seconds, parseLdns(wire)));

  ldns_pkt* theirs = nullptr;
  if (ldns_wire2pkt(&theirs, wire.data(), wire.size()) != LDNS_STATUS_OK) return 1;
  const double packOurs = rate(seconds, [&] {
    if (!Pack(msg)) std::abort();
  });
  const double packLdns = rate(seconds, [&] {
    uint8_t* out = nullptr;
    size_t len = 0;
    if (ldns_pkt2wire(&out, theirs, &len) != LDNS_STATUS_OK) std::abort();
    free(out);
  });
  ldns_pkt_free(theirs);
  report("write reply", packOurs, packLdns);
  return 0;
}
