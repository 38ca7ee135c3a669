// Configuration and statistics of the user-space WireGuard device, through
// its typed interface: each operation is one wireguard::DeviceChange naming
// the peer and fields it touches (Device::Apply), and statistics are typed
// reads (one peer's counters, or the device's records), never the text
// dump. The text protocol is served only on the configuration socket.
//
// Keys cross this interface as standard Base64 text of 32 bytes. A key text
// that does not parse fails the operation with the key parser's error
// before anything reaches the device.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/clock.h"
#include "platform/core/error.h"
#include "platform/core/netaddr.h"
#include "wireguard/wireguard.h"

namespace vl::wireguard {
class Device;
class ActivityRecorder;
class UapiServer;
}  // namespace vl::wireguard

namespace vl::tunnel::peercfg {

using Key = std::array<uint8_t, 32>;

// RemoveAllowedIP of a prefix the peer does not have (or of a peer that does
// not exist). Callers that count allowed-IP references treat it as harmless.
// The device's own error, so that `Is` finds it in what Apply returns.
inline const Error& ErrAllowedIPNotFound = wireguard::ErrAllowedIPNotHeld;

// Per-peer counters. A peer without a handshake reports the Unix epoch.
struct WGStats {
  WallTime LastHandshake{};
  int64_t TxBytes = 0;
  int64_t RxBytes = 0;
};

struct Peer {
  std::string PublicKey;  // standard Base64
  // Invalid address when the device reported no endpoint or a host that is
  // not an IP address.
  AddrPort Endpoint;
  std::vector<Prefix> AllowedIPs;  // host bits cleared
  int64_t TxBytes = 0;
  int64_t RxBytes = 0;
  WallTime LastHandshake{};
  bool PresharedKey = false;  // whether one is set; the key itself is never read
};

// The whole device as the get operation reports it.
struct Stats {
  std::string DeviceName;
  std::string PublicKey;  // the device's own, standard Base64; empty without a private key
  int ListenPort = 0;
  int64_t FWMark = 0;
  std::vector<Peer> Peers;
};

// The tunnel device's view of the WireGuard configuration.
class WGConfigurer {
 public:
  virtual ~WGConfigurer() = default;
  virtual Result<void> AddAllowedIP(const std::string& peerKey, const Prefix& allowedIP) = 0;
  virtual void Close() = 0;
  // Sets key and port, removes every peer, sets firewall mark 0.
  virtual Result<void> ConfigureInterface(const std::string& privateKey, int port) = 0;
  virtual Result<Stats> FullStats() = 0;
  // Counters by peer key (Base64).
  virtual Result<std::map<std::string, WGStats>> GetStats() = 0;
  // The counters of one peer, without reading the others.
  virtual Result<WGStats> PeerStats(const std::string& peerKey) = 0;
  // Last receive time by peer key, from the shared bind's activity records,
  // on the monotonic clock.
  virtual std::map<std::string, MonoTime> LastActivities() = 0;
  // Fails with ErrAllowedIPNotFound when the peer lacks the prefix.
  virtual Result<void> RemoveAllowedIP(const std::string& peerKey, const Prefix& allowedIP) = 0;
  virtual Result<void> RemovePeer(const std::string& peerKey) = 0;
  // Creates or updates the peer; `allowedIPs` are added to the peer's
  // existing ones. A keepalive of 0 turns keepalives off.
  virtual Result<void> UpdatePeer(const std::string& peerKey, const std::vector<Prefix>& allowedIPs, Duration keepAlive,
                                  const std::optional<AddrPort>& endpoint, const std::optional<Key>& presharedKey) = 0;
};

// The configurer over our own device. It has no lock of its own: the device
// serialises its changes, so calls from any thread (and outside tools on the
// configuration socket) may overlap; each operation is one change.
// UpdatePeer and RemovePeer then record the peer's endpoint in the activity
// recorder: calls for one peer come from one task.
class WGUSPConfigurer final : public WGConfigurer {
 public:
  // Where the configuration socket <dir>/<name>.sock is served.
  static constexpr const char* kDefaultSocketDir = "/run/wireguard";

  // Starts serving the device's configuration protocol on the socket; when
  // that fails the error is logged and the configurer works without it.
  // `device` and `activityRecorder` must outlive the configurer.
  WGUSPConfigurer(wireguard::Device& device, std::string deviceName, wireguard::ActivityRecorder& activityRecorder,
                  const std::string& socketDir = kDefaultSocketDir);
  ~WGUSPConfigurer() override;
  WGUSPConfigurer(const WGUSPConfigurer&) = delete;
  WGUSPConfigurer& operator=(const WGUSPConfigurer&) = delete;

  Result<void> AddAllowedIP(const std::string& peerKey, const Prefix& allowedIP) override;
  // Stops the configuration socket; connections being served end. Idempotent.
  void Close() override;
  Result<void> ConfigureInterface(const std::string& privateKey, int port) override;
  Result<Stats> FullStats() override;
  Result<std::map<std::string, WGStats>> GetStats() override;
  Result<WGStats> PeerStats(const std::string& peerKey) override;
  std::map<std::string, MonoTime> LastActivities() override;
  Result<void> RemoveAllowedIP(const std::string& peerKey, const Prefix& allowedIP) override;
  Result<void> RemovePeer(const std::string& peerKey) override;
  Result<void> UpdatePeer(const std::string& peerKey, const std::vector<Prefix>& allowedIPs, Duration keepAlive,
                          const std::optional<AddrPort>& endpoint, const std::optional<Key>& presharedKey) override;

  // Whether the configuration socket is being served.
  bool HasListener() const { return uapiListener_ != nullptr; }

 private:
  void startUAPI(const std::string& socketDir);

  wireguard::Device& device_;
  const std::string deviceName_;
  wireguard::ActivityRecorder& activityRecorder_;
  std::unique_ptr<wireguard::UapiServer> uapiListener_;
};

}  // namespace vl::tunnel::peercfg
