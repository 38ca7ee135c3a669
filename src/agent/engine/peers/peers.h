// The engine's peers on real peer connections: one connection per remote
// device, kept in the connection store by the peer's key.
//
// Thread-safety: every operation may be called from any thread; the engine
// calls them under its syncMsgMux_ (candidates off it). Lock order: the
// engine's lock, then the store's, then a connection's own.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/engine/core/core.h"
#include "agent/peerconn/peerconn.h"
#include "agent/peerconn/registry/registry.h"
#include "platform/sysutil/sysutil.h"

namespace vl::engine::peers {

// The tunnel interface as the connections drive it, once it is up.
struct Tunnel {
  std::shared_ptr<peerconn::WGIface> iface;
  std::shared_ptr<ice::UDPMux> mux;              // the host-candidate mux inside the shared socket
  std::shared_ptr<ice::UniversalUDPMux> muxSrflx;  // the shared socket itself
};

struct Options {
  std::string localKey;  // this device's WireGuard public key, standard Base64
  int wgPort = 0;
  std::optional<tunnel::peercfg::Key> preSharedKey;
  bool rosenpassPermissive = false;
  std::vector<std::string> ifaceBlackList;
  bool disableIPv6Discovery = false;
  // The interface while it is up; none before Up and after Close.
  std::function<std::optional<Tunnel>()> tunnel;
  // The engine's STUN/TURN holder, shared by every connection.
  std::shared_ptr<traversal::iceagent::StunTurn> stunTurn;
  // The NAT mapping texts, computed again for each connection.
  std::function<std::vector<std::string>()> natMappings;
  peerconn::Deps deps;  // what every connection shares; `limiter` is this object's own when null
  int startSlots = 200;
};

class PeerConns final : public core::PeerConns {
 public:
  explicit PeerConns(Options options);
  ~PeerConns() override;

  std::vector<std::string> Keys() override;
  bool Has(const std::string& key) override;
  std::optional<std::string> AgentVersion(const std::string& key) override;
  std::optional<std::vector<Prefix>> AllowedIPs(const std::string& key) override;
  void Remove(const std::string& key) override;
  Result<void> Add(const Context& ctx, const std::string& key, const std::vector<Prefix>& allowed,
                   const std::string& release) override;
  void Activate(const Context& ctx, const std::string& key) override;
  void Deactivate(const std::string& key) override;
  void OnRemoteOffer(const std::string& key, const core::OfferAnswer& o) override;
  void OnRemoteAnswer(const std::string& key, const core::OfferAnswer& a) override;
  void OnRemoteCandidate(const std::string& key, const ice::Candidate& c, const netmap::HAMap& routes) override;

  // The settings a new connection to `key` gets (also for tests).
  Result<peerconn::ConnConfig> ConfigFor(const std::string& key, const std::vector<Prefix>& allowed,
                                         const std::string& release);
  std::shared_ptr<peerconn::Conn> Conn(const std::string& key) const { return store_.PeerConn(key); }

 private:
  Options opts_;
  sysutil::SemaphoreGroup limiter_;
  peerconn::registry::Store store_;
};

}  // namespace vl::engine::peers
