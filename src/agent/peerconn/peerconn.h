// Peer connections: the agent's link to one remote device of the network map.
//
//   Open ─ first offer (after 0-299 ms) ─ offer schedule (Guard) ─ offers while a path is missing
//     │
//     ├─ negotiator: each offer from the peer is answered, then offers and
//     │  answers go to both workers
//     ├─ ICE worker ── agent (gather, dial/accept) ── path selector: ICE ready / lost
//     └─ relay worker ── relayed conn ── path selector: relay ready / lost
//                                            └─ WireGuard handshake watch
//   path selector: WireGuard points at the best path (direct ICE > ICE over
//   TURN > relay), the rest stays as standby.
//
// Execution: every connection is a state machine on a Strand of its own over
// the executor it is given, split into rooms (rooms.h): the negotiator, the
// ICE worker, the relay worker, the path selector and the WireGuard watch.
// Its handlers never block and it holds no lock: ICE connects, relayed
// connection opens and rendezvous sends (one at a time per connection)
// complete by posting to the strand; timers are posted by the Clock. A result that comes back after
// the opening it belongs to has ended is dropped (a relayed connection is
// closed), so Close never waits for a send in flight.
//
// Threads: Open, Close, the state reads and the hand-over operations
// (OnRemoteOffer, OnRemoteAnswer, OnRemoteCandidate) may be called from any
// thread; they post to the strand. The path states and the active priority
// are one atomic word: once Close returns, no path reads as up until the next
// Open. Open waits for a start slot (the engine's start limiter).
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
#include "agent/tunnel/iface/peer_control.h"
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

// The error the handshake ends with when its opening ends.
Error ConnectionClosedError(const std::string& remote);

// What RelayManager::OpenConn fails with when a relayed connection to the
// peer is open already.
inline const Error ErrRelayConnAlreadyOpen = Error::Sentinel("a relayed conn to this peer is already open");

inline const Error ErrRendezvousNotReady = Error::Sentinel("the rendezvous service is not ready");

// ---------------------------------------------------------------------------
// What a connection needs of the world

// The tunnel interface as a peer connection drives it.
using WGIface = tunnel::iface::PeerControl;

// The real tunnel interface in that view, not owning it: the interface must
// outlive it.
std::shared_ptr<WGIface> IfaceView(tunnel::iface::WGIface& iface);

// What an ICE connect or a relayed connection open ends with.
using ConnResult = Result<std::shared_ptr<tunnel::relayproxy::RelayConn>>;
// Runs once, on a task or thread of the one that completes; it must only post.
using ConnDone = std::function<void(ConnResult)>;

// The relay manager as a peer connection uses it. Thread-safe.
class RelayManager {
 public:
  virtual ~RelayManager() = default;
  virtual bool HasRelayAddress() const = 0;
  virtual Result<std::string> RelayInstanceAddress() const = 0;
  // Opens a relayed connection to the peer without waiting: `done` gets it
  // once the relay has the peer, or the error (relaylink::ErrConnAlreadyOpen
  // becomes ErrRelayConnAlreadyOpen; an ended `ctx` its error). The
  // connection's Write never waits. `onRelayGone` runs once, on a task of the
  // manager, when the relay link under the connection ends while it is open.
  virtual void OpenConn(const Context& ctx, const std::string& relayAddress, const std::string& peerKey,
                        ConnDone done, std::function<void()> onRelayGone) = 0;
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
  // The peer signalled again: checks that gave up go again (see
  // ice::Agent::RetryFailedPairs).
  virtual void RetryFailedPairs() = 0;
  // Connect without waiting: `done` gets the connection once a pair is
  // selected, or the error when the agent fails, closes or `ctx` ends. The
  // connection's RemoteAddr is the peer's UDP address as text.
  virtual void Dial(const Context& ctx, const std::string& ufrag, const std::string& pwd, ConnDone done) = 0;
  virtual void Accept(const Context& ctx, const std::string& ufrag, const std::string& pwd, ConnDone done) = 0;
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

  // The messages those send.
  rendezvouslink::pb::PlainEnvelope Offer(const OfferAnswer& oa, const std::string& peerKey) const;
  rendezvouslink::pb::PlainEnvelope Answer(const OfferAnswer& oa, const std::string& peerKey) const;
  rendezvouslink::pb::PlainEnvelope Candidate(const ice::Candidate& c, const std::string& peerKey) const;
  rendezvouslink::pb::PlainEnvelope Idle(const std::string& peerKey) const;
  // Sends one without waiting: `done` gets the outcome of the client's
  // tries, posted to `caller`, which must outlive the send.
  void SendAsync(const rendezvouslink::pb::PlainEnvelope& msg, Executor& caller,
                 std::function<void(Result<void>)> done);

 private:
  rendezvouslink::pb::PlainEnvelope credentials(const OfferAnswer& oa, const std::string& peerKey,
                                                rendezvouslink::pb::Negotiation_Kind kind) const;
  rendezvouslink::pb::PlainEnvelope negotiation(const std::string& peerKey, rendezvouslink::pb::Negotiation n) const;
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
  // Not used by the connections any more: every wait of theirs completes by
  // posting (rendezvous sends included). Kept so that callers that still
  // pass a pool build unchanged.
  BlockingPool* blocking = nullptr;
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

namespace detail {
struct Rooms;
}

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
  // Returns at once; the connection's paths read as down when it returns.
  // `closed`, when given, runs on the connection's strand once it has fully
  // stopped (its WireGuard peer removed); it must only post.
  void Close(bool signalIdle, std::function<void()> closed = nullptr);

  // False when the connection is closed. A message that arrives while the
  // previous offer is being answered waits for it; none is dropped.
  bool OnRemoteOffer(const OfferAnswer& oa);
  bool OnRemoteAnswer(const OfferAnswer& oa);
  void OnRemoteCandidate(const ice::Candidate& c, const netmap::HAMap& routes);

  // Set before the first Open. The connected hook runs on the strand, the
  // disconnected one in Close.
  void SetOnConnected(ConnectedHook hook);
  void SetOnDisconnected(DisconnectedHook hook);
  const peerconn::WgConfig& WgConfig() const { return config_.WgConfig; }
  bool IsConnected() const;
  const std::string& GetKey() const { return config_.Key; }
  const Conn* ConnID() const { return this; }
  IPAddr AllowedIP() const { return config_.WgConfig.AllowedIps.front().Addr(); }
  const std::string& AgentVersionString() const { return config_.AgentVersion; }
  // Lines about this connection carry its peer under "device".
  const logging::Entry& Logger() const { return log_; }

  // For status and tests.
  ConnPriority ActivePriority() const;
  WorkerStatus ICEState() const;
  WorkerStatus RelayState() const;
  bool IsOpen() const;
  peerstatus::StateDump& Counters() { return *trace_; }
  // The link test of the offer schedule.
  bool AllPathsUp() const;

 private:
  Conn(Deps deps, ConnConfig config);
  void handOver(const OfferAnswer& oa, bool isOffer);
  struct Slot;
  void start(uint64_t gen, const Context& ctx, Slot* slot);
  void stop(uint64_t gen, bool signalIdle);
  void releaseSlot();

  Deps deps_;
  const ConnConfig config_;
  Clock& clock_;
  Rand& rand_;
  logging::Entry log_;
  const bool controlling_;
  std::unique_ptr<peerstatus::StateDump> trace_;
  ConnectedHook connectedHook_;
  DisconnectedHook disconnectedHook_;
  std::atomic<uint64_t> nextGen_{1};
  // The strand and every room; closed first in the destructor.
  std::unique_ptr<detail::Rooms> rooms_;
};

}  // namespace vl::peerconn
