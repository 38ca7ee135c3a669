// On-demand connections: a peer's connection stays closed until this device
// has traffic for it or the peer asks for it, and is closed again once it
// has been quiet for the idle threshold.
//
//   closed peer: WireGuard endpoint = Listener (127.0.0.1:port) ── first byte ──▶ WakeManager ─┐
//   open peer: IdleManager.Check (every idleCheck) ── idle keys ───────────────────────────────┤
//   remote side: ActivatePeer / DeactivatePeer (engine's signalling) ───────────────────────────┤
//                                                                                              ▼
//                                  Manager (peersMu; reports on its strand) ── Opener / ConnStore
//
// Execution: one strand, the manager's, runs everything that calls out: the
// listeners' reads (the poller posts their sockets' readiness to it), the
// idle check (a timer posting to it), wake and close reports, and the
// effects of the manager's decisions. The manager decides under peersMu and
// queues those effects (a listener armed or stopped, which changes
// WireGuard; a connection closed through the store; connections opened); a
// task on the strand makes them one at a time, in the order decided, with no
// lock held, so a tunnel, store or opener call may call the manager again
// (such a call's effects follow the current one). No call waits for the
// effects: a connection to open once its listener is gone is opened by the
// manager, through the opener, after the listener's removal. The wake
// manager and the listeners have no lock: they live on the strand, so a
// read that is taking a woken peer's endpoint out of WireGuard and a stop of
// that listener are ordered by it, and Close, which closes the strand (and
// so waits for the handler running on it) before it stops the listeners,
// comes after both. Lock order: peersMu, then groupsMu or the idle
// manager's lock. None is held across a wait or a call into the tunnel, the
// store or the opener; the one call out made under peersMu is a post to the
// strand.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "api/netmap/netmap.h"
#include "platform/core/clock.h"
#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/core/executor.h"
#include "platform/core/fd.h"
#include "platform/core/netaddr.h"
#include "platform/core/poller.h"

namespace vl::ondemand {

using namespace std::chrono_literals;

// The identity of a peer's connection object; the key of every wake record.
using ConnID = const void*;

// A peer handed to on-demand tracking.
struct Peer {
  std::string PublicKey;           // standard Base64
  std::vector<Prefix> AllowedIPs;  // the overlay address first
  ConnID PeerConnID = nullptr;
};

// The tunnel interface as on-demand tracking uses it. Thread-safe.
class WGIface {
 public:
  virtual ~WGIface() = default;
  virtual Result<void> UpdatePeer(const std::string& peerKey, const std::vector<Prefix>& allowedIPs, Duration keepAlive,
                                  const std::optional<AddrPort>& endpoint) = 0;
  virtual Result<void> RemovePeer(const std::string& peerKey) = 0;
  // The last time each peer's traffic was seen, on the monotonic clock that
  // the idle check reads (`Deps::clock`).
  virtual std::map<std::string, MonoTime> LastActivities() = 0;
  virtual bool IsUserspaceBind() const = 0;
};

// The connection registry as the manager closes connections. `closed` runs
// once the connection has fully stopped (its WireGuard peer removed), at
// once when there is none; it only posts. Thread-safe.
class ConnStore {
 public:
  virtual ~ConnStore() = default;
  // Closes with an idle notice to the peer.
  virtual void PeerConnIdle(const std::string& key, std::function<void()> closed) = 0;
  virtual void PeerConnClose(const std::string& key, std::function<void()> closed) = 0;
};
// Opens the connections of `keys`, in order, under the engine's context: a
// connection it opens outlives the manager. Called off every lock of the
// manager, from its strand. It must not block the strand: the engine's runs
// the opens on a blocking job.
using Opener = std::function<void(const std::vector<std::string>& keys)>;

inline constexpr Duration kDefaultIdleThreshold = 15min;
inline constexpr Duration kMinIdleThreshold = 1min;

// The threshold to use: none gives the default; one below the minimum is
// refused with a warning and the default used.
Duration ValidIdleThreshold(std::optional<Duration> given, Duration minimum = kMinIdleThreshold);
// Whether a peer's agent release supports on-demand connections:
// "development", or 0.45.0 and later (a leading "v" or "a" and a "-suffix"
// are ignored, a "+build" does not count).
bool IsSupported(std::string_view release);
// VL_ON_DEMAND read as a switch; unset, empty or unparsable: false.
bool IsLazyConnEnabledByEnv();

// ---------------------------------------------------------------------------
// Wake side

// One closed peer's loopback socket, set as its WireGuard endpoint. The
// first datagram of one byte or more (or a read error) wakes the peer: the
// WireGuard peer is removed, the socket closed, and `onWake` runs. Close
// stops it without a wake. Not thread-safe: made, read and closed on one
// strand (`strand`, which the poller reports the socket's readiness to), or
// closed once that strand is closed.
class Listener : public std::enable_shared_from_this<Listener> {
 public:
  // Opens 127.0.0.1:0 and points the peer's WireGuard endpoint at it
  // ("open activity listener: %v"; the tunnel's error unchanged). On
  // `strand`.
  static Result<std::shared_ptr<Listener>> New(WGIface& iface, const Peer& peer, Executor& strand,
                                               std::function<void()> onWake, Poller* poller = nullptr);
  ~Listener();
  // Stops reading; when it returns the WireGuard peer that pointed here is
  // removed and no wake follows.
  void Close();
  AddrPort Endpoint() const { return endpoint_; }

  Listener(WGIface& iface, Peer peer);

 private:
  void onReadable();
  // Stops the watch and takes the endpoint out of WireGuard, once.
  void finish();
  WGIface& iface_;
  const Peer peer_;
  AddrPort endpoint_;
  std::function<void()> onWake_;
  Fd fd_;
  PollWatch watch_;
  bool finished_ = false;
};

// One listener per watched connection; reports each wake with the
// connection's id through `onActivity` (which must only post). Not
// thread-safe: used on its owner's strand, which its listeners read on, or,
// for Close, once that strand is closed.
class WakeManager {
 public:
  WakeManager(WGIface& iface, std::function<void(ConnID)> onActivity, Executor& strand, Poller* poller = nullptr);
  // Closes.
  ~WakeManager();
  // Arms a listener; a second call for the same connection keeps the first.
  Result<void> MonitorPeerActivity(const Peer& peer);
  // Stops and forgets the connection's listener (no report); the loopback
  // WireGuard peer is gone when it returns.
  void RemovePeer(ConnID id);
  // Stops every listener; no report follows and none is made afterwards.
  void Close();

 private:
  struct Slot {
    std::shared_ptr<Listener> listener;
    uint64_t gen = 0;
  };
  void woke(ConnID id, uint64_t gen);
  WGIface& iface_;
  std::function<void(ConnID)> onActivity_;
  Executor& strand_;
  Poller* poller_;
  std::map<ConnID, Slot> listeners_;
  uint64_t nextGen_ = 0;
  bool closed_ = false;
};

// ---------------------------------------------------------------------------
// Idle side

// The open on-demand peers under idle watch. Thread-safe.
class IdleManager {
 public:
  IdleManager(WGIface& iface, std::optional<Duration> threshold, Clock* clock = nullptr,
              Duration minimum = kMinIdleThreshold);
  void AddPeer(const Peer& peer);
  void RemovePeer(const std::string& key);
  // The watched peers quiet for strictly longer than the threshold, by the
  // monotonic clock (a step of the calendar time changes nothing); a peer
  // without an activity record is warned about and not reported.
  std::set<std::string> Check();
  Duration Threshold() const { return threshold_; }

 private:
  WGIface& iface_;
  Clock& clock_;
  const Duration threshold_;
  std::mutex mu_;
  std::map<std::string, Peer> interested_;
};

// ---------------------------------------------------------------------------
// The manager

struct Timings {
  Duration idleCheck = 60s;
  Duration minIdleThreshold = kMinIdleThreshold;
};

struct Deps {
  WGIface* iface = nullptr;
  ConnStore* store = nullptr;
  Opener open;
  Clock* clock = nullptr;        // the system clock when null
  Executor* executor = nullptr;  // under the strand; the shared pool when null
  Poller* poller = nullptr;      // the shared poller when null
  Timings timings;
};

// Thread-safe: its calls decide under peersMu and return; the effects are
// made on its strand.
class Manager {
 public:
  Manager(std::optional<Duration> idleThreshold, Deps deps);
  // Closes.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Starts the idle check; the manager closes when `ctx` ends.
  void Start(const Context& ctx);
  // Ends tracking: every listener stops (removing its loopback WireGuard
  // peer), nothing is tracked, no connection is opened or closed. No report
  // is handled once it returns. It closes the strand, so it returns once the
  // handler running there (a read taking a woken peer's endpoint out, a
  // listener being made: one tunnel call) has ended; from that handler
  // itself, at once. Idempotent; a second call also waits for the strand.
  void Close();

  // The calls below decide at once and return; what they change (listeners,
  // closes, opens) is made afterwards on the strand, in the order decided.

  // True: the caller opens the connection now (the peer is always-on). A
  // peer whose watch cannot start is opened by the manager. Fails only once
  // closed.
  Result<bool> AddPeer(const Peer& peer);
  void AddActivePeers(const std::vector<Peer>& peers);
  // Replaces the always-on list; answers the keys newly on it, which the
  // manager opens once they are no longer watched.
  std::vector<std::string> ExcludePeer(const std::vector<Peer>& peers);
  void RemovePeer(const std::string& key);
  // True: a watched peer was woken by its remote side; the manager opens its
  // group members, then the peer.
  bool ActivatePeer(const std::string& key);
  // Closes an active peer and watches it again. False when the manager does
  // not track the peer (always on, or never handed over): it is the
  // caller's.
  bool DeactivatePeer(ConnID id);
  void UpdateRouteHAMap(const netmap::HAMap& groups);

  // For tests and status.
  bool IsActive(const std::string& key) const;
  bool IsTracked(const std::string& key) const;

 private:
  enum class Mode { Watched, Active };
  struct Tracked {
    Peer peer;
    Mode mode = Mode::Watched;
    // The latest close; only its report arms the listener again.
    uint64_t closeGen = 0;
  };
  void onActivity(ConnID id);
  void checkIdle();
  void armIdleCheck();
  void markActive(Tracked& t);
  // Closes the connection; once it has stopped, the peer is watched again.
  void closeThenWatch(Tracked& t, bool idleNotice);
  void watchAgain(ConnID id, uint64_t closeGen);
  bool groupKeepsAwake(const std::string& key, const std::set<std::string>& report);
  // Members made active; the caller queues their opens.
  std::vector<std::string> wakeGroupOf(const std::string& key);
  std::vector<std::string> groupMembersOf(const std::string& key);
  void forget(const std::string& key);
  void trackConnected(const Peer& peer);
  // The effects, queued under peersMu_ and made on the strand.
  void open(const std::vector<std::string>& keys);
  void monitor(const Peer& peer);
  void queue(std::function<void()> effect);
  // Under peersMu_: posts the task that makes the queued effects, unless
  // one is pending or running.
  void apply();
  // On the strand: makes the queued effects in order, each with peersMu_
  // released. The strand's own handlers (wake reports, the idle check, close
  // reports) call it once they have decided, so their effects are made
  // before the next handler runs.
  void makeEffects();

  Deps deps_;
  Clock& clock_;
  mutable std::mutex peersMu_;
  std::map<std::string, ConnID> byKey_;
  std::map<ConnID, Tracked> byConn_;
  std::map<std::string, Peer> pinned_;
  std::unique_ptr<IdleManager> idle_;
  std::shared_mutex groupsMu_;
  std::map<std::string, std::vector<std::string>> groupsOf_;
  std::map<std::string, std::vector<std::string>> membersOf_;
  bool closed_ = false;
  uint64_t nextCloseGen_ = 0;  // under peersMu_
  // Effects decided and not yet made; under peersMu_.
  std::deque<std::function<void()>> effects_;
  bool draining_ = false;  // makeEffects is posted or running
  Timer idleTimer_;        // on the strand; stopped by Close once the strand is closed
  DoneRegistration ctxWatch_;
  // Closed first; shared so that a connection's close report can post to it
  // safely after the manager is gone.
  std::shared_ptr<Strand> strand_;
  // On the strand.
  std::unique_ptr<WakeManager> wake_;
};

}  // namespace vl::ondemand
