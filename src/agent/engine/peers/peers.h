// The engine's peers on real peer connections: one connection per remote
// device, kept in the connection store by the peer's key.
//
// Thread-safety: every operation may be called from any thread; the engine
// calls them under its syncMsgMux_ (candidates off it). Lock order: the
// engine's lock, then the store's, then a connection's own.
#pragma once

#include <functional>
#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <shared_mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/engine/core/core.h"
#include "agent/ondemand/ondemand.h"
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

// The post-quantum key manager while it runs: its public key and port go
// into every connection's offers and answers, and its hooks register the
// peer when a path comes up and unregister it when the connection closes.
struct PostQuantum {
  std::vector<uint8_t> pubKey;
  uint16_t port = 0;
  peerconn::Conn::ConnectedHook onConnected;
  peerconn::Conn::DisconnectedHook onDisconnected;
};

struct Options {
  std::string localKey;  // this device's WireGuard public key, standard Base64
  int wgPort = 0;
  std::optional<tunnel::peercfg::Key> preSharedKey;
  bool rosenpassPermissive = false;
  std::vector<std::string> ifaceBlackList;
  bool disableIPv6Discovery = false;
  // The post-quantum key manager; none while post-quantum keys are off.
  std::function<std::optional<PostQuantum>()> postQuantum;
  // The interface while it is up; none before Up and after Close.
  std::function<std::optional<Tunnel>()> tunnel;
  // The engine's STUN/TURN holder, shared by every connection.
  std::shared_ptr<traversal::iceagent::StunTurn> stunTurn;
  // The NAT mapping texts, computed again for each connection.
  std::function<std::vector<std::string>()> natMappings;
  peerconn::Deps deps;  // what every connection shares; `limiter` is this object's own when null
  int startSlots = 200;

  // On-demand connections: switched on here (the settings switch or
  // VL_ON_DEMAND), never while post-quantum keys are on.
  bool onDemand = false;
  bool rosenpass = false;
  // The tunnel's last-activity times by peer key (empty before Up), on the
  // monotonic clock of `deps.clock`.
  std::function<std::map<std::string, MonoTime>()> lastActivities;
  ondemand::Timings onDemandTimings;
  // The idle threshold; none: VL_ON_DEMAND_IDLE_MIN, else the default.
  std::optional<Duration> idleThreshold;
  // Where the on-demand manager's opens run (they may wait for a start
  // slot); the shared blocking pool when null.
  BlockingPool* blocking = nullptr;
};

// VL_ON_DEMAND_IDLE_MIN in whole minutes when it is a number above 0.
std::optional<Duration> InactivityThresholdEnv();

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
  void Deactivate(const Context& ctx, const std::string& key) override;
  void AnnounceLeaving(std::function<void()> done) override;
  void OnRemoteOffer(const std::string& key, const core::OfferAnswer& o) override;
  void OnRemoteAnswer(const std::string& key, const core::OfferAnswer& a) override;
  void OnRemoteCandidate(const std::string& key, const ice::Candidate& c, const netmap::HAMap& routes) override;

  // The on-demand bridge: the engine's connection manager over these peers.
  std::shared_ptr<core::ConnManager> OnDemand();
  // Whether on-demand connections run now.
  bool OnDemandRunning() const { return onDemand_.load() != nullptr; }

  // The settings a new connection to `key` gets (also for tests).
  Result<peerconn::ConnConfig> ConfigFor(const std::string& key, const std::vector<Prefix>& allowed,
                                         const std::string& release);
  std::shared_ptr<peerconn::Conn> Conn(const std::string& key) const { return store_.PeerConn(key); }

 private:
  class Bridge;
  class TunnelView;
  class StoreView;
  void open(const Context& ctx, const std::string& key);
  void startOnDemand(const Context& ctx);
  void halt();
  std::vector<ondemand::Peer> ondemandPeersFor(const std::vector<std::string>& keys);

  Options opts_;
  sysutil::SemaphoreGroup limiter_;
  peerconn::registry::Store store_;
  // Written under the engine's lock (start, stop, updates); read without it
  // by the signalling path.
  std::atomic<std::shared_ptr<ondemand::Manager>> onDemand_;
  std::optional<Context> runCtx_;
  CancelFunc runCancel_;
  std::unique_ptr<TunnelView> tunnelView_;
  std::unique_ptr<StoreView> storeView_;
  std::shared_ptr<Bridge> bridge_;
  // Jobs that open connections (for the on-demand manager, or again after
  // their peer left) reach the peers through this; the destructor clears it
  // (waiting for a running job).
  struct Life {
    std::shared_mutex mu;
    PeerConns* self = nullptr;
  };
  std::shared_ptr<Life> life_ = std::make_shared<Life>();
  // Opens the connections of `keys` in order on a blocking job of `pool`
  // (the shared one when null): an open may wait for a start slot.
  static void openLater(const std::shared_ptr<Life>& life, BlockingPool* pool, const Context& ctx,
                        std::vector<std::string> keys);
};

}  // namespace vl::engine::peers
