// Peer connections: the agent's link to one remote device of the network map.
//
//   Open ─ first offer (after 0-299 ms) ─ offer schedule (Guard) ─ offers while a path is missing
//     │
//     ├─ handshake: each offer from the peer is answered, then offers and
//     │  answers go to both workers
//     ├─ ICE worker ── agent (gather, dial/accept) ── onICEReady / onICELost
//     └─ relay worker ── relayed conn ── onRelayReady / onRelayLost
//                                            └─ WireGuard handshake watch
//   path switching: WireGuard points at the best path (direct ICE > ICE over
//   TURN > relay), the rest stays as standby.
//
// Execution: every connection is a state machine on a Strand of its own over
// the executor it is given. Its handlers never block: rendezvous sends, ICE
// dials and relayed-connection opens run on the BlockingPool and post their
// results back; timers are posted by the Clock. A result that comes back
// after the opening it belongs to has ended is dropped (a relayed connection
// is closed), so Close never waits for a send in flight.
//
// Threads and locks: Open, Close, IsConnected and the hand-over operations
// (OnRemoteOffer, OnRemoteAnswer, OnRemoteCandidate) may be called from any
// thread. `mu_` guards the connection's state; it is taken by Open, Close and
// by every strand handler, and held only for short, non-waiting steps (a
// WireGuard peer update, a proxy close). Open waits for a start slot before
// taking it; Close is called from outside the strand. Lock order: the
// registry's lock, then mu_, then the tunnel interface's lock, the counters'
// lock, the status recorder's lock. The ICE agent's and the relay proxy's
// callbacks only post to the strand, so they never take mu_.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agent/peerstatus/peerstatus.h"
#include "agent/rendezvouslink/rendezvouslink.h"
#include "agent/traversal/iceagent/iceagent.h"
#include "agent/tunnel/peercfg/peercfg.h"
#include "agent/tunnel/relayproxy/relayproxy.h"
#include "api/netmap/netmap.h"
#include "ice/ice.h"
#include "platform/core/clock.h"
#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/core/executor.h"
#include "platform/core/netaddr.h"
#include "platform/core/rand.h"
#include "platform/cryptobox/cryptobox.h"
#include "platform/logging/logging.h"
#include "platform/sysutil/sysutil.h"

namespace vl::relaylink {
class Manager;
}
namespace vl::tunnel::iface {
class WGIface;
}

namespace vl::peerconn {

using namespace std::chrono_literals;

// ---------------------------------------------------------------------------
// Periods. The defaults are the agent's; tests shorten them.
struct Timings {
  Duration firstOfferJitter = 300ms;  // the first offer leaves after a random 0 to this, exclusive
  Duration pathSettle = 100ms;        // pause after pointing WireGuard at a new path
  Duration scheduleStart = 3s;        // from the first offer to the offer schedule
  Duration watchFirstCheck = 30s;     // first WireGuard handshake check of a relayed path
  Duration watchPeriod = 210s;        // later checks, counted from the last handshake
  Duration keepAlive = 25s;           // WireGuard persistent keepalive once on
  Duration armControlling = 2s;       // keepalive arming wait, controlling side
  Duration armOther = 10s;            // keepalive arming wait, other side
  Duration armPoll = 250ms;           // arming's poll of the handshake time
  Duration candidateProbe = 300s;     // candidate monitor period
  Duration candidateGather = 5s;      // candidate monitor gathering limit
};

// ---------------------------------------------------------------------------
// Ranks and path states

enum class ConnPriority : int { None = 0, PriorityRelay = 1, PriorityICETurn = 2, PriorityICEP2P = 3 };
std::string String(ConnPriority p);

enum class WorkerStatus : int32_t { Disconnected = 0, Connected = 1 };
std::string String(WorkerStatus s);

// One path's state, read without locks. Thread-safe.
class AtomicWorkerStatus {
 public:
  WorkerStatus Get() const { return static_cast<WorkerStatus>(status_.load()); }
  void SetConnected() { status_.store(static_cast<int32_t>(WorkerStatus::Connected)); }
  void SetDisconnected() { status_.store(static_cast<int32_t>(WorkerStatus::Disconnected)); }
  std::string String() const { return peerconn::String(Get()); }

 private:
  std::atomic<int32_t> status_{0};
};

// The error the handshake ends with when its opening ends.
Error ConnectionClosedError(const std::string& remote);

// What RelayManager::OpenConn fails with when a relayed connection to the
// peer is open already.
inline const Error ErrRelayConnAlreadyOpen = Error::Sentinel("a relayed conn to this peer is already open");

inline const Error ErrRendezvousNotReady = Error::Sentinel("the rendezvous service is not ready");

// ---------------------------------------------------------------------------
// What a connection needs of the world

// The tunnel interface as a peer connection drives it. Thread-safe.
class WGIface {
 public:
  virtual ~WGIface() = default;
  virtual Result<std::map<std::string, tunnel::peercfg::WGStats>> GetStats() = 0;
  virtual std::unique_ptr<tunnel::relayproxy::Proxy> GetProxy() = 0;
  virtual Result<void> UpdatePeer(const std::string& peerKey, const std::vector<Prefix>& allowedIPs, Duration keepAlive,
                                  const std::optional<AddrPort>& endpoint,
                                  const std::optional<tunnel::peercfg::Key>& presharedKey) = 0;
  virtual Result<void> RemovePeer(const std::string& peerKey) = 0;
};

// The real tunnel interface in that view. The interface must outlive it.
std::shared_ptr<WGIface> IfaceView(tunnel::iface::WGIface& iface);

// The relay manager as a peer connection uses it. Thread-safe.
class RelayManager {
 public:
  virtual ~RelayManager() = default;
  virtual bool HasRelayAddress() const = 0;
  virtual Result<std::string> RelayInstanceAddress() const = 0;
  // Blocks while the relay waits for the peer. Fails with
  // relaylink::ErrConnAlreadyOpen when a relayed connection to the peer is
  // open already. The connection's Write never waits.
  virtual Result<std::shared_ptr<tunnel::relayproxy::RelayConn>> OpenConn(const Context& ctx,
                                                                          const std::string& relayAddress,
                                                                          const std::string& peerKey) = 0;
  // `listener` runs once, on a task of the manager, when the relay serving
  // `relayAddress` goes away. One registration per `owner` and relay.
  virtual Result<void> AddCloseListener(const std::string& relayAddress, uint64_t owner,
                                        std::function<void()> listener) = 0;
};

// The relay manager of the relay links in that view. It must outlive it.
std::shared_ptr<RelayManager> RelayManagerView(relaylink::Manager& manager);

// What the ICE worker needs of an ICE agent. Handlers run on the agent's
// own tasks. Thread-safe.
class IceAgent {
 public:
  virtual ~IceAgent() = default;
  virtual void OnCandidate(std::function<void(const std::optional<ice::Candidate>&)> fn) = 0;
  virtual void OnConnectionStateChange(std::function<void(ice::ConnectionState)> fn) = 0;
  virtual void OnSelectedCandidatePairChange(std::function<void(const ice::Candidate&, const ice::Candidate&)> fn) = 0;
  virtual void OnSuccessfulSelectedPairBindingResponse(std::function<void(Duration)> fn) = 0;
  // Starts gathering and returns.
  virtual Result<void> GatherCandidates() = 0;
  virtual Result<void> AddRemoteCandidate(const ice::Candidate& c) = 0;
  // Block until a pair is selected, the agent fails or `ctx` ends. The
  // connection's RemoteAddr is the peer's UDP address as text.
  virtual Result<std::shared_ptr<tunnel::relayproxy::RelayConn>> Dial(const Context& ctx, const std::string& ufrag,
                                                                      const std::string& pwd) = 0;
  virtual Result<std::shared_ptr<tunnel::relayproxy::RelayConn>> Accept(const Context& ctx, const std::string& ufrag,
                                                                        const std::string& pwd) = 0;
  virtual Result<ice::CandidatePair> GetSelectedCandidatePair() = 0;
  virtual Result<std::vector<ice::Candidate>> GetLocalCandidates() = 0;
  // A new server-reflexive candidate built the way the agent builds its
  // own (priority, foundation).
  virtual Result<ice::Candidate> NewServerReflexive(const std::string& network, const AddrPort& addr,
                                                    uint16_t component, const AddrPort& related) = 0;
  virtual Result<void> Close() = 0;
};

using IceAgentFactory = std::function<Result<std::unique_ptr<IceAgent>>(
    const std::vector<ice::CandidateType>& types, const std::string& ufrag, const std::string& pwd,
    const traversal::iceagent::Config& cfg)>;

// Agents made by iceagent::NewAgent on the host's interfaces.
IceAgentFactory DefaultIceAgents(traversal::iceagent::ExternalIFaceDiscover* ifaces = nullptr,
                                 traversal::iceagent::AgentDeps deps = {});

// ---------------------------------------------------------------------------
// Offers and answers

struct IceCredentials {
  std::string UFrag;
  std::string Pwd;
};

struct OfferAnswer {
  peerconn::IceCredentials IceCredentials;
  int WgListenPort = 0;
  std::string Version;
  std::vector<uint8_t> RosenpassPubKey;
  std::string RosenpassAddr;
  std::string RelaySrvAddress;
};

// Turns a received offer or answer back into its fields.
Result<OfferAnswer> OfferAnswerFromEnvelope(const rendezvouslink::pb::PlainEnvelope& msg);

// Builds the rendezvous messages of every peer connection and hands them to
// the rendezvous client. Every send blocks (up to the client's tries): call
// from a blocking job. Holds nothing that changes; thread-safe.
class Signaler {
 public:
  Signaler(rendezvouslink::Client& client, const cryptobox::Key& privateKey);
  bool Ready() const;
  Result<void> SignalOffer(const OfferAnswer& oa, const std::string& peerKey);
  Result<void> SignalAnswer(const OfferAnswer& oa, const std::string& peerKey);
  Result<void> SignalICECandidate(const ice::Candidate& c, const std::string& peerKey);
  Result<void> SignalIdle(const std::string& peerKey);

 private:
  Result<void> sendCredentials(const OfferAnswer& oa, const std::string& peerKey,
                               rendezvouslink::pb::Negotiation::Kind kind);
  Result<void> sendNegotiation(const std::string& peerKey, rendezvouslink::pb::Negotiation n);
  rendezvouslink::Client& client_;
  const cryptobox::Key privKey_;
  const std::string pubKey_;
};

// ---------------------------------------------------------------------------
// Reconnect watcher: tells every offer schedule when the rendezvous or relay
// link has come back, or when this device's ICE candidates changed.

// What the watcher needs of a server link.
struct UpstreamLink {
  std::function<bool()> ready;
  std::function<void(std::function<void()>)> setOnReconnected;
};
UpstreamLink LinkOf(rendezvouslink::Client& client);
UpstreamLink LinkOf(relaylink::Manager& manager);

// Whether a probe's candidates differ from the last probe's: the number and
// the address of each, in order (ports and types are not compared). The
// first probe that finds candidates counts as a change. Thread-safe.
class CandidateMemory {
 public:
  bool Remember(const std::vector<ice::Candidate>& found);

 private:
  std::mutex mu_;
  std::vector<std::string> last_;
};

// Thread-safe. Subscriber callbacks run on the task that broadcasts and must
// only post.
class SRWatcher {
 public:
  struct Deps {
    UpstreamLink rendezvous;
    UpstreamLink relays;
    IceAgentFactory agents;  // the candidate monitor's probe agents
    traversal::iceagent::Config iceCfg;
    Clock* clock = nullptr;
    Executor* executor = nullptr;
    Timings timings;
  };
  explicit SRWatcher(Deps deps);
  ~SRWatcher();
  SRWatcher(const SRWatcher&) = delete;
  SRWatcher& operator=(const SRWatcher&) = delete;

  void Start();
  void Close();
  using ListenerID = uint64_t;
  ListenerID NewListener(std::function<void()> signal);
  void RemoveListener(ListenerID id);
  // Runs one candidate probe now (also what the monitor's period runs).
  void ProbeCandidates();

 private:
  void linkRestored();
  void candidatesChanged();
  void broadcast();
  void armProbe();
  void finishProbe(uint64_t probeID, bool timedOut);
  Deps deps_;
  Clock& clock_;
  CandidateMemory memory_;
  std::mutex mu_;
  bool started_ = false;
  bool closed_ = false;
  ListenerID nextID_ = 1;
  std::map<ListenerID, std::function<void()>> subscribers_;
  // Monitor state, on the strand.
  std::optional<traversal::iceagent::Credentials> creds_;
  Timer probeTimer_;
  Timer gatherLimit_;
  uint64_t probeID_ = 0;
  std::shared_ptr<IceAgent> probeAgent_;
  // Last: closed first.
  Strand strand_;
};

// ---------------------------------------------------------------------------
// The connection

struct WgConfig {
  int WgListenPort = 0;
  std::string RemoteKey;
  std::shared_ptr<peerconn::WGIface> WgInterface;
  std::vector<Prefix> AllowedIps;
  std::optional<tunnel::peercfg::Key> PreSharedKey;
};

struct RosenpassConfig {
  std::vector<uint8_t> PubKey;
  std::string Addr;
  bool PermissiveMode = false;
};

struct ConnConfig {
  std::string Key;
  std::string LocalKey;
  std::string AgentVersion;
  Duration Timeout = 30s;
  peerconn::WgConfig WgConfig;
  int LocalWgPort = 0;
  peerconn::RosenpassConfig RosenpassConfig;
  traversal::iceagent::Config ICEConfig;
};

// What the ICE worker reports once its connection is up.
struct ICEConnInfo {
  std::shared_ptr<tunnel::relayproxy::RelayConn> RemoteConn;
  std::vector<uint8_t> RosenpassPubKey;
  std::string RosenpassAddr;
  std::string LocalIceCandidateType;
  std::string RemoteIceCandidateType;
  std::string RemoteIceCandidateEndpoint;
  std::string LocalIceCandidateEndpoint;
  bool Relayed = false;
  bool RelayedOnLocal = false;
};

// What every connection of an engine shares.
struct Deps {
  peerstatus::Status* recorder = nullptr;
  std::shared_ptr<peerconn::Signaler> signaler;
  std::shared_ptr<peerconn::RelayManager> relays;  // none: no relay path
  SRWatcher* watcher = nullptr;                    // none: no network-change restarts
  sysutil::SemaphoreGroup* limiter = nullptr;      // the start limiter (200 slots in the engine)
  IceAgentFactory agents;
  Clock* clock = nullptr;        // the system clock when null
  Executor* executor = nullptr;  // under the strands; the shared worker pool when null
  // Sends, ICE dials and relay opens; the shared pool when null. A job the
  // pool refuses (full) fails the step the way its own error would: logged,
  // and the offer schedule's next tick tries again.
  BlockingPool* blocking = nullptr;
  // Replaces `blocking` where every job may run in turn (tests with fakes
  // that never block).
  Executor* blockingExecutor = nullptr;
  Rand* rand = nullptr;  // jitter; the global one when null
  peerconn::Timings timings;
};

// The initial post-quantum preshared key of a pair: the first 16 characters
// of the greater key text, then the first 16 of the other, as the key bytes.
Result<tunnel::peercfg::Key> DeterministicPSK(const std::string& localKey, const std::string& remoteKey);

// Whether the candidate's address lies inside a routed network of `routes`
// (default routes excepted).
bool CandidateInRoutedNet(const ice::Candidate& c, const netmap::HAMap& routes);

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  using ConnectedHook = std::function<void(const std::string& key, const std::vector<uint8_t>& pqKey,
                                           const std::string& overlayIP, const std::string& pqAddr)>;
  using DisconnectedHook = std::function<void(const std::string& remoteKey)>;

  // Fails with "peer has no allowed IPs".
  static Result<std::shared_ptr<Conn>> New(Deps deps, ConnConfig config);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Waits for a start slot (blocks: not from a strand handler); success
  // without effect when open.
  Result<void> Open(const Context& ctx);
  // Not from this connection's strand.
  void Close(bool signalIdle);

  bool OnRemoteOffer(const OfferAnswer& oa);
  bool OnRemoteAnswer(const OfferAnswer& oa);
  void OnRemoteCandidate(const ice::Candidate& c, const netmap::HAMap& routes);

  void SetOnConnected(ConnectedHook hook);
  void SetOnDisconnected(DisconnectedHook hook);
  const peerconn::WgConfig& WgConfig() const { return config_.WgConfig; }
  bool IsConnected();
  const std::string& GetKey() const { return config_.Key; }
  const Conn* ConnID() const { return this; }
  IPAddr AllowedIP() const { return config_.WgConfig.AllowedIps.front().Addr(); }
  const std::string& AgentVersionString() const { return config_.AgentVersion; }
  // Lines about this connection carry its peer under "device".
  const logging::Entry& Logger() const { return log_; }

  // For status and tests.
  ConnPriority ActivePriority();
  WorkerStatus ICEState() const { return iceState_.Get(); }
  WorkerStatus RelayState() const { return relayState_.Get(); }
  bool IsOpen();
  peerstatus::StateDump& Counters() { return *trace_; }
  // The link test of the offer schedule.
  bool AllPathsUp();

 private:
  struct Opening;
  Conn(Deps deps, ConnConfig config);

  // Handshake.
  bool handOver(const OfferAnswer& oa, bool isOffer);
  void handleRemote(const std::shared_ptr<Opening>& op, OfferAnswer oa, bool isOffer);
  void dispatchRemote(const std::shared_ptr<Opening>& op, const OfferAnswer& oa);
  OfferAnswer localOfferAnswer(const Opening& op);
  void sendOffer(const std::shared_ptr<Opening>& op, const char* what, bool first);
  void logSignalFailure(const std::string& text, const Error& err);

  // Offer schedule.
  void scheduleStart(const std::shared_ptr<Opening>& op);
  void scheduleRestart(const std::shared_ptr<Opening>& op, const std::string& reason);
  void scheduleArm(const std::shared_ptr<Opening>& op);
  void scheduleTick(const std::shared_ptr<Opening>& op);
  void signalDown(const std::shared_ptr<Opening>& op, const char* reason);

  // ICE worker.
  void iceOnNewOffer(const std::shared_ptr<Opening>& op, const OfferAnswer& oa);
  void iceDialDone(const std::shared_ptr<Opening>& op, uint64_t agentID, OfferAnswer oa,
                   Result<std::shared_ptr<tunnel::relayproxy::RelayConn>> conn);
  void iceState(const std::shared_ptr<Opening>& op, uint64_t agentID, ice::ConnectionState s);
  void iceLocalCandidate(const std::shared_ptr<Opening>& op, uint64_t agentID, const ice::Candidate& c);
  void iceDropAgent(Opening& op, uint64_t agentID);
  void signalCandidate(const ice::Candidate& c, const char* what);

  // Relay worker.
  void relayOnNewOffer(const std::shared_ptr<Opening>& op, const OfferAnswer& oa);
  void relayOpened(const std::shared_ptr<Opening>& op, std::string address, OfferAnswer oa,
                   Result<std::shared_ptr<tunnel::relayproxy::RelayConn>> conn);
  void relayServerLost(const std::shared_ptr<Opening>& op);
  void wgHandshakeStale(const std::shared_ptr<Opening>& op);

  // Path switching (on the strand; each takes mu_).
  void onICEReady(const std::shared_ptr<Opening>& op, ConnPriority p, ICEConnInfo info);
  void onICELost(const std::shared_ptr<Opening>& op);
  void onRelayReady(const std::shared_ptr<Opening>& op, std::shared_ptr<tunnel::relayproxy::RelayConn> rc,
                    std::vector<uint8_t> pqKey, std::string pqAddr);
  void onRelayLost(const std::shared_ptr<Opening>& op);
  // Runs `fn` on the strand unless a switch is settling, then after it.
  void pathEvent(const std::shared_ptr<Opening>& op, std::function<void()> fn);
  void settleThen(const std::shared_ptr<Opening>& op, std::function<void()> finish);

  // Handshake watch of the relayed path.
  void watchStart(const std::shared_ptr<Opening>& op);
  void watchStop(Opening& op);
  void watchCheck(const std::shared_ptr<Opening>& op, uint64_t watchID);
  Result<WallTime> readHandshake();

  // WireGuard programming (under mu_).
  Result<void> setWGEndpoint(const std::shared_ptr<Opening>& op, const AddrPort& endpoint,
                             const std::vector<uint8_t>& pqKey);
  std::optional<tunnel::peercfg::Key> pskFor(const std::vector<uint8_t>& pqKey);
  Result<std::shared_ptr<tunnel::relayproxy::Proxy>> proxyFor(const Opening& op,
                                                              std::shared_ptr<tunnel::relayproxy::RelayConn> conn);
  void useRelayProxy(std::shared_ptr<tunnel::relayproxy::Proxy> proxy);
  void onWgConfigError(const Error& err, tunnel::relayproxy::Proxy* proxy);
  void fireConnected(const std::vector<uint8_t>& pqKey, const std::string& pqAddr);
  void startKeepAliveArming(const std::shared_ptr<Opening>& op);
  void armTick(const std::shared_ptr<Opening>& op);
  void enableKeepAlive(const std::shared_ptr<Opening>& op);
  bool handshakeDone();

  // Status records.
  peerstatus::State record() const;
  peerstatus::ConnStatus derivedStatus() const;
  bool derivedRelayed() const;
  void markDisconnected();

  bool relayPossibleWithPeer(const Opening& op) const;
  bool runBlocking(std::function<void()> fn);

  Deps deps_;
  const ConnConfig config_;
  Clock& clock_;
  BlockingPool& blocking_;
  Rand& rand_;
  logging::Entry log_;
  const bool controlling_;
  const uint64_t listenerKey_;
  std::unique_ptr<peerstatus::StateDump> trace_;
  AtomicWorkerStatus relayState_;
  AtomicWorkerStatus iceState_;

  std::mutex mu_;
  std::shared_ptr<Opening> op_;  // the current opening; none while closed
  ConnPriority activePriority_ = ConnPriority::None;
  std::shared_ptr<tunnel::relayproxy::Proxy> iceProxy_;
  std::shared_ptr<tunnel::relayproxy::Proxy> relayProxy_;
  std::vector<uint8_t> relayPSKRemoteKey_;
  ConnectedHook connectedHook_;
  DisconnectedHook disconnectedHook_;

  // Last: closed first, so no handler runs while the members go.
  Strand strand_;
};

}  // namespace vl::peerconn
