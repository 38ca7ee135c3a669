// The connect loop: one ConnectClient per run of the agent service's outer
// loop (or of the command line's foreground mode).
//
//   Run ─▶ attempt ─▶ login ──▶ awaiting approval? ─▶ approval wait (update stream) ─▶ fresh attempt
//            ▲          │        local network blocked? ─▶ 20 s pause ─▶ retry
//            │          ▼
//            │        rendezvous, relays, engine config, Engine::Start ─▶ "Connected"
//            │          │ attempt context ends (stop, restart request, stream end)
//            │          ▼
//            └─ back-off ◀─ engine stopped, clients closed ("connection reset requested" ─▶ again)
//
// The loop is a state machine on a strand of its own. The control dial,
// the server's key and the login (and the names an approval record lacks)
// are calls that hold no thread and post their outcome to the strand; every
// other blocking step (the host facts, the approval record, rendezvous,
// engine start and stop, closing clients) runs on the blocking pool and
// posts its outcome back; the engine's start waits for the rendezvous
// stream without a thread (StartAsync) and its stop pause is its own timer
// (StopAsync), so no pool thread waits through them; the approval wait
// follows the control update stream (StartSync), whose updates and end
// come to the strand, and ends with the attempt; back-off waits (cut short
// by the end of the run's context) and the local-network pause are clock
// timers. A control dial is one try per attempt: the loop's back-off paces
// the next.
//
// Thread-safety: every public operation may be called from any thread.
// Locks: engineMutex_ is taken before the engine's own lock and before the
// recorder's; the connection state's mutex is a leaf.
#pragma once

#include <memory>
#include <variant>

#include "agent/engine/engine.h"
#include "agent/peerstatus/peerstatus.h"
#include "agent/pktfilter/rules/rules.h"
#include "agent/relaylink/relaylink.h"
#include "agent/rendezvouslink/rendezvouslink.h"
#include "platform/core/backoff.h"
#include "platform/core/executor.h"
#include "platform/core/queue.h"
#include "platform/core/rand.h"

namespace vl::routing {
class Manager;
}

namespace vl::engine {

// The engine of one connect attempt, as the loop drives it.
class Engine {
 public:
  virtual ~Engine() = default;
  // Brings the tunnel up. Blocks.
  virtual Result<void> Start() = 0;
  // Start without a thread waiting for the servers: returns once the steps
  // that block briefly have run, and `done` gets the outcome once, in the
  // call or later on another thread. It must only post. The engine must
  // outlive `done`.
  virtual void StartAsync(std::function<void(Result<void>)> done) { done(Start()); }
  // Takes everything down again. Blocks.
  virtual Result<void> Stop() = 0;
  // Stop without a thread waiting through its pauses: returns once they
  // are armed (the steps before them may block briefly), and `done` gets
  // the outcome later, on another thread. The engine must outlive `done`.
  virtual void StopAsync(std::function<void(Result<void>)> done) { done(Stop()); }
  // Tells the connected peers that this device is leaving, without
  // waiting; `done` runs once, in the call or on another thread, when the
  // notices went out or failed. It must only post.
  virtual void AnnounceLeaving(std::function<void()> done) { done(); }
  // Whether the tunnel interface still exists (false once stopped).
  virtual bool HasInterface() = 0;
  virtual std::string InterfaceName() = 0;
  virtual void SetNetworkMapPersistence(bool on) = 0;
  // The last map kept; none when none is kept.
  virtual Result<std::optional<pb::NetworkSnapshot>> GetLatestNetworkMap() = 0;
  virtual void SendFlowRecordsOnStop(WallTime t) = 0;
  // Reads each peer's last handshake and byte counts from the tunnel into
  // the status recorder. Blocks briefly.
  virtual Result<void> RefreshWGStats() { return {}; }
  // Reads the services' health (their links answer at once) and starts the probes of
  // the STUN and TURN servers; returns without waiting for them. The results
  // reach the recorder when the last answers, then `done` (may be null) gets
  // whether all is well, on another thread.
  virtual void RunHealthProbes(std::function<void(bool)> done) {
    if (done) done(false);
  }
  // The attempt's packet filter; null when it runs without one. No lock.
  virtual std::shared_ptr<pktfilter::rules::Manager> GetFirewallManager() { return nullptr; }
  // This device's tunnel address; the zero address without an interface.
  virtual IPAddr GetWgAddr() { return {}; }
  // The attempt's route manager; null while the engine runs without one.
  virtual std::shared_ptr<routing::Manager> GetRouteManager() { return nullptr; }
  // Queues a change of the route selection in the engine's map order;
  // `done` gets the outcome once. Never waits.
  virtual void SelectRoutes(netmap::SelectionChange change, std::function<void(Result<void>)> done) {
    (void)change;
    done(Fail("no route manager"));
  }
};

// The relay manager of one attempt, as the loop drives it.
class RelayManager : public peerstatus::RelayView {
 public:
  virtual Result<void> UpdateToken(const std::string& payload, const std::string& signature) = 0;
  // Looks for a home relay; a failure leaves it looking in the background.
  virtual Result<void> Serve() = 0;
  // The relay links themselves, for the engine's relayed connections; null
  // for a manager without links.
  virtual relaylink::Manager* Links() { return nullptr; }
};

struct RelayManagerParams {
  Context ctx = Context::Background();  // the attempt context; the manager ends with it
  std::vector<std::string> urls;
  std::string publicKey;
};
using RelayManagerFactory = std::function<std::shared_ptr<RelayManager>(const RelayManagerParams&)>;
// Relay managers over the relay links, with these options (dial, clock...).
RelayManagerFactory RelayLinkManagers(relaylink::Options opts);

// What NewEngine gets. The loop stops the engine before it closes and
// releases the clients and the relay manager; `keep` owns them too, so work
// the engine hands on that may outlive its Stop holds `keep` and never
// calls a freed client.
struct EngineParams {
  Context ctx = Context::Background();
  CancelFunc cancel;
  rendezvouslink::Client* signal = nullptr;
  controllink::Client* control = nullptr;
  RelayManager* relays = nullptr;  // null when none was made
  std::shared_ptr<const void> keep;
  EngineConfig config;
  peerstatus::Status* recorder = nullptr;
  std::vector<pb::DeviceRequirement> checks;
};
using EngineFactory = std::function<std::shared_ptr<Engine>(EngineParams)>;

// The host's local networks for the local-network check (interface name,
// tunnel address); replaces the reading of the host's own.
using LocalNetworkReader =
    std::function<Result<std::vector<std::string>>(std::string_view iface, std::string_view tunnelAddress)>;
// The local-network check: the block's error, or none. Blocks.
using LocalNetworkCheck = std::function<std::optional<Error>(
    const Context& ctx, std::string_view iface, std::string_view tunnelAddress, const LocalNetworkReader& reader)>;

struct Signal {};
using ReadyQueue = BoundedQueue<Signal>;
using ErrorQueue = BoundedQueue<Error>;

struct ConnectTimings {
  BackoffProfile backoff = backoff::kInnerConnectLoop;
  Duration localBlockPause = std::chrono::seconds(20);
  controllink::Timings control;
  rendezvouslink::Timings signal;
};

struct ConnectDeps {
  Executor* executor = nullptr;      // under the loop's strand; the shared worker pool when null
  BlockingPool* blocking = nullptr;  // the shared blocking pool when null
  Clock* clock = nullptr;            // the system clock when null
  Rand* rand = nullptr;              // back-off randomness; the global one when null
  hostfacts::Gatherer* facts = nullptr;  // the process's when null
  ApprovalStore* approvals = nullptr;    // required
  EngineFactory newEngine;               // required
  RelayManagerFactory newRelayManager;   // none: the attempt runs without relay manager
  LocalNetworkCheck checkLocalNetwork;   // none: the local network never blocks
};

class ConnectClient {
 public:
  // `ctx` is the connect context; it must carry the connection state
  // (WithState). Cancelling it ends the loop.
  ConnectClient(const Context& ctx, ConnectSettings config, peerstatus::Status* recorder, ConnectDeps deps,
                ConnectTimings timings = {});
  // Waits for a started loop to end: cancel the connect context first.
  ~ConnectClient();
  ConnectClient(const ConnectClient&) = delete;
  ConnectClient& operator=(const ConnectClient&) = delete;

  // Starts the loop and returns: the loop holds no thread while it lasts
  // (its steps are handlers on its strand and jobs on the blocking pool).
  // When it ends, `done` is posted to `doneOn` once with the outcome. Ending
  // the connect context ends it. `ready` (may be null) gets a signal when
  // the tunnel is up and when the device starts waiting for approval. Only
  // once per client.
  void RunAsync(ReadyQueue* ready, Executor& doneOn, std::function<void(Result<void>)> done);
  // RunAsync for a thread that may block (the command line's foreground
  // mode): returns what the loop ends with.
  Result<void> Run(ReadyQueue* ready);

  // Stops the held engine, if any ("engine stop: <err>"); the reference
  // stays. Returns at once; `done` gets the outcome once, on another thread,
  // when the engine is down (after a stop the loop has in flight, pause
  // included). It must not block.
  void Stop(std::function<void(Result<void>)> done);
  // Before a stop that cancels the connect context: the held engine tells
  // its connected peers that this device is leaving, so that they turn to
  // their other paths (another routing peer of a network) at once instead
  // of after their time-outs. `done` runs once, in the call or on another
  // thread, when the notices went out or failed, or after `limit`, whichever
  // comes first (at once without an engine): a rendezvous server that does
  // not answer delays the stop by `limit` at most. It must only post.
  void AnnounceLeaving(Duration limit, std::function<void()> done);
  std::shared_ptr<Engine> GetEngine();
  // "Idle" while the state holds a stored error.
  StatusType Status();
  Result<pb::NetworkSnapshot> GetLatestNetworkMap();
  void SetNetworkMapPersistence(bool on);
  void SendFlowRecordsOnStop(WallTime t);
  // Set before Run; the queues must outlive the loop.
  void NotifyStartFailure(ErrorQueue* queue);
  void NotifyLocalNetworkBlock(ErrorQueue* queue);
  void SetLocalNetworkReader(LocalNetworkReader reader);

  class Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// Tells the agent service when the control server wants a new sign-in: its
// listener fires once each time the control link has been up and the
// recorder then says a new sign-in is required. Ticks every 2 seconds on a
// strand of its own until `ctx` ends or it is destroyed. Thread-safe.
class SessionWatcher {
 public:
  struct Options {
    Duration period = std::chrono::seconds(2);
    Clock* clock = nullptr;        // the system clock when null
    Executor* executor = nullptr;  // the shared worker pool when null
  };
  SessionWatcher(const Context& ctx, peerstatus::Status* recorder, Options opts);
  SessionWatcher(const Context& ctx, peerstatus::Status* recorder) : SessionWatcher(ctx, recorder, Options{}) {}
  // Stops the ticks; no listener call runs once it returns.
  ~SessionWatcher();
  SessionWatcher(const SessionWatcher&) = delete;
  SessionWatcher& operator=(const SessionWatcher&) = delete;

  void SetOnExpireListener(std::function<void()> fn);

 private:
  void tick();
  void arm();

  peerstatus::Status* recorder_;
  const Duration period_;
  Clock& clock_;
  std::mutex mutex_;  // guards sendNotification_ and onExpireListener_; held while the listener runs
  bool sendNotification_ = false;
  std::function<void()> onExpireListener_;
  Strand strand_;
  Timer watchTicker_;     // strand only
  bool stopped_ = false;  // strand only
  DoneRegistration ended_;
};

}  // namespace vl::engine
