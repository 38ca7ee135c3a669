// DNS benchmark, in one run against dnsmasq on the same machine:
//
//  1. queries per second answered from the peer zone by our socket listener
//     (listener -> chain -> peer zone) beside dnsmasq answering the same
//     records, with the same load generator: UDP clients keeping a window of
//     queries outstanding for a fixed time, rounds interleaved;
//  2. the latency a forwarded query adds: one query at a time for a match
//     domain through our listener (chain -> upstream group -> dnsmasq) beside
//     the same query asked of dnsmasq directly.
//
//   vl-dns-bench [--names 200] [--seconds 2] [--rounds 3] [--clients 4] [--window 32]
//
// Not a test; needs dnsmasq. Prints a table and the ratios.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "agent/dns/chain/chain.h"
#include "agent/dns/peerzone/peerzone.h"
#include "agent/dns/service/service.h"
#include "agent/dns/upstream/upstream.h"
#include "platform/core/fd.h"
#include "testing/dnsmasq/dnsmasq.h"

namespace {

using namespace vl;
using Clock = std::chrono::steady_clock;
namespace msg = dns::msg;

struct Args {
  int names = 200;
  double seconds = 2;
  int rounds = 3;
  int clients = 4;
  int window = 32;
  int latencyQueries = 2000;
};

sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

std::vector<std::vector<uint8_t>> queries(int names) {
  std::vector<std::vector<uint8_t>> out;
  for (int i = 0; i < names; ++i)
    out.push_back(*msg::Pack(msg::NewQuery(fmt::format("h{}.bench.internal.", i), msg::TypeA, 0)));
  return out;
}

// Answers per second: `clients` UDP sockets, each with `window` queries
// outstanding, for `seconds`. A query unanswered for 1 s is counted lost and
// replaced.
double qps(uint16_t port, const Args& a, const std::vector<std::vector<uint8_t>>& qs) {
  struct Client {
    Fd fd;
    std::vector<Clock::time_point> sent;  // by id % window
  };
  std::vector<Client> cs(a.clients);
  const sockaddr_in to = loopback(port);
  uint64_t answered = 0, next = 0;
  auto send = [&](Client& c, uint16_t slot) {
    std::vector<uint8_t> q = qs[next++ % qs.size()];
    q[0] = static_cast<uint8_t>(slot >> 8);
    q[1] = static_cast<uint8_t>(slot);
    ::sendto(c.fd.Get(), q.data(), q.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    c.sent[slot] = Clock::now();
  };
  for (auto& c : cs) {
    c.fd.Reset(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0));
    int big = 1 << 20;
    ::setsockopt(c.fd.Get(), SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    c.sent.resize(a.window);
    for (int s = 0; s < a.window; ++s) send(c, static_cast<uint16_t>(s));
  }
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(a.seconds));
  std::vector<pollfd> pfds(cs.size());
  uint8_t buf[4096];
  while (Clock::now() < end) {
    for (size_t i = 0; i < cs.size(); ++i) pfds[i] = {cs[i].fd.Get(), POLLIN, 0};
    ::poll(pfds.data(), pfds.size(), 50);
    const auto now = Clock::now();
    for (size_t i = 0; i < cs.size(); ++i) {
      Client& c = cs[i];
      for (;;) {
        const ssize_t n = ::recv(c.fd.Get(), buf, sizeof buf, 0);
        if (n < 12) break;
        const uint16_t slot = static_cast<uint16_t>(buf[0] << 8 | buf[1]);
        if (slot >= c.sent.size()) continue;
        ++answered;
        send(c, slot);
      }
      for (uint16_t s = 0; s < c.sent.size(); ++s) {
        if (now - c.sent[s] > std::chrono::seconds(1)) send(c, s);
      }
    }
  }
  return static_cast<double>(answered) / std::chrono::duration<double>(Clock::now() - start).count();
}

// Round-trip times of one query at a time, in microseconds, sorted.
std::vector<double> latencies(uint16_t port, const std::vector<uint8_t>& query, int n) {
  Fd fd(::socket(AF_INET, SOCK_DGRAM, 0));
  const sockaddr_in to = loopback(port);
  std::vector<double> out;
  uint8_t buf[4096];
  for (int i = 0; i < n; ++i) {
    const auto t0 = Clock::now();
    ::sendto(fd.Get(), query.data(), query.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    pollfd p{fd.Get(), POLLIN, 0};
    if (::poll(&p, 1, 2000) != 1) continue;
    if (::recv(fd.Get(), buf, sizeof buf, 0) < 12) continue;
    out.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  std::sort(out.begin(), out.end());
  return out;
}

double at(const std::vector<double>& v, double q) { return v.empty() ? 0 : v[static_cast<size_t>(q * (v.size() - 1))]; }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  Args a;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    const double v = std::stod(argv[i + 1]);
    if (k == "--names") a.names = static_cast<int>(v);
    else if (k == "--seconds") a.seconds = v;
    else if (k == "--rounds") a.rounds = static_cast<int>(v);
    else if (k == "--clients") a.clients = static_cast<int>(v);
    else if (k == "--window") a.window = static_cast<int>(v);
    else if (k == "--latency-queries") a.latencyQueries = static_cast<int>(v);
  }

  // dnsmasq with the same records, and a match domain for forwarding.
  dnsmasq::Options o;
  for (int i = 0; i < a.names; ++i) o.addresses.push_back({fmt::format("h{}.bench.internal", i), fmt::format("100.64.{}.{}", i / 250, i % 250 + 1)});
  o.addresses.push_back({"corp.example", "192.0.2.77"});
  auto upstream = dnsmasq::Server::Start(o);
  if (!upstream) {
    std::fprintf(stderr, "%s\n", upstream.error().Message().c_str());
    return 1;
  }

  // Our listener: chain -> peer zone (100) for the zone, upstream group (50) for corp.example.
  auto zone = std::make_shared<dns::peerzone::Resolver>();
  std::vector<netmap::SimpleRecord> records;
  for (int i = 0; i < a.names; ++i)
    records.push_back({fmt::format("h{}.bench.internal.", i), 1, "IN", 300, fmt::format("100.64.{}.{}", i / 250, i % 250 + 1)});
  zone->Update(records);
  auto chain = std::make_shared<dns::chain::HandlerChain>();
  chain->AddHandler("bench.internal", zone, 100);
  auto group = dns::upstream::UpstreamResolver::New(Context::Background(), nullptr, "corp.example");
  group->AddUpstream((*upstream)->Address());
  chain->AddHandler("corp.example", group, 50);
  dns::service::ServiceViaListener::Config lc;
  lc.ports = {0};
  lc.fallbackIPs = {IPAddr::V4(127, 0, 0, 1)};
  // Port 0 would pick a different port for UDP and TCP: take one both have free.
  uint16_t port = 0;
  {
    Fd u(::socket(AF_INET, SOCK_DGRAM, 0));
    sockaddr_in s = loopback(0);
    ::bind(u.Get(), reinterpret_cast<sockaddr*>(&s), sizeof s);
    socklen_t len = sizeof s;
    ::getsockname(u.Get(), reinterpret_cast<sockaddr*>(&s), &len);
    port = ntohs(s.sin_port);
  }
  lc.ports = {port};
  dns::service::ServiceViaListener ours(lc, dns::service::Options{4096, nullptr});
  ours.RegisterMux(".", chain);
  if (auto r = ours.Listen(); !r) {
    std::fprintf(stderr, "%s\n", r.error().Message().c_str());
    return 1;
  }

  const auto qs = queries(a.names);
  std::vector<double> oursQ, theirsQ;
  for (int r = 0; r < a.rounds; ++r) {
    oursQ.push_back(qps(port, a, qs));
    theirsQ.push_back(qps((*upstream)->Port(), a, qs));
  }
  const double mo = median(oursQ), mt = median(theirsQ);
  std::printf("peer zone, %d names, %d clients x %d outstanding, %d rounds of %.1f s (median)\n", a.names, a.clients,
              a.window, a.rounds, a.seconds);
  std::printf("  %-28s %12.0f queries/s\n", "our listener", mo);
  std::printf("  %-28s %12.0f queries/s\n", "dnsmasq", mt);
  std::printf("  ratio ours/dnsmasq          %12.2f\n", mt > 0 ? mo / mt : 0);

  auto fwd = *msg::Pack(msg::NewQuery("www.corp.example.", msg::TypeA, 7));
  latencies(port, fwd, 100);  // warm up
  auto via = latencies(port, fwd, a.latencyQueries);
  auto direct = latencies((*upstream)->Port(), fwd, a.latencyQueries);
  std::printf("forwarded query, one at a time, %d queries (microseconds)\n", a.latencyQueries);
  std::printf("  %-28s p50 %8.1f  p99 %8.1f\n", "through our listener", at(via, 0.5), at(via, 0.99));
  std::printf("  %-28s p50 %8.1f  p99 %8.1f\n", "dnsmasq directly", at(direct, 0.5), at(direct, 0.99));
  std::printf("  added latency               p50 %8.1f  p99 %8.1f\n", at(via, 0.5) - at(direct, 0.5),
              at(via, 0.99) - at(direct, 0.99));
  ours.Stop();
  group->Stop();
  return 0;
}
