// The tunnel devices: the packet source WireGuard runs over, with the packet
// filter between them.
//
//   host TUN (or the user-space stack) <─> FilteredDevice <─> wireguard::Device <─> ICEBind
//                                          Read:  FilterOutbound (leaving into the tunnel)
//                                          Write: FilterInbound  (arriving from it)
//
// TunDevice is the Linux TUN interface configured over netlink;
// TunNetstackDevice runs WireGuard over the user-space stack (agent/netstack)
// and makes nothing on the host. Neither device has a lock of its own: the
// tunnel interface serialises Create, Up, UpdateAddr and Close.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "agent/netstack/netstack.h"
#include "agent/tunnel/peercfg/peercfg.h"
#include "agent/tunnel/wgbind/wgbind.h"
#include "os/netlink/netlink.h"
#include "platform/core/error.h"
#include "platform/core/netaddr.h"
#include "wireguard/device.h"
#include "wireguard/wireguard.h"

namespace vl::tunnel::device {

// The tunnel address: the interface's own address (IPv4-mapped addresses in
// their IPv4 form) and its network (host bits cleared, same length).
struct Address {
  IPAddr IP;
  Prefix Network;
  // "100.64.3.7/16".
  std::string String() const;
  friend bool operator==(const Address&, const Address&) = default;
};

// Parses CIDR text ("100.64.3.7/16"); text without a valid prefix is the
// parser's error.
Result<Address> ParseWGAddress(std::string_view cidr);

// The packet filter as the devices see it. Thread-safe: the verdicts are
// asked on WireGuard's packet threads.
class PacketFilter {
 public:
  // The verdict of a hook: true stops the packet. With `dryRun` (a packet
  // trace) the hook only answers what it would do with the packet: it acts
  // on nothing, counts nothing and keeps nothing.
  using Hook = std::function<bool(std::span<const uint8_t> packet, bool dryRun)>;
  virtual ~PacketFilter() = default;
  // A hook for UDP packets to `addr`:`port`, arriving from the tunnel
  // (inbound) or leaving into it; returns the hook's id. A hook of packets
  // leaving runs on the packet thread without the filter's lock (it may call
  // the filter), so it may still run for a packet already on its way when
  // RemovePacketHook returns.
  virtual std::string AddUDPPacketHook(bool inbound, const IPAddr& addr, uint16_t port, Hook hook) = 0;
  // True: drop this packet arriving from the tunnel (from its IP header on).
  // The filter may rewrite the packet in place (address translation).
  virtual bool FilterInbound(std::span<uint8_t> packet, size_t size) = 0;
  // True: drop this packet leaving into the tunnel; may rewrite it in place.
  virtual bool FilterOutbound(std::span<uint8_t> packet, size_t size) = 0;
  // Fails for an id that is not registered.
  virtual Result<void> RemovePacketHook(const std::string& hookID) = 0;
};

// A tunnel device with the packet filter in its read and write paths.
// Read and Write run on WireGuard's threads; SetFilter from any thread: the
// filter is swapped atomically and never waits for a verdict in progress.
// No allocation per batch.
class FilteredDevice final : public wireguard::TunDevice {
 public:
  explicit FilteredDevice(std::unique_ptr<wireguard::TunDevice> inner);

  // None removes the filter.
  void SetFilter(std::shared_ptr<PacketFilter> filter);
  std::shared_ptr<PacketFilter> Filter() const { return active_.load(); }

  // The packets that pass FilterOutbound, in the order read, packed into the
  // first count buffers.
  Result<size_t> Read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes, size_t offset) override;
  // Writes the packets that pass FilterInbound, in order; `written` counts
  // the filtered ones too.
  wireguard::TunWriteResult Write(std::span<const std::span<uint8_t>> bufs, size_t offset) override;
  Result<int> MTU() override { return inner_->MTU(); }
  Result<std::string> Name() override { return inner_->Name(); }
  size_t BatchSize() override { return inner_->BatchSize(); }
  Result<void> Close() override { return inner_->Close(); }

  wireguard::TunDevice& Inner() { return *inner_; }

 private:
  std::unique_ptr<wireguard::TunDevice> inner_;
  std::atomic<std::shared_ptr<PacketFilter>> active_;
};

// The user-space stack's network handle, through which other parts dial and
// listen inside the tunnel (on the stack's loop, as netstack::Stack says).
// Valid while the device that handed it out exists.
class NetstackNet {
 public:
  explicit NetstackNet(netstack::Stack& stack) : stack_(stack) {}
  netstack::Stack& Stack() const { return stack_; }

 private:
  netstack::Stack& stack_;
};

// The user-space stack keeps the address it was made with: another address
// takes a new device (the engine restarts).
inline const Error ErrAddrNeedsNewDevice =
    Error::Sentinel("the user-space stack cannot change its address in place");

// What both device kinds offer the tunnel interface.
class WGTunDevice {
 public:
  virtual ~WGTunDevice() = default;
  // Closes the configurer, the WireGuard device (with its packet source and
  // the bind) and the ICE mux; works in any state.
  virtual Result<void> Close() = 0;
  // Makes the device and configures WireGuard with the key and port; the
  // bind stays closed. A failure leaves nothing behind.
  virtual Result<std::shared_ptr<peercfg::WGConfigurer>> Create() = 0;
  virtual wireguard::Device* Device() = 0;
  virtual std::string DeviceName() const = 0;
  virtual FilteredDevice* GetFilteredDevice() = 0;
  virtual std::shared_ptr<NetstackNet> GetNet() = 0;
  // Brings WireGuard up (opening the bind) and returns the ICE mux.
  virtual Result<std::shared_ptr<wgbind::UniversalUDPMuxDefault>> Up() = 0;
  // Gives the device another address in the same network; an error that Is
  // ErrAddrNeedsNewDevice when the device cannot take it in place.
  virtual Result<void> UpdateAddr(const Address& addr) = 0;
  virtual Address WgAddress() const = 0;
  // Whether the device is an interface of the host (false for the
  // user-space stack: nothing of its name on the host belongs to it).
  virtual bool HasHostInterface() const = 0;
  virtual Result<std::string> GetInterfaceGUIDString() const = 0;
};

// The settings both device kinds are made from.
struct DeviceArgs {
  std::string Name;
  Address Addr;
  int Port = 0;
  std::string Key;  // WireGuard private key, standard Base64
  int MTU = 1280;
  // The SOCKS5 listen address of user-space stack mode.
  std::string ListenAddress;
  // Where the configuration socket <dir>/<name>.sock is served.
  std::string ConfigSocketDir = peercfg::WGUSPConfigurer::kDefaultSocketDir;
  // Kernel offloads on the TUN device.
  bool Offloads = true;
};

// Makes the user-space stack device (NewTunNetstackDevice; tests put fakes
// in its place).
using NetstackDeviceFactory =
    std::function<std::unique_ptr<WGTunDevice>(const DeviceArgs& args, wgbind::ICEBind& bind)>;

// Every adapter is made with this GUID.
inline constexpr std::string_view kAdapterGUID = "{38c8b5a8-5eb5-473f-9f36-24a4cccbe18b}";

// The host TUN interface. `bind` and `links` (the host's links, in the
// namespace the interface is made in) must outlive the device.
class TunDevice final : public WGTunDevice {
 public:
  TunDevice(DeviceArgs args, wgbind::ICEBind& bind, netlink::Links& links);
  ~TunDevice() override;

  Result<void> Close() override;
  Result<std::shared_ptr<peercfg::WGConfigurer>> Create() override;
  wireguard::Device* Device() override { return device_.get(); }
  std::string DeviceName() const override { return args_.Name; }
  FilteredDevice* GetFilteredDevice() override { return filtered_.get(); }
  std::shared_ptr<NetstackNet> GetNet() override { return nullptr; }
  Result<std::shared_ptr<wgbind::UniversalUDPMuxDefault>> Up() override;
  // Stores the address, then puts it on the interface in place of every
  // other address.
  Result<void> UpdateAddr(const Address& addr) override;
  Address WgAddress() const override { return args_.Addr; }
  bool HasHostInterface() const override { return true; }
  // The GUID in upper case; "the adapter does not exist yet" before Create.
  Result<std::string> GetInterfaceGUIDString() const override;

 private:
  Result<void> assignAddr(int index);
  void closeDevice();

  DeviceArgs args_;
  wgbind::ICEBind& iceBind_;
  netlink::Links& links_;
  std::unique_ptr<FilteredDevice> filtered_;  // over the TUN device; outlives device_
  std::unique_ptr<wireguard::Device> device_;
  std::shared_ptr<wgbind::UniversalUDPMuxDefault> udpMux_;
  std::shared_ptr<peercfg::WGConfigurer> configurer_;
  int linkIndex_ = 0;  // of the interface Create made, until Close removes it
};

// WireGuard over the user-space stack: no host interface; local programs
// reach the tunnel through the stack's SOCKS5 listener on
// `args.ListenAddress`. `bind` must outlive the device.
class TunNetstackDevice final : public WGTunDevice {
 public:
  TunNetstackDevice(DeviceArgs args, wgbind::ICEBind& bind, netstack::StackOptions stackOptions = {},
                    netstack::ProxyOptions proxyOptions = {});
  ~TunNetstackDevice() override;

  // Closes the configurer, the WireGuard device (kept for the statistics),
  // the stack with its SOCKS5 listener, and the mux.
  Result<void> Close() override;
  // The stack (DNS address one below the network's last address), its
  // SOCKS5 listener, and WireGuard over it. A failure closes the stack and
  // its listener again.
  Result<std::shared_ptr<peercfg::WGConfigurer>> Create() override;
  wireguard::Device* Device() override { return device_.get(); }
  std::string DeviceName() const override { return args_.Name; }
  FilteredDevice* GetFilteredDevice() override { return filtered_.get(); }
  // None before Create.
  std::shared_ptr<NetstackNet> GetNet() override { return net_; }
  Result<std::shared_ptr<wgbind::UniversalUDPMuxDefault>> Up() override;
  // The stack keeps the address it was made with: any other address fails
  // with ErrAddrNeedsNewDevice.
  Result<void> UpdateAddr(const Address& addr) override;
  Address WgAddress() const override { return args_.Addr; }
  bool HasHostInterface() const override { return false; }
  Result<std::string> GetInterfaceGUIDString() const override;

  // The stack with its proxy (none before Create).
  netstack::NetStackTun* NetStack() { return nsTun_.get(); }

 private:
  DeviceArgs args_;
  wgbind::ICEBind& iceBind_;
  netstack::StackOptions stackOptions_;
  netstack::ProxyOptions proxyOptions_;
  // Destroyed in reverse: WireGuard stops using the stack's device before
  // the stack goes.
  std::unique_ptr<netstack::NetStackTun> nsTun_;
  std::unique_ptr<FilteredDevice> filtered_;
  std::unique_ptr<wireguard::Device> device_;
  std::shared_ptr<NetstackNet> net_;
  std::shared_ptr<wgbind::UniversalUDPMuxDefault> udpMux_;
  std::shared_ptr<peercfg::WGConfigurer> configurer_;
};

// The NetstackDeviceFactory of the tunnel interface's stack mode.
std::unique_ptr<WGTunDevice> NewTunNetstackDevice(const DeviceArgs& args, wgbind::ICEBind& bind);

}  // namespace vl::tunnel::device
