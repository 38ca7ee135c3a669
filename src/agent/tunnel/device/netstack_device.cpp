#include <fmt/format.h>

#include "agent/tunnel/device/device.h"
#include "platform/logging/logging.h"
#include "wireguard/process_logger.h"

namespace vl::tunnel::device {

namespace {
// The stack's device as the filtered device's inner device; the stack owns
// it and outlives the filtered device.
class borrowedDevice final : public wireguard::TunDevice {
 public:
  explicit borrowedDevice(wireguard::TunDevice& d) : d_(d) {}
  Result<size_t> Read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes, size_t offset) override {
    return d_.Read(bufs, sizes, offset);
  }
  wireguard::TunWriteResult Write(std::span<const std::span<uint8_t>> bufs, size_t offset) override {
    return d_.Write(bufs, offset);
  }
  Result<int> MTU() override { return d_.MTU(); }
  Result<std::string> Name() override { return d_.Name(); }
  size_t BatchSize() override { return d_.BatchSize(); }
  Result<void> Close() override { return d_.Close(); }

 private:
  wireguard::TunDevice& d_;
};
}  // namespace

TunNetstackDevice::TunNetstackDevice(DeviceArgs args, wgbind::ICEBind& bind, netstack::StackOptions stackOptions,
                                     netstack::ProxyOptions proxyOptions)
    : args_(std::move(args)), iceBind_(bind), stackOptions_(stackOptions), proxyOptions_(proxyOptions) {}

TunNetstackDevice::~TunNetstackDevice() {
  (void)Close();
}

Result<std::shared_ptr<peercfg::WGConfigurer>> TunNetstackDevice::Create() {
  logging::Info("creating the userspace tunnel device");
  auto opened = netstack::OpenNetstackTun(Prefix(args_.Addr.IP, args_.Addr.Network.Bits()), args_.MTU,
                                          args_.ListenAddress, stackOptions_, proxyOptions_);
  if (!opened) return Fail(opened.error());
  nsTun_ = std::move(opened->tun);
  filtered_ = std::make_unique<FilteredDevice>(std::make_unique<borrowedDevice>(*opened->created.device));
  net_ = std::make_shared<NetstackNet>(*opened->created.net);

  wireguard::DeviceOptions opts;
  opts.logger = wireguard::NewProcessLogger();
  device_ = std::make_unique<wireguard::Device>(*filtered_, iceBind_, std::move(opts));

  auto configurer = std::make_shared<peercfg::WGUSPConfigurer>(*device_, args_.Name, iceBind_.ActivityRecorder(),
                                                               args_.ConfigSocketDir);
  configurer_ = configurer;
  if (auto r = configurer->ConfigureInterface(args_.Key, args_.Port); !r) {
    // The WireGuard device and the configurer stay for Close; the stack's
    // SOCKS5 listener must not outlive the failure.
    (void)nsTun_->Close();
    return Fail(fmt::format("configure wireguard device: {}", r.error().Message()));
  }
  logging::Debug("netstack device {} created", args_.Name);
  return std::static_pointer_cast<peercfg::WGConfigurer>(configurer);
}

Result<std::shared_ptr<wgbind::UniversalUDPMuxDefault>> TunNetstackDevice::Up() {
  if (!device_) return Fail("wireguard device not configured yet");
  if (auto r = device_->Up(); !r) return Fail(r.error());
  auto mux = iceBind_.GetICEMux();
  if (!mux) return Fail(mux.error());
  udpMux_ = *mux;
  logging::Debug("netstack device is up");
  return udpMux_;
}

Result<void> TunNetstackDevice::Close() {
  if (configurer_) {
    configurer_->Close();
    configurer_.reset();
  }
  // The closed WireGuard device stays until the device is destroyed (the
  // statistics read through the configurer without the interface's lock).
  if (device_) device_->Close();
  // Stops the SOCKS5 listener too, so that the next stack can listen on the
  // same port.
  Result<void> result;
  if (nsTun_) result = nsTun_->Close();
  if (udpMux_) {
    udpMux_->Close();
    udpMux_.reset();
  }
  return result;
}

Result<void> TunNetstackDevice::UpdateAddr(const Address& addr) {
  if (addr == args_.Addr) return {};
  return Fail(Wrap(fmt::format("change the address {} to {}", args_.Addr.String(), addr.String()), ErrAddrNeedsNewDevice));
}

Result<std::string> TunNetstackDevice::GetInterfaceGUIDString() const {
  return Fail("the userspace tunnel device has no adapter");
}

std::unique_ptr<WGTunDevice> NewTunNetstackDevice(const DeviceArgs& args, wgbind::ICEBind& bind) {
  return std::make_unique<TunNetstackDevice>(args, bind);
}

}  // namespace vl::tunnel::device
