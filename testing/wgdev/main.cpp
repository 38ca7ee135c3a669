// vl-wgdev IFACE: runs our WireGuard device on a new TUN interface in the
// foreground, configured through /run/wireguard/IFACE.sock (use `wg`).
// Ends on SIGINT or SIGTERM. -v logs the device's verbose lines to stderr;
// --no-offload keeps the UDP and TUN offloads off; --ice-bind runs the device over the
// agent's shared ICE bind (STUN demultiplexing on the socket) instead of the
// bare Linux bind; --filtered puts the tunnel interface's filtered device,
// with a filter that lets everything through, between the TUN device and
// WireGuard (with --ice-bind: the tunnel interface's whole data path).
// --filter POLICY puts the agent's user-space packet filter there instead
// (connection tracking on), with the rules of POLICY:
//   allow-all  every peer may reach this device on every protocol (the one
//              rule an allow-all access policy becomes);
//   rules500   500 rules over 200 peers: TCP 5201 (iperf3) and ICMP from
//              198.51.100.1 and .2 (the benchmark's tunnel addresses), and
//              TCP and UDP ports and port ranges from 198 other peers.
// The filter reads this host's addresses again every second, so the tunnel
// address given after start counts as local.
#include <signal.h>
#include <time.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "agent/flowlog/flowlog.h"
#include "agent/pktfilter/userspace/userspace.h"
#include "agent/tunnel/device/device.h"
#include "agent/tunnel/wgbind/wgbind.h"

#include "wireguard/device.h"
#include "wireguard/linux_bind.h"
#include "wireguard/linux_tun.h"
#include "wireguard/uapi_server.h"

using namespace vl::wireguard;

namespace {
// Asks for every verdict and stops nothing.
class AllowAll final : public vl::tunnel::device::PacketFilter {
 public:
  std::string AddUDPPacketHook(bool, const vl::IPAddr&, uint16_t, Hook) override { return {}; }
  bool FilterInbound(std::span<uint8_t>, size_t) override { return false; }
  bool FilterOutbound(std::span<uint8_t>, size_t) override { return false; }
  vl::Result<void> RemovePacketHook(const std::string&) override { return {}; }
};
// The device as the filter sees it: no tunnel address of its own (the host's
// interfaces give it), the filter installed on the filtered device.
class FilterView final : public vl::pktfilter::userspace::IFaceMapper {
 public:
  explicit FilterView(vl::tunnel::device::FilteredDevice& dev) : dev_(dev) {}
  vl::tunnel::device::Address Address() const override { return {}; }
  bool HasWGDevice() const override { return false; }
  vl::Result<void> SetFilter(std::shared_ptr<vl::tunnel::device::PacketFilter> filter) override {
    dev_.SetFilter(std::move(filter));
    return {};
  }
  bool IsUserspaceBind() const override { return true; }

 private:
  vl::tunnel::device::FilteredDevice& dev_;
};

vl::Result<void> addRules(vl::pktfilter::rules::Manager& f, const std::string& policy) {
  using vl::IPAddr;
  using vl::pktfilter::rules::Action;
  using vl::pktfilter::rules::Port;
  // A port, a range (two values, `range`) or a list.
  auto add = [&](const IPAddr& ip, const char* proto, std::vector<uint16_t> ports,
                 bool range = false) -> vl::Result<void> {
    std::optional<Port> port;
    if (!ports.empty()) port = Port{range, ports};
    auto r = f.AddPeerFiltering("bench", ip, proto, std::nullopt, port, Action::Accept, "");
    if (!r) return vl::Fail(r.error());
    return {};
  };
  if (policy == "allow-all") return add(IPAddr::V4(0, 0, 0, 0), "all", {});
  if (policy != "rules500") return vl::Fail("unknown filter policy " + policy);
  int rules = 0;
  for (uint8_t host : {1, 2}) {
    if (auto r = add(IPAddr::V4(198, 51, 100, host), "tcp", {5201}); !r) return r;
    if (auto r = add(IPAddr::V4(198, 51, 100, host), "icmp", {}); !r) return r;
    rules += 2;
  }
  for (int n = 0; rules < 500; ++n) {
    const IPAddr peer = IPAddr::V4(100, 80, static_cast<uint8_t>(n % 198 / 100), static_cast<uint8_t>(n % 198 % 100 + 1));
    const uint16_t base = static_cast<uint16_t>(1000 + n * 7);
    auto r = n % 3 == 0   ? add(peer, "tcp", {base})
             : n % 3 == 1 ? add(peer, "udp", {base, static_cast<uint16_t>(base + 20)}, true)
                          : add(peer, "tcp", {base, static_cast<uint16_t>(base + 1), static_cast<uint16_t>(base + 5)});
    if (!r) return r;
    ++rules;
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  bool verbose = false;
  bool offloads = true;
  bool iceBind = false;
  bool filtered = false;
  bool flowLogs = false;
  std::string policy;
  std::string iface;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-v") == 0) {
      verbose = true;
    } else if (std::strcmp(argv[i], "--no-offload") == 0) {
      offloads = false;
    } else if (std::strcmp(argv[i], "--ice-bind") == 0) {
      iceBind = true;
    } else if (std::strcmp(argv[i], "--filtered") == 0) {
      filtered = true;
    } else if (std::strcmp(argv[i], "--flow-logs") == 0) {
      flowLogs = true;
    } else if (std::strcmp(argv[i], "--filter") == 0 && i + 1 < argc) {
      policy = argv[++i];
    } else if (std::strcmp(argv[i], "-f") == 0) {
      // Always in the foreground; accepted for familiarity.
    } else {
      iface = argv[i];
    }
  }
  if (iface.empty()) {
    std::fprintf(stderr, "usage: vl-wgdev [-v] [--no-offload] [--ice-bind] [--filtered | --filter allow-all|rules500 [--flow-logs]] IFACE\n");
    return 2;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  auto tun = LinuxTun::Create(iface, 1420, offloads);
  if (!tun) {
    std::fprintf(stderr, "vl-wgdev: %s\n", tun.error().Message().c_str());
    return 1;
  }
  std::unique_ptr<TunDevice> dev = std::move(*tun);
  std::shared_ptr<vl::pktfilter::userspace::Manager> filter;
  if (filtered || !policy.empty()) {
    auto f = std::make_unique<vl::tunnel::device::FilteredDevice>(std::move(dev));
    if (policy.empty()) {
      f->SetFilter(std::make_shared<AllowAll>());
    } else {
      vl::pktfilter::userspace::Options fo;
      if (flowLogs) {
        // Flow events go to an enabled logger and its store, as with flow
        // logs on; nothing sends them anywhere.
        auto logger = std::make_shared<vl::flowlog::Logger>(nullptr, std::nullopt);
        logger->Enable();
        fo.flowLogger = logger;
      }
      auto made = vl::pktfilter::userspace::Manager::New(std::make_shared<FilterView>(*f), std::move(fo));
      if (!made) {
        std::fprintf(stderr, "vl-wgdev: filter: %s\n", made.error().Message().c_str());
        return 1;
      }
      filter = *made;
      if (auto r = addRules(*filter, policy); !r) {
        std::fprintf(stderr, "vl-wgdev: filter rules: %s\n", r.error().Message().c_str());
        return 1;
      }
    }
    dev = std::move(f);
  }
  std::unique_ptr<Bind> bind;
  if (iceBind) {
    vl::tunnel::wgbind::ICEBindOptions o;
    o.offloads = offloads;
    bind = std::make_unique<vl::tunnel::wgbind::ICEBind>(nullptr, nullptr, std::nullopt, o);
  } else {
    bind = std::make_unique<LinuxBind>(LinuxBind::IPv4FilterCreator{}, offloads);
  }
  DeviceOptions opts;
  auto out = [](const std::string& s) { std::fprintf(stderr, "[wg] %s\n", s.c_str()); };
  if (verbose) opts.logger.verbose = out;
  opts.logger.error = out;
  Device device(*dev, *bind, opts);
  auto server = UapiServer::Listen(device, iface);
  if (!server) {
    std::fprintf(stderr, "vl-wgdev: UAPI: %s\n", server.error().Message().c_str());
    return 1;
  }
  if (auto r = device.Up(); !r) {
    std::fprintf(stderr, "vl-wgdev: up: %s\n", r.error().Message().c_str());
    return 1;
  }
  std::fprintf(stderr, "vl-wgdev: %s running\n", iface.c_str());
  const timespec second{1, 0};
  while (sigtimedwait(&set, nullptr, &second) < 0) {
    if (filter) (void)filter->UpdateLocalIPs();
  }
  (*server)->Close();
  device.Close();
  if (filter) (void)filter->Close(nullptr);
  return 0;
}
