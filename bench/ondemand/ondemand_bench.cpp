// Wake latency of on-demand connections and the time to a first
// post-quantum key, on a development network of two agents (plain routed
// links). Per round, on fresh networks:
//   wake: both agents have on-demand connections on and sit idle; then a
//     pings b back to back (100 ms waits): first ping sent -> first reply
//     (the goal is under 1 s); beside it, the same agents' ping once awake,
//     for scale;
//   post-quantum: both have post-quantum keys on; map sent -> both hold the
//     same preshared key for each other, not the derived one.
//
//   vl-ondemand-bench [--rounds 5]
#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <iostream>
#include <thread>

#include <openssl/evp.h>

#include "platform/core/hex.h"
#include "platform/cryptobox/cryptobox.h"
#include "testing/devnet/devnet.h"

namespace {

using namespace vl;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

double msSince(Steady::time_point t) { return std::chrono::duration<double, std::milli>(Steady::now() - t).count(); }

struct Pair {
  std::unique_ptr<testing::devnet::Network> net;
  testing::devnet::Agent* a = nullptr;
  testing::devnet::Agent* b = nullptr;
};

Result<Pair> twoAgents(testing::devnet::Options o) {
  auto net = testing::devnet::Network::Start(o);
  if (!net) return Fail(net.error());
  Pair p;
  p.net = std::move(*net);
  auto a = p.net->AddAgent("a");
  if (!a) return Fail(a.error());
  auto b = p.net->AddAgent("b");
  if (!b) return Fail(b.error());
  p.a = *a;
  p.b = *b;
  if (!p.a->WaitUp(30s) || !p.b->WaitUp(30s)) return Fail("the agents did not come up");
  return p;
}

// The key a pair starts with (the first 16 characters of the greater key
// text, then of the other), hashed as PresharedKeyHash hashes `wg`'s text.
std::string derivedKeyHash(const std::string& x, const std::string& y) {
  const std::string text = std::max(x, y).substr(0, 16) + std::min(x, y).substr(0, 16);
  cryptobox::Key key;
  std::copy(text.begin(), text.end(), key.begin());
  const std::string b64 = cryptobox::KeyToBase64(key);
  std::array<uint8_t, 32> digest;
  EVP_Digest(b64.data(), b64.size(), digest.data(), nullptr, EVP_sha256(), nullptr);
  return HexEncode(digest);
}

// Milliseconds until a ping of `to` from `from` is answered; negative when
// none is within 30 s.
double untilPing(const testing::devnet::Agent& from, const testing::devnet::Agent& to) {
  const auto start = Steady::now();
  while (msSince(start) < 30000) {
    if (from.Ns().Exec({"ping", "-c", "1", "-W", "0.1", "-n", to.OverlayIP()}).status == 0) return msSince(start);
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"on-demand wake latency and time to the first post-quantum key"};
  int rounds = 5;
  app.add_option("--rounds", rounds, "fresh networks to measure");
  CLI11_PARSE(app, argc, argv);
  if (auto r = netns::NamespacesUsable(); !r) {
    std::cerr << "cannot run here: " << r.error().Message() << "\n";
    return 2;
  }
  std::vector<double> wake, awake, pqKey;
  for (int i = 0; i < rounds; ++i) {
    testing::devnet::Options o;
    o.tag = "ob";
    o.onDemand = true;
    o.idleThreshold = 10min;
    auto p = twoAgents(o);
    if (!p) {
      std::cerr << p.error().Message() << "\n";
      return 1;
    }
    p->net->PublishAll();
    if (!p->a->WaitPeer(p->b->PublicKey(), "Idle", 30s)) {
      std::cerr << "round " << i << ": b never listed\n";
      return 1;
    }
    const double w = untilPing(*p->a, *p->b);
    const double warm = untilPing(*p->a, *p->b);
    if (w < 0 || warm < 0) {
      std::cerr << "round " << i << ": no reply\n" << p->a->Log();
      return 1;
    }
    wake.push_back(w);
    awake.push_back(warm);

    testing::devnet::Options q;
    q.tag = "qb";
    q.postQuantum = true;
    auto pq = twoAgents(q);
    if (!pq) {
      std::cerr << pq.error().Message() << "\n";
      return 1;
    }
    const auto sent = Steady::now();
    pq->net->PublishAll();
    double keyed = -1;
    const std::string derived = derivedKeyHash(pq->a->PublicKey(), pq->b->PublicKey());
    while (msSince(sent) < 60000) {
      auto ha = pq->a->PresharedKeyHash(pq->b->PublicKey());
      auto hb = pq->b->PresharedKeyHash(pq->a->PublicKey());
      if (!ha.empty() && ha == hb && ha != derived) {
        keyed = msSince(sent);
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    pqKey.push_back(keyed);
    std::cout << fmt::format("round {}: wake {:.0f} ms (awake {:.0f} ms), map -> post-quantum key {:.0f} ms\n", i, w,
                             warm, keyed);
  }
  std::cout << fmt::format(
      "median over {} rounds: first packet -> first reply {:.0f} ms (goal < 1000), awake {:.0f} ms; map -> first "
      "post-quantum key {:.0f} ms\n",
      rounds, median(wake), median(awake), median(pqKey));
  return 0;
}
