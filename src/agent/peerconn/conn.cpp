// The peer connection: opening and closing, the handshake, the offer
// schedule, both path workers, path switching, the handshake watch of the
// relayed path and the keepalive arming. Everything runs on the
// connection's strand under mu_; see peerconn.h.
#include <algorithm>
#include <cstring>

#include "agent/peerconn/peerconn.h"
#include "platform/buildinfo/buildinfo.h"
#include "platform/core/backoff.h"
#include "platform/core/text.h"
#include "platform/envnames/envnames.h"

namespace vl::peerconn {

namespace {

using tunnel::relayproxy::Proxy;
using tunnel::relayproxy::RelayConn;

std::atomic<uint64_t> nextListenerKey{1};

std::string TimeText(WallTime t) {
  const auto s = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  return fmt::format("{}.{:03}", s / 1000, s % 1000);
}

}  // namespace

std::string String(ConnPriority p) {
  switch (p) {
    case ConnPriority::None:
      return "None";
    case ConnPriority::PriorityRelay:
      return "PriorityRelay";
    case ConnPriority::PriorityICETurn:
      return "PriorityICETurn";
    case ConnPriority::PriorityICEP2P:
      return "PriorityICEP2P";
  }
  return fmt::format("ConnPriority({})", static_cast<int>(p));
}

std::string String(WorkerStatus s) {
  switch (s) {
    case WorkerStatus::Disconnected:
      return "Disconnected";
    case WorkerStatus::Connected:
      return "Connected";
  }
  logging::Entry().Error("worker status {} has no name", static_cast<int32_t>(s));
  return "unknown";
}

Error ConnectionClosedError(const std::string& remote) {
  return Error::Sentinel(fmt::format("link to device {} shut down on this side", remote));
}

Result<tunnel::peercfg::Key> DeterministicPSK(const std::string& localKey, const std::string& remoteKey) {
  if (localKey.size() < 16 || remoteKey.size() < 16) return Fail("peer key texts are too short for a preshared key");
  const std::string& first = localKey > remoteKey ? localKey : remoteKey;
  const std::string& second = localKey > remoteKey ? remoteKey : localKey;
  tunnel::peercfg::Key k{};
  std::memcpy(k.data(), first.data(), 16);
  std::memcpy(k.data() + 16, second.data(), 16);
  return k;
}

bool CandidateInRoutedNet(const ice::Candidate& c, const netmap::HAMap& routes) {
  auto ip = IPAddr::Parse(c.address);
  if (!ip) {
    logging::Entry().Error("ICE: candidate address {} is not an IP: {}", c.address, ip.error());
    return false;
  }
  for (const auto& [id, group] : routes) {
    if (group.empty() || !group.front()) continue;
    const Prefix& net = group.front()->Network;
    if (!net.IsValid() || net.Bits() == 0) continue;
    if (net.Contains(ip->Unmap())) {
      logging::Entry().Debug("ICE: dropping candidate {}, it is inside routed network {}", c.address, net.String());
      return true;
    }
  }
  return false;
}

// ---------------------------------------------------------------------------

// One opening. Every field but the atomics is guarded by the connection's mu_.
struct Conn::Opening {
  Context ctx = Context::Background();
  CancelFunc cancel;
  const uint64_t closeKey = nextListenerKey.fetch_add(1);
  traversal::iceagent::Credentials creds;
  bool relayOnly = false;
  bool localRelay = false;
  bool slotHeld = false;

  // Handshake: true while the loop waits for the next offer or answer.
  std::atomic<bool> loopWaiting{false};
  bool offerInFlight = false;
  Timer jitter;

  // Offer schedule.
  Timer scheduleWait;
  Timer tick;
  std::optional<ExponentialBackoff> backoff;
  bool scheduleRunning = false;
  SRWatcher::ListenerID watcherListener = 0;
  bool iceDownPending = false;
  bool relayDownPending = false;

  // ICE worker.
  std::shared_ptr<IceAgent> agent;
  uint64_t agentID = 0;
  CancelFunc agentCancel;
  Context agentCtx = Context::Background();
  bool portHintSent = false;
  bool lastConnected = false;

  // Relay worker.
  std::shared_ptr<RelayConn> active;
  std::atomic<bool> remoteHasRelay{false};

  // Handshake watch.
  bool watchRunning = false;
  uint64_t watchID = 0;
  WallTime lastHandshake{};
  bool watchFirstDone = false;
  Timer watchTimer;

  // Keepalive.
  bool keepAliveOn = false;
  bool keepAliveArming = false;
  MonoTime armDeadline{};
  Timer armTimer;

  // Path switching pause: events wait behind a switch that settles.
  bool settling = false;
  std::deque<std::function<void()>> deferred;
  Timer settleTimer;

  void stopTimers() {
    jitter.Stop();
    scheduleWait.Stop();
    tick.Stop();
    watchTimer.Stop();
    armTimer.Stop();
    settleTimer.Stop();
  }
};

Result<std::shared_ptr<Conn>> Conn::New(Deps deps, ConnConfig config) {
  if (config.WgConfig.AllowedIps.empty()) return Fail("peer has no allowed IPs");
  return std::shared_ptr<Conn>(new Conn(std::move(deps), std::move(config)));
}

Conn::Conn(Deps deps, ConnConfig config)
    : deps_(std::move(deps)),
      config_(std::move(config)),
      clock_(deps_.clock != nullptr ? *deps_.clock : static_cast<Clock&>(SystemClock::Get())),
      blocking_(deps_.blocking != nullptr ? *deps_.blocking : BlockingPool::Shared()),
      rand_(deps_.rand != nullptr ? *deps_.rand : Rand::Global()),
      log_(logging::WithField("device", config_.Key)),
      controlling_(config_.LocalKey > config_.Key),
      listenerKey_(nextListenerKey.fetch_add(1)),
      trace_(std::make_unique<peerstatus::StateDump>(log_, *deps_.recorder, config_.Key, clock_)),
      strand_(deps_.executor != nullptr ? *deps_.executor : static_cast<Executor&>(WorkerPool::Shared())) {}

Conn::~Conn() {
  Close(false);
  strand_.Close();
}

bool Conn::runBlocking(std::function<void()> fn) {
  if (deps_.blockingExecutor != nullptr) {
    deps_.blockingExecutor->Post(std::move(fn));
    return true;
  }
  return blocking_.TryPost(std::move(fn));
}

// A strand handler bound to the connection and one opening; it does nothing
// once either is gone.
#define VL_BIND(op, ...)                                                          \
  [=, this, w_ = weak_from_this(), wop_ = std::weak_ptr<Opening>(op)]() mutable { \
    auto self = w_.lock();                                                        \
    auto o = wop_.lock();                                                         \
    if (!self || !o) return;                                                      \
    __VA_ARGS__;                                                                  \
  }

// ---------------------------------------------------------------------------
// Open and close

Result<void> Conn::Open(const Context& ctx) {
  bool acquired = true;
  if (deps_.limiter != nullptr) {
    acquired = deps_.limiter->Add(ctx);
    if (!acquired) {
      deps_.limiter->Done(false);
      return Fail(ctx.Err().value_or(ErrCanceled));
    }
  }
  std::lock_guard l(mu_);
  if (op_) {
    if (deps_.limiter != nullptr) deps_.limiter->Done(acquired);
    return {};
  }
  auto creds = traversal::iceagent::GenerateICECredentials();
  if (!creds) {
    if (deps_.limiter != nullptr) deps_.limiter->Done(acquired);
    return Fail(creds.error());
  }
  auto op = std::make_shared<Opening>();
  auto [octx, cancel] = Context::WithCancel(ctx);
  op->ctx = octx;
  op->cancel = cancel;
  op->creds = *creds;
  op->slotHeld = deps_.limiter != nullptr;
  op->localRelay = deps_.relays && deps_.relays->HasRelayAddress();
  auto relayOnly = envnames::Lookup("VL_RELAY_ONLY");
  op->relayOnly = relayOnly && *relayOnly == "true";
  op_ = op;

  op->loopWaiting.store(true);
  log_.Info("waiting for the remote offer");
  trace_->Start(op->ctx, strand_);

  peerstatus::State s = record();
  s.ConnStatus = peerstatus::ConnStatus::Connecting;
  if (auto r = deps_.recorder->UpdatePeerState(s); !r) log_.Warn("recording connecting state: {}", r.error());

  const auto maxJitter = std::chrono::duration_cast<std::chrono::milliseconds>(deps_.timings.firstOfferJitter).count();
  const Duration jitter = std::chrono::milliseconds(maxJitter > 0 ? rand_.Int63n(maxJitter) : 0);
  op->jitter = clock_.PostAfter(jitter, strand_, VL_BIND(op, {
                                  std::lock_guard l(self->mu_);
                                  if (self->op_ != o || o->ctx.Done()) return;
                                  if (o->slotHeld) {
                                    o->slotHeld = false;
                                    self->deps_.limiter->Done(true);
                                  }
                                  self->sendOffer(o, "sending first offer", true);
                                  o->scheduleWait = self->clock_.PostAfter(
                                      self->deps_.timings.scheduleStart, self->strand_,
                                      [w = self->weak_from_this(), wop = std::weak_ptr<Opening>(o)] {
                                        auto s = w.lock();
                                        auto o2 = wop.lock();
                                        if (!s || !o2) return;
                                        std::lock_guard l2(s->mu_);
                                        if (s->op_ == o2 && !o2->ctx.Done()) s->scheduleStart(o2);
                                      });
                                }));
  return {};
}

void Conn::Close(bool signalIdle) {
  std::lock_guard l(mu_);
  if (!op_) {
    log_.Debug("peer connection already closed");
    return;
  }
  std::shared_ptr<Opening> op = op_;
  if (signalIdle) {
    // Sent from the blocking pool; closing does not wait for it.
    auto sig = deps_.signaler;
    auto key = config_.Key;
    auto log = log_;
    if (!sig || !runBlocking([sig, key, log] {
          if (auto r = sig->SignalIdle(key); !r) {
            if (Is(r.error(), rendezvouslink::ErrRecipientNotConnected)) {
              log.Debug("telling peer the link is idle: {}", r.error());
            } else {
              log.Error("telling peer the link is idle: {}", r.error());
            }
          }
        })) {
      logSignalFailure("telling peer the link is idle", ErrPoolFull);
    }
  }
  log_.Info("closing peer connection");
  op->cancel();
  op->loopWaiting.store(false);
  op->stopTimers();
  op->settling = false;
  op->deferred.clear();
  if (op->slotHeld) {
    op->slotHeld = false;
    deps_.limiter->Done(true);
  }
  if (op->watcherListener != 0 && deps_.watcher != nullptr) deps_.watcher->RemoveListener(op->watcherListener);
  op->watcherListener = 0;
  watchStop(*op);
  if (op->active) {
    if (auto r = op->active->Close(); !r && !Is(r.error(), tunnel::relayproxy::ErrConnClosed)) {
      log_.Warn("closing relayed link: {}", r.error());
    }
    op->active.reset();
  }
  if (op->agent) {
    op->agentCancel();
    if (auto r = op->agent->Close(); !r) log_.Warn("ICE: closing agent: {}", r.error());
    op->agent.reset();
  }
  if (relayProxy_) {
    if (auto r = relayProxy_->CloseConn(); !r) log_.Error("closing relay WireGuard proxy: {}", r.error());
    relayProxy_.reset();
  }
  if (iceProxy_) {
    if (auto r = iceProxy_->CloseConn(); !r) log_.Error("closing ICE WireGuard proxy: {}", r.error());
    iceProxy_.reset();
  }
  if (auto r = config_.WgConfig.WgInterface->RemovePeer(config_.WgConfig.RemoteKey); !r) {
    log_.Error("removing WireGuard peer: {}", r.error());
  }
  const bool wasUp = iceState_.Get() == WorkerStatus::Connected || relayState_.Get() == WorkerStatus::Connected;
  if (wasUp && disconnectedHook_) disconnectedHook_(config_.WgConfig.RemoteKey);
  markDisconnected();
  op_.reset();
  log_.Info("the device connection has fully stopped");
}

void Conn::markDisconnected() {
  iceState_.SetDisconnected();
  relayState_.SetDisconnected();
  activePriority_ = ConnPriority::None;
  peerstatus::State s = record();
  s.ConnStatus = peerstatus::ConnStatus::Idle;
  if (auto r = deps_.recorder->UpdatePeerState(s); !r) log_.Debug("recording idle state: {}", r.error());
  if (auto r = deps_.recorder->UpdateWireGuardPeerState(config_.Key, {}); !r) {
    log_.Debug("clearing WireGuard counters: {}", r.error());
  }
}

bool Conn::IsConnected() {
  std::lock_guard l(mu_);
  return iceState_.Get() == WorkerStatus::Connected || relayState_.Get() == WorkerStatus::Connected;
}

bool Conn::IsOpen() {
  std::lock_guard l(mu_);
  return op_ != nullptr;
}

ConnPriority Conn::ActivePriority() {
  std::lock_guard l(mu_);
  return activePriority_;
}

void Conn::SetOnConnected(ConnectedHook hook) {
  std::lock_guard l(mu_);
  connectedHook_ = std::move(hook);
}

void Conn::SetOnDisconnected(DisconnectedHook hook) {
  std::lock_guard l(mu_);
  disconnectedHook_ = std::move(hook);
}

bool Conn::relayPossibleWithPeer(const Opening& op) const {
  return op.remoteHasRelay.load() && deps_.relays && deps_.relays->HasRelayAddress();
}

bool Conn::AllPathsUp() {
  std::shared_ptr<Opening> op;
  {
    std::lock_guard l(mu_);
    op = op_;
  }
  const bool relayPossible = op && relayPossibleWithPeer(*op);
  bool up = true;
  if (iceState_.Get() == WorkerStatus::Disconnected) up = false;
  if (relayPossible && relayState_.Get() == WorkerStatus::Disconnected) up = false;
  if (!up) {
    if (relayPossible) {
      log_.Trace("link check: relay {}, ICE {}", relayState_.String(), iceState_.String());
    } else {
      log_.Trace("link check: ICE {}", iceState_.String());
    }
  }
  return up;
}

// ---------------------------------------------------------------------------
// Status records

peerstatus::State Conn::record() const {
  peerstatus::State s;
  s.PubKey = config_.Key;
  s.ConnStatusUpdate = clock_.WallNow();
  s.ConnStatus = derivedStatus();
  s.Relayed = derivedRelayed();
  return s;
}

peerstatus::ConnStatus Conn::derivedStatus() const {
  return iceState_.Get() == WorkerStatus::Connected || relayState_.Get() == WorkerStatus::Connected
             ? peerstatus::ConnStatus::Connected
             : peerstatus::ConnStatus::Connecting;
}

bool Conn::derivedRelayed() const {
  return activePriority_ == ConnPriority::PriorityRelay || activePriority_ == ConnPriority::PriorityICETurn;
}

// ---------------------------------------------------------------------------
// Handshake

bool Conn::OnRemoteOffer(const OfferAnswer& oa) {
  trace_->RemoteOffer();
  log_.Info("remote offer received (ICE {}, relay {})", iceState_.String(), relayState_.String());
  return handOver(oa, true);
}

bool Conn::OnRemoteAnswer(const OfferAnswer& oa) {
  trace_->RemoteAnswer();
  log_.Info("remote answer received (priority {}, ICE {}, relay {})", String(ActivePriority()), iceState_.String(),
            relayState_.String());
  return handOver(oa, false);
}

bool Conn::handOver(const OfferAnswer& oa, bool isOffer) {
  std::shared_ptr<Opening> op;
  {
    std::lock_guard l(mu_);
    op = op_;
  }
  bool expected = true;
  if (!op || !op->loopWaiting.compare_exchange_strong(expected, false)) {
    if (isOffer) {
      log_.Warn("remote offer dropped, handshake loop not ready");
    } else {
      log_.Debug("remote answer dropped, handshake loop not ready");
    }
    return false;
  }
  strand_.Post(VL_BIND(op, self->handleRemote(o, oa, isOffer)));
  return true;
}

void Conn::handleRemote(const std::shared_ptr<Opening>& op, OfferAnswer oa, bool isOffer) {
  std::lock_guard l(mu_);
  if (op_ != op || op->ctx.Done()) {
    log_.Info("handshake loop stopped");
    return;
  }
  if (!isOffer) {
    dispatchRemote(op, oa);
    return;
  }
  log_.Info("replying with an answer");
  const OfferAnswer answer = localOfferAnswer(*op);
  auto sig = deps_.signaler;
  const std::string key = config_.Key;
  std::weak_ptr<Conn> w = weak_from_this();
  std::weak_ptr<Opening> wop = op;
  const bool posted = runBlocking([sig, answer, key, w, wop, oa] {
    Result<void> r = sig->SignalAnswer(answer, key);
    auto self = w.lock();
    if (!self) return;
    self->strand_.Post([w, wop, oa, r] {
      auto self2 = w.lock();
      auto o = wop.lock();
      if (!self2 || !o) return;
      std::lock_guard l2(self2->mu_);
      if (self2->op_ != o || o->ctx.Done()) return;
      if (!r) {
        self2->log_.Error("waiting for the remote offer: {}", r.error());
        o->loopWaiting.store(true);
        return;
      }
      self2->dispatchRemote(o, oa);
    });
  });
  if (!posted) {
    log_.Error("waiting for the remote offer: {}", ErrPoolFull);
    op->loopWaiting.store(true);
  }
}

void Conn::dispatchRemote(const std::shared_ptr<Opening>& op, const OfferAnswer& oa) {
  log_.Info("remote offer received: agent version {}, WireGuard port {}", oa.Version, oa.WgListenPort);
  strand_.Post(VL_BIND(op, self->relayOnNewOffer(o, oa)));
  if (!op->relayOnly) strand_.Post(VL_BIND(op, self->iceOnNewOffer(o, oa)));
  op->loopWaiting.store(true);
}

OfferAnswer Conn::localOfferAnswer(const Opening& op) {
  OfferAnswer oa;
  oa.IceCredentials = {op.creds.ufrag, op.creds.pwd};
  oa.WgListenPort = config_.LocalWgPort;
  oa.Version = std::string(buildinfo::AgentRelease());
  oa.RosenpassPubKey = config_.RosenpassConfig.PubKey;
  oa.RosenpassAddr = config_.RosenpassConfig.Addr;
  if (deps_.relays) {
    if (auto a = deps_.relays->RelayInstanceAddress(); a) oa.RelaySrvAddress = *a;
  }
  return oa;
}

void Conn::sendOffer(const std::shared_ptr<Opening>& op, const char* what, bool first) {
  trace_->SendOffer();
  if (!deps_.signaler || !deps_.signaler->Ready()) {
    logSignalFailure(what, ErrRendezvousNotReady);
    return;
  }
  if (!first && op->offerInFlight) {
    log_.Debug("{}: the previous offer is still being sent", what);
    return;
  }
  op->offerInFlight = true;
  const OfferAnswer oa = localOfferAnswer(*op);
  auto sig = deps_.signaler;
  const std::string key = config_.Key;
  const std::string text = what;
  std::weak_ptr<Conn> w = weak_from_this();
  std::weak_ptr<Opening> wop = op;
  const bool posted = runBlocking([sig, oa, key, w, wop, text] {
    Result<void> r = sig->SignalOffer(oa, key);
    auto self = w.lock();
    if (!self) return;
    if (!r) self->logSignalFailure(text, r.error());
    self->strand_.Post([w, wop] {
      auto self2 = w.lock();
      auto o = wop.lock();
      if (!self2 || !o) return;
      std::lock_guard l(self2->mu_);
      o->offerInFlight = false;
    });
  });
  if (!posted) {
    op->offerInFlight = false;
    logSignalFailure(what, ErrPoolFull);
  }
}

void Conn::logSignalFailure(const std::string& text, const Error& err) {
  if (Is(err, rendezvouslink::ErrRecipientNotConnected)) {
    log_.Debug("{}: {}", text, err);
  } else {
    log_.Error("{}: {}", text, err);
  }
}

// ---------------------------------------------------------------------------
// Offer schedule

void Conn::scheduleStart(const std::shared_ptr<Opening>& op) {
  if (deps_.watcher != nullptr && op->watcherListener == 0) {
    // Queue of one: while a signal waits for the strand, the next is dropped.
    auto pending = std::make_shared<std::atomic<bool>>(false);
    op->watcherListener = deps_.watcher->NewListener([w = weak_from_this(), wop = std::weak_ptr<Opening>(op), pending] {
      auto self = w.lock();
      if (!self || pending->exchange(true)) return;
      self->strand_.Post([w, wop, pending] {
        pending->store(false);
        auto self2 = w.lock();
        auto o2 = wop.lock();
        if (!self2 || !o2) return;
        std::lock_guard l(self2->mu_);
        if (self2->op_ != o2 || o2->ctx.Done()) return;
        self2->scheduleRestart(o2, "network changed");
      });
    });
  }
  op->backoff.emplace(backoff::Reoffer(config_.Timeout), clock_, rand_);
  op->scheduleRunning = true;
  log_.Info("offer retry loop started");
  scheduleArm(op);
}

void Conn::scheduleArm(const std::shared_ptr<Opening>& op) {
  op->tick.Stop();
  auto wait = op->backoff->NextWait();
  if (!wait) {
    log_.Info("offer schedule exhausted, waiting for a link change");
    return;
  }
  op->tick = clock_.PostAfter(*wait, strand_, VL_BIND(op, {
    std::lock_guard l(self->mu_);
    if (self->op_ != o || o->ctx.Done()) return;
    self->scheduleTick(o);
  }));
}

void Conn::scheduleTick(const std::shared_ptr<Opening>& op) {
  // The link test reads only the atomic path states and the relay view.
  const bool relayPossible = relayPossibleWithPeer(*op);
  bool up = iceState_.Get() == WorkerStatus::Connected;
  if (relayPossible && relayState_.Get() == WorkerStatus::Disconnected) up = false;
  if (!up) {
    if (relayPossible) {
      log_.Trace("link check: relay {}, ICE {}", relayState_.String(), iceState_.String());
    } else {
      log_.Trace("link check: ICE {}", iceState_.String());
    }
    log_.Debug("sending a new offer to the peer");
    sendOffer(op, "sending offer", false);
  }
  scheduleArm(op);
}

void Conn::scheduleRestart(const std::shared_ptr<Opening>& op, const std::string& reason) {
  if (!op->scheduleRunning) return;
  log_.Debug("{}, restarting the offer schedule", reason);
  op->backoff->Reset();
  scheduleArm(op);
}

void Conn::signalDown(const std::shared_ptr<Opening>& op, const char* reason) {
  const bool ice = std::strcmp(reason, "ICE link dropped") == 0;
  bool& pending = ice ? op->iceDownPending : op->relayDownPending;
  if (pending) return;
  pending = true;
  std::string why = reason;
  strand_.Post([w = weak_from_this(), wop = std::weak_ptr<Opening>(op), ice, why] {
    auto self = w.lock();
    auto o = wop.lock();
    if (!self || !o) return;
    std::lock_guard l(self->mu_);
    (ice ? o->iceDownPending : o->relayDownPending) = false;
    if (self->op_ != o || o->ctx.Done()) return;
    self->scheduleRestart(o, why);
  });
}

// ---------------------------------------------------------------------------
// ICE worker

void Conn::OnRemoteCandidate(const ice::Candidate& c, const netmap::HAMap& routes) {
  trace_->RemoteCandidate();
  std::shared_ptr<Opening> op;
  {
    std::lock_guard l(mu_);
    op = op_;
  }
  if (!op) {
    log_.Warn("ICE: remote candidate arrived before the agent exists");
    return;
  }
  strand_.Post([w = weak_from_this(), wop = std::weak_ptr<Opening>(op), c, routes] {
    auto self = w.lock();
    auto o = wop.lock();
    if (!self || !o) return;
    std::lock_guard l(self->mu_);
    self->log_.Debug("ICE: remote candidate from {}: {}", self->config_.Key, c.String());
    if (self->op_ != o || !o->agent) {
      self->log_.Warn("ICE: remote candidate arrived before the agent exists");
      return;
    }
    if (CandidateInRoutedNet(c, routes)) return;
    if (auto r = o->agent->AddRemoteCandidate(c); !r) self->log_.Error("ICE: adding remote candidate failed");
  });
}

void Conn::iceOnNewOffer(const std::shared_ptr<Opening>& op, const OfferAnswer& oa) {
  std::lock_guard l(mu_);
  if (op_ != op || op->ctx.Done()) return;
  log_.Debug("ICE: handling remote offer");
  if (op->agent) {
    log_.Debug("ICE: agent still running, offer ignored");
    return;
  }
  std::vector<ice::CandidateType> types;
  if (op->localRelay && !oa.RelaySrvAddress.empty()) {
    types = {ice::CandidateType::Host, ice::CandidateType::ServerReflexive};
  } else if (traversal::iceagent::ForceRelay()) {
    types = {ice::CandidateType::Relay};
  } else {
    types = {ice::CandidateType::Host, ice::CandidateType::ServerReflexive, ice::CandidateType::Relay};
  }
  log_.Debug("ICE: creating agent");
  if (!deps_.agents) {
    log_.Error("ICE: creating agent: create agent: no ICE agent source");
    return;
  }
  auto made = deps_.agents(types, op->creds.ufrag, op->creds.pwd, config_.ICEConfig);
  if (!made) {
    log_.Error("ICE: creating agent: {}", Wrap("create agent", made.error()));
    return;
  }
  std::shared_ptr<IceAgent> agent = std::move(*made);
  auto [actx, acancel] = Context::WithCancel(op->ctx);
  const uint64_t id = ++op->agentID;
  op->agent = agent;
  op->agentCtx = actx;
  op->agentCancel = acancel;
  op->portHintSent = false;

  std::weak_ptr<Conn> w = weak_from_this();
  std::weak_ptr<Opening> wop = op;
  agent->OnCandidate([w, wop, id](const std::optional<ice::Candidate>& c) {
    if (!c) return;
    if (auto self = w.lock()) {
      self->strand_.Post([w, wop, id, c = *c] {
        auto s = w.lock();
        auto o = wop.lock();
        if (s && o) s->iceLocalCandidate(o, id, c);
      });
    }
  });
  agent->OnConnectionStateChange([w, wop, id](ice::ConnectionState st) {
    if (auto self = w.lock()) {
      self->strand_.Post([w, wop, id, st] {
        auto s = w.lock();
        auto o = wop.lock();
        if (s && o) s->iceState(o, id, st);
      });
    }
  });
  agent->OnSelectedCandidatePairChange([w](const ice::Candidate& local, const ice::Candidate& remote) {
    if (auto self = w.lock()) {
      self->log_.Debug("ICE: using the candidate pair {} (local) and {} (remote) for device {}", local.String(),
                       remote.String(), self->config_.Key);
    }
  });
  agent->OnSuccessfulSelectedPairBindingResponse([w](Duration rtt) {
    if (auto self = w.lock()) {
      if (auto r = self->deps_.recorder->UpdateLatency(self->config_.Key, rtt); !r) {
        self->log_.Debug("ICE: recording peer latency: {}", r.error());
      }
    }
  });

  log_.Debug("ICE: gathering candidates");
  if (auto r = agent->GatherCandidates(); !r) {
    // An agent that cannot gather never connects; keeping it would make
    // every later offer of this opening be ignored.
    log_.Debug("ICE: gathering candidates: {}", r.error());
    iceDropAgent(*op, id);
    return;
  }
  log_.Debug("ICE: connecting");
  const bool dial = controlling_;
  const std::string ufrag = oa.IceCredentials.UFrag;
  const std::string pwd = oa.IceCredentials.Pwd;
  const bool posted = runBlocking([w, wop, id, agent, actx = actx, dial, ufrag, pwd, oa] {
    auto r = dial ? agent->Dial(actx, ufrag, pwd) : agent->Accept(actx, ufrag, pwd);
    auto self = w.lock();
    if (!self) return;
    self->strand_.Post([w, wop, id, oa, r = std::move(r)]() mutable {
      auto s = w.lock();
      auto o = wop.lock();
      if (s && o) s->iceDialDone(o, id, std::move(oa), std::move(r));
    });
  });
  if (!posted) {
    log_.Debug("ICE: connecting to peer: {}", ErrPoolFull);
    iceDropAgent(*op, id);
  }
}

void Conn::iceDialDone(const std::shared_ptr<Opening>& op, uint64_t agentID, OfferAnswer oa,
                       Result<std::shared_ptr<RelayConn>> conn) {
  std::lock_guard l(mu_);
  if (op_ != op || op->ctx.Done() || op->agentID != agentID || !op->agent) {
    if (conn && *conn) (void)(*conn)->Close();
    return;
  }
  if (!conn) {
    log_.Debug("ICE: connecting to peer: {}", conn.error());
    // A failed dial leaves the agent failed; it goes now so the next offer
    // makes a new one.
    iceDropAgent(*op, agentID);
    return;
  }
  log_.Debug("ICE: connected");
  auto pair = op->agent->GetSelectedCandidatePair();
  if (!pair) return;
  ICEConnInfo info;
  info.RemoteConn = *conn;
  info.RosenpassPubKey = oa.RosenpassPubKey;
  info.RosenpassAddr = oa.RosenpassAddr;
  info.LocalIceCandidateType = std::string(ice::CandidateTypeString(pair->local.type));
  info.RemoteIceCandidateType = std::string(ice::CandidateTypeString(pair->remote.type));
  info.LocalIceCandidateEndpoint = fmt::format("{}:{}", pair->local.address, pair->local.port);
  info.RemoteIceCandidateEndpoint = fmt::format("{}:{}", pair->remote.address, pair->remote.port);
  info.Relayed = pair->local.type == ice::CandidateType::Relay || pair->remote.type == ice::CandidateType::Relay;
  info.RelayedOnLocal = pair->local.type == ice::CandidateType::Relay;
  log_.Debug("ICE: handing link to the connection");
  const ConnPriority p = info.Relayed ? ConnPriority::PriorityICETurn : ConnPriority::PriorityICEP2P;
  strand_.Post(VL_BIND(op, self->pathEvent(o, [s = self.get(), o, p, info] { s->onICEReady(o, p, info); })));
}

void Conn::iceState(const std::shared_ptr<Opening>& op, uint64_t agentID, ice::ConnectionState st) {
  std::lock_guard l(mu_);
  log_.Debug("ICE: state is now {}", ice::ConnectionStateString(st));
  if (op_ != op || op->ctx.Done() || op->agentID != agentID) return;
  if (st == ice::ConnectionState::Connected) {
    op->lastConnected = true;
    return;
  }
  if (st != ice::ConnectionState::Failed && st != ice::ConnectionState::Disconnected) return;
  if (op->lastConnected) {
    op->lastConnected = false;
    if (op->settling) {
      op->deferred.push_back([this, op] { onICELost(op); });
    } else {
      onICELost(op);
    }
  }
  iceDropAgent(*op, agentID);
}

void Conn::iceDropAgent(Opening& op, uint64_t agentID) {
  if (op.agentID != agentID || !op.agent) return;
  op.agentCancel();
  if (auto r = op.agent->Close(); !r) log_.Warn("ICE: closing agent: {}", r.error());
  op.agent.reset();
}

void Conn::iceLocalCandidate(const std::shared_ptr<Opening>& op, uint64_t agentID, const ice::Candidate& c) {
  std::lock_guard l(mu_);
  if (op_ != op || op->ctx.Done() || op->agentID != agentID || !op->agent) return;
  log_.Debug("ICE: local candidate {}", c.String());
  signalCandidate(c, "ICE: sending candidate to peer");
  const bool wantHint =
      !op->portHintSent && c.type == ice::CandidateType::ServerReflexive && c.relatedPort && *c.relatedPort != c.port;
  if (!wantHint) return;
  auto addr = c.Addr();
  auto related = c.relatedAddress ? AddrPort::Parse(fmt::format("{}:{}", *c.relatedAddress, *c.relatedPort))
                                  : Result<AddrPort>(Fail("candidate has no related address"));
  Result<ice::Candidate> hint = Fail("candidate has no address");
  if (addr && related) {
    auto net = c.Network();
    hint = op->agent->NewServerReflexive(net ? std::string(ice::NetworkTypeString(*net)) : std::string("udp4"),
                                         AddrPort(addr->Addr(), related->Port()), c.component, *addr);
  } else if (!related) {
    hint = Fail(related.error());
  }
  if (!hint) {
    log_.Error("ICE: building WireGuard port candidate: {}", hint.error());
    return;
  }
  op->portHintSent = true;
  signalCandidate(*hint, "ICE: sending WireGuard port candidate");
}

void Conn::signalCandidate(const ice::Candidate& c, const char* what) {
  auto sig = deps_.signaler;
  if (!sig) return;
  const std::string key = config_.Key;
  const std::string text = what;
  auto log = log_;
  const bool posted = runBlocking([sig, c, key, text, log] {
    if (auto r = sig->SignalICECandidate(c, key); !r) {
      if (text == "ICE: sending candidate to peer") {
        log.Error("ICE: sending candidate to peer {}: {}", key, r.error());
      } else {
        log.Error("ICE: sending WireGuard port candidate: {}", r.error());
      }
    }
  });
  if (!posted) log_.Error("ICE: sending candidate to peer {}: {}", key, ErrPoolFull);
}

// ---------------------------------------------------------------------------
// Relay worker

void Conn::relayOnNewOffer(const std::shared_ptr<Opening>& op, const OfferAnswer& oa) {
  std::lock_guard l(mu_);
  if (op_ != op || op->ctx.Done()) return;
  if (!deps_.relays || !deps_.relays->HasRelayAddress() || oa.RelaySrvAddress.empty()) {
    log_.Info("relay path unavailable: no relay address on one side");
    op->remoteHasRelay.store(false);
    return;
  }
  op->remoteHasRelay.store(true);
  auto own = deps_.relays->RelayInstanceAddress();
  if (!own) {
    log_.Error("cannot use relay for this offer: {}", own.error());
    return;
  }
  const std::string server = controlling_ ? *own : oa.RelaySrvAddress;
  auto relays = deps_.relays;
  const std::string key = config_.Key;
  Context ctx = op->ctx;
  std::weak_ptr<Conn> w = weak_from_this();
  std::weak_ptr<Opening> wop = op;
  const bool posted = runBlocking([relays, ctx, server, key, w, wop, oa] {
    auto r = relays->OpenConn(ctx, server, key);
    auto self = w.lock();
    if (!self) {
      if (r && *r) (void)(*r)->Close();
      return;
    }
    self->strand_.Post([w, wop, server, oa, r = std::move(r)]() mutable {
      auto s = w.lock();
      auto o = wop.lock();
      if (!s || !o) {
        if (r && *r) (void)(*r)->Close();
        return;
      }
      s->relayOpened(o, server, std::move(oa), std::move(r));
    });
  });
  if (!posted) log_.Error("opening relayed link: {}", ErrPoolFull);
}

void Conn::relayOpened(const std::shared_ptr<Opening>& op, std::string address, OfferAnswer oa,
                       Result<std::shared_ptr<RelayConn>> conn) {
  std::lock_guard l(mu_);
  if (op_ != op || op->ctx.Done()) {
    if (conn && *conn) {
      if (auto r = (*conn)->Close(); !r) log_.Warn("closing unused relayed link: {}", r.error());
    }
    return;
  }
  if (!conn) {
    if (Is(conn.error(), ErrRelayConnAlreadyOpen)) {
      log_.Debug("relayed link already open, keeping it");
    } else {
      log_.Error("opening relayed link: {}", conn.error());
    }
    return;
  }
  op->active = *conn;
  std::weak_ptr<Conn> w = weak_from_this();
  std::weak_ptr<Opening> wop = op;
  auto added = deps_.relays->AddCloseListener(address, op->closeKey, [w, wop] {
    auto self = w.lock();
    if (!self) return;
    self->strand_.Post([w, wop] {
      auto s = w.lock();
      auto o = wop.lock();
      if (s && o) s->relayServerLost(o);
    });
  });
  if (!added) {
    logging::Entry().Error("watching relay server {} for close: {}", address, added.error());
    (void)op->active->Close();
    op->active.reset();
    return;
  }
  log_.Debug("relayed link open through {}", address);
  auto rc = *conn;
  strand_.Post(VL_BIND(op, self->pathEvent(o, [s = self.get(), o, rc, oa] {
    s->onRelayReady(o, rc, oa.RosenpassPubKey, oa.RosenpassAddr);
  })));
}

void Conn::relayServerLost(const std::shared_ptr<Opening>& op) {
  std::lock_guard l(mu_);
  if (op_ != op || op->ctx.Done()) return;
  watchStop(*op);
  strand_.Post(VL_BIND(op, self->pathEvent(o, [s = self.get(), o] { s->onRelayLost(o); })));
}

void Conn::wgHandshakeStale(const std::shared_ptr<Opening>& op) {
  if (op->active) {
    (void)op->active->Close();
  }
  onRelayLost(op);
}

// ---------------------------------------------------------------------------
// Path switching

void Conn::pathEvent(const std::shared_ptr<Opening>& op, std::function<void()> fn) {
  std::lock_guard l(mu_);
  // An opening closed while this event waited for mu_ takes no more events:
  // a deferred event holds its opening, so queueing it there would keep the
  // opening alive through its own queue.
  if (op_ != op || op->ctx.Done()) return;
  if (op->settling) {
    op->deferred.push_back(std::move(fn));
    return;
  }
  fn();
}

void Conn::settleThen(const std::shared_ptr<Opening>& op, std::function<void()> finish) {
  op->settling = true;
  op->settleTimer = clock_.PostAfter(deps_.timings.pathSettle, strand_,
                                     [w = weak_from_this(), wop = std::weak_ptr<Opening>(op), finish] {
                                       auto self = w.lock();
                                       auto o = wop.lock();
                                       if (!self || !o) return;
                                       std::lock_guard l(self->mu_);
                                       o->settling = false;
                                       if (self->op_ != o || o->ctx.Done()) return;
                                       finish();
                                       // Events that waited for the switch, in order, until one
                                       // starts another switch.
                                       while (!o->settling && !o->deferred.empty()) {
                                         auto next = std::move(o->deferred.front());
                                         o->deferred.pop_front();
                                         next();
                                       }
                                     });
}

void Conn::onICEReady(const std::shared_ptr<Opening>& op, ConnPriority p, ICEConnInfo info) {
  if (op_ != op || op->ctx.Done()) {
    if (info.RemoteConn) (void)info.RemoteConn->Close();
    return;
  }
  if (!info.RemoteConn || info.RemoteConn->RemoteAddr().empty()) {
    if (!info.RemoteConn) {
      log_.Error("ICE link has no connection");
    } else {
      log_.Error("ICE link has no remote address");
    }
    log_.Error("ICE link is missing its connection");
    return;
  }
  auto record2 = [this, &info] {
    peerstatus::State s = record();
    s.Relayed = info.Relayed;
    s.LocalIceCandidateType = info.LocalIceCandidateType;
    s.RemoteIceCandidateType = info.RemoteIceCandidateType;
    s.LocalIceCandidateEndpoint = info.LocalIceCandidateEndpoint;
    s.RemoteIceCandidateEndpoint = info.RemoteIceCandidateEndpoint;
    s.RosenpassEnabled = !info.RosenpassPubKey.empty();
    if (auto r = deps_.recorder->UpdatePeerICEState(s); !r) log_.Warn("recording ICE state: {}", r.error());
  };
  if (p < activePriority_) {
    log_.Info("keeping the current path: priority {} beats {}", String(activePriority_), String(p));
    iceState_.SetConnected();
    record2();
    return;
  }
  log_.Info("switching traffic to the ICE path");
  trace_->P2PConnected();
  AddrPort endpoint;
  std::shared_ptr<Proxy> proxy;
  if (info.RelayedOnLocal) {
    trace_->NewLocalProxy();
    auto made = proxyFor(*op, info.RemoteConn);
    if (!made) return;
    proxy = std::move(*made);
    endpoint = proxy->EndpointAddr();
  } else {
    auto addr = AddrPort::Parse(info.RemoteConn->RemoteAddr());
    if (!addr) {
      logging::Entry().Error("resolving the ICE remote address failed");
      onWgConfigError(addr.error(), nullptr);
      return;
    }
    endpoint = *addr;
  }
  watchStop(*op);
  if (relayProxy_) relayProxy_->Pause();
  if (proxy) proxy->Work();
  if (auto r = setWGEndpoint(op, endpoint, info.RosenpassPubKey); !r) {
    onWgConfigError(r.error(), proxy.get());
    return;
  }
  if (proxy) {
    if (iceProxy_) (void)iceProxy_->CloseConn();
    iceProxy_ = std::move(proxy);
  }
  settleThen(op, [this, p, info] {
    activePriority_ = p;
    iceState_.SetConnected();
    peerstatus::State s = record();
    s.Relayed = info.Relayed;
    s.LocalIceCandidateType = info.LocalIceCandidateType;
    s.RemoteIceCandidateType = info.RemoteIceCandidateType;
    s.LocalIceCandidateEndpoint = info.LocalIceCandidateEndpoint;
    s.RemoteIceCandidateEndpoint = info.RemoteIceCandidateEndpoint;
    s.RosenpassEnabled = !info.RosenpassPubKey.empty();
    if (auto r = deps_.recorder->UpdatePeerICEState(s); !r) log_.Warn("recording ICE state: {}", r.error());
    fireConnected(info.RosenpassPubKey, info.RosenpassAddr);
  });
}

void Conn::onICELost(const std::shared_ptr<Opening>& op) {
  if (op_ != op || op->ctx.Done()) return;
  log_.Trace("ICE path went down");
  if (iceProxy_) {
    if (auto r = iceProxy_->CloseConn(); !r) log_.Warn("closing previous WireGuard proxy: {}", r.error());
    iceProxy_.reset();
  }
  if (relayProxy_ && activePriority_ != ConnPriority::PriorityRelay) {
    log_.Info("ICE path down, moving traffic to the relay");
    trace_->SwitchToRelay();
    relayProxy_->Work();
    if (auto r = setWGEndpoint(op, relayProxy_->EndpointAddr(), relayPSKRemoteKey_); !r) {
      log_.Error("moving traffic to the relay: {}", r.error());
    }
    watchStart(op);
    activePriority_ = ConnPriority::PriorityRelay;
  } else if (relayProxy_ && relayState_.Get() == WorkerStatus::Connected) {
    // The relay carried the traffic all along (the switch to ICE failed or
    // never happened): it stays in charge.
    log_.Info("ICE path down, traffic stays on the relay");
  } else {
    log_.Info("ICE path down and no relay path, priority now {}", String(ConnPriority::None));
    activePriority_ = ConnPriority::None;
  }
  if (iceState_.Get() == WorkerStatus::Connected) signalDown(op, "ICE link dropped");
  iceState_.SetDisconnected();
  peerstatus::State s = record();
  if (auto r = deps_.recorder->UpdatePeerICEStateToDisconnected(s); !r) {
    log_.Warn("recording ICE down state: {}", r.error());
  }
}

void Conn::onRelayReady(const std::shared_ptr<Opening>& op, std::shared_ptr<RelayConn> rc, std::vector<uint8_t> pqKey,
                        std::string pqAddr) {
  if (op_ != op || op->ctx.Done()) {
    if (auto r = rc->Close(); !r) log_.Warn("closing unused relayed link: {}", r.error());
    return;
  }
  trace_->RelayConnected();
  log_.Debug("relayed link is up, wiring it into WireGuard");
  auto made = proxyFor(*op, rc);
  if (!made) {
    log_.Error("attaching relayed link to WireGuard proxy: {}", made.error());
    return;
  }
  std::shared_ptr<Proxy> proxy = std::move(*made);
  proxy->SetDisconnectListener([w = weak_from_this(), wop = std::weak_ptr<Opening>(op)] {
    // On the proxy's pump thread: only post.
    auto self = w.lock();
    if (!self) return;
    self->strand_.Post([w, wop] {
      auto s = w.lock();
      auto o = wop.lock();
      if (s && o) s->pathEvent(o, [s = s.get(), o] { s->onRelayLost(o); });
    });
  });
  trace_->NewLocalProxy();
  log_.Info("relay WireGuard proxy listening on {}", proxy->EndpointAddr().String());
  auto recordUp = [this, rc, &pqKey] {
    peerstatus::State s = record();
    s.RelayServerAddress = rc->RemoteAddr();
    s.RosenpassEnabled = !pqKey.empty();
    if (auto r = deps_.recorder->UpdatePeerRelayedState(s); !r) log_.Warn("recording relay state: {}", r.error());
  };
  const bool iceActive =
      activePriority_ == ConnPriority::PriorityICETurn || activePriority_ == ConnPriority::PriorityICEP2P;
  if (iceActive && iceState_.Get() == WorkerStatus::Connected) {
    log_.Debug("relay kept as standby, current priority {}", String(activePriority_));
    useRelayProxy(proxy);
    relayState_.SetConnected();
    recordUp();
    return;
  }
  proxy->Work();
  if (auto r = setWGEndpoint(op, proxy->EndpointAddr(), pqKey); !r) {
    if (auto c = proxy->CloseConn(); !c) log_.Warn("closing relay WireGuard proxy: {}", c.error());
    log_.Error("pointing WireGuard at the relay proxy: {}", r.error());
    return;
  }
  watchStart(op);
  settleThen(op, [this, op, proxy, rc, pqKey, pqAddr] {
    relayPSKRemoteKey_ = pqKey;
    activePriority_ = ConnPriority::PriorityRelay;
    relayState_.SetConnected();
    useRelayProxy(proxy);
    peerstatus::State s = record();
    s.RelayServerAddress = rc->RemoteAddr();
    s.RosenpassEnabled = !pqKey.empty();
    if (auto r = deps_.recorder->UpdatePeerRelayedState(s); !r) log_.Warn("recording relay state: {}", r.error());
    log_.Info("traffic now flows through the relay");
    fireConnected(pqKey, pqAddr);
  });
}

void Conn::onRelayLost(const std::shared_ptr<Opening>& op) {
  if (op_ != op || op->ctx.Done()) return;
  log_.Debug("relay path went down");
  if (activePriority_ == ConnPriority::PriorityRelay) activePriority_ = ConnPriority::None;
  if (relayProxy_) {
    (void)relayProxy_->CloseConn();
    relayProxy_.reset();
  }
  if (relayState_.Get() == WorkerStatus::Connected) signalDown(op, "relay link dropped");
  relayState_.SetDisconnected();
  peerstatus::State s = record();
  if (auto r = deps_.recorder->UpdatePeerRelayedStateToDisconnected(s); !r) {
    log_.Warn("recording relay down state: {}", r.error());
  }
}

// ---------------------------------------------------------------------------
// WireGuard programming

Result<void> Conn::setWGEndpoint(const std::shared_ptr<Opening>& op, const AddrPort& endpoint,
                                 const std::vector<uint8_t>& pqKey) {
  const auto& wg = config_.WgConfig;
  auto r = wg.WgInterface->UpdatePeer(wg.RemoteKey, wg.AllowedIps,
                                      op->keepAliveOn ? deps_.timings.keepAlive : Duration(0), endpoint, pskFor(pqKey));
  if (!r) return r;
  startKeepAliveArming(op);
  return {};
}

std::optional<tunnel::peercfg::Key> Conn::pskFor(const std::vector<uint8_t>& pqKey) {
  const auto& pq = config_.RosenpassConfig;
  if (!pq.PubKey.empty() && (!pqKey.empty() || !pq.PermissiveMode)) {
    auto k = DeterministicPSK(config_.LocalKey, config_.Key);
    if (k) return *k;
    log_.Error("deriving the initial post quantum preshared key: {}", k.error());
  }
  return config_.WgConfig.PreSharedKey;
}

Result<std::shared_ptr<Proxy>> Conn::proxyFor(const Opening& op, std::shared_ptr<RelayConn> conn) {
  log_.Debug("setting up WireGuard proxy");
  std::shared_ptr<Proxy> proxy = config_.WgConfig.WgInterface->GetProxy();
  if (!proxy) return Fail("no relay proxy available");
  AddrPort peer(AllowedIP(), static_cast<uint16_t>(config_.WgConfig.WgListenPort));
  if (auto r = proxy->AddTurnConn(op.ctx, peer, std::move(conn)); !r) {
    log_.Error("attaching link to WireGuard proxy: {}", r.error());
    return Fail(r.error());
  }
  return proxy;
}

void Conn::useRelayProxy(std::shared_ptr<Proxy> proxy) {
  if (relayProxy_) {
    if (auto r = relayProxy_->CloseConn(); !r) log_.Warn("closing previous WireGuard proxy: {}", r.error());
  }
  relayProxy_ = std::move(proxy);
}

void Conn::onWgConfigError(const Error& err, Proxy* proxy) {
  log_.Warn("updating WireGuard peer: {}", err);
  if (proxy != nullptr) {
    if (auto r = proxy->CloseConn(); !r) log_.Warn("closing WireGuard proxy: {}", r.error());
  }
  if (relayProxy_) relayProxy_->Work();
}

void Conn::fireConnected(const std::vector<uint8_t>& pqKey, const std::string& pqAddr) {
  if (connectedHook_) connectedHook_(config_.Key, pqKey, AllowedIP().String(), pqAddr);
}

// ---------------------------------------------------------------------------
// Keepalive arming

void Conn::startKeepAliveArming(const std::shared_ptr<Opening>& op) {
  if (op->keepAliveArming) return;
  op->keepAliveArming = true;
  op->armDeadline = clock_.Now() + (controlling_ ? deps_.timings.armControlling : deps_.timings.armOther);
  op->armTimer = clock_.PostAfter(std::min(deps_.timings.armPoll, op->armDeadline - clock_.Now()), strand_,
                                  VL_BIND(op, self->armTick(o)));
}

void Conn::armTick(const std::shared_ptr<Opening>& op) {
  std::lock_guard l(mu_);
  if (op_ != op || op->ctx.Done()) return;
  const MonoTime now = clock_.Now();
  if (now >= op->armDeadline || handshakeDone()) {
    enableKeepAlive(op);
    return;
  }
  op->armTimer =
      clock_.PostAfter(std::min(deps_.timings.armPoll, op->armDeadline - now), strand_, VL_BIND(op, self->armTick(o)));
}

bool Conn::handshakeDone() {
  auto stats = config_.WgConfig.WgInterface->GetStats();
  if (!stats) return false;
  auto it = stats->find(config_.WgConfig.RemoteKey);
  return it != stats->end() && it->second.LastHandshake > WallTime{};
}

void Conn::enableKeepAlive(const std::shared_ptr<Opening>& op) {
  op->keepAliveOn = true;
  const auto& wg = config_.WgConfig;
  if (auto r =
          wg.WgInterface->UpdatePeer(wg.RemoteKey, wg.AllowedIps, deps_.timings.keepAlive, std::nullopt, std::nullopt);
      !r) {
    log_.Warn("turning WireGuard keepalives on: {}", r.error());
    return;
  }
  log_.Debug("WireGuard keepalives on");
}

// ---------------------------------------------------------------------------
// Handshake watch of the relayed path

Result<WallTime> Conn::readHandshake() {
  auto stats = config_.WgConfig.WgInterface->GetStats();
  if (!stats) return Fail(stats.error());
  auto it = stats->find(config_.WgConfig.RemoteKey);
  if (it == stats->end()) {
    return Fail(fmt::format("WireGuard reports no stats for peer {}", config_.WgConfig.RemoteKey));
  }
  return it->second.LastHandshake;
}

void Conn::watchStart(const std::shared_ptr<Opening>& op) {
  log_.Debug("starting WireGuard handshake watch");
  if (op->watchRunning) {
    log_.Error("WireGuard handshake watch is already running");
    return;
  }
  auto first = readHandshake();
  if (!first) log_.Warn("reading first WireGuard handshake time: {}", first.error());
  op->lastHandshake = first ? *first : WallTime{};
  op->watchRunning = true;
  op->watchFirstDone = false;
  const uint64_t id = ++op->watchID;
  log_.Info("WireGuard handshake watch running");
  op->watchTimer = clock_.PostAfter(deps_.timings.watchFirstCheck, strand_, VL_BIND(op, self->watchCheck(o, id)));
}

void Conn::watchStop(Opening& op) {
  if (!op.watchRunning) return;
  log_.Debug("stopping WireGuard handshake watch");
  op.watchTimer.Stop();
  op.watchRunning = false;
  ++op.watchID;
  log_.Info("WireGuard handshake watch ended");
}

void Conn::watchCheck(const std::shared_ptr<Opening>& op, uint64_t watchID) {
  std::lock_guard l(mu_);
  if (op_ != op || op->ctx.Done() || !op->watchRunning || op->watchID != watchID) return;
  auto fail = [&] {
    op->watchRunning = false;
    ++op->watchID;
    wgHandshakeStale(op);
  };
  auto h = readHandshake();
  if (!h) {
    log_.Error("reading WireGuard handshake time: {}", h.error());
    fail();
    return;
  }
  const WallTime now = clock_.WallNow();
  log_.Trace("WireGuard handshake before {}, now {}", TimeText(op->lastHandshake), TimeText(*h));
  if (*h == op->lastHandshake) {
    // A session that was live when the path switched to the relay carries on
    // without a new handshake (WireGuard only re-handshakes on its own
    // schedule or after 15 s without replies), so at the first check a
    // still-fresh handshake stands: the next check comes 210 s after it.
    const bool fresh = *h != WallTime{} && *h + deps_.timings.watchPeriod > now && *h <= now;
    if (!op->watchFirstDone && fresh) {
      op->watchFirstDone = true;
      const Duration next = *h + deps_.timings.watchPeriod - now;
      log_.Debug("next WireGuard handshake check in {}", FormatDuration(next));
      op->watchTimer = clock_.PostAfter(next, strand_, VL_BIND(op, self->watchCheck(o, watchID)));
      return;
    }
    log_.Warn("no new WireGuard handshake since {}, dropping the relayed path", TimeText(op->lastHandshake));
    fail();
    return;
  }
  if (*h + deps_.timings.watchPeriod < now) {
    log_.Warn("last WireGuard handshake {} is too old, dropping the relayed path", TimeText(*h));
    fail();
    return;
  }
  if (*h > now) {
    log_.Warn("handshake time {} reported by WireGuard is ahead of the clock, dropping the relayed path", TimeText(*h));
    fail();
    return;
  }
  op->lastHandshake = *h;
  op->watchFirstDone = true;
  const Duration next = *h + deps_.timings.watchPeriod - now;
  trace_->WGcheckSuccess();
  log_.Debug("next WireGuard handshake check in {}", FormatDuration(next));
  op->watchTimer = clock_.PostAfter(next, strand_, VL_BIND(op, self->watchCheck(o, watchID)));
}

}  // namespace vl::peerconn
