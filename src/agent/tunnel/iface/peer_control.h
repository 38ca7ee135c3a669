// The one interface through which a peer connection drives the tunnel
// interface (WGIface implements it): program and read its own WireGuard peer,
// and take a relay proxy. Light on purpose, for the headers of its callers.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/tunnel/peercfg/peercfg.h"
#include "platform/core/clock.h"
#include "platform/core/error.h"
#include "platform/core/netaddr.h"

namespace vl::tunnel::relayproxy {
class Proxy;
}

namespace vl::tunnel::iface {

// Thread-safe; the calls for one peer come from one task.
class PeerControl {
 public:
  virtual ~PeerControl() = default;
  // Creates or updates the peer: `allowedIPs` are added to its own, a
  // keepalive of 0 turns keepalives off, an endpoint or key left empty stays.
  virtual Result<void> UpdatePeer(const std::string& peerKey, const std::vector<Prefix>& allowedIPs, Duration keepAlive,
                                  const std::optional<AddrPort>& endpoint,
                                  const std::optional<peercfg::Key>& presharedKey) = 0;
  virtual Result<void> RemovePeer(const std::string& peerKey) = 0;
  // Replaces the preshared key of a peer WireGuard holds (none is added);
  // with `restartSession` the peer's session goes too, so that its next
  // packet starts a handshake.
  virtual Result<void> SetPresharedKey(const std::string& peerKey, const peercfg::Key& presharedKey,
                                       bool restartSession) = 0;
  // The peer's handshake time and byte counts, read without the others';
  // fails for a peer WireGuard does not hold.
  virtual Result<peercfg::WGStats> PeerStats(const std::string& peerKey) = 0;
  virtual std::unique_ptr<relayproxy::Proxy> GetProxy() = 0;
};

}  // namespace vl::tunnel::iface
