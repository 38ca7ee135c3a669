#include <fmt/format.h>

#include <algorithm>

#include "agent/engine/core/core.h"
#include "agent/engine/hostaddr/hostaddr.h"
#include "agent/tunnel/device/device.h"
#include "control.pb.h"
#include "platform/core/text.h"
#include "platform/logging/logging.h"

namespace vl::engine::core {

namespace {

Error stoppedWhileStarting() { return Wrap("the engine was stopped while it started", ErrCanceled); }

}  // namespace

// The engine as its local-network guard sees it (calls come on the strand).
class Engine::GuardView final : public languard::GuardedEngine {
 public:
  explicit GuardView(Engine* e) : e_(e) {}
  std::optional<Tunnel> CurrentTunnel() override {
    auto v = e_->tunnelView_.load();
    if (!v) return std::nullopt;
    return Tunnel{v->IP, v->Network, v->Iface};
  }
  void RequestRestart(std::string reason) override { e_->RequestRestart(reason); }
  std::function<Result<void>()> AddressReport() override {
    // The job runs on the blocking pool and may outlive the guard: it reaches
    // the engine only through the engine's liveness token.
    auto token = e_->alive_;
    return [token]() -> Result<void> {
      std::lock_guard t(token->mu);
      Engine* e = token->engine;
      if (e == nullptr) return Fail(ErrCanceled);
      std::vector<pb::DeviceRequirement> checks;
      {
        std::lock_guard l(e->syncMsgMux_);
        if (!e->ctx_ || e->ctx_->Err() || e->stopping_) return Fail(ErrCanceled);
        checks = e->checks_;
      }
      return e->parts_.services->SyncMeta(checks);
    };
  }

 private:
  Engine* e_;
};

Engine::Engine(const Context& attempt, CancelFunc cancelAttempt, Settings settings, peerstatus::Status* recorder,
               Parts parts, std::vector<pb::DeviceRequirement> checks, Timings timings, Clock* clock)
    : attempt_(attempt),
      cancelAttempt_(std::move(cancelAttempt)),
      config_(std::move(settings)),
      recorder_(recorder),
      parts_(std::move(parts)),
      timings_(timings),
      clock_(clock ? clock : &SystemClock::Get()),
      dns_(parts_.newDNSServer),
      forwarder_(parts_.newForwarder, config_.DisableServerRoutes),
      checks_(std::move(checks)) {
  stunTurn_.store(std::make_shared<const std::vector<ice::URL>>());
  alive_->engine = this;
}

Engine::~Engine() {
  {
    // Waits for a report job or the rest of a start that is using the
    // engine right now.
    std::lock_guard t(alive_->mu);
    alive_->engine = nullptr;
  }
  std::function<void(Result<void>)> starting;
  {
    std::lock_guard l(syncMsgMux_);
    starting = std::exchange(pendingStart_, nullptr);
  }
  if (starting) starting(Fail(stoppedWhileStarting()));
  // A running engine is stopped by its owner; what is left here are threads
  // of an engine whose context ended. The one wait that stays a wait: the
  // streams' outcomes run on strands that are members, and nothing may run
  // on them once the object is gone. After a Stop both have ended and this
  // returns at once.
  cancel_();
  signalRun_.AwaitEnd();
  syncRun_.AwaitEnd();
  if (networkMonitor_) networkMonitor_->Stop();
  guard_.reset();
  strand_->Close();
}

void Engine::StreamRun::Started() {
  std::lock_guard l(mu_);
  running_ = true;
}

void Engine::StreamRun::Ended() {
  std::vector<std::pair<Executor*, std::function<void()>>> waiting;
  {
    std::lock_guard l(mu_);
    running_ = false;
    waiting = std::move(onEnd_);
    onEnd_.clear();
    cv_.notify_all();
  }
  for (auto& [ex, fn] : waiting) ex->Post(std::move(fn));
}

void Engine::StreamRun::OnEnd(Executor& ex, std::function<void()> fn) {
  {
    std::lock_guard l(mu_);
    if (running_) {
      onEnd_.emplace_back(&ex, std::move(fn));
      return;
    }
  }
  ex.Post(std::move(fn));
}

void Engine::StreamRun::AwaitEnd() {
  std::unique_lock l(mu_);
  cv_.wait(l, [&] { return !running_; });
}

void Engine::publishTunnel() {
  if (!wgInterface_) {
    tunnelView_.store(nullptr);
    return;
  }
  auto addr = tunnel::device::ParseWGAddress(config_.WgAddr);
  if (!addr) return;
  tunnelView_.store(std::make_shared<const TunnelView>(TunnelView{addr->IP, addr->Network, config_.WgIfaceName}));
}

TunnelView Engine::GetWgAddr() const {
  auto v = tunnelView_.load();
  return v ? *v : TunnelView{};
}

bool Engine::HasInterface() const { return tunnelView_.load() != nullptr; }

Result<void> Engine::Start() {
  return AwaitCompletion<Result<void>>([this](std::function<void(Result<void>)> done) { Start(std::move(done)); });
}

void Engine::Start(std::function<void(Result<void>)> done) {
  std::unique_lock l(syncMsgMux_);
  const uint64_t stops = stops_;
  if (auto r = startLocked(); !r) {
    Undo undo = takeForUndo(stops);
    l.unlock();
    undoStart(std::move(undo));
    return done(r);
  }
  Services* svc = parts_.services;
  if (svc == nullptr) {
    startRestLocked();
    l.unlock();
    return done({});
  }
  // Nothing waits for the rendezvous stream: its rise (or the end of the
  // engine context) comes to the strand, which hands the rest to the
  // blocking pool. A Stop that comes meanwhile takes the start's receiver
  // and answers it.
  pendingStart_ = std::move(done);
  svc->AwaitStreamConnected(*ctx_, strand_, [this] {
    handOver(std::make_shared<std::function<void()>>([token = alive_] { continueStart(token); }));
  });
}

void Engine::continueStart(const std::shared_ptr<Alive>& token) {
  std::function<void(Result<void>)> done;
  {
    std::lock_guard t(token->mu);
    Engine* e = token->engine;
    if (e == nullptr) return;
    std::lock_guard l(e->syncMsgMux_);
    done = std::exchange(e->pendingStart_, nullptr);
    if (!done) return;
    e->startRestLocked();
  }
  done({});
}

Result<void> Engine::startLocked() {
  cancel_();
  stopping_ = false;
  auto made = Context::WithCancel(attempt_);
  {
    std::unique_lock s(signalMu_);
    ctx_ = made.ctx;
    cancel_ = made.cancel;
  }
  const Context ctx = made.ctx;

  RouteCheck routeCheck = [isRouted = parts_.isAddrRouted, view = routesView_](const IPAddr& addr) -> mapconv::RoutedAddr {
    auto routes = view->load();
    if (!routes) return {};
    return mapconv::AddrViaRoutes(*routes, isRouted, addr);
  };
  auto tunnel = parts_.newTunnel(config_, std::move(routeCheck));
  if (!tunnel) {
    logging::Error("cannot prepare tunnel device {}: {}", config_.WgIfaceName, tunnel.error().Message());
    return Fail(Wrap("build tunnel interface", tunnel.error()));
  }
  wgInterface_ = *tunnel;
  publishTunnel();
  recorder_->SetWgIface(wgInterface_);

  if (parts_.newFlowManager) flowManager_ = parts_.newFlowManager(*wgInterface_);

  if (config_.RosenpassEnabled) {
    logging::Info("post-quantum key exchange on");
    if (config_.RosenpassPermissive) {
      logging::Info("post-quantum key exchange is optional for peers");
    } else {
      logging::Info("post-quantum key exchange is required for peers");
    }
    auto pq = parts_.newPQManager ? parts_.newPQManager()
                                  : Result<std::shared_ptr<PQManager>>(Fail("no post-quantum key manager"));
    if (!pq) return Fail(Wrap("set up post-quantum key manager", pq.error()));
    rpManager_ = *pq;
    if (auto r = rpManager_->Run(); !r) return Fail(Wrap("start post-quantum key manager", r.error()));
  }

  if (parts_.saver) {
    parts_.saver->Start(ctx);
    saverRunning_ = true;
  }

  auto dns = dns_.NewDNSServer();
  if (!dns) return Fail(Wrap("build DNS server", dns.error()));

  routeManager_ = parts_.newRouteManager ? parts_.newRouteManager() : std::make_shared<mapconv::NoRouteManager>();
  routesView_->store(routeManager_);
  if (auto r = routeManager_->Init(); !r) logging::Error("route setup failed: {}", r.error().Message());

  if (auto r = wgInterface_->Create(); !r) {
    logging::Error("cannot create tunnel device {}: {}", config_.WgIfaceName, r.error().Message());
    return Fail(Wrap("create tunnel interface", r.error()));
  }

  fwsetup::FirewallSettings fw;
  fw.DisableFirewall = config_.DisableFirewall;
  fw.BlockLANAccess = config_.BlockLANAccess;
  fw.BlockInbound = config_.BlockInbound;
  fw.RosenpassEnabled = config_.RosenpassEnabled;
  if (rpManager_) fw.rosenpassPort = rpManager_->Port();
  fwsetup::FirewallFactory makeFilter;
  if (parts_.newFirewall) {
    makeFilter = [this] { return parts_.newFirewall(*wgInterface_); };
  }
  auto filter = fwsetup::CreateFirewall(fw, makeFilter, *routeManager_, parts_.interfaces);
  firewall_ = filter.filter;
  localIPs_ = std::move(filter.updateLocalIPs);
  firewallView_.store(firewall_);
  if (filter.err) return Fail(*filter.err);

  if (auto r = wgInterface_->Up(); !r) {
    logging::Error("cannot bring up tunnel device {}: {}", config_.WgIfaceName, r.error().Message());
    return Fail(Wrap("bring tunnel interface up", r.error()));
  }

  if (firewall_ && !config_.BlockInbound && parts_.newAccessRules) acl_ = parts_.newAccessRules(firewall_);

  if (auto r = (*dns)->Initialize(); !r) return Fail(Wrap("start DNS server", r.error()));

  const auto natMappings =
      hostaddr::ParseNATExternalIPMappings(config_.NATExternalIPs, config_.IFaceBlackList, hostaddr::HostInterfaces());
  if (parts_.newConnManager) {
    connMgr_ = parts_.newConnManager(natMappings);
    connMgr_->Start(ctx);
  }
  if (parts_.newWatcher) {
    srWatcher_ = parts_.newWatcher();
    srWatcher_->Start();
  }

  if (Services* svc = parts_.services) {
    signalRun_.Started();
    svc->StartReceive(ctx, signalRun_.Strand(), [this, svc, ctx](Result<void> r) {
      if (!r || !ctx.Err()) {
        if (r) logging::Warn("the rendezvous stream stopped while the agent is still running, so the connection restarts");
        svc->StoreReset(false);
        cancelAttempt_();
      }
      signalRun_.Ended();
    });
  }
  return {};
}

void Engine::startRestLocked() {
  const Context ctx = *ctx_;
  if (Services* svc = parts_.services) {
    logging::Debug("opening control plane update stream");
    syncRun_.Started();
    svc->StartSync(
        ctx, syncRun_.Strand(), [this](const pb::DeviceStateUpdate& u) { return HandleSync(u); },
        [this, svc, ctx](Result<void> r) {
          if (r && ctx.Err()) {
            logging::Debug("control plane update stream ended");
          } else {
            if (r) {
              logging::Warn("the control plane sync stopped while the agent is still running, so the connection restarts");
            }
            svc->StoreReset(false);
            cancelAttempt_();
          }
          syncRun_.Ended();
        });
  }

  if (config_.NetworkMonitor && parts_.newNetworkMonitor) {
    networkMonitor_ = parts_.newNetworkMonitor();
    // The outcome is handled on the engine's strand, which a stopped engine
    // has closed.
    auto watching = networkMonitor_->Start(ctx, [this, strand = strand_](Result<void> r) {
      strand->Post([this, r = std::move(r)] { onNetworkChange(r); });
    });
    if (!watching) logging::Error("netchange: watcher error: {}", watching.error().Message());
  } else {
    logging::Info("netchange: {}", config_.NetworkMonitor ? "this build has no network change watcher" : "watcher off by config");
    languard::GuardDeps deps = parts_.guard;
    if (!deps.strand) deps.strand = strand_;
    auto guardStrand = deps.strand;
    guardView_ = std::make_unique<GuardView>(this);
    guard_ = std::make_unique<languard::Guard>(guardView_.get(), std::move(deps), timings_.guard);
    auto* g = guard_.get();
    guardStrand->Post([g, ctx] { g->Start(ctx); });
  }
}

void Engine::onNetworkChange(const Result<void>& r) {
  if (!r) {
    if (Is(r.error(), ErrCanceled)) {
      logging::Info("netchange: watcher ended");
    } else {
      logging::Error("netchange: watcher error: {}", r.error().Message());
    }
    return;
  }
  {
    // Start and Stop change the engine context under signalMu_.
    std::shared_lock s(signalMu_);
    if (!ctx_ || ctx_->Err()) return;
  }
  logging::Info("netchange: network changed, restarting engine");
  recorder_->PublishEvent(peerstatus::EventLevel::Warning, peerstatus::EventArea::System,
                          "Restarting after a network change", "", {});
  RequestRestart("network change");
}

bool Engine::RequestRestart(const std::string& reason) {
  if (!ctx_ || ctx_->Err()) return false;
  logging::Info("engine restart requested: {}", reason);
  if (parts_.services) parts_.services->StoreReset(true);
  logging::Info("stopping client context so the engine is built again");
  cancelAttempt_();
  return true;
}

Engine::Closing Engine::takeForClose() {
  Closing c{std::move(wgInterface_), std::move(firewall_), std::move(rpManager_)};
  localIPs_ = nullptr;
  return c;
}

void Engine::close(Closing c) {
  logging::Debug("removing tunnel interface {}", config_.WgIfaceName);
  if (c.tunnel) {
    if (auto r = c.tunnel->Close(); !r) {
      logging::Error("could not remove tunnel interface {}: {}", config_.WgIfaceName, r.error().Message());
    }
    tunnelView_.store(nullptr);
    recorder_->SetWgIface(nullptr);
  }
  if (c.filter) {
    firewallView_.store(nullptr);
    if (auto r = c.filter->Close(nullptr); !r) logging::Warn("cannot reset packet filter: {}", r.error().Message());
  }
  if (c.pq) c.pq->Close();
}

// Everything a failed Start made, unless a Stop that began after `stops`
// was counted takes it down.
Engine::Undo Engine::takeForUndo(uint64_t stops) {
  Undo u;
  if (stops_ != stops) return u;
  if (guard_) guard_->Stop();
  // Nothing to wait for: the rendezvous stream is Start's last step, one
  // that cannot fail, and the control stream comes after it, so a failed
  // Start opened neither.
  cancel_();
  u.monitor = std::move(networkMonitor_);
  u.watcher = std::move(srWatcher_);
  u.dns = dns_.TakeServer();
  u.routes = std::move(routeManager_);
  u.closing = takeForClose();
  u.flows = std::move(flowManager_);
  u.saver = std::exchange(saverRunning_, false);
  return u;
}

void Engine::undoStart(Undo u) {
  if (u.monitor) u.monitor->Stop();
  mapconv::DNSLife::StopServer(std::move(u.dns), *recorder_);
  if (u.watcher) u.watcher->Close();
  if (u.routes) u.routes->Stop();
  close(std::move(u.closing));
  if (u.flows) {
    // A delivery asked for meanwhile goes on alone until its deadline:
    // nobody waits for it here.
    u.flows->Close(nullptr);
    u.flows.reset();
  }
  if (u.saver) {
    auto lim = Context::WithTimeout(Context::Background(), *clock_, timings_.saverStopLimit);
    if (auto r = parts_.saver->Stop(lim.ctx); !r) logging::Error("stop cleanup state manager: {}", r.error().Message());
  }
}

Result<void> Engine::Stop() {
  return AwaitCompletion<Result<void>>([this](std::function<void(Result<void>)> done) { Stop(std::move(done)); });
}

void Engine::Stop(std::function<void(Result<void>)> done) {
  std::unique_lock l(syncMsgMux_);
  ++stops_;
  // A start still waiting for the rendezvous stream fails and makes
  // nothing more; this stop takes down what it made.
  auto starting = std::exchange(pendingStart_, nullptr);
  // From here an update or a host report applies nothing, as once the
  // context has ended: the steps below wait (a watch's end, the DNS
  // server's and the route manager's stops, rule removals) and run without
  // the lock, so that the engine's other calls go on meanwhile.
  stopping_ = true;
  const Context ctx = ctx_.value_or(Context::Background());
  const std::shared_ptr<NetworkMonitor> monitor = networkMonitor_;
  const std::shared_ptr<mapconv::RouteManager> routes = routeManager_;
  const std::shared_ptr<LinkWatcher> watcher = srWatcher_;
  std::shared_ptr<mapconv::DNSServer> dns = dns_.TakeServer();
  l.unlock();
  if (monitor) monitor->Stop();
  logging::Info("netchange: watcher stopped");
  mapconv::DNSLife::StopServer(std::move(dns), *recorder_);
  if (auto err = forwards_.Close(*recorder_)) logging::Warn("cannot remove port forward rules: {}", err->Message());
  if (routes) routes->Stop();
  forwarder_.Stop(ctx);
  if (watcher) watcher->Close();
  recorder_->ClearPeersSynced();
  recorder_->ReplaceOfflinePeers({});
  recorder_->UpdateDNSStates({});
  recorder_->UpdateRelayStates({});
  l.lock();
  {
    // No signal reaches a peer between their removal and the context's end.
    std::unique_lock s(signalMu_);
    (void)removeAllPeers();
    cancel_();
  }
  std::unique_ptr<shell::Server> ssh = std::move(sshServer_), retiredSSH = std::move(retiredSSH_);
  sshPeers_.clear();
  std::shared_ptr<ConnManager> conns = connMgr_;
  // The control stream calls HandleSync, which takes syncMsgMux_: let go
  // of it while the streams end and through the pause before the interface goes (the
  // engine context has ended, so an update that gets the lock meanwhile
  // applies nothing).
  l.unlock();
  // Closing the on-demand manager waits for its strand's running handler:
  // done without the lock. No update can start it again: the context has
  // ended, and an update checks that first under the lock.
  if (conns) conns->HaltOnDemand();
  if (starting) starting(Fail(stoppedWhileStarting()));
  for (auto* server : {ssh.get(), retiredSSH.get()}) {
    if (server == nullptr) continue;
    if (auto r = server->Stop(); !r) logging::Warn("could not stop the SSH server: {}", r.error().Message());
  }
  // The streams end on their strands now that the context has: the stop
  // goes on from the later of the two ends, on the blocking pool, with no
  // thread waiting for them.
  auto next =
      std::make_shared<std::function<void()>>([this, done = std::move(done)]() mutable { stopStreamsEnded(std::move(done)); });
  signalRun_.OnEnd(WorkerPool::Shared(), [this, next] {
    syncRun_.OnEnd(WorkerPool::Shared(), [this, next] { handOver(next); });
  });
}

void Engine::stopStreamsEnded(std::function<void(Result<void>)> done) {
  // Once the strand is closed no guard handler runs any more.
  strand_->Close();
  if (guard_) guard_->Stop();
  // The pause is a timer: no thread waits through it.
  auto rest =
      std::make_shared<std::function<void()>>([this, done = std::move(done)]() mutable { stopRest(std::move(done)); });
  if (timings_.stopPause <= Duration::zero()) return handOver(rest);
  std::lock_guard p(timerMu_);
  timers_.push_back(clock_->AfterFunc(timings_.stopPause, [this, rest] { handOver(rest); }));
}

void Engine::handOver(std::shared_ptr<std::function<void()>> step) {
  // Closing the tunnel, stopping the saver and gathering the host facts for
  // the control stream block: they run on the blocking pool.
  if (BlockingPool::Shared().TryPost([step] {
        auto run = std::move(*step);
        run();
      })) {
    return;
  }
  logging::Warn("the engine could not hand a step to the blocking pool ({}), trying again in {}", ErrPoolFull,
                FormatDuration(kPoolRetry));
  // Real time: the pool frees up in real time, whatever clock the pause uses.
  std::lock_guard p(timerMu_);
  timers_.push_back(SystemClock::Get().AfterFunc(kPoolRetry, [this, step] { handOver(step); }));
}

void Engine::stopRest(std::function<void(Result<void>)> done) {
  std::shared_ptr<FlowManager> flows;
  Closing closing;
  {
    std::lock_guard l(syncMsgMux_);
    closing = takeForClose();
    flows = std::move(flowManager_);
  }
  // System calls that block briefly: without the lock.
  close(std::move(closing));
  if (!flows) return done(stopLast());
  // The flow logs' last delivery runs until its deadline with no lock and no
  // thread held; the stop goes on from its end, and the manager, kept until
  // then so that flow logging stops after the delivery, goes with the last
  // step.
  flows->Close([this, flows, done = std::move(done)]() mutable {
    handOver(
        std::make_shared<std::function<void()>>([this, flows = std::move(flows), done = std::move(done)]() mutable {
          flows.reset();
          done(stopLast());
        }));
  });
}

Result<void> Engine::stopLast() {
  bool saver = false;
  {
    std::lock_guard l(syncMsgMux_);
    saver = std::exchange(saverRunning_, false);
  }
  logging::Info("engine stopped");
  // The saver's stop (bounded) and the last state write: without the lock.
  if (saver) {
    auto lim = Context::WithTimeout(Context::Background(), *clock_, timings_.saverStopLimit);
    if (auto r = parts_.saver->Stop(lim.ctx); !r) return Fail(Wrap("stop cleanup state manager", r.error()));
    if (auto r = parts_.saver->PersistState(); !r) logging::Error("cannot write cleanup state: {}", r.error().Message());
  }
  return {};
}

void Engine::SetNetworkMapPersistence(bool on) {
  std::lock_guard l(syncMsgMux_);
  if (persistNetworkMap_ == on) return;
  persistNetworkMap_ = on;
  logging::Debug("keep last network map: {}", on);
  if (!on) latestNetworkMap_.reset();
}

Result<std::optional<pb::NetworkSnapshot>> Engine::GetLatestNetworkMap() {
  std::lock_guard l(syncMsgMux_);
  if (!persistNetworkMap_) return Fail("network map is not being kept");
  if (!latestNetworkMap_) return std::optional<pb::NetworkSnapshot>();
  logging::Debug("returning stored network map, {} bytes", latestNetworkMap_->ByteSizeLong());
  return std::optional<pb::NetworkSnapshot>(*latestNetworkMap_);
}

void Engine::SendFlowRecordsOnStop(WallTime deadline) {
  std::lock_guard l(syncMsgMux_);
  if (flowManager_) flowManager_->SendUnsentOnClose(deadline);
}

Result<void> Engine::RefreshWGStats() {
  std::shared_ptr<TunnelIface> iface;
  {
    std::lock_guard l(syncMsgMux_);
    iface = wgInterface_;
  }
  if (!iface || !parts_.peers) return {};
  std::optional<Error> firstErr;
  size_t read = 0;
  for (const auto& key : parts_.peers->Keys()) {
    auto stats = iface->PeerStats(key);
    if (!stats) {
      // A peer the tunnel does not hold yet has nothing to show.
      if (!firstErr) firstErr = stats.error();
      continue;
    }
    ++read;
    if (auto r = recorder_->UpdateWireGuardPeerState(key, *stats); !r) {
      logging::Debug("cannot refresh tunnel stats of peer {}: {}", key, r.error().Message());
    }
  }
  if (read == 0 && firstErr) return Fail(Wrap("WireGuard statistics are unavailable", *firstErr));
  return {};
}

void Engine::RunHealthProbes(std::function<void(bool)> done) {
  bool rendezvousOK = false, controlOK = false;
  // The links answer from what they hold and probe their servers in the
  // background; asked without the engine lock (the services are fixed for
  // the engine's life).
  if (parts_.services) {
    rendezvousOK = parts_.services->RendezvousHealthy();
    controlOK = parts_.services->ControlHealthy();
  }
  logging::Debug("health: rendezvous ok={}", rendezvousOK);
  logging::Debug("health: control plane ok={}", controlOK);
  std::vector<ice::URL> stuns, turns;
  Context ctx = Context::Background();
  {
    std::lock_guard l(syncMsgMux_);
    stuns = stuns_;
    turns = turns_;
    if (ctx_) ctx = *ctx_;
  }
  if (auto r = RefreshWGStats(); !r) logging::Warn("cannot read tunnel stats: {}", r.error().Message());

  // Every server at once; the last of the two lists to complete records the
  // results and answers. No thread waits for them; the completion holds
  // only the recorder, which outlives the engine.
  struct Joined {
    std::mutex mu;
    std::optional<std::vector<traversal::probes::ProbeResult>> stun, turn;
  };
  auto joined = std::make_shared<Joined>();
  auto finish = [joined, recorder = recorder_, linksOK = rendezvousOK && controlOK, ctx,
                 done = std::move(done)](bool isStun, std::vector<traversal::probes::ProbeResult> r) {
    std::vector<traversal::probes::ProbeResult> all;
    {
      std::lock_guard l(joined->mu);
      (isStun ? joined->stun : joined->turn) = std::move(r);
      if (!joined->stun || !joined->turn) return;
      all = std::move(*joined->stun);
      for (auto& t : *joined->turn) all.push_back(std::move(t));
    }
    const bool relaysOK = std::none_of(all.begin(), all.end(), [](const auto& p) { return p.Err.has_value(); });
    // An engine that stopped meanwhile has cleared the list: keep it clear.
    if (!ctx.Done()) recorder->UpdateRelayStates(std::move(all));
    logging::Debug("health: relay ok={}", relaysOK);
    const bool ok = linksOK && relaysOK;
    logging::Debug("health: overall ok={}", ok);
    if (done) done(ok);
  };
  auto shared = std::make_shared<decltype(finish)>(std::move(finish));
  traversal::probes::ProbeAllAsync(
      ctx, WorkerPool::Shared(), parts_.probeSTUN, std::move(stuns),
      [shared](std::vector<traversal::probes::ProbeResult> r) { (*shared)(true, std::move(r)); }, *clock_);
  traversal::probes::ProbeAllAsync(
      ctx, WorkerPool::Shared(), parts_.probeTURN, std::move(turns),
      [shared](std::vector<traversal::probes::ProbeResult> r) { (*shared)(false, std::move(r)); }, *clock_);
}

void Engine::SelectRoutes(netmap::SelectionChange change, std::function<void(Result<void>)> done) {
  // The route manager's own order puts it behind every map handed over
  // before, without the engine lock a map update holds.
  auto routes = routesView_->load();
  if (!routes) {
    done(Fail("no route manager"));
    return;
  }
  routes->ApplySelection(std::move(change), std::move(done));
}

uint64_t Engine::NetworkSerial() {
  std::lock_guard l(syncMsgMux_);
  return networkSerial_;
}

}  // namespace vl::engine::core
