// Which path WireGuard uses: direct ICE beats ICE over TURN beats the relay;
// the path that loses stays as standby. After a switch, events wait for a
// short pause so that WireGuard settles on the new endpoint. Once an endpoint
// is set, keepalives are armed after the first handshake (or a time limit).
#include <algorithm>

#include "agent/peerconn/rooms.h"

namespace vl::peerconn::detail {

using tunnel::relayproxy::Proxy;
using tunnel::relayproxy::RelayConn;

PathSelector::PathSelector(Env& env, PathWord& word, WgWatch& watch) : env_(env), word_(word), watch_(watch) {}

void PathSelector::set(const std::function<void(PathWord::View&)>& change) {
  (void)word_.Update(env_.loop.Gen(), change);
}

peerstatus::State PathSelector::Record() const {
  const auto v = view();
  peerstatus::State s;
  s.PubKey = env_.config.Key;
  s.ConnStatusUpdate = env_.loop.clock().WallNow();
  s.ConnStatus = v.Up() ? peerstatus::ConnStatus::Connected : peerstatus::ConnStatus::Connecting;
  s.Relayed = v.priority == ConnPriority::PriorityRelay || v.priority == ConnPriority::PriorityICETurn;
  return s;
}

void PathSelector::Stop() {
  settling_ = false;
  deferred_.clear();
  settleTimer_.Stop();
  armTimer_.Stop();
  arming_ = false;
  keepAliveOn_ = false;
  relayPSKRemoteKey_.clear();
  if (relayProxy_) {
    if (auto r = relayProxy_->CloseConn(); !r) env_.log.Error("closing relay WireGuard proxy: {}", r.error());
    relayProxy_.reset();
  }
  if (iceProxy_) {
    if (auto r = iceProxy_->CloseConn(); !r) env_.log.Error("closing ICE WireGuard proxy: {}", r.error());
    iceProxy_.reset();
  }
}

// ---------------------------------------------------------------------------
// Events and the pause after a switch

void PathSelector::event(std::function<void()> fn) {
  if (settling_) {
    deferred_.push_back(std::move(fn));
    return;
  }
  fn();
}

void PathSelector::settleThen(std::function<void()> finish) {
  settling_ = true;
  settleTimer_ = env_.loop.After(env_.deps.timings.pathSettle, [this, finish = std::move(finish)] {
    settling_ = false;
    finish();
    // Events that waited for the switch, in order, until one starts another
    // switch.
    while (!settling_ && !deferred_.empty()) {
      auto next = std::move(deferred_.front());
      deferred_.pop_front();
      next();
    }
  });
}

void PathSelector::IceReady(ConnPriority p, ICEConnInfo info) {
  event([this, p, info = std::move(info)] { iceReady(p, info); });
}

void PathSelector::IceLost() {
  event([this] { iceLost(); });
}

void PathSelector::RelayReady(std::shared_ptr<RelayConn> rc, std::vector<uint8_t> pqKey, std::string pqAddr) {
  event([this, rc = std::move(rc), pqKey = std::move(pqKey), pqAddr = std::move(pqAddr)] {
    relayReady(rc, pqKey, pqAddr);
  });
}

void PathSelector::RelayLost() {
  event([this] { relayLost(); });
}

void PathSelector::RelayServerLost() {
  watch_.Stop();
  RelayLost();
}

// ---------------------------------------------------------------------------
// The ICE path

void PathSelector::RemoteRestarted(const std::vector<uint8_t>& pqKey) {
  const auto& wg = env_.config.WgConfig;
  if (auto r = wg.WgInterface->SetPresharedKey(wg.RemoteKey, pskFor(pqKey).value_or(tunnel::peercfg::Key{}), true);
      !r) {
    env_.log.Warn("restarting the WireGuard session of a restarted peer: {}", r.error());
  }
}

void PathSelector::recordICE(const ICEConnInfo& info) {
  peerstatus::State s = Record();
  s.Relayed = info.Relayed;
  s.LocalIceCandidateType = info.LocalIceCandidateType;
  s.RemoteIceCandidateType = info.RemoteIceCandidateType;
  s.LocalIceCandidateEndpoint = info.LocalIceCandidateEndpoint;
  s.RemoteIceCandidateEndpoint = info.RemoteIceCandidateEndpoint;
  s.RosenpassEnabled = !info.RosenpassPubKey.empty();
  if (auto r = env_.deps.recorder->UpdatePeerICEState(s); !r) env_.log.Warn("recording ICE state: {}", r.error());
}

void PathSelector::iceReady(ConnPriority p, const ICEConnInfo& info) {
  const logging::Entry& log = env_.log;
  if (!info.RemoteConn || info.RemoteConn->RemoteAddr().empty()) {
    if (!info.RemoteConn) {
      log.Error("ICE link has no connection");
    } else {
      log.Error("ICE link has no remote address");
    }
    log.Error("ICE link is missing its connection");
    return;
  }
  const ConnPriority active = view().priority;
  if (p < active) {
    log.Info("keeping the current path: priority {} beats {}", String(active), String(p));
    set([](PathWord::View& v) { v.ice = true; });
    recordICE(info);
    return;
  }
  log.Info("switching traffic to the ICE path");
  env_.trace.P2PConnected();
  AddrPort endpoint;
  std::shared_ptr<Proxy> proxy;
  if (info.RelayedOnLocal) {
    env_.trace.NewLocalProxy();
    auto made = proxyFor(info.RemoteConn);
    if (!made) return;
    proxy = std::move(*made);
    endpoint = proxy->EndpointAddr();
  } else {
    auto addr = AddrPort::Parse(info.RemoteConn->RemoteAddr());
    if (!addr) {
      log.Error("resolving the ICE remote address failed");
      onWgConfigError(addr.error(), nullptr);
      return;
    }
    endpoint = *addr;
  }
  watch_.Stop();
  if (relayProxy_) relayProxy_->Pause();
  if (proxy) proxy->Work();
  if (auto r = setEndpoint(endpoint, info.RosenpassPubKey); !r) {
    onWgConfigError(r.error(), proxy.get());
    return;
  }
  if (proxy) {
    if (iceProxy_) (void)iceProxy_->CloseConn();
    iceProxy_ = std::move(proxy);
  }
  settleThen([this, p, info, endpoint] {
    // Relayed packets already on their way when the relay paused still reach
    // WireGuard, which roams the peer back to the relay's endpoint: point it
    // at the chosen path again.
    if (auto r = setEndpoint(endpoint, info.RosenpassPubKey); !r) {
      env_.log.Warn("pointing WireGuard at the ICE path again: {}", r.error());
    }
    set([p](PathWord::View& v) {
      v.priority = p;
      v.ice = true;
    });
    recordICE(info);
    connected(info.RosenpassPubKey, info.RosenpassAddr);
  });
}

void PathSelector::iceLost() {
  const logging::Entry& log = env_.log;
  log.Trace("ICE path went down");
  if (iceProxy_) {
    if (auto r = iceProxy_->CloseConn(); !r) log.Warn("closing previous WireGuard proxy: {}", r.error());
    iceProxy_.reset();
  }
  const auto v = view();
  if (relayProxy_ && v.priority != ConnPriority::PriorityRelay) {
    log.Info("ICE path down, moving traffic to the relay");
    env_.trace.SwitchToRelay();
    relayProxy_->Work();
    if (auto r = setEndpoint(relayProxy_->EndpointAddr(), relayPSKRemoteKey_); !r) {
      log.Error("moving traffic to the relay: {}", r.error());
    }
    watch_.Start();
    set([](PathWord::View& w) { w.priority = ConnPriority::PriorityRelay; });
  } else if (relayProxy_ && v.relay) {
    // The relay carried the traffic all along (the switch to ICE failed or
    // never happened): it stays in charge.
    log.Info("ICE path down, traffic stays on the relay");
  } else {
    log.Info("ICE path down and no relay path, priority now {}", String(ConnPriority::None));
    set([](PathWord::View& w) { w.priority = ConnPriority::None; });
  }
  if (v.ice) pathDown("ICE link dropped", true);
  set([](PathWord::View& w) { w.ice = false; });
  if (auto r = env_.deps.recorder->UpdatePeerICEStateToDisconnected(Record()); !r) {
    log.Warn("recording ICE down state: {}", r.error());
  }
}

// ---------------------------------------------------------------------------
// The relayed path

void PathSelector::relayReady(const std::shared_ptr<RelayConn>& rc, const std::vector<uint8_t>& pqKey,
                              const std::string& pqAddr) {
  const logging::Entry& log = env_.log;
  env_.trace.RelayConnected();
  log.Debug("relayed link is up, wiring it into WireGuard");
  auto made = proxyFor(rc);
  if (!made) {
    log.Error("attaching relayed link to WireGuard proxy: {}", made.error());
    return;
  }
  std::shared_ptr<Proxy> proxy = std::move(*made);
  // On the proxy's pump thread: only posts.
  proxy->SetDisconnectListener(env_.loop.Callback([this] { RelayLost(); }));
  env_.trace.NewLocalProxy();
  log.Info("relay WireGuard proxy listening on {}", proxy->EndpointAddr().String());
  auto recordUp = [this, &rc, &pqKey] {
    peerstatus::State s = Record();
    s.RelayServerAddress = rc->RemoteAddr();
    s.RosenpassEnabled = !pqKey.empty();
    if (auto r = env_.deps.recorder->UpdatePeerRelayedState(s); !r) env_.log.Warn("recording relay state: {}", r.error());
  };
  const auto v = view();
  const bool iceActive = v.priority == ConnPriority::PriorityICETurn || v.priority == ConnPriority::PriorityICEP2P;
  if (iceActive && v.ice) {
    log.Debug("relay kept as standby, current priority {}", String(v.priority));
    useRelayProxy(proxy);
    set([](PathWord::View& w) { w.relay = true; });
    recordUp();
    return;
  }
  proxy->Work();
  if (auto r = setEndpoint(proxy->EndpointAddr(), pqKey); !r) {
    if (auto c = proxy->CloseConn(); !c) log.Warn("closing relay WireGuard proxy: {}", c.error());
    log.Error("pointing WireGuard at the relay proxy: {}", r.error());
    return;
  }
  watch_.Start();
  settleThen([this, proxy, rc, pqKey, pqAddr] {
    relayPSKRemoteKey_ = pqKey;
    set([](PathWord::View& w) {
      w.priority = ConnPriority::PriorityRelay;
      w.relay = true;
    });
    useRelayProxy(proxy);
    peerstatus::State s = Record();
    s.RelayServerAddress = rc->RemoteAddr();
    s.RosenpassEnabled = !pqKey.empty();
    if (auto r = env_.deps.recorder->UpdatePeerRelayedState(s); !r) env_.log.Warn("recording relay state: {}", r.error());
    env_.log.Info("traffic now flows through the relay");
    connected(pqKey, pqAddr);
  });
}

void PathSelector::relayLost() {
  env_.log.Debug("relay path went down");
  // The watch was of the link just lost: a link that comes in its place gets
  // a watch of its own.
  watch_.Stop();
  const auto v = view();
  if (v.priority == ConnPriority::PriorityRelay) set([](PathWord::View& w) { w.priority = ConnPriority::None; });
  if (relayProxy_) {
    (void)relayProxy_->CloseConn();
    relayProxy_.reset();
  }
  if (v.relay) pathDown("relay link dropped", false);
  set([](PathWord::View& w) { w.relay = false; });
  if (auto r = env_.deps.recorder->UpdatePeerRelayedStateToDisconnected(Record()); !r) {
    env_.log.Warn("recording relay down state: {}", r.error());
  }
}

// ---------------------------------------------------------------------------
// WireGuard programming

Result<void> PathSelector::setEndpoint(const AddrPort& endpoint, const std::vector<uint8_t>& pqKey) {
  const auto& wg = env_.config.WgConfig;
  auto r = wg.WgInterface->UpdatePeer(wg.RemoteKey, wg.AllowedIps,
                                      keepAliveOn_ ? env_.deps.timings.keepAlive : Duration(0), endpoint, pskFor(pqKey));
  if (!r) return r;
  startArming();
  return {};
}

std::optional<tunnel::peercfg::Key> PathSelector::pskFor(const std::vector<uint8_t>& pqKey) const {
  const auto& pq = env_.config.RosenpassConfig;
  if (!pq.PubKey.empty() && (!pqKey.empty() || !pq.PermissiveMode)) {
    auto k = DeterministicPSK(env_.config.LocalKey, env_.config.Key);
    if (k) return *k;
    env_.log.Error("deriving the initial post quantum preshared key: {}", k.error());
  }
  return env_.config.WgConfig.PreSharedKey;
}

Result<std::shared_ptr<Proxy>> PathSelector::proxyFor(std::shared_ptr<RelayConn> conn) {
  env_.log.Debug("setting up WireGuard proxy");
  const auto& wg = env_.config.WgConfig;
  std::shared_ptr<Proxy> proxy = wg.WgInterface->GetProxy();
  if (!proxy) return Fail("no relay proxy available");
  AddrPort peer(wg.AllowedIps.front().Addr(), static_cast<uint16_t>(wg.WgListenPort));
  if (auto r = proxy->AddTurnConn(env_.ctx, peer, std::move(conn)); !r) {
    env_.log.Error("attaching link to WireGuard proxy: {}", r.error());
    return Fail(r.error());
  }
  return proxy;
}

void PathSelector::useRelayProxy(std::shared_ptr<Proxy> proxy) {
  if (relayProxy_) {
    if (auto r = relayProxy_->CloseConn(); !r) env_.log.Warn("closing previous WireGuard proxy: {}", r.error());
  }
  relayProxy_ = std::move(proxy);
}

void PathSelector::onWgConfigError(const Error& err, Proxy* proxy) {
  env_.log.Warn("updating WireGuard peer: {}", err);
  if (proxy != nullptr) {
    if (auto r = proxy->CloseConn(); !r) env_.log.Warn("closing WireGuard proxy: {}", r.error());
  }
  if (relayProxy_) relayProxy_->Work();
}

// ---------------------------------------------------------------------------
// Keepalive arming

void PathSelector::startArming() {
  if (arming_) return;
  arming_ = true;
  Clock& clock = env_.loop.clock();
  const auto& t = env_.deps.timings;
  armDeadline_ = clock.Now() + (env_.controlling ? t.armControlling : t.armOther);
  armTimer_ = env_.loop.After(std::min(t.armPoll, armDeadline_ - clock.Now()), [this] { armTick(); });
}

void PathSelector::armTick() {
  const MonoTime now = env_.loop.clock().Now();
  auto handshake = LastHandshake(env_);
  if (now >= armDeadline_ || (handshake && *handshake > WallTime{})) {
    enableKeepAlive();
    return;
  }
  armTimer_ = env_.loop.After(std::min(env_.deps.timings.armPoll, armDeadline_ - now), [this] { armTick(); });
}

void PathSelector::enableKeepAlive() {
  keepAliveOn_ = true;
  const auto& wg = env_.config.WgConfig;
  if (auto r = wg.WgInterface->UpdatePeer(wg.RemoteKey, wg.AllowedIps, env_.deps.timings.keepAlive, std::nullopt,
                                          std::nullopt);
      !r) {
    env_.log.Warn("turning WireGuard keepalives on: {}", r.error());
    return;
  }
  env_.log.Debug("WireGuard keepalives on");
}

}  // namespace vl::peerconn::detail
