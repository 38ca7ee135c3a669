// The parts of one peer connection, each a room of the connection's strand:
//
//   Negotiator ── offers, answers, the offer schedule, the rendezvous outbox
//       │ remote offer or answer (once answered)
//       ├──▶ IceWorker ── agent, dial/accept ──▶ PathSelector.IceReady / IceLost
//       └──▶ RelayWorker ── relayed conn ───────▶ PathSelector.RelayReady / RelayLost
//                                                     │
//                              WireGuard endpoint, proxies, keepalive arming
//                                                     └── WgWatch (handshakes of the relayed path)
//
// Every method runs on the strand; the rooms hold no lock and never wait.
// They know each other only through the callbacks the Conn wires between
// them. Work they start elsewhere (rendezvous sends, ICE connects, relayed
// connection opens) comes back through Loop callbacks: bound to the
// connection's life and to the opening that started it, so a late result
// finds the room of a later opening untouched. Nothing posted holds a room or
// the connection, so no queued handler keeps an opening alive.
#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/peerconn/peerconn.h"
#include "platform/core/backoff.h"

namespace vl::peerconn::detail {

// The connection's strand as its rooms use it. Handlers hold no reference
// to the connection: the destructor shuts the gate (no post from another
// thread gets through after it) and closes the strand (no handler runs after
// it, and a running one is waited for), so a handler that runs finds the
// connection whole, and the connection goes on the thread that drops it.
class Loop {
 public:
  Loop(Executor& under, Clock& clock)
      : under_(under), clock_(clock), strand_(under), gate_(std::make_shared<Gate>(&strand_)) {}

  Clock& clock() { return clock_; }
  // Beneath the strand; outlives every connection on it.
  Executor& Under() { return under_; }
  Strand& strand() { return strand_; }
  // The current opening, 0 while closed. Strand only.
  uint64_t Gen() const { return gen_; }
  void SetGen(uint64_t gen) { gen_ = gen; }
  // Shuts the gate and closes the strand. Not from one of its handlers.
  void Close() {
    gate_->Shut();
    strand_.Close();
  }

  // Runs `fn` later on the strand, unless the current opening has ended by
  // then. Strand only.
  void Post(std::function<void()> fn) { strand_.Post(bound(gen_, std::move(fn))); }
  // The same after `d`.
  Timer After(Duration d, std::function<void()> fn) { return clock_.PostAfter(d, strand_, bound(gen_, std::move(fn))); }
  // Posts `fn` after `d`, whatever the opening by then. Strand only.
  Timer AfterAny(Duration d, std::function<void()> fn) { return clock_.PostAfter(d, strand_, std::move(fn)); }
  // From any thread: runs `fn` on the strand while the connection lives,
  // whatever the opening.
  void PostAny(std::function<void()> fn) { gate_->Post(std::move(fn)); }
  // A callback for any thread, made on the strand: each call posts
  // `f(args...)` to the strand, bound like Post to the opening current when
  // the callback was made.
  template <typename F>
  auto Callback(F f) {
    return [this, gate = gate_, gen = gen_, f = std::move(f)](auto&&... args) {
      (void)gate->Post(bound(gen, [f, ... a = std::decay_t<decltype(args)>(args)]() mutable { f(std::move(a)...); }));
    };
  }
  // Like Callback, whatever the opening when it runs.
  template <typename F>
  auto CallbackAny(F f) {
    return [gate = gate_, f = std::move(f)](auto&&... args) {
      (void)gate->Post([f, ... a = std::decay_t<decltype(args)>(args)]() mutable { f(std::move(a)...); });
    };
  }
  // Like Callback for a callback of one argument; `dropped` gets the
  // argument instead of `f` when the connection or the opening has ended
  // (on the strand, or on the calling thread once the connection is going).
  template <typename F, typename D>
  auto CallbackOr(F f, D dropped) {
    return [this, gate = gate_, gen = gen_, f = std::move(f), dropped = std::move(dropped)](auto arg) mutable {
      auto shared = std::make_shared<decltype(arg)>(std::move(arg));
      const bool posted = gate->Post([this, gen, f, dropped, shared]() mutable {
        if (gen_ != gen) {
          dropped(std::move(*shared));
          return;
        }
        f(std::move(*shared));
      });
      if (!posted) dropped(std::move(*shared));
    };
  }

 private:
  // Posts from other threads while the connection lives. Thread-safe: the
  // lock is held only across the strand's Post, which never waits.
  class Gate {
   public:
    explicit Gate(Strand* s) : strand_(s) {}
    bool Post(std::function<void()> fn) {
      std::lock_guard l(mu_);
      if (strand_ == nullptr) return false;
      strand_->Post(std::move(fn));
      return true;
    }
    void Shut() {
      std::lock_guard l(mu_);
      strand_ = nullptr;
    }

   private:
    std::mutex mu_;
    Strand* strand_;
  };
  std::function<void()> bound(uint64_t gen, std::function<void()> fn) {
    return [this, gen, fn = std::move(fn)] {
      if (gen_ == gen) fn();
    };
  }
  Executor& under_;
  Clock& clock_;
  uint64_t gen_ = 0;
  Strand strand_;
  std::shared_ptr<Gate> gate_;
};

// What every room reads and never changes.
struct Env {
  const Deps& deps;
  const ConnConfig& config;
  Loop& loop;
  Rand& rand;
  const logging::Entry& log;
  peerstatus::StateDump& trace;
  bool controlling;
  // The opening's context and ICE credentials; set at each opening.
  Context ctx = Context::Background();
  traversal::iceagent::Credentials creds;
  bool relayOnly = false;
  bool localRelay = false;
};

// The peer's last WireGuard handshake (zero before the first).
Result<WallTime> LastHandshake(const Env& env);

// Logs a failed rendezvous send: a peer that is not connected is routine.
void LogSignalFailure(const logging::Entry& log, const std::string& text, const Error& err);

// Rendezvous sends of one connection, one at a time and in order, each
// without waiting (the client's tries hold no thread); a send's outcome comes
// back on the strand.
class Outbox {
 public:
  explicit Outbox(Env& env);
  using Done = std::function<void(Result<void>)>;
  using Build = std::function<rendezvouslink::pb::PlainEnvelope(const Signaler&)>;
  // `done` (optional) runs on the strand unless the opening ended meanwhile.
  void Send(Build build, std::string what, Done done = {});
  // Forgets what ended openings still had queued; a send made while closed
  // (the idle notice) stays.
  void DropQueued();

 private:
  struct Job {
    Build build;
    std::string what;
    Done done;
    uint64_t gen = 0;
  };
  void next();
  void finished(const Result<void>& r);
  Env& env_;
  std::deque<Job> queue_;
  Job current_;  // while in flight
  bool inFlight_ = false;
};

// Offers and answers: the first offer, the offer schedule, and the remote
// offers and answers handed on to the path workers once answered. A remote
// message that arrives while the previous one is being answered waits (the
// newest one, an offer before an answer); none is dropped.
class Negotiator {
 public:
  explicit Negotiator(Env& env, Outbox& outbox);
  // Wired by the Conn.
  std::function<void(const OfferAnswer&)> dispatch;  // to both workers
  std::function<bool()> allPathsUp;
  std::function<void()> firstOfferSent;  // the start slot goes back
  std::function<void()> linksRestored;   // a server link came back (or the network changed)

  void Start();
  void Stop();
  void OnRemote(OfferAnswer oa, bool isOffer);
  // A path dropped: the schedule starts over (once per reason while queued).
  void PathDown(const char* reason, bool ice);
  OfferAnswer LocalOfferAnswer() const;

 private:
  void handle(OfferAnswer oa, bool isOffer);
  void handled();
  void sendOffer(const char* what, bool first);
  // Whether the last offer or answer sent lacked a relay address this side
  // has now.
  void noteSent(const OfferAnswer& oa);
  bool relayOwed() const;
  void scheduleStart();
  void scheduleArm();
  void scheduleTick();
  void scheduleRestart(const std::string& reason);

  Env& env_;
  Outbox& outbox_;
  bool running_ = false;
  bool busy_ = false;  // a remote offer is being answered
  std::optional<std::pair<OfferAnswer, bool>> waiting_;
  bool offerInFlight_ = false;
  bool owesRelay_ = false;  // the last offer or answer sent had no relay address though relays are configured
  Timer jitter_;
  Timer scheduleWait_;
  Timer tick_;
  std::optional<ExponentialBackoff> backoff_;
  bool scheduleRunning_ = false;
  SRWatcher::ListenerID watcherListener_ = 0;
  bool iceDownPending_ = false;
  bool relayDownPending_ = false;
};

// The ICE path: one agent at a time, made for a remote offer.
class IceWorker {
 public:
  explicit IceWorker(Env& env);
  std::function<void(ConnPriority, ICEConnInfo)> ready;
  std::function<void()> lost;
  std::function<void(const ice::Candidate&, const char* what)> sendCandidate;

  void OnOffer(const OfferAnswer& oa);
  void OnRemoteCandidate(const ice::Candidate& c, const netmap::HAMap& routes);
  // The peer started a new session: the agent checking the old one goes (a
  // lost path when it had connected), so that the new offer makes another.
  void RemoteRestarted();
  void Stop();

 private:
  using ConnResult = Result<std::shared_ptr<tunnel::relayproxy::RelayConn>>;
  void connected(uint64_t id, const OfferAnswer& oa, ConnResult conn);
  void stateChanged(uint64_t id, ice::ConnectionState st);
  void localCandidate(uint64_t id, const ice::Candidate& c);
  void addRemote(const ice::Candidate& c, const netmap::HAMap& routes);
  void drop(uint64_t id);

  // Remote candidates that came before the offer made the agent (the peer
  // trickles them on their own path, which may overtake its offer); the next
  // agent of this opening takes them. Bounded: beyond it one is lost, with a
  // warning.
  static constexpr size_t kEarlyCandidates = 16;
  struct Early {
    ice::Candidate candidate;
    netmap::HAMap routes;
  };

  Env& env_;
  std::shared_ptr<IceAgent> agent_;
  uint64_t agentID_ = 0;
  CancelFunc cancel_;
  bool portHintSent_ = false;
  bool lastConnected_ = false;
  std::vector<Early> early_;
};

// The relayed path: a relayed connection opened for a remote offer.
class RelayWorker {
 public:
  explicit RelayWorker(Env& env);
  std::function<void(std::shared_ptr<tunnel::relayproxy::RelayConn>, std::vector<uint8_t> pqKey, std::string pqAddr)>
      ready;
  std::function<void()> serverLost;  // the relay serving the connection went away
  std::function<void()> lost;        // the connection is closed (stale path)

  void OnOffer(const OfferAnswer& oa);
  // A server link came back (or the network changed): a peer whose last
  // offer or answer had no relay address (its link may have been down, as
  // ours was) counts as having one again, so that the offer schedule asks
  // it until its next answer tells.
  void LinksRestored();
  // The relayed path carries no handshakes: its connection goes.
  void Stale();
  void Stop();
  // Both sides have a relay.
  bool PossibleWithPeer() const;

 private:
  Env& env_;
  std::shared_ptr<tunnel::relayproxy::RelayConn> active_;
  uint64_t openID_ = 0;    // of the latest open
  uint64_t activeID_ = 0;  // of the open that made active_
  std::atomic<bool> remoteHasRelay_{false};  // read by the link test from any thread
};

// Watches WireGuard's handshakes while the relay carries the traffic.
class WgWatch {
 public:
  explicit WgWatch(Env& env);
  std::function<void()> stale;
  void Start();
  void Stop();

 private:
  void check(uint64_t id);
  Env& env_;
  bool running_ = false;
  uint64_t id_ = 0;
  WallTime last_{};
  bool firstDone_ = false;
  Timer timer_;
};

// The state of both paths as everyone outside the strand reads it: the
// opening's number, whether it is open, both paths and the active priority,
// in one word, so that Close clears it at once and a handler of an ended
// opening cannot set it again. Thread-safe.
class PathWord {
 public:
  struct View {
    uint64_t gen = 0;
    bool open = false;
    bool ice = false;
    bool relay = false;
    ConnPriority priority = ConnPriority::None;
    bool Up() const { return ice || relay; }
  };
  View Load() const { return decode(word_.load()); }
  // Opens `gen` (both paths down); false, changing nothing, when open.
  bool Begin(uint64_t gen);
  // Closes the open opening and returns what it was; none when closed.
  std::optional<View> End();
  // Changes the open opening `gen`; false when it is no longer open.
  bool Update(uint64_t gen, const std::function<void(View&)>& change);

 private:
  static View decode(uint64_t w);
  static uint64_t encode(const View& v);
  std::atomic<uint64_t> word_{0};
};

// Which path WireGuard uses (direct ICE > ICE over TURN > relay), the proxies
// of both, the pause after a switch, and the keepalive arming.
class PathSelector {
 public:
  PathSelector(Env& env, PathWord& word, WgWatch& watch);
  std::function<void(const char* reason, bool ice)> pathDown;
  std::function<void(const std::vector<uint8_t>& pqKey, const std::string& pqAddr)> connected;

  // Path events; each waits while a switch settles.
  void IceReady(ConnPriority p, ICEConnInfo info);
  void IceLost();
  void RelayReady(std::shared_ptr<tunnel::relayproxy::RelayConn> rc, std::vector<uint8_t> pqKey, std::string pqAddr);
  void RelayLost();
  // The relay serving the path went away.
  void RelayServerLost();
  // The peer started a new session (`pqKey` from its offer): it holds none
  // of the keys WireGuard has for it, so they go at once and the next packet
  // starts a handshake, instead of waiting for the old keys to time out.
  void RemoteRestarted(const std::vector<uint8_t>& pqKey);
  void Stop();
  // The status record of the current state.
  peerstatus::State Record() const;

 private:
  void event(std::function<void()> fn);
  void settleThen(std::function<void()> finish);
  void iceReady(ConnPriority p, const ICEConnInfo& info);
  void iceLost();
  void relayReady(const std::shared_ptr<tunnel::relayproxy::RelayConn>& rc, const std::vector<uint8_t>& pqKey,
                  const std::string& pqAddr);
  void relayLost();
  void set(const std::function<void(PathWord::View&)>& change);
  PathWord::View view() const { return word_.Load(); }
  Result<void> setEndpoint(const AddrPort& endpoint, const std::vector<uint8_t>& pqKey);
  std::optional<tunnel::peercfg::Key> pskFor(const std::vector<uint8_t>& pqKey) const;
  Result<std::shared_ptr<tunnel::relayproxy::Proxy>> proxyFor(std::shared_ptr<tunnel::relayproxy::RelayConn> conn);
  void useRelayProxy(std::shared_ptr<tunnel::relayproxy::Proxy> proxy);
  void onWgConfigError(const Error& err, tunnel::relayproxy::Proxy* proxy);
  void recordICE(const ICEConnInfo& info);
  void startArming();
  void armTick();
  void enableKeepAlive();

  Env& env_;
  PathWord& word_;
  WgWatch& watch_;
  std::shared_ptr<tunnel::relayproxy::Proxy> iceProxy_;
  std::shared_ptr<tunnel::relayproxy::Proxy> relayProxy_;
  std::vector<uint8_t> relayPSKRemoteKey_;
  bool settling_ = false;
  std::deque<std::function<void()>> deferred_;
  Timer settleTimer_;
  bool keepAliveOn_ = false;
  bool arming_ = false;
  MonoTime armDeadline_{};
  Timer armTimer_;
};

}  // namespace vl::peerconn::detail
