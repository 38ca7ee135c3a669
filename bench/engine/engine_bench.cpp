// Time from a network map to a working peer: two agents of a development
// network (each behind a NAT of its own unless --no-nat) are up with no
// peer; then each gets a map that lists the other. Reported per round and as
// medians: map sent -> peer Connected (the status recorder's time of the
// change, on the direct path), and map sent -> first ping answered through
// the overlay (pings of 100 ms wait, back to back).
//
//   vl-engine-bench [--rounds 5] [--no-nat]
#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <iostream>
#include <thread>

#include "testing/devnet/devnet.h"

namespace {

using namespace vl;
using namespace std::chrono_literals;

int64_t nowUnixMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"map-to-connected benchmark on namespaces"};
  int rounds = 5;
  bool noNat = false;
  app.add_option("--rounds", rounds, "fresh networks to measure");
  app.add_flag("--no-nat", noNat, "agents on plain routed links, no NAT");
  CLI11_PARSE(app, argc, argv);

  if (auto r = netns::NamespacesUsable(); !r) {
    std::cerr << "cannot run here: " << r.error().Message() << "\n";
    return 2;
  }
  std::vector<double> toConnected, toPing;
  for (int i = 0; i < rounds; ++i) {
    testing::devnet::Options o;
    o.tag = "eb";
    o.nat = !noNat;
    auto net = testing::devnet::Network::Start(o);
    if (!net) {
      std::cerr << net.error().Message() << "\n";
      return 1;
    }
    auto a = (*net)->AddAgent("a");
    auto b = a ? (*net)->AddAgent("b") : a;
    if (!a || !b) {
      std::cerr << "agent: " << (!a ? a.error() : b.error()).Message() << "\n";
      return 1;
    }
    if (!(*a)->WaitUp(30s) || !(*b)->WaitUp(30s)) {
      std::cerr << "the agents did not come up\n" << (*a)->Log() << (*b)->Log();
      return 1;
    }
    const int64_t sent = nowUnixMs();
    (*net)->PublishAll();
    int64_t pinged = 0;
    for (int tries = 0; tries < 300 && pinged == 0; ++tries) {
      if ((*a)->Ns().Exec({"ping", "-c", "1", "-W", "0.1", "-n", (*b)->OverlayIP()}).status == 0) pinged = nowUnixMs();
    }
    if (!(*a)->WaitPeer((*b)->PublicKey(), "Connected", 30s) || pinged == 0) {
      std::cerr << "round " << i << ": no connection\n" << (*a)->Log();
      return 1;
    }
    auto p = (*a)->Peer((*b)->PublicKey());
    if (p->path != "direct") std::cerr << "round " << i << ": path is " << p->path << "\n";
    toConnected.push_back(static_cast<double>(p->sinceUnixMs - sent));
    toPing.push_back(static_cast<double>(pinged - sent));
    std::cout << fmt::format("round {}: connected after {} ms ({}), first ping answered after {} ms\n", i,
                             p->sinceUnixMs - sent, p->path, pinged - sent);
  }
  std::cout << fmt::format("median over {} rounds{}: map -> connected {:.0f} ms, map -> first ping {:.0f} ms\n",
                           rounds, noNat ? "" : " (agents behind NATs)", median(toConnected), median(toPing));
  return 0;
}
