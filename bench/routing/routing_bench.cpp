// vl-routing-bench [routes] [rounds]: applies a network map with `routes`
// client routes (one group each, one routing peer) through the route manager
// into a namespace's kernel table and withdraws it again, and does the same
// with `ip -batch` as the peer of the run. Prints, per round and as medians:
// the manager's apply and withdraw times with its netlink requests and
// allowed-IP changes, the ip times, and the ratio of the two.
//
//   [ns vlt-rbench-...] tun0 (veth to tun1): every route goes through it
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "agent/routing/routing.h"
#include "platform/logging/logging.h"
#include "testing/netns/netns.h"

using namespace vl;
using SteadyClock = std::chrono::steady_clock;

namespace {

// Allowed addresses are counted, not written: the tunnel is a plain link.
class Tunnel final : public routing::TunnelIface {
 public:
  explicit Tunnel(routing::routetable::Interface link) : link_(std::move(link)) {}
  IPAddr IP() const override { return *IPAddr::Parse("100.64.0.1"); }
  Prefix Network() const override { return *Prefix::Parse("100.64.0.0/16"); }
  std::string Name() const override { return link_.Name; }
  Result<void> AddAllowedIP(const std::string&, const Prefix&) override {
    ++changes;
    return {};
  }
  Result<void> RemoveAllowedIP(const std::string&, const Prefix&) override {
    ++changes;
    return {};
  }
  routing::routetable::Interface ToInterface() override { return link_; }
  std::atomic<uint64_t> changes{0};

 private:
  routing::routetable::Interface link_;
};

double ms(SteadyClock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

std::string prefixOf(int i) { return fmt::format("10.{}.{}.0/24", 100 + i / 256, i % 256); }

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 1000;
  // A line per route switch would measure the terminal.
  logging::SetLevel(logging::Level::Warn);
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  if (auto r = netns::NamespacesUsable(); !r) {
    std::fprintf(stderr, "namespaces are not usable here: %s\n", r.error().Message().c_str());
    return 2;
  }
  auto ns = netns::Namespace::Create("rbench");
  if (!ns) return 2;
  for (const auto& argv2 : std::vector<std::vector<std::string>>{
           {"ip", "link", "add", "tun0", "type", "veth", "peer", "name", "tun1"},
           {"ip", "link", "set", "tun0", "up"},
           {"ip", "link", "set", "tun1", "up"},
       }) {
    if (ns->Exec(argv2).status != 0) return 2;
  }
  std::shared_ptr<netlink::NetlinkRoutes> kernel;
  std::shared_ptr<routing::routetable::Table> table;
  if (!ns->RunInside([&] {
        auto routes = netlink::NetlinkRoutes::New();
        auto links = netlink::NetlinkLinks::New();
        if (!routes || !links) return;
        kernel = std::move(*routes);
        table = std::make_shared<routing::routetable::Table>(kernel, std::move(*links));
      }) ||
      !table) {
    return 2;
  }
  const int index = std::stoi(ns->Exec({"cat", "/sys/class/net/tun0/ifindex"}).output);

  std::vector<netmap::Route> map;
  for (int i = 0; i < count; ++i) {
    netmap::Route r;
    r.ID = fmt::format("r{}", i);
    r.NetID = fmt::format("net{}", i);
    r.Network = *Prefix::Parse(prefixOf(i));
    r.NetworkType = netmap::NetworkType::IPv4;
    r.Peer = "peer";
    r.Metric = 9999;
    map.push_back(std::move(r));
  }
  std::string addBatch, delBatch;
  for (int i = 0; i < count; ++i) {
    addBatch += fmt::format("route add {} dev tun0 metric 1\n", prefixOf(i));
    delBatch += fmt::format("route del {} dev tun0 metric 1\n", prefixOf(i));
  }
  const std::string addFile = fmt::format("/tmp/vl-routing-bench-{}-add", getpid());
  const std::string delFile = fmt::format("/tmp/vl-routing-bench-{}-del", getpid());
  std::ofstream(addFile) << addBatch;
  std::ofstream(delFile) << delBatch;

  peerstatus::Status recorder("");
  (void)recorder.AddPeer("peer", "peer.example", "100.64.0.2");
  peerstatus::State st;
  st.PubKey = "peer";
  st.ConnStatus = peerstatus::ConnStatus::Connected;
  (void)recorder.UpdatePeerICEState(st);

  std::vector<double> apply, withdraw, ipAdd, ipDel, ratios;
  std::printf("%-6s %12s %12s %10s %10s %10s %10s %8s\n", "round", "apply ms", "withdraw ms", "netlink", "allowed",
              "ip add ms", "ip del ms", "ratio");
  for (int round = 1; round <= rounds; ++round) {
    ManualExecutor ex;
    auto tunnel = std::make_shared<Tunnel>(table->InterfaceOf(index));
    routing::ManagerSettings s;
    s.PublicKey = "me";
    s.Tunnel = tunnel;
    s.Table = table;
    s.Recorder = &recorder;
    s.StrandExecutor = &ex;
    s.LocalNetworks = [] { return Result<std::vector<Prefix>>(std::vector<Prefix>{}); };
    routing::Manager m(Context::Background(), std::move(s));
    if (auto r = m.Init(); !r) {
      std::fprintf(stderr, "init failed: %s\n", r.error().Message().c_str());
      return 1;
    }
    const uint64_t before = kernel->Requests();

    auto t0 = SteadyClock::now();
    Result<void> r = Fail("not applied");
    m.UpdateRoutes(1, m.ClassifyRoutes(map), false, [&r](Result<void> out) { r = std::move(out); });
    ex.RunUntilIdle();  // the update, then the watchers handing the prefixes to the peer
    auto t1 = SteadyClock::now();
    m.UpdateRoutes(2, m.ClassifyRoutes({}), false);
    ex.RunUntilIdle();
    auto t2 = SteadyClock::now();
    if (!r) {
      std::fprintf(stderr, "apply failed: %s\n", r.error().Message().c_str());
      return 1;
    }
    const uint64_t requests = kernel->Requests() - before;

    auto t3 = SteadyClock::now();
    auto a = ns->Exec({"ip", "-batch", addFile});
    auto t4 = SteadyClock::now();
    auto d = ns->Exec({"ip", "-batch", delFile});
    auto t5 = SteadyClock::now();
    if (a.status != 0 || d.status != 0) {
      std::fprintf(stderr, "ip -batch failed: %s%s\n", a.output.c_str(), d.output.c_str());
      return 1;
    }
    apply.push_back(ms(t1 - t0));
    withdraw.push_back(ms(t2 - t1));
    ipAdd.push_back(ms(t4 - t3));
    ipDel.push_back(ms(t5 - t4));
    ratios.push_back((ms(t2 - t0)) / std::max(0.001, ms(t5 - t3)));
    std::printf("%-6d %12.1f %12.1f %10llu %10llu %10.1f %10.1f %8.2f\n", round, apply.back(), withdraw.back(),
                static_cast<unsigned long long>(requests), static_cast<unsigned long long>(tunnel->changes.load()),
                ipAdd.back(), ipDel.back(), ratios.back());
  }
  std::printf("%-6s %12.1f %12.1f %10s %10s %10.1f %10.1f %8.2f\n", "median", median(apply), median(withdraw), "", "",
              median(ipAdd), median(ipDel), median(ratios));
  std::printf("goal: apply and withdraw of %d routes under 1000 ms each: %s\n", count,
              median(apply) < 1000 && median(withdraw) < 1000 ? "met" : "missed");
  std::remove(addFile.c_str());
  std::remove(delFile.c_str());
  return 0;
}
