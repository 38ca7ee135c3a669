#include "agent/tunnel/device/device.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "platform/logging/logging.h"
#include "wireguard/linux_tun.h"
#include "wireguard/process_logger.h"

namespace vl::tunnel::device {

std::string Address::String() const {
  return fmt::format("{}/{}", IP.String(), Network.Bits());
}

Result<Address> ParseWGAddress(std::string_view cidr) {
  auto p = Prefix::Parse(cidr);
  if (!p) return Fail(p.error());
  Address a;
  a.IP = p->Addr().Unmap();
  int bits = p->Bits();
  if (p->Addr().Is4In6()) bits = std::max(0, bits - 96);
  a.Network = Prefix(a.IP, bits).Masked();
  return a;
}

FilteredDevice::FilteredDevice(std::unique_ptr<wireguard::TunDevice> inner) : inner_(std::move(inner)) {}

void FilteredDevice::SetFilter(std::shared_ptr<PacketFilter> filter) {
  active_.store(std::move(filter));
}

Result<size_t> FilteredDevice::Read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes, size_t offset) {
  auto n = inner_->Read(bufs, sizes, offset);
  if (!n) return Fail(n.error());
  const std::shared_ptr<PacketFilter> filter = active_.load();
  if (!filter) return n;
  // The packets that pass move down over the dropped ones, keeping order.
  size_t kept = 0;
  for (size_t i = 0; i < *n; ++i) {
    const std::span<uint8_t> packet = bufs[i].subspan(offset, sizes[i]);
    if (filter->FilterOutbound(packet, sizes[i])) continue;
    if (kept != i) {
      std::memcpy(bufs[kept].data() + offset, bufs[i].data() + offset, sizes[i]);
      sizes[kept] = sizes[i];
    }
    ++kept;
  }
  return kept;
}

wireguard::TunWriteResult FilteredDevice::Write(std::span<const std::span<uint8_t>> bufs, size_t offset) {
  const std::shared_ptr<PacketFilter> filter = active_.load();
  if (!filter) return inner_->Write(bufs, offset);
  // The passing buffers, in chunks that fit on the stack.
  constexpr size_t kChunk = 128;
  std::span<uint8_t> pass[kChunk];
  wireguard::TunWriteResult total;
  for (size_t start = 0; start < bufs.size(); start += kChunk) {
    const size_t end = std::min(bufs.size(), start + kChunk);
    size_t kept = 0, dropped = 0;
    for (size_t i = start; i < end; ++i) {
      const std::span<uint8_t> packet = bufs[i].subspan(offset);
      if (filter->FilterInbound(packet, packet.size())) {
        ++dropped;
      } else {
        pass[kept++] = bufs[i];
      }
    }
    wireguard::TunWriteResult r = inner_->Write(std::span<const std::span<uint8_t>>(pass, kept), offset);
    total.written += r.written + dropped;
    if (r.err && !total.err) total.err = r.err;
  }
  return total;
}

TunDevice::TunDevice(DeviceArgs args, wgbind::ICEBind& bind, netlink::Links& links)
    : args_(std::move(args)), iceBind_(bind), links_(links) {}

TunDevice::~TunDevice() {
  (void)Close();
}

Result<std::shared_ptr<peercfg::WGConfigurer>> TunDevice::Create() {
  logging::Info("create tun interface");
  // An existing link of this name belongs to someone else: attaching to it
  // (a persistent TUN device) or failing later would both be wrong, and it
  // must survive our failure.
  if (auto existing = links_.LinkByName(args_.Name); existing) {
    return Fail(fmt::format("could not create the Wintun adapter: interface {} already exists", args_.Name));
  } else if (!Is(existing.error(), netlink::ErrLinkNotFound)) {
    return Fail(fmt::format("could not create the Wintun adapter: {}", existing.error().Message()));
  }
  auto tun = wireguard::LinuxTun::Create(args_.Name, args_.MTU, args_.Offloads);
  if (!tun) return Fail(fmt::format("could not create the Wintun adapter: {}", tun.error().Message()));
  filtered_ = std::make_unique<FilteredDevice>(std::move(*tun));

  wireguard::DeviceOptions opts;
  opts.logger = wireguard::NewProcessLogger();
  device_ = std::make_unique<wireguard::Device>(*filtered_, iceBind_, std::move(opts));

  auto link = links_.LinkByName(args_.Name);
  if (!link) {
    closeDevice();
    return Fail(fmt::format("no IPv4 settings found for the adapter: {}", link.error().Message()));
  }
  if (auto r = links_.SetMTU(link->Index, args_.MTU); !r) {
    closeDevice();
    return Fail(fmt::format("could not apply the MTU to the adapter: {}", r.error().Message()));
  }
  if (auto r = assignAddr(link->Index); !r) {
    closeDevice();
    return Fail(fmt::format("error assigning ip: {}", r.error().Message()));
  }
  // A host interface is up from its creation on, as the adapter is.
  if (auto r = links_.SetUp(link->Index); !r) {
    closeDevice();
    return Fail(fmt::format("could not bring the adapter up: {}", r.error().Message()));
  }
  auto configurer = std::make_shared<peercfg::WGUSPConfigurer>(*device_, args_.Name, iceBind_.ActivityRecorder(),
                                                               args_.ConfigSocketDir);
  if (auto r = configurer->ConfigureInterface(args_.Key, args_.Port); !r) {
    configurer->Close();
    configurer.reset();
    closeDevice();
    return Fail(fmt::format("error configuring interface: {}", r.error().Message()));
  }
  configurer_ = configurer;
  linkIndex_ = link->Index;
  return configurer;
}

Result<void> TunDevice::assignAddr(int index) {
  logging::Debug("assigning {} to tunnel interface {}", args_.Addr.IP.String(), args_.Name);
  return links_.ReplaceAddresses(index, Prefix(args_.Addr.IP, args_.Addr.Network.Bits()));
}

Result<void> TunDevice::UpdateAddr(const Address& addr) {
  args_.Addr = addr;
  auto link = links_.LinkByName(args_.Name);
  if (!link) return Fail(link.error());
  return assignAddr(link->Index);
}

Result<std::shared_ptr<wgbind::UniversalUDPMuxDefault>> TunDevice::Up() {
  if (!device_) return Fail("wireguard device not configured yet");
  if (auto r = device_->Up(); !r) return Fail(r.error());
  auto mux = iceBind_.GetICEMux();
  if (!mux) return Fail(mux.error());
  udpMux_ = *mux;
  logging::Debug("tunnel device {} is up", args_.Name);
  return udpMux_;
}

// Undoes a Create that failed: the WireGuard device closes the bind, and
// the TUN descriptor goes with the filtered device, taking the interface.
void TunDevice::closeDevice() {
  if (device_) {
    device_->Close();
    device_.reset();
  }
  filtered_.reset();
}

Result<void> TunDevice::Close() {
  if (configurer_) {
    configurer_->Close();
    configurer_.reset();
  }
  // The closed WireGuard device and its TUN descriptor stay until the device
  // is destroyed (the statistics read through the configurer without the
  // interface's lock), so the interface is removed here; a failure shows in
  // the caller's wait for the interface to go.
  if (device_) device_->Close();
  if (filtered_) (void)filtered_->Close();
  if (linkIndex_ != 0) {
    if (auto link = links_.LinkByName(args_.Name); link && link->Index == linkIndex_) {
      if (auto r = links_.DeleteLink(linkIndex_); !r) logging::Debug("remove interface {}: {}", args_.Name, r.error());
    }
    linkIndex_ = 0;
  }
  if (udpMux_) {
    udpMux_->Close();
    udpMux_.reset();
  }
  return {};
}

Result<std::string> TunDevice::GetInterfaceGUIDString() const {
  if (!filtered_) return Fail("the adapter does not exist yet");
  std::string g(kAdapterGUID);
  for (char& c : g) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return g;
}

}  // namespace vl::tunnel::device
