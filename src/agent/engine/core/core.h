// The engine of one connect attempt: builds the tunnel and everything around
// it in a fixed order, applies every control update, and takes it all down
// again.
//
//   Start (under syncMsgMux_):
//     tunnel object ─▶ recorder ─▶ flow logs ─▶ [post-quantum] ─▶ state saver ─▶ DNS server
//       ─▶ route manager (Init failure only logged) ─▶ Create ─▶ packet filter ─▶ Up
//       ─▶ [access rules] ─▶ DNS Initialize ─▶ connection manager ─▶ link watcher
//       ─▶ rendezvous stream (on its strand) ─▶ Start returns
//     once the rendezvous stream is up (a post to the engine's strand, no thread waits),
//     on the blocking pool, under syncMsgMux_:
//       ─▶ control update stream (its strand) ─▶ network monitor, or the local-network guard (on the
//       engine's strand) ─▶ Start's outcome
//   A failed Start undoes everything it made before reporting, so the host
//   keeps no change and the next attempt finds no second saver: the parts
//   are taken out under syncMsgMux_, and stopped and closed without it. A Stop that
//   comes while the start waits for the rendezvous stream goes ahead and
//   answers the start: it fails, makes nothing more, and the Stop takes
//   down what it made.
//
//   Stop: under syncMsgMux_, updates refused from here (stopping_); without it, monitor ─▶ DNS
//       ─▶ port forwards ─▶ routes ─▶ domain forwarder ─▶ watcher ─▶ recorder cleared; under
//       syncMsgMux_ again, peers removed ─▶ engine context cancelled; then without the lock:
//       on-demand halt ─▶ SSH servers stopped; once both
//       streams have ended (posted, no thread waits): on the blocking pool, strand closed
//       ─▶ guard stopped ─▶ pause (a timer) ─▶ on the blocking pool, without the lock: tunnel,
//       filter, post-quantum closed ─▶ flow logs ─▶ saver stopped (limited) ─▶ last state write
//
// Threads: Start, Stop, the rest of a start and every update (HandleSync)
// run on threads that may block briefly (the connect loop's blocking pool,
// the control stream's strand); they serialise on syncMsgMux_. A signalling message
// (HandleSignal, on the rendezvous stream's strand) does not wait for an
// update: it takes only signalMu_, shared, and reaches the peers through
// their thread-safe store and the routes through their atomic view. Start
// and Stop take signalMu_ exclusively (inside syncMsgMux_) where they change
// the engine context or remove every peer, so no signal lands in between. The
// guard's handlers, and the network monitor's report, run on the engine's
// strand and never take syncMsgMux_.
// GetWgAddr and GetFirewallManager read atomic snapshots and take no lock. Lock order:
// the connect loop's engineMutex, then the liveness token's mutex (report
// jobs only), then syncMsgMux_, then signalMu_, then the components' own
// locks, then the recorder's.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "agent/engine/fwsetup/fwsetup.h"
#include "agent/engine/languard/languard.h"
#include "agent/engine/mapconv/mapconv.h"
#include "agent/engineapi/engineapi.h"
#include "agent/peerstatus/peerstatus.h"
#include "agent/shell/shell.h"
#include "agent/traversal/probes/probes.h"
#include "api/wireschema/wireschema.h"
#include "ice/ice.h"
#include "platform/core/clock.h"
#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/core/executor.h"
#include "platform/core/thread.h"

namespace vl::engine::core {

namespace pb = ::veltrana::control::v1;

// The settings of one engine run (those the engine itself reads).
struct Settings {
  std::string WgIfaceName = "vl0";
  std::string WgAddr;  // "100.64.0.2/16"
  int WgPort = 51820;
  std::string PublicKey;  // standard Base64
  bool NetworkMonitor = false;
  bool RosenpassEnabled = false;
  bool RosenpassPermissive = false;
  bool ServerSSHAllowed = true;
  std::string SSHKey;  // the device's SSH key (PEM): the SSH server's host key
  bool DisableServerRoutes = false;
  bool DisableFirewall = false;
  bool BlockLANAccess = false;
  bool BlockInbound = false;
  std::vector<std::string> NATExternalIPs;
  std::vector<std::string> IFaceBlackList;
};

// The tunnel interface.
class TunnelIface : public peerstatus::WGIfaceStatus {
 public:
  virtual Result<void> Create() = 0;
  virtual Result<void> Up() = 0;
  virtual Result<void> Close() = 0;
  virtual Result<void> UpdateAddr(const std::string& cidr) = 0;
  // One peer's handshake time and byte counts (key in Base64), read without
  // the others'; fails for a peer the tunnel does not hold.
  virtual Result<peerstatus::WGStats> PeerStats(const std::string& peerKey) = 0;
};
// The routed-address test the engine hands the interface for its shared
// socket (any thread).
using RouteCheck = std::function<mapconv::RoutedAddr(const IPAddr& addr)>;
using TunnelFactory = std::function<Result<std::shared_ptr<TunnelIface>>(const Settings&, RouteCheck)>;

class FlowManager {
 public:
  virtual ~FlowManager() = default;
  virtual Result<void> Update(const pb::FlowLogEndpoint& settings) = 0;
  // Close then delivers the records still unsent, until `deadline`.
  virtual void SendUnsentOnClose(WallTime deadline) = 0;
  // Returns at once; `done` (may be empty) runs once flow logging has
  // stopped, after the delivery asked for (never inside this call).
  virtual void Close(std::function<void()> done) = 0;
};

class PQManager {
 public:
  virtual ~PQManager() = default;
  virtual Result<void> Run() = 0;
  virtual void Close() = 0;
  virtual int Port() const = 0;
};
using PQFactory = std::function<Result<std::shared_ptr<PQManager>>()>;

// The crash-recovery store's saver.
class StateSaver {
 public:
  virtual ~StateSaver() = default;
  virtual void Start(const Context& ctx) = 0;
  // Bounded by `ctx`.
  virtual Result<void> Stop(const Context& ctx) = 0;
  virtual Result<void> PersistState() = 0;
};

using engineapi::AccessRules;

// The connection manager with its on-demand part.
class ConnManager {
 public:
  virtual ~ConnManager() = default;
  virtual void Start(const Context& ctx) = 0;
  // At a stop: called without the engine's lock once the engine context has
  // ended (it waits for the on-demand manager's running handler).
  virtual void HaltOnDemand() = 0;
  // Under the engine's lock: returns without waiting (a manager switched
  // off is closed, and the peers opened, on a job of their own).
  virtual Result<void> UpdatedRemoteFeatureFlag(bool enabled) = 0;
  virtual void UpdateRouteHAMap(const netmap::HAMap& groups) = 0;
  virtual void SetExcludeList(const std::set<std::string>& keys) = 0;
};

// What a remote offer or answer carries for the peer's handshake.
struct OfferAnswer {
  std::string UFrag, Pwd;
  uint32_t WgListenPort = 0;
  std::string Version;
  std::string RosenpassPubKey;
  std::string RosenpassAddr;
  std::string RelaySrvAddress;
};

// The peer connections by key (the store and the on-demand manager behind
// it). Called under syncMsgMux_.
class PeerConns {
 public:
  virtual ~PeerConns() = default;
  // In the store's order.
  virtual std::vector<std::string> Keys() = 0;
  virtual bool Has(const std::string& key) = 0;
  virtual std::optional<std::string> AgentVersion(const std::string& key) = 0;
  virtual std::optional<std::vector<Prefix>> AllowedIPs(const std::string& key) = 0;
  // Out of the store and the on-demand manager, closed without an idle notice.
  virtual void Remove(const std::string& key) = 0;
  // Builds the connection and stores it, to be opened (an open may wait for
  // a start slot: not in this call) or left to on-demand; never waits.
  // "build connection for peer: %w" when it cannot be built.
  virtual Result<void> Add(const Context& ctx, const std::string& key, const std::vector<Prefix>& allowed,
                           const std::string& release) = 0;
  virtual void Activate(const Context& ctx, const std::string& key) = 0;
  // The peer went idle or is leaving: its connection closes at once, so its
  // paths read as down (and routes fail over) without waiting for time-outs.
  // Unless the on-demand manager watches it, it opens again on `ctx` and
  // waits for the peer's next offer.
  virtual void Deactivate(const Context& ctx, const std::string& key) = 0;
  // Tells the peer of every connected connection that this device is
  // leaving (an idle notice each), without waiting: `done` runs once, in the
  // call or on another thread, when every notice went out or failed. It
  // must only post.
  virtual void AnnounceLeaving(std::function<void()> done) = 0;
  // Hand over without blocking.
  virtual void OnRemoteOffer(const std::string& key, const OfferAnswer& o) = 0;
  virtual void OnRemoteAnswer(const std::string& key, const OfferAnswer& a) = 0;
  // May take a while (the ICE agent): called off the lock.
  virtual void OnRemoteCandidate(const std::string& key, const ice::Candidate& c, const netmap::HAMap& routes) = 0;
};

class LinkWatcher {
 public:
  virtual ~LinkWatcher() = default;
  virtual void Start() = 0;
  virtual void Close() = 0;
};

class NetworkMonitor {
 public:
  virtual ~NetworkMonitor() = default;
  // Starts watching and returns at once. `done` runs once, on any thread:
  // no error when the default route changed, else why the watch ended.
  virtual Result<void> Start(const Context& ctx, std::function<void(Result<void>)> done) = 0;
  // Ends the watch at once; `done` has run when it returns.
  virtual void Stop() = 0;
};

// The attempt's clients and relays as the engine drives them; owned by the
// connect loop.
class Services {
 public:
  virtual ~Services() = default;
  // Follows the rendezvous stream without a thread: each message goes to
  // the engine's HandleSignal on `owner`, one at a time, and the outcome to
  // `done` on `owner`, once and last (no error when `ctx` ended while a
  // stream was open). `owner` runs until `done` has run.
  virtual void StartReceive(const Context& ctx, Executor& owner, std::function<void(Result<void>)> done) = 0;
  // Posts `done` to `caller` once the rendezvous stream is up (at once
  // when it is, or without a rendezvous client), or when `ctx` ends. No
  // thread waits; `caller` is held until then.
  virtual void AwaitStreamConnected(const Context& ctx, std::shared_ptr<Executor> caller,
                                    std::function<void()> done) = 0;
  virtual void SetAuthToken(const std::string& token) = 0;
  // Follows the control update stream without a thread: each update goes
  // to `handler` on `owner`, one at a time, and the outcome to `done` on
  // `owner`, once and last. `owner` runs until `done` has run.
  virtual void StartSync(const Context& ctx, Executor& owner,
                         std::function<Result<void>(const pb::DeviceStateUpdate&)> handler,
                         std::function<void(Result<void>)> done) = 0;
  // Sends the host facts with `checks` (and the engine's switches).
  virtual Result<void> SyncMeta(const std::vector<pb::DeviceRequirement>& checks) = 0;
  virtual Result<void> UpdateRelayToken(const std::string& payload, const std::string& signature) = 0;
  virtual void SetRelayServers(const std::vector<std::string>& urls) = 0;
  virtual void ServeRelays() = 0;
  virtual bool RendezvousHealthy() = 0;
  virtual bool ControlHealthy() = 0;
  // Stores "connection reset requested" in the connection state; with
  // `connecting` the status becomes "Connecting" (no refusal) first.
  virtual void StoreReset(bool connecting) = 0;
};

// What the engine builds; each factory is called at its step of Start.
struct Parts {
  TunnelFactory newTunnel;
  std::function<std::shared_ptr<FlowManager>(TunnelIface&)> newFlowManager;
  PQFactory newPQManager;
  std::shared_ptr<StateSaver> saver;
  mapconv::DNSServerFactory newDNSServer;  // absent DNS server when empty
  std::function<std::shared_ptr<mapconv::RouteManager>()> newRouteManager;  // absent routing when empty
  mapconv::IsAddrRouted isAddrRouted;  // the host routing table's test; nothing is routed when empty
  // Makes the packet filter over the created tunnel (absent: no filter).
  std::function<fwsetup::MadeFilter(TunnelIface&)> newFirewall;
  fwsetup::InterfaceLister interfaces = fwsetup::HostInterfaces;
  std::function<std::shared_ptr<AccessRules>(fwsetup::FilterPtr)> newAccessRules;
  mapconv::ForwarderFactory newForwarder;
  std::function<std::shared_ptr<ConnManager>(const std::vector<std::string>& natMappings)> newConnManager;
  std::function<std::shared_ptr<LinkWatcher>()> newWatcher;
  std::shared_ptr<PeerConns> peers;  // required for peers to connect
  // Told the combined STUN and TURN list (STUN first) each time an update
  // replaces it, under syncMsgMux_.
  std::function<void(const std::vector<ice::URL>&)> stunTurnChanged;
  traversal::probes::AsyncProbeFunc probeSTUN = traversal::probes::ProbeSTUNAsync;
  traversal::probes::AsyncProbeFunc probeTURN = traversal::probes::ProbeTURNAsync;
  Executor* candidates = nullptr;    // runs candidate deliveries; the shared pool when null
  std::function<std::shared_ptr<NetworkMonitor>()> newNetworkMonitor;
  Services* services = nullptr;
  // The SSH server on the tunnel address, for the peers' keys; none runs
  // when empty.
  std::function<Result<std::unique_ptr<shell::Server>>(const std::string& hostKeyPEM, const std::string& listen)>
      newSSHServer;
  languard::GuardDeps guard;  // strand filled by the engine when empty
};

struct Timings {
  Duration stopPause = std::chrono::milliseconds(500);
  Duration saverStopLimit = std::chrono::seconds(3);
  languard::GuardTimings guard;
};

// The tunnel as last set up; GetWgAddr's lock-free view.
struct TunnelView {
  IPAddr IP;
  Prefix Network;
  std::string Iface;
};

class Engine final {
 public:
  // `attempt`/`cancelAttempt`: the connect attempt's context; cancelling it
  // ends the attempt. Nothing starts here.
  Engine(const Context& attempt, CancelFunc cancelAttempt, Settings settings, peerstatus::Status* recorder,
         Parts parts, std::vector<pb::DeviceRequirement> checks, Timings timings = {}, Clock* clock = nullptr);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Brings the engine up. The steps up to the rendezvous stream run on the
  // caller's thread (they block briefly); the rest waits for the stream
  // without a thread and runs on the blocking pool, where `done` gets the
  // outcome (in this call when a first step fails or there are no
  // services). A Stop meanwhile answers the start at once: "the engine was
  // stopped while it started" (ErrCanceled). A failure leaves nothing of
  // this engine running or installed once a Stop that ended it is over. The
  // engine must outlive `done`.
  void Start(std::function<void(Result<void>)> done);
  // Start, waited for on the calling thread (one that may block).
  Result<void> Start();
  // Takes everything down in the order above. The steps up to the end of
  // the engine context, the on-demand halt and the SSH servers' stop run on
  // the caller's thread (they block briefly: joins), all but the peers'
  // removal and the context's end without the engine lock; the streams' ends are
  // completions that hand the rest to the blocking pool, the pause is a
  // timer, and `done` gets the outcome on the blocking pool. No lock is held
  // while the streams end or through the pause, and no thread waits for
  // either. The engine must outlive `done`.
  void Stop(std::function<void(Result<void>)> done);
  // Stop, waited for on the calling thread (one that may block).
  Result<void> Stop();

  // One control update; called on the control stream's strand.
  Result<void> HandleSync(const pb::DeviceStateUpdate& update);
  // One message from a peer; called on the rendezvous stream's strand.
  Result<void> HandleSignal(const ::veltrana::rendezvous::v1::PlainEnvelope& msg);
  // Before a stop: tells the connected peers that this device is leaving
  // (see PeerConns::AnnounceLeaving); `done` at once when the engine does not
  // run. From then on the peers' messages are dropped. Any thread; takes
  // signalMu_ shared, as a signal does.
  void AnnounceLeaving(std::function<void()> done);

  bool HasInterface() const;
  const std::string& InterfaceName() const { return config_.WgIfaceName; }
  void SendFlowRecordsOnStop(WallTime deadline);
  // Hands the tunnel's per-peer counters of every stored peer to the
  // recorder, each read on its own and without the engine lock; nothing
  // without an interface.
  Result<void> RefreshWGStats();
  // Tests both links (blocking calls, bounded by the clients' time-outs),
  // refreshes the counters and starts the probes of every known STUN and
  // TURN server, all at once; returns without waiting for them. When the
  // last probe has answered, the results reach the recorder and `done` (may
  // be null) gets whether all is well, on a pool thread. No engine lock is
  // held across a call; the completion does not touch the engine.
  void RunHealthProbes(std::function<void(bool)> done);
  // A change of the user's route selection, queued behind the routes of
  // every map this engine has applied so far; `done` gets the outcome once,
  // from the route manager. Any thread; takes no engine lock and never waits.
  void SelectRoutes(netmap::SelectionChange change, std::function<void(Result<void>)> done);
  // The zero view while there is no interface. No lock.
  TunnelView GetWgAddr() const;
  // The packet filter of this attempt; null while the engine runs without
  // one (before it is made, after Stop, or switched off). No lock.
  fwsetup::FilterPtr GetFirewallManager() const { return firewallView_.load(); }
  void SetNetworkMapPersistence(bool on);
  // None while none is kept; an error while keeping is off.
  Result<std::optional<pb::NetworkSnapshot>> GetLatestNetworkMap();
  uint64_t NetworkSerial();
  // The combined STUN and TURN list that every new ICE agent reads (STUN
  // first); replaced as a whole by updates. Any thread, no lock.
  std::shared_ptr<const std::vector<ice::URL>> StunTurn() const { return stunTurn_.load(); }
  // Status "Connecting", "connection reset requested", attempt cancelled;
  // false when the engine context has ended. The caller holds syncMsgMux_
  // or runs on the strand.
  bool RequestRestart(const std::string& reason);

 private:
  class GuardView;
  struct Alive;

  // Start's steps up to the rendezvous stream.
  Result<void> startLocked();
  // Start's steps once the rendezvous stream is up; they cannot fail.
  void startRestLocked();
  // On the blocking pool: the rest of a start that no Stop has answered.
  // It reaches the engine through the liveness token.
  static void continueStart(const std::shared_ptr<Alive>& token);
  // Runs a step of Start or Stop on the blocking pool, trying again every
  // kPoolRetry while the pool is full. The step leaves its shared slot when
  // it runs, so nothing a retry timer holds keeps it (or what it holds)
  // afterwards.
  void handOver(std::shared_ptr<std::function<void()>> step);
  // Stop's steps after the pause, on the blocking pool: the tunnel goes and
  // the flow logs close; once they have, stopLast ends the stop.
  void stopRest(std::function<void(Result<void>)> done);
  // Stop's steps once both streams have ended, on the blocking pool: the
  // strand closes, the guard stops, and the pause begins.
  void stopStreamsEnded(std::function<void(Result<void>)> done);
  Result<void> stopLast();
  // The tunnel, the packet filter and the post-quantum manager: taken out
  // under syncMsgMux_, closed in that order without it.
  struct Closing {
    std::shared_ptr<TunnelIface> tunnel;
    fwsetup::FilterPtr filter;
    std::shared_ptr<PQManager> pq;
  };
  Closing takeForClose();
  void close(Closing c);
  // What a failed Start made and its undo takes down without syncMsgMux_:
  // taken out under it, so that a Stop that comes meanwhile finds none of
  // it.
  struct Undo {
    std::shared_ptr<NetworkMonitor> monitor;
    std::shared_ptr<mapconv::DNSServer> dns;
    std::shared_ptr<LinkWatcher> watcher;
    std::shared_ptr<mapconv::RouteManager> routes;
    Closing closing;
    std::shared_ptr<FlowManager> flows;
    bool saver = false;
  };
  // Under syncMsgMux_: ends the attempt and takes what the undo stops
  // (nothing when a Stop counted after `stops` does that).
  Undo takeForUndo(uint64_t stops);
  // Without the lock, in Stop's order.
  void undoStart(Undo u);
  void publishTunnel();
  // On the strand: the network monitor's watch ended.
  void onNetworkChange(const Result<void>& r);

  // handleSync parts.
  Result<void> updateEndpoints(const pb::ServiceEndpoints& e);
  // The requirements to report when they changed (and there are services
  // to send them).
  std::optional<std::vector<pb::DeviceRequirement>> updateChecksIfNew(
      const google::protobuf::RepeatedPtrField<pb::DeviceRequirement>& checks);
  Result<void> updateNetworkMap(const pb::NetworkSnapshot& snapshot);
  // True when the update is to stop here without error (new range).
  Result<bool> updateConfig(const pb::DeviceConfig& dc, bool stale);
  // The update but for the SSH server it retired; takes syncMsgMux_ itself.
  Result<void> applySync(const pb::DeviceStateUpdate& update);
  // Starts the SSH server, or retires a running one, as the settings and
  // the map say.
  void updateSSH(const pb::DeviceConfig& dc);
  // The listed peers' keys become the ones the SSH server admits.
  void updateSSHKeys(const google::protobuf::RepeatedPtrField<pb::RemoteDevice>& listed);
  // Peers.
  void updateOfflinePeers(const google::protobuf::RepeatedPtrField<pb::RemoteDevice>& devices);
  Result<void> removeAllPeers();
  Result<void> removePeers(const google::protobuf::RepeatedPtrField<pb::RemoteDevice>& listed);
  Result<void> modifyPeers(const google::protobuf::RepeatedPtrField<pb::RemoteDevice>& listed);
  Result<void> addNewPeer(const pb::RemoteDevice& device);
  void removePeer(const std::string& key);

  const Context attempt_;
  CancelFunc cancelAttempt_;
  Settings config_;
  peerstatus::Status* recorder_;
  Parts parts_;
  // The SSH server and the peers whose keys it admits (syncMsgMux_). A
  // server turned off is retired under the lock and stopped (its threads
  // joined) after the lock is released.
  std::unique_ptr<shell::Server> sshServer_;
  std::set<std::string> sshPeers_;
  std::unique_ptr<shell::Server> retiredSSH_;
  Timings timings_;
  Clock* clock_;
  // The stops' pauses, and the retries of Start's and Stop's steps when the
  // blocking pool is full (each completes; a few per engine at most).
  static constexpr Duration kPoolRetry = std::chrono::milliseconds(100);
  std::mutex timerMu_;  // guards timers_; a leaf
  std::vector<Timer> timers_;
  std::shared_ptr<Strand> strand_ = std::make_shared<Strand>();

  std::mutex syncMsgMux_;
  // The Stops begun (syncMsgMux_): a failed Start that let go of the lock
  // while it undoes tells by it whether one came meanwhile.
  uint64_t stops_ = 0;
  // Set by a Stop before it lets go of the lock to take the components
  // down (syncMsgMux_): an update or a host report that gets the lock
  // meanwhile applies nothing, as after the engine context's end.
  bool stopping_ = false;
  // The outcome's receiver of a start that waits for the rendezvous stream
  // (syncMsgMux_); whoever takes it answers the start: its rest, or a Stop.
  std::function<void(Result<void>)> pendingStart_;
  // Written with syncMsgMux_ and signalMu_ (exclusive) held; read with either.
  std::shared_mutex signalMu_;
  std::optional<Context> ctx_;  // the engine context
  // Set once the peers were told that this device leaves: their offers are
  // not answered any more, so no path comes up again before the stop.
  std::atomic<bool> leaving_{false};
  CancelFunc cancel_;
  std::shared_ptr<TunnelIface> wgInterface_;
  std::shared_ptr<FlowManager> flowManager_;
  std::shared_ptr<PQManager> rpManager_;
  bool saverRunning_ = false;
  mapconv::DNSLife dns_;
  std::shared_ptr<mapconv::RouteManager> routeManager_;
  // The route manager for the routed-address test, read without a lock; the
  // test holds it, so it may outlive the engine.
  std::shared_ptr<std::atomic<std::shared_ptr<mapconv::RouteManager>>> routesView_ =
      std::make_shared<std::atomic<std::shared_ptr<mapconv::RouteManager>>>();
  fwsetup::FilterPtr firewall_;
  // GetFirewallManager's lock-free view of firewall_.
  std::atomic<fwsetup::FilterPtr> firewallView_;
  fwsetup::LocalIPUpdater localIPs_;  // with firewall_, when it offers one
  std::shared_ptr<AccessRules> acl_;
  mapconv::ForwarderControl forwarder_;
  fwsetup::ForwardRules forwards_;
  std::shared_ptr<ConnManager> connMgr_;
  std::shared_ptr<LinkWatcher> srWatcher_;
  std::shared_ptr<NetworkMonitor> networkMonitor_;
  std::unique_ptr<GuardView> guardView_;
  std::unique_ptr<languard::Guard> guard_;
  std::vector<ice::URL> stuns_, turns_;
  std::atomic<std::shared_ptr<const std::vector<ice::URL>>> stunTurn_;
  std::vector<pb::DeviceRequirement> checks_;
  uint64_t networkSerial_ = 0;
  bool persistNetworkMap_ = false;
  std::unique_ptr<pb::NetworkSnapshot> latestNetworkMap_;
  std::atomic<std::shared_ptr<const TunnelView>> tunnelView_;
  // Jobs that outlive a call (the guard's address report) reach the engine
  // through this; the destructor clears it. Taken before syncMsgMux_.
  struct Alive {
    std::mutex mu;
    Engine* engine = nullptr;
  };
  std::shared_ptr<Alive> alive_ = std::make_shared<Alive>();
  // A server stream of the engine: its messages run one at a time on its
  // own strand, apart from the engine's, so a signal never waits for a map
  // update; the engine waits for the stream's outcome to have run before the
  // strand closes. Thread-safe.
  class StreamRun {
   public:
    Executor& Strand() { return strand_; }
    // Before the stream starts.
    void Started();
    // From the stream's outcome, last.
    void Ended();
    // Posts `fn` to `ex` once the stream has ended (at once when it has).
    void OnEnd(Executor& ex, std::function<void()> fn);
    // On a thread that may block, once the stream's context has ended: only
    // the destructor, which must not return while an outcome may still run.
    void AwaitEnd();

   private:
    std::mutex mu_;  // a leaf
    std::condition_variable cv_;
    bool running_ = false;  // under mu_
    std::vector<std::pair<Executor*, std::function<void()>>> onEnd_;  // under mu_
    vl::Strand strand_;
  };
  // Declared last: ended first when the engine is destroyed.
  StreamRun signalRun_, syncRun_;
};

}  // namespace vl::engine::core
