// The engine's table of live peer connections, by the peer's WireGuard
// public key (standard Base64). It does not own the connections' lifecycle:
// adding opens nothing and removing closes nothing.
//
// Thread-safe. Lookups, Open and Close of a stored connection run under the
// shared side of mu_, so several run at once while AddPeerConn and Remove
// wait for them. An action run through the store (and the hooks Open and
// Close call) must not add or remove: the exclusive side cannot be taken
// while the shared side is held. Lock order: mu_, then the connection's own
// lock, then the status recorder's.
#pragma once
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "agent/peerconn/peerconn.h"

namespace vl::peerconn::registry {

class Store {
 public:
  // False, changing nothing, when the key is present.
  bool AddPeerConn(const std::string& key, std::shared_ptr<Conn> conn);
  // The connection it held; none when absent.
  std::shared_ptr<Conn> Remove(const std::string& key);
  std::shared_ptr<Conn> PeerConn(const std::string& key) const;
  std::vector<std::string> PeersPubKey() const;
  std::optional<std::vector<Prefix>> AllowedIPs(const std::string& key) const;
  std::optional<IPAddr> AllowedIP(const std::string& key) const;
  // An error is logged on the connection's logger, not returned.
  void PeerConnOpen(const Context& ctx, const std::string& key) const;
  void PeerConnIdle(const std::string& key) const;
  void PeerConnClose(const std::string& key) const;

 private:
  bool withConn(const std::string& key, const std::function<void(Conn&)>& action) const;
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<Conn>> conns_;
};

}  // namespace vl::peerconn::registry
