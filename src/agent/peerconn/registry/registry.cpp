/*
 * Keeps a map from peer key to shared connection under one reader-writer lock: the two calls that
 * change the map take it exclusively, the others share it. Address queries and open, idle and
 * close go through withConn, which runs a callback with the lock still held, so the entry cannot
 * be removed midway. An absent key gives an empty result or does nothing.
 */
#include "agent/peerconn/registry/registry.h"

#include <mutex>

namespace vl::peerconn::registry {

bool Store::AddPeerConn(const std::string& key, std::shared_ptr<Conn> conn) {
  std::unique_lock l(mu_);
  return conns_.emplace(key, std::move(conn)).second;
}

std::shared_ptr<Conn> Store::Remove(const std::string& key) {
  std::unique_lock l(mu_);
  auto it = conns_.find(key);
  if (it == conns_.end()) return nullptr;
  // Moved out before erase destroys the entry, so if this was the last reference the connection is
  // destroyed by the caller, after mu_ is released.
  auto conn = std::move(it->second);
  conns_.erase(it);
  return conn;
}

std::shared_ptr<Conn> Store::PeerConn(const std::string& key) const {
  std::shared_lock l(mu_);
  auto it = conns_.find(key);
  return it == conns_.end() ? nullptr : it->second;
}

std::vector<std::string> Store::PeersPubKey() const {
  std::shared_lock l(mu_);
  std::vector<std::string> keys;
  keys.reserve(conns_.size());
  for (const auto& [k, c] : conns_) keys.push_back(k);
  return keys;
}

bool Store::withConn(const std::string& key, const std::function<void(Conn&)>& action) const {
  std::shared_lock l(mu_);
  auto it = conns_.find(key);
  if (it == conns_.end()) return false;
  action(*it->second);
  return true;
}

std::optional<std::vector<Prefix>> Store::AllowedIPs(const std::string& key) const {
  std::optional<std::vector<Prefix>> out;
  // An empty optional means the key is absent; a peer without prefixes gives an engaged, empty
  // list.
  withConn(key, [&](Conn& c) { out = c.WgConfig().AllowedIps; });
  return out;
}

std::optional<IPAddr> Store::AllowedIP(const std::string& key) const {
  std::optional<IPAddr> out;
  withConn(key, [&](Conn& c) { out = c.AllowedIP(); });
  return out;
}

void Store::PeerConnOpen(const Context& ctx, const std::string& key) const {
  withConn(key, [&](Conn& c) {
    if (auto r = c.Open(ctx); !r) c.Logger().Error("peer connection did not open: {}", r.error());
  });
}

void Store::PeerConnIdle(const std::string& key) const {
  // True makes the close also send the peer an enter-idle message; PeerConnClose passes false and
  // sends none.
  withConn(key, [](Conn& c) { c.Close(true); });
}

void Store::PeerConnClose(const std::string& key) const {
  withConn(key, [](Conn& c) { c.Close(false); });
}

}  // namespace vl::peerconn::registry
