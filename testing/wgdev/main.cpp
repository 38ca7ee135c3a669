// vl-wgdev IFACE: runs our WireGuard device on a new TUN interface in the
// foreground, configured through /run/wireguard/IFACE.sock (use `wg`).
// Ends on SIGINT or SIGTERM. -v logs the device's verbose lines to stderr;
// --no-offload keeps the UDP and TUN offloads off; --ice-bind runs the device over the
// agent's shared ICE bind (STUN demultiplexing on the socket) instead of the
// bare Linux bind; --filtered puts the tunnel interface's filtered device,
// with a filter that lets everything through, between the TUN device and
// WireGuard (with --ice-bind: the tunnel interface's whole data path).
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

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
}  // namespace

int main(int argc, char** argv) {
  bool verbose = false;
  bool offloads = true;
  bool iceBind = false;
  bool filtered = false;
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
    } else if (std::strcmp(argv[i], "-f") == 0) {
      // Always in the foreground; accepted for familiarity.
    } else {
      iface = argv[i];
    }
  }
  if (iface.empty()) {
    std::fprintf(stderr, "usage: vl-wgdev [-v] [--no-offload] [--ice-bind] [--filtered] IFACE\n");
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
  if (filtered) {
    auto f = std::make_unique<vl::tunnel::device::FilteredDevice>(std::move(dev));
    f->SetFilter(std::make_shared<AllowAll>());
    dev = std::move(f);
  }
  std::unique_ptr<Bind> bind;
  if (iceBind) {
    vl::tunnel::wgbind::ICEBindOptions o;
    o.offloads = offloads;
    bind = std::make_unique<vl::tunnel::wgbind::ICEBind>(nullptr, nullptr, std::nullopt, o);
  } else {
    bind = std::make_unique<LinuxBind>(LinuxBind::IPv4ReceiverCreator{}, offloads);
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
  int sig = 0;
  sigwait(&set, &sig);
  (*server)->Close();
  device.Close();
  return 0;
}
