// The engine's peers on real peer connections: one connection per remote
// device, kept in the connection store by the peer's key.
//
// Thread-safety: every operation may be called from any thread; the engine
// calls them under its syncMsgMux_ (candidates off it), so none waits: the
// opens, which may wait for a start slot, and the close of an on-demand
// manager switched off by the server, run on one blocking job, in order.
// Lock order: the engine's lock, then the store's, then a connection's own;
// the open job's lock is a leaf.
#pragma once

#include <functional>
#include <atomic>
#include <deque>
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
  // How soon an open the blocking pool refused is tried again.
  static constexpr std::chrono::milliseconds kOpenRetry{200};

 private:
  class Bridge;
  class TunnelView;
  class StoreView;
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
  // The job that opens connections (new peers, the on-demand manager's
  // opens, a peer's again after it left) reaches the peers through this;
  // the destructor clears `self` (waiting for a running job).
  struct Life {
    std::shared_mutex mu;
    PeerConns* self = nullptr;
    std::mutex jobMu;  // a leaf; guards the rest
    // The opens to make, in order, one per key, each on the context last
    // asked for it.
    std::deque<std::string> opens;
    std::map<std::string, Context> queued;
    // On-demand managers switched off, to close (which waits for the
    // handler running on their strand) before the next open: their
    // listeners' WireGuard peers go before a connection takes the peer.
    std::vector<std::shared_ptr<ondemand::Manager>> halted;
    bool running = false;  // a job is posted or running
    // A refused job is posted again after kOpenRetry by this timer.
    Clock* clock = nullptr;
    bool retryArmed = false;
    Timer retry;
  };

  std::shared_ptr<Life> life_ = std::make_shared<Life>();
  // Opens the connections of `keys` after those asked for before, on one
  // blocking job of `pool` (the shared one when null) at a time: an open
  // may wait for a start slot, and a halted manager's close for its strand.
  static void openLater(const std::shared_ptr<Life>& life, BlockingPool* pool, const Context& ctx,
                        std::vector<std::string> keys);
  // The job: halted managers closed, then the next open, until none is left.
  static void runOpens(const std::shared_ptr<Life>& life);
  // The halted managers not yet closed, taken.
  static std::vector<std::shared_ptr<ondemand::Manager>> takeHalted(Life& life);
};

}  // namespace vl::engine::peers
