// The tunnel interface: one object per engine run that owns the tunnel
// device (the host TUN interface, or the user-space stack), the UDP bind
// WireGuard shares with ICE, the WireGuard configurer and the relay proxy
// factory.
//
//   NewWGIFace ─> Create ─> SetFilter ─> Up ─> peers, addresses, stats ... ─> Close
//
// Thread-safe. `mu_` serialises creation, bring-up, address changes, filter
// access and Close (which holds it through its removal wait of up to
// Timings::RemovalWait). Peer configuration and statistics (UpdatePeer,
// RemovePeer, AddAllowedIP, RemoveAllowedIP, PeerStats, GetStats, FullStats,
// LastActivities) take no lock of the interface but the peer's own write
// lock (for one device change): each is one typed change or read of the
// WireGuard device, whose own lock serialises them, so a peer's update never
// waits for another peer's or for Close's wait, and the status recorder may
// call them under its own lock. GetWGDevice, Address, Name,
// ToInterface, GetInterfaceGUIDString, GetProxy and IsUserspaceBind take no
// lock either. Lock order: mu_, then the WireGuard device's configuration
// lock, then the activity recorder's lock; addrMu_ is a leaf.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/tunnel/device/device.h"
#include "agent/tunnel/iface/peer_control.h"
#include "agent/tunnel/peercfg/peercfg.h"
#include "agent/tunnel/relayproxy/relayproxy.h"
#include "agent/tunnel/wgbind/wgbind.h"
#include "ice/ice.h"
#include "os/netlink/netlink.h"
#include "platform/core/clock.h"
#include "platform/core/error.h"
#include "platform/core/netaddr.h"

namespace vl::tunnel::iface {

using device::Address;
using device::ParseWGAddress;

struct Timings {
  // How long Close waits for the host interface to go (it follows the
  // kernel's announcements of deleted links meanwhile).
  Duration RemovalWait = std::chrono::seconds(5);
};

// The settings the tunnel interface is made from.
struct WGIfaceParams {
  std::string IfaceName;    // "vl0" by default in the engine
  std::string AddressCIDR;  // the interface address with its prefix length
  int ListenPort = 0;
  std::string PrivateKey;  // standard Base64 of the 32 key bytes
  int MTU = 1280;
  std::shared_ptr<ice::Net> NetView;  // the host interfaces the bind's mux lists
  wgbind::FilterFn RouteCheck;
  // The host's links; none: opened by NewWGIFace in the caller's network
  // namespace.
  std::shared_ptr<netlink::Links> Links;
  // Makes the user-space stack device (VL_USERSPACE_STACK "true"). None:
  // that mode cannot be chosen.
  device::NetstackDeviceFactory NetstackFactory = device::NewTunNetstackDevice;
  std::string ConfigSocketDir = peercfg::WGUSPConfigurer::kDefaultSocketDir;
  bool Offloads = true;
  Timings timings;
  Clock* clock = nullptr;  // the system clock when none
};

inline const Error ErrNotCreated = Error::Sentinel("tunnel interface is not created yet");

class WGIface final : public PeerControl {
 public:
  // Parses the address, makes the shared bind and chooses the device (the
  // user-space stack when VL_USERSPACE_STACK is exactly "true"). Nothing
  // exists on the host yet.
  static Result<std::unique_ptr<WGIface>> New(WGIfaceParams params);

  // The parts, for tests and for New. `links` looks up the host interface.
  WGIface(std::string name, std::shared_ptr<wgbind::ICEBind> bind, std::unique_ptr<device::WGTunDevice> tun,
          std::shared_ptr<netlink::Links> links, Timings timings = {}, Clock* clock = nullptr);
  ~WGIface() override;
  WGIface(const WGIface&) = delete;
  WGIface& operator=(const WGIface&) = delete;

  Result<void> Create();
  Result<std::shared_ptr<wgbind::UniversalUDPMuxDefault>> Up();
  Result<void> UpdateAddr(const std::string& cidr);

  Result<void> UpdatePeer(const std::string& peerKey, const std::vector<Prefix>& allowedIPs, Duration keepAlive,
                          const std::optional<AddrPort>& endpoint,
                          const std::optional<peercfg::Key>& presharedKey) override;
  Result<void> RemovePeer(const std::string& peerKey) override;
  // Replaces the preshared key of a peer the device holds (none is added),
  // serialised with UpdatePeer and RemovePeer so that a path switch never
  // interleaves. In place by default: it counts from WireGuard's next
  // handshake. With `restartSession` the peer is written again in the same
  // device change, with the endpoint, keepalive and allowed IPs the device
  // holds, which drops its session so the key counts at once; the peer is
  // never missing for a reader of the device.
  Result<void> SetPresharedKey(const std::string& peerKey, const peercfg::Key& presharedKey,
                               bool restartSession) override;
  Result<peercfg::WGStats> PeerStats(const std::string& peerKey) override;
  Result<void> AddAllowedIP(const std::string& peerKey, const Prefix& allowedIP);
  Result<void> RemoveAllowedIP(const std::string& peerKey, const Prefix& allowedIP);
  Result<std::map<std::string, peercfg::WGStats>> GetStats();
  Result<peercfg::Stats> FullStats();
  // Empty before Create.
  std::map<std::string, MonoTime> LastActivities();

  // Fails with "this tunnel device has no userspace packet filter" before Create.
  Result<void> SetFilter(std::shared_ptr<device::PacketFilter> filter);
  std::shared_ptr<device::PacketFilter> GetFilter();
  device::FilteredDevice* GetDevice();
  wireguard::Device* GetWGDevice();
  std::shared_ptr<device::NetstackNet> GetNet();

  Address GetAddress() const;
  const std::string& Name() const { return name_; }
  // The host interface of this name; on failure (logged) a record holding
  // only the name.
  netlink::Link ToInterface();
  Result<std::string> GetInterfaceGUIDString() const;
  std::unique_ptr<relayproxy::Proxy> GetProxy() override { return wgProxyFactory_.GetProxy(); }
  bool IsUserspaceBind() const { return true; }

  // Frees the proxies, closes the device and, when a host interface was
  // made, waits for it to go (disabling it when it stays). Every step runs;
  // the failures come back together.
  Result<void> Close();
  // Takes the host interface of this name down.
  Result<void> Destroy();
  Result<void> CreateOnAndroid(const std::vector<std::string>& routes, const std::string& dns,
                               const std::vector<std::string>& searchDomains);

  wgbind::ICEBind& Bind() { return *bind_; }

 private:
  template <typename F>
  Result<void> withConfigurer(F fn);
  Result<void> waitUntilRemoved();
  bool linkGone();

  const std::string name_;
  std::shared_ptr<netlink::Links> links_;
  Timings timings_;
  Clock& clock_;
  std::shared_ptr<wgbind::ICEBind> bind_;
  relayproxy::USPFactory wgProxyFactory_;
  std::unique_ptr<device::WGTunDevice> tun_;

  std::mutex mu_;
  // One lock per peer key: serialises that peer's writes by UpdatePeer,
  // RemovePeer and SetPresharedKey (a read of the device and the change made
  // from it), never another peer's; a leaf, held for one device change.
  std::shared_ptr<std::mutex> peerLock(const std::string& peerKey);
  std::mutex peerLocksMu_;
  std::map<std::string, std::shared_ptr<std::mutex>> peerLocks_;
  // Set once by Create; read without mu_ by the statistics.
  std::atomic<std::shared_ptr<peercfg::WGConfigurer>> configurer_;
  std::atomic<wireguard::Device*> wgDevice_{nullptr};
  std::shared_ptr<device::PacketFilter> filter_;

  mutable std::mutex addrMu_;
  Address address_;
};

}  // namespace vl::tunnel::iface
