/*
 * Keeps one connection per remote peer and decides when it opens: at once, or when the on-demand
 * manager asks for it. Add builds a connection, stores it by key and either hands it to the
 * running manager or queues an open. Bridge starts and stops that manager, which reaches back
 * through TunnelView and StoreView. Opens go through openLater into the shared Life, and runOpens
 * works them off one by one on a blocking pool, closing switched-off managers first. The queued
 * work holds Life instead of the object, so a late job finds `self` null once the destructor has
 * cleared it.
 */
#include "agent/engine/peers/peers.h"

#include <charconv>
#include <chrono>

#include "platform/envnames/envnames.h"
#include "platform/logging/logging.h"
#include "rendezvous.pb.h"

namespace vl::engine::peers {
namespace {

// Copies the signalling form of an offer or answer into the form the connections take; both
// OnRemoteOffer and OnRemoteAnswer go through it.
peerconn::OfferAnswer toConn(const core::OfferAnswer& o) {
  peerconn::OfferAnswer oa;
  oa.IceCredentials = {o.UFrag, o.Pwd};
  oa.WgListenPort = static_cast<int>(o.WgListenPort);
  oa.Version = o.Version;
  oa.RosenpassPubKey.assign(o.RosenpassPubKey.begin(), o.RosenpassPubKey.end());
  oa.RosenpassAddr = o.RosenpassAddr;
  oa.RelaySrvAddress = o.RelaySrvAddress;
  return oa;
}

}  // namespace

// The tunnel as the on-demand manager uses it.
class PeerConns::TunnelView final : public ondemand::WGIface {
 public:
  explicit TunnelView(PeerConns& p) : p_(p) {}
  Result<void> UpdatePeer(const std::string& key, const std::vector<Prefix>& allowed, Duration keepAlive,
                          const std::optional<AddrPort>& endpoint) override {
    // The tunnel is asked for on each call and not kept, so the view follows the interface as it
    // comes and goes. An unset provider, no tunnel and a null interface all end in the same error.
    auto t = p_.opts_.tunnel ? p_.opts_.tunnel() : std::nullopt;
    if (!t || !t->iface) return Fail("the tunnel interface is not up");
    return t->iface->UpdatePeer(key, allowed, keepAlive, endpoint, std::nullopt);
  }
  Result<void> RemovePeer(const std::string& key) override {
    auto t = p_.opts_.tunnel ? p_.opts_.tunnel() : std::nullopt;
    if (!t || !t->iface) return Fail("the tunnel interface is not up");
    return t->iface->RemovePeer(key);
  }
  std::map<std::string, MonoTime> LastActivities() override {
    return p_.opts_.lastActivities ? p_.opts_.lastActivities() : std::map<std::string, MonoTime>{};
  }
  bool IsUserspaceBind() const override { return true; }

 private:
  PeerConns& p_;
};

// The connections as the on-demand manager closes them. Idle and plain close differ just in the
// flag passed to the connection's Close.
class PeerConns::StoreView final : public ondemand::ConnStore {
 public:
  explicit StoreView(PeerConns& p) : p_(p) {}
  void close(const std::string& key, bool idleNotice, std::function<void()>& closed) {
    if (auto c = p_.store_.PeerConn(key)) {
      c->Close(idleNotice, std::move(closed));
    } else {
      // With no connection left for the key there is nothing to wait for, so the callback runs
      // right here; otherwise a manager waiting for it would be stuck.
      closed();
    }
  }
  void PeerConnIdle(const std::string& key, std::function<void()> closed) override { close(key, true, closed); }
  void PeerConnClose(const std::string& key, std::function<void()> closed) override { close(key, false, closed); }

 private:
  PeerConns& p_;
};

// The engine's connection manager: decides whether on-demand connections
// run and starts and stops the manager. Called under the engine's lock, but
// for the stop's HaltOnDemand, which comes after it once the engine context
// has ended (no update reaches this any more) and may wait.
class PeerConns::Bridge final : public core::ConnManager {
 public:
  explicit Bridge(PeerConns& p) : p_(p) {}

  void Start(const Context& ctx) override {
    // Kept even when nothing is started below, because the control plane may switch on-demand
    // connections on later and that start needs the engine's context.
    ctx_ = ctx;
    if (p_.onDemand_.load()) {
      logging::Error("on-demand connections already running");
    } else if (!p_.opts_.onDemand) {
      logging::Info("on-demand connections off");
    } else if (p_.opts_.rosenpass) {
      logging::Warn("on-demand connections stay off while rosenpass is on");
    } else {
      p_.startOnDemand(ctx);
      if (p_.opts_.deps.recorder) p_.opts_.deps.recorder->UpdateLazyConnection(true);
    }
  }
  void HaltOnDemand() override { p_.halt(); }
  // The control plane's flag counts just while the local setting is off: with `onDemand` set
  // locally, neither value changes anything. Repeating a value is harmless, since "on" stops at
  // the running manager and "off" finds none to exchange.
  Result<void> UpdatedRemoteFeatureFlag(bool enabled) override {
    if (p_.opts_.onDemand) return {};
    if (enabled) {
      if (p_.onDemand_.load()) return {};
      if (p_.opts_.rosenpass) {
        logging::Info("on-demand connections stay off while rosenpass is on");
        return {};
      }
      logging::Warn("control plane turned on-demand connections on");
      p_.startOnDemand(ctx_);
      if (p_.opts_.deps.recorder) p_.opts_.deps.recorder->UpdateLazyConnection(true);
      // Peers added before the switch were queued for opening without a manager, so they are
      // handed over as active instead of through AddPeer.
      if (auto m = p_.onDemand_.load()) m->AddActivePeers(p_.ondemandPeersFor(p_.store_.PeersPubKey()));
      return {};
    }
    // Taking the pointer out first means that Activate, Deactivate and Add see no manager from
    // here on, while the old one waits to be closed.
    if (auto m = p_.onDemand_.exchange(nullptr)) {
      logging::Info("control plane turned on-demand connections off");
      p_.runCancel_();
      // Closing the manager waits for the handler running on its strand, and
      // an open may wait for a start slot: neither under the engine's lock.
      // The open job closes the manager first, then opens every peer.
      {
        std::lock_guard j(p_.life_->jobMu);
        p_.life_->halted.push_back(std::move(m));
      }
      // Must follow the push into `halted`: the job closes what it finds there before it opens a
      // peer. Every stored key is passed, because peers that were waiting for activity have no one
      // left to wake them.
      openLater(p_.life_, p_.opts_.blocking, ctx_, p_.store_.PeersPubKey());
      if (p_.opts_.deps.recorder) p_.opts_.deps.recorder->UpdateLazyConnection(false);
    }
    return {};
  }
  void UpdateRouteHAMap(const netmap::HAMap& groups) override {
    if (auto m = p_.onDemand_.load()) {
      m->UpdateRouteHAMap(groups);
    } else {
      logging::Debug("on-demand connections not running, HA map not updated");
    }
  }
  // Hands over the whole list of always-on peers. Keys without a connection are dropped by
  // ondemandPeersFor with a warning, and without a manager the call does nothing.
  void SetExcludeList(const std::set<std::string>& keys) override {
    auto m = p_.onDemand_.load();
    if (!m) return;
    // The manager opens them once their watch has stopped.
    for (const auto& key : m->ExcludePeer(p_.ondemandPeersFor({keys.begin(), keys.end()}))) {
      if (auto c = p_.store_.PeerConn(key)) c->Logger().Info("peer is always-on, opening connection now");
    }
  }

 private:
  PeerConns& p_;
  Context ctx_ = Context::Background();
};

// "15" gives 15 minutes. "15m" leaves text behind the number, "0" and "-3" are not above zero, and
// a number too large for int64_t sets an error code; each of these gives no threshold.
std::optional<Duration> InactivityThresholdEnv() {
  auto v = envnames::Lookup("VL_ON_DEMAND_IDLE_MIN");
  if (!v) return std::nullopt;
  int64_t minutes = 0;
  auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), minutes);
  if (ec != std::errc() || end != v->data() + v->size() || minutes <= 0) return std::nullopt;
  return std::chrono::minutes(minutes);
}

// The defaults are filled in before any connection exists, since Add passes `opts_.deps` to each
// one. `limiter_` reads its size from `opts_`, which is declared before it and so is already set;
// `options` has been moved from by then.
PeerConns::PeerConns(Options options) : opts_(std::move(options)), limiter_(opts_.startSlots) {
  if (!opts_.deps.limiter) opts_.deps.limiter = &limiter_;
  if (!opts_.stunTurn) opts_.stunTurn = std::make_shared<traversal::iceagent::StunTurn>();
  // The environment can switch on-demand connections on, but it cannot override a setting that is
  // already on.
  if (!opts_.onDemand) opts_.onDemand = ondemand::IsLazyConnEnabledByEnv();
  tunnelView_ = std::make_unique<TunnelView>(*this);
  storeView_ = std::make_unique<StoreView>(*this);
  bridge_ = std::make_shared<Bridge>(*this);
  life_->self = this;
  life_->clock = opts_.deps.clock ? opts_.deps.clock : &SystemClock::Get();
}

PeerConns::~PeerConns() {
  {
    // A job holds this lock shared for its whole run, so the exclusive lock waits until it has
    // finished. Jobs that start later see the null `self` and touch nothing of this object.
    std::unique_lock l(life_->mu);
    life_->self = nullptr;
  }
  // Comes before the removals, so that Remove finds no manager and just closes each connection.
  halt();
  for (const auto& key : store_.PeersPubKey()) Remove(key);
}

std::shared_ptr<core::ConnManager> PeerConns::OnDemand() { return bridge_; }

// Queues the keys and makes sure a job is there to open them. `opens` holds the order and `queued`
// the context, and both contain the same keys. With A and B queued, asking for B and C gives A, B,
// C, and B now carries the newer context. An empty key list is valid: it gets a job going for work
// already queued.
void PeerConns::openLater(const std::shared_ptr<Life>& life, BlockingPool* pool, const Context& ctx,
                          std::vector<std::string> keys) {
  {
    std::lock_guard j(life->jobMu);
    // One entry per key: a connection opened once is open (the store's
    // keys bound the queue, whatever the peers send).
    for (auto& k : keys) {
      // try_emplace copies the key into the map, which leaves `k` intact to be moved into `opens`.
      if (auto [at, added] = life->queued.try_emplace(k, ctx); added) {
        life->opens.push_back(std::move(k));
      } else {
        at->second = ctx;
      }
    }
    // A running job looks at both lists again before it ends, under this same lock, so work added
    // now is not missed and a second job is not needed.
    if (life->running || (life->opens.empty() && life->halted.empty())) return;
    life->running = true;
  }
  BlockingPool& p = pool ? *pool : BlockingPool::Shared();
  if (p.TryPost([life] { runOpens(life); })) return;
  // The lock was released for the post, so `running` is taken back under it; left true, it would
  // keep any later call from posting a job.
  std::lock_guard j(life->jobMu);
  life->running = false;
  if (life->retryArmed) return;
  // Refused: tried again shortly, whether or not other peers come.
  logging::Error("cannot open {} peer connections now: the blocking pool is full; trying again in {} ms",
                 life->opens.size(), kOpenRetry.count());
  life->retryArmed = true;
  // The timer is stored in Life, so a strong pointer in its callback would keep Life alive through
  // itself. The background context passed on is attached to no key, as the list is empty; the
  // queued keys keep their own.
  life->retry = life->clock->AfterFunc(kOpenRetry, [weak = std::weak_ptr<Life>(life), pool] {
    auto l = weak.lock();
    if (!l) return;
    {
      std::lock_guard j(l->jobMu);
      l->retryArmed = false;
    }
    openLater(l, pool, Context::Background(), {});
  });
}

void PeerConns::runOpens(const std::shared_ptr<Life>& life) {
  // Held until the job returns, which keeps `self` valid through each Close and open below.
  // `jobMu` is taken just to pick the next piece of work, so callers of openLater do not wait
  // behind a slow open.
  std::shared_lock l(life->mu);
  for (;;) {
    std::vector<std::shared_ptr<ondemand::Manager>> halted;
    std::optional<std::pair<std::string, Context>> next;
    {
      std::lock_guard j(life->jobMu);
      // A gone PeerConns has closed its halted managers itself (their
      // views of it are gone): nothing is left to do.
      if (life->self == nullptr) {
        life->opens.clear();
        life->queued.clear();
        life->running = false;
        return;
      }
      // A round either closes halted managers or opens one peer. A manager halted during an open
      // is therefore closed before the next open starts.
      halted = std::move(life->halted);
      life->halted.clear();
      if (halted.empty()) {
        if (life->opens.empty()) {
          life->running = false;
          return;
        }
        // The key leaves `queued` before its open begins, so a request that arrives during the
        // open is queued again and not merged into the one under way. The lookup has to come
        // before the move, which empties the front of `opens`.
        auto it = life->queued.find(life->opens.front());
        next.emplace(std::move(life->opens.front()), std::move(it->second));
        life->queued.erase(it);
        life->opens.pop_front();
      }
    }
    for (auto& m : halted) m->Close();
    if (next) life->self->store_.PeerConnOpen(next->second, next->first);
  }
}

std::vector<std::shared_ptr<ondemand::Manager>> PeerConns::takeHalted(Life& life) {
  std::lock_guard j(life.jobMu);
  return std::exchange(life.halted, {});
}

// Starts a manager on a child of `ctx`, so cancelling the run leaves the engine's context alive.
void PeerConns::startOnDemand(const Context& ctx) {
  auto run = Context::WithCancel(ctx);
  runCtx_ = run.ctx;
  runCancel_ = run.cancel;
  ondemand::Deps d;
  d.iface = tunnelView_.get();
  d.store = storeView_.get();
  d.clock = opts_.deps.clock;
  d.executor = opts_.deps.executor;
  d.timings = opts_.onDemandTimings;
  // Opens may wait for a start slot: they run on a blocking job, in order.
  // A connection outlives the manager's run (an open connection is not
  // opened again when on-demand connections are switched off), so it gets
  // the engine's context, not the run's.
  d.open = [life = life_, ctx, pool = opts_.blocking](const std::vector<std::string>& keys) {
    openLater(life, pool, ctx, keys);
  };
  // The threshold from the options wins over the environment.
  auto m = std::make_shared<ondemand::Manager>(opts_.idleThreshold ? opts_.idleThreshold : InactivityThresholdEnv(),
                                               std::move(d));
  m->Start(run.ctx);
  // Published after Start, so threads that read the pointer without the engine's lock do not see a
  // manager that has yet to start.
  onDemand_.store(std::move(m));
}

// Reached from both HaltOnDemand and the destructor. The exchange gives the manager to one caller,
// so a repeated call closes nothing twice.
void PeerConns::halt() {
  runCancel_();
  if (auto m = onDemand_.exchange(nullptr)) m->Close();
  // Those switched off whose close the open job has not begun (one it has
  // begun ends there).
  for (auto& m : takeHalted(*life_)) m->Close();
}

// The result can be shorter than `keys`, as a key without a connection is logged and skipped.
std::vector<ondemand::Peer> PeerConns::ondemandPeersFor(const std::vector<std::string>& keys) {
  std::vector<ondemand::Peer> peers;
  for (const auto& key : keys) {
    auto c = store_.PeerConn(key);
    if (!c) {
      logging::Warn("no connection for peer {}", key);
      continue;
    }
    peers.push_back({key, c->WgConfig().AllowedIps, c->ConnID()});
  }
  return peers;
}

std::vector<std::string> PeerConns::Keys() { return store_.PeersPubKey(); }

bool PeerConns::Has(const std::string& key) { return store_.PeerConn(key) != nullptr; }

std::optional<std::string> PeerConns::AgentVersion(const std::string& key) {
  auto c = store_.PeerConn(key);
  if (!c) return std::nullopt;
  return c->AgentVersionString();
}

std::optional<std::vector<Prefix>> PeerConns::AllowedIPs(const std::string& key) { return store_.AllowedIPs(key); }

// The connection leaves the store first, then the manager, and is closed last. For an unknown key
// nothing happens.
void PeerConns::Remove(const std::string& key) {
  auto c = store_.Remove(key);
  if (!c) return;
  if (auto m = onDemand_.load()) {
    m->RemovePeer(key);
    c->Logger().Info("peer taken off on-demand manager");
  }
  c->Close(false);
}

// Reads the tunnel, the NAT mappings and the post-quantum data anew for each connection, so
// changes reach connections built later and not those that exist. It fails while the interface is
// down, and Add fails with it.
Result<peerconn::ConnConfig> PeerConns::ConfigFor(const std::string& key, const std::vector<Prefix>& allowed,
                                                  const std::string& release) {
  std::optional<Tunnel> t = opts_.tunnel ? opts_.tunnel() : std::nullopt;
  if (!t || !t->iface) return Fail("the tunnel interface is not up");
  Rand& rand = opts_.deps.rand ? *opts_.deps.rand : Rand::Global();
  peerconn::ConnConfig c;
  c.Key = key;
  c.LocalKey = opts_.localKey;
  c.AgentVersion = release;
  // A random part on top of 30 seconds spreads the time-outs of peers added together: a draw of
  // 7500 gives 37.5 seconds.
  c.Timeout = std::chrono::seconds(30) + std::chrono::milliseconds(rand.Int63n(15000));
  c.WgConfig.WgListenPort = opts_.wgPort;
  c.WgConfig.RemoteKey = key;
  c.WgConfig.WgInterface = t->iface;
  c.WgConfig.AllowedIps = allowed;
  c.WgConfig.PreSharedKey = opts_.preSharedKey;
  c.LocalWgPort = opts_.wgPort;
  if (auto pq = opts_.postQuantum ? opts_.postQuantum() : std::nullopt) {
    c.RosenpassConfig.PubKey = pq->pubKey;
    // The host part is left out: port 9999 would give ":9999".
    c.RosenpassConfig.Addr = ":" + std::to_string(pq->port);
  }
  c.RosenpassConfig.PermissiveMode = opts_.rosenpassPermissive;
  c.ICEConfig.StunTurn = opts_.stunTurn;
  c.ICEConfig.InterfaceBlackList = opts_.ifaceBlackList;
  c.ICEConfig.DisableIPv6Discovery = opts_.disableIPv6Discovery;
  c.ICEConfig.UDPMux = t->mux;
  c.ICEConfig.UDPMuxSrflx = t->muxSrflx;
  if (opts_.natMappings) c.ICEConfig.NATExternalIPs = opts_.natMappings();
  return c;
}

// Builds and stores the connection, then picks who opens it. It is queued at once when there is no
// manager, when the peer's release lacks on-demand support, when the manager reports an error or
// when the peer is excluded. In the one remaining case it stays closed until the manager asks for
// it.
Result<void> PeerConns::Add(const Context& ctx, const std::string& key, const std::vector<Prefix>& allowed,
                            const std::string& release) {
  auto config = ConfigFor(key, allowed, release);
  if (!config) return Fail(Wrap("build connection for peer", config.error()));
  auto conn = peerconn::Conn::New(opts_.deps, std::move(*config));
  if (!conn) return Fail(Wrap("build connection for peer", conn.error()));
  // The hooks are set before the store gets the connection, because from then on other threads can
  // find it by key.
  if (auto pq = opts_.postQuantum ? opts_.postQuantum() : std::nullopt) {
    (*conn)->SetOnConnected(std::move(pq->onConnected));
    (*conn)->SetOnDisconnected(std::move(pq->onDisconnected));
  }
  // A connection the store does not take is dropped here, and the call still counts as a success.
  if (!store_.AddPeerConn(key, *conn)) return {};
  // An open may wait for a start slot: on the open job, not under the
  // engine's lock.
  auto m = onDemand_.load();
  if (!m) {
    openLater(life_, opts_.blocking, ctx, {key});
    return {};
  }
  const auto& log = (*conn)->Logger();
  if (!ondemand::IsSupported(release)) {
    log.Warn("peer version {} has no on-demand support, opening connection now", release);
    openLater(life_, opts_.blocking, ctx, {key});
    return {};
  }
  auto openNow = m->AddPeer({key, allowed, (*conn)->ConnID()});
  if (!openNow) {
    log.Error("cannot hand peer to on-demand manager: {}", openNow.error());
    // A failed handover falls back to an ordinary open, so the peer stays reachable and Add does
    // not fail.
    openLater(life_, opts_.blocking, ctx, {key});
  } else if (*openNow) {
    log.Info("peer is excluded from on-demand, opening connection");
    openLater(life_, opts_.blocking, ctx, {key});
  } else {
    log.Info("peer handed to on-demand manager");
  }
  return {};
}

// The manager opens the woken peer once its watch has stopped.
void PeerConns::Activate(const Context&, const std::string& key) {
  if (auto m = onDemand_.load()) m->ActivatePeer(key);
}

// The manager is asked first. When it does not take the peer, or none runs, an open connection is
// closed and queued to open again, so that it is ready for the peer's next offer.
void PeerConns::Deactivate(const Context& ctx, const std::string& key) {
  auto c = store_.PeerConn(key);
  if (!c) return;
  if (auto m = onDemand_.load(); m && m->DeactivatePeer(c->ConnID())) {
    c->Logger().Info("remote peer went idle and sent GOAWAY, closing connection");
    return;
  }
  if (!c->IsOpen()) return;
  // Its paths would otherwise read as up until the WireGuard and ICE
  // time-outs, and the routes it carries would wait for them to fail over.
  c->Logger().Info("remote peer is leaving, closing the connection until its next offer");
  // The open is queued from the close's callback, so it cannot overtake the close. The callback
  // captures Life and copies, not `this`, as it may run late.
  c->Close(false, [life = life_, pool = opts_.blocking, ctx, key] { openLater(life, pool, ctx, {key}); });
}

// Runs `done` once: right here when there is nobody to tell, otherwise from the last send to
// finish. A failed send counts as finished, so an unreachable peer does not hold up the shutdown.
void PeerConns::AnnounceLeaving(std::function<void()> done) {
  std::vector<std::string> keys;
  for (const auto& key : store_.PeersPubKey()) {
    if (auto c = store_.PeerConn(key); c && c->IsConnected()) keys.push_back(key);
  }
  const auto signaler = opts_.deps.signaler;
  if (!signaler || keys.empty()) return done();
  logging::Info("telling {} connected peers that this device is leaving", keys.size());
  Executor& ex = opts_.deps.executor ? *opts_.deps.executor : static_cast<Executor&>(WorkerPool::Shared());
  // Set to the full number before the first send, so early replies cannot bring it to zero while
  // others are still to be sent.
  auto left = std::make_shared<std::atomic<size_t>>(keys.size());
  auto last = std::make_shared<std::function<void()>>(std::move(done));
  for (const auto& key : keys) {
    signaler->SendAsync(signaler->Idle(key), ex, [left, last, key](Result<void> r) {
      if (!r) logging::Debug("telling {} that this device is leaving: {}", key, r.error());
      // fetch_sub returns the value before the subtraction: with three peers the callbacks see 3,
      // 2 and 1, and the one that sees 1 runs `done`.
      if (left->fetch_sub(1) == 1) (*last)();
    });
  }
}

// An offer, answer or candidate for a key without a connection is dropped silently; signalling
// does not create peers.
void PeerConns::OnRemoteOffer(const std::string& key, const core::OfferAnswer& o) {
  if (auto c = store_.PeerConn(key)) c->OnRemoteOffer(toConn(o));
}

void PeerConns::OnRemoteAnswer(const std::string& key, const core::OfferAnswer& a) {
  if (auto c = store_.PeerConn(key)) c->OnRemoteAnswer(toConn(a));
}

void PeerConns::OnRemoteCandidate(const std::string& key, const ice::Candidate& c, const netmap::HAMap& routes) {
  if (auto conn = store_.PeerConn(key)) conn->OnRemoteCandidate(c, routes);
}

}  // namespace vl::engine::peers
