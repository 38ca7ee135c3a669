// The agent around the protocol core: it owns the sockets and the timer,
// runs on its strand, and hands events to its handlers there.
//
//   socket reads (on the strand) ───┐
//   timer (PostAfter to the strand) ┼─▶ mu: AgentCore ─▶ transmits (sent after mu)
//   gathering (strand; lookups on   │                ─▶ events (posted to the strand
//     BlockingPool, TCP dials async)│                   under mu, so their order holds)
//   API calls (any thread) ─────────┘                ─▶ data (to Read's queue or the
//                                                       OnData sink, after mu, on the strand)
//                                                    ─▶ the route (a snapshot Conn::Write
//                                                       reads without mu: the peer's address,
//                                                       or the TURN server's and the channel)
//                                                    ─▶ a dial's outcome (posted to the
//                                                       caller's executor after mu)
//
// Lock order: mu, then handlersMu or the connection's routeMu. Stopping the
// timer under mu is safe: its clock callback only posts to the strand.
#include <fmt/format.h>

#include <deque>
#include <mutex>

#include "ice/agent_core.h"
#include "ice/ice.h"
#include "platform/core/queue.h"
#include "platform/core/rand.h"
#include "platform/core/text.h"
#include "platform/logging/logging.h"

namespace vl::ice {

namespace {
// Packets that wait for a reader of the connection; more are dropped.
constexpr size_t kConnQueue = 128;
// Due timeouts handled in one go before the timer takes over.
constexpr int kMaxInlineTimeouts = 16;
}  // namespace

// ---------------------------------------------------------------------------
// Agent

struct Conn::Shared {
  std::weak_ptr<Agent::Impl> agent;
  BoundedQueue<std::vector<uint8_t>> reads{kConnQueue};
  std::atomic<uint64_t> writeDrops{0};

  // Where Write sends: the peer's address through the pair's socket, or the
  // TURN server's, framed for the peer (channel 0: Send indications).
  struct Route {
    std::shared_ptr<PacketSocket> socket;
    AddrPort to;
    bool relay = false;
    AddrPort peer;
    uint16_t channel = 0;
    bool pad = false;
  };
  // Published by the agent under its lock; read by Write under routeMu only.
  mutable std::mutex routeMu;
  std::shared_ptr<const Route> route;
  bool selected = false;
  bool closed = false;
  // Set by OnData (on the strand): data goes there instead of `reads`.
  std::shared_ptr<const Conn::DataFn> sink;
};

struct Agent::Impl : std::enable_shared_from_this<Agent::Impl> {
  // What gathering found for one server URL before it could use it.
  struct Lookup {
    Result<std::vector<IPAddr>> ips = std::vector<IPAddr>{};
    std::optional<Result<std::shared_ptr<PacketSocket>>> stream;  // TURN over TCP
    MonoTime until;  // the server's gathering time-out (system clock)
  };

  Impl(AgentConfig c, CoreConfig coreCfg)
      : cfg(std::move(c)),
        clock(cfg.clock != nullptr ? cfg.clock : &SystemClock::Get()),
        strand(cfg.executor != nullptr ? *cfg.executor : WorkerPool::Shared()),
        core(std::move(coreCfg)) {}

  void gatherLocal();
  void lookUp(std::vector<size_t> blocking);
  void dialStreams(std::map<size_t, Lookup> looked);
  void gatherServers(std::map<size_t, Lookup> looked);
  // None (and the socket closed) once the agent is closed.
  std::optional<SocketID> registerSocket(std::shared_ptr<PacketSocket> s);
  void startSocket(SocketID id);
  void receive(SocketID id, std::span<const uint8_t> packet, const AddrPort& from);
  void onTimer(MonoTime deadline);
  // Runs due timeouts, takes what the core produced, and sends it; releases `l`.
  void flush(std::unique_lock<std::mutex>& l);
  void arm(std::optional<MonoTime> next);
  void publishRoute();
  void deliver(std::vector<std::vector<uint8_t>>& data);
  void post(CoreEvent e);
  void connectAsync(const Context& ctx, Executor& ex, bool controlling, const std::string& ufrag,
                    const std::string& pwd, ConnectDone done);
  // The waiting dial or accept's context ended; on the strand.
  void connectEnded(uint64_t id);
  Result<void> close();

  AgentConfig cfg;
  Clock* clock = nullptr;
  // Declared before the timer, which posts to it and goes first.
  Strand strand;
  std::shared_ptr<Conn::Shared> conn = std::make_shared<Conn::Shared>();
  Context ctx = Context::Background();
  CancelFunc cancel;

  mutable std::mutex mu;
  AgentCore core;
  std::map<SocketID, std::shared_ptr<PacketSocket>> sockets;
  SocketID nextSocket = 1;
  bool gathering = false;
  bool closed = false;
  bool everSelected = false;
  uint64_t publishedEpoch = 0;
  // The dial or accept waiting for its outcome, which flush posts to `ex`.
  struct Waiter {
    uint64_t id = 0;
    Executor* ex = nullptr;
    ConnectDone done;
    Context ctx = Context::Background();
    DoneRegistration reg;  // ends the wait when `ctx` ends
  };
  std::optional<Waiter> waiter;
  uint64_t nextWaiter = 1;
  std::optional<MonoTime> armedAt;
  Timer timer;

  // Host sockets of the gathering: (socket, family is IPv4). Written by
  // GatherCandidates before anything of the gathering is posted.
  std::vector<std::pair<SocketID, bool>> hosts;

  std::mutex handlersMu;
  std::function<void(const std::optional<Candidate>&)> onCandidate;
  std::function<void(ConnectionState)> onState;
  std::function<void(const Candidate&, const Candidate&)> onSelected;
  std::function<void(Duration)> onRTT;
};

Result<std::unique_ptr<Agent>> Agent::New(AgentConfig cfg) {
  // RFC 8445 asks for at least 24 random bits of user fragment and 128 of
  // password; the lengths below are the text form's minimums.
  if (cfg.localUfrag.size() < 4 || cfg.localUfrag.size() > 256)
    return Fail("ICE user fragment must have 4 to 256 characters");
  if (cfg.localPwd.size() < 22 || cfg.localPwd.size() > 256) return Fail("ICE password must have 22 to 256 characters");
  auto nat = NAT1To1Mapper::Parse(cfg.nat1To1IPs);
  if (!nat) return Fail(nat.error());
  CoreConfig core;
  core.localUfrag = cfg.localUfrag;
  core.localPwd = cfg.localPwd;
  core.candidateTypes = cfg.candidateTypes;
  core.networkTypes = cfg.networkTypes;
  core.nat = std::move(*nat);
  core.timings = cfg.timings;
  core.tieBreaker = CryptoRand::Uint64();
  auto impl = std::make_shared<Impl>(std::move(cfg), std::move(core));
  impl->conn->agent = impl;
  auto c = Context::WithCancel(Context::Background());
  impl->ctx = c.ctx;
  impl->cancel = c.cancel;
  return std::unique_ptr<Agent>(new Agent(std::move(impl)));
}

Agent::Agent(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Agent::~Agent() {
  (void)impl_->close();
  {
    std::lock_guard l(impl_->handlersMu);
    impl_->onCandidate = nullptr;
    impl_->onState = nullptr;
    impl_->onSelected = nullptr;
    impl_->onRTT = nullptr;
  }
  // No handler of the owner's runs once the agent is gone: a running one is
  // waited for (unless this is it) and what is still queued is dropped.
  impl_->strand.Close();
}

void Agent::OnCandidate(std::function<void(const std::optional<Candidate>&)> fn) {
  std::lock_guard l(impl_->handlersMu);
  impl_->onCandidate = std::move(fn);
}
void Agent::OnConnectionStateChange(std::function<void(ConnectionState)> fn) {
  std::lock_guard l(impl_->handlersMu);
  impl_->onState = std::move(fn);
}
void Agent::OnSelectedCandidatePairChange(std::function<void(const Candidate&, const Candidate&)> fn) {
  std::lock_guard l(impl_->handlersMu);
  impl_->onSelected = std::move(fn);
}
void Agent::OnSuccessfulSelectedPairBindingResponse(std::function<void(Duration)> fn) {
  std::lock_guard l(impl_->handlersMu);
  impl_->onRTT = std::move(fn);
}

void Agent::Impl::post(CoreEvent e) {
  strand.Post([w = weak_from_this(), e = std::move(e)] {
    auto self = w.lock();
    if (!self) return;
    std::unique_lock l(self->handlersMu);
    if (auto* c = std::get_if<EvCandidate>(&e)) {
      auto fn = self->onCandidate;
      l.unlock();
      if (fn) fn(c->candidate);
    } else if (std::holds_alternative<EvGatheringDone>(e)) {
      auto fn = self->onCandidate;
      l.unlock();
      if (fn) fn(std::nullopt);
    } else if (auto* s = std::get_if<EvState>(&e)) {
      auto fn = self->onState;
      l.unlock();
      if (fn) fn(s->state);
    } else if (auto* p = std::get_if<EvSelectedPair>(&e)) {
      auto fn = self->onSelected;
      l.unlock();
      if (fn) fn(p->local, p->remote);
    } else if (auto* r = std::get_if<EvRTT>(&e)) {
      auto fn = self->onRTT;
      l.unlock();
      if (fn) fn(r->rtt);
    }
  });
}

void Agent::Impl::flush(std::unique_lock<std::mutex>& l) {
  const MonoTime now = clock->Now();
  for (int i = 0; i < kMaxInlineTimeouts; ++i) {
    auto t = core.NextTimeout();
    if (!t || *t > now) break;
    core.HandleTimeout(now);
    if (!core.LastDrop().empty()) logging::Debug("ICE: {}", core.LastDrop());
  }
  std::vector<std::pair<std::shared_ptr<PacketSocket>, Transmit>> out;
  while (auto t = core.PollTransmit()) {
    auto it = sockets.find(t->socket);
    if (it != sockets.end()) out.emplace_back(it->second, std::move(*t));
  }
  // Data only comes out of a receive, on the strand: it goes to the sink
  // there, after mu, in order.
  std::vector<std::vector<uint8_t>> data;
  while (auto e = core.PollEvent()) {
    if (auto* d = std::get_if<EvData>(&*e)) {
      data.push_back(std::move(d->data));
      continue;
    }
    if (std::holds_alternative<EvSelectedPair>(*e)) everSelected = true;
    post(std::move(*e));
  }
  if (core.RouteEpoch() != publishedEpoch || closed) {
    publishedEpoch = core.RouteEpoch();
    publishRoute();
  }
  arm(closed ? std::nullopt : core.NextTimeout());
  std::optional<Waiter> finished;
  std::optional<Result<std::shared_ptr<Conn>>> outcome;
  if (waiter) {
    const ConnectionState s = core.State();
    if (closed || s == ConnectionState::Closed) {
      outcome = Fail("the ICE agent is closed");
    } else if (s == ConnectionState::Failed) {
      outcome = Fail("the ICE connection failed");
    } else if (everSelected) {
      outcome = std::make_shared<Conn>(conn);
    }
    if (outcome) {
      finished = std::move(waiter);
      waiter.reset();
    }
  }
  l.unlock();
  if (!data.empty()) deliver(data);
  if (finished) {
    finished->reg = DoneRegistration();
    finished->ex->Post([done = std::move(finished->done), r = std::move(*outcome)] { done(r); });
  }
  for (auto& [socket, t] : out) {
    if (auto r = socket->WriteTo(t.bytes, t.to); !r) {
      logging::Debug("ICE: sending to {} failed: {}", t.to.String(), r.error());
    }
  }
}

void Agent::Impl::publishRoute() {
  std::shared_ptr<const Conn::Shared::Route> route;
  auto socketOf = [&](SocketID id) -> std::shared_ptr<PacketSocket> {
    auto it = sockets.find(id);
    return it == sockets.end() ? nullptr : it->second;
  };
  if (auto r = core.SelectedDirectRoute()) {
    if (auto sock = socketOf(r->socket)) {
      Conn::Shared::Route direct;
      direct.socket = sock;
      direct.to = r->to;
      route = std::make_shared<const Conn::Shared::Route>(std::move(direct));
    }
  } else if (auto t = core.SelectedRelayRoute()) {
    if (auto sock = socketOf(t->socket)) {
      route = std::make_shared<const Conn::Shared::Route>(Conn::Shared::Route{
          .socket = sock, .to = t->server, .relay = true, .peer = t->peer, .channel = t->channel, .pad = t->pad});
    }
  }
  std::lock_guard l(conn->routeMu);
  conn->route = closed ? nullptr : std::move(route);
  conn->selected = core.SelectedPair().has_value() && !closed;
  conn->closed = closed;
}

void Agent::Impl::deliver(std::vector<std::vector<uint8_t>>& data) {
  std::shared_ptr<const Conn::DataFn> sink;
  {
    std::lock_guard l(conn->routeMu);
    sink = conn->sink;
  }
  for (auto& d : data) {
    if (sink) {
      (*sink)(d);
    } else if (!conn->reads.TrySend(std::move(d))) {
      logging::Debug("ICE: connection reader is not keeping up, packet dropped");
    }
  }
}

void Agent::Impl::arm(std::optional<MonoTime> next) {
  const MonoTime now = clock->Now();
  if (armedAt && *armedAt <= now) armedAt.reset();
  if (!next) {
    armedAt.reset();
    timer.Stop();
    return;
  }
  if (armedAt && *armedAt <= *next) return;  // an earlier wake-up re-arms
  armedAt = *next;
  const MonoTime at = *next;
  timer = clock->PostAfter(at - now, strand, [w = weak_from_this(), at] {
    if (auto self = w.lock()) self->onTimer(at);
  });
}

void Agent::Impl::onTimer(MonoTime deadline) {
  std::unique_lock l(mu);
  if (armedAt && *armedAt == deadline) armedAt.reset();
  if (closed) return;
  flush(l);
}

std::optional<SocketID> Agent::Impl::registerSocket(std::shared_ptr<PacketSocket> s) {
  {
    std::lock_guard l(mu);
    if (!closed) {
      const SocketID id = nextSocket++;
      core.AddSocket(id, s->LocalAddr());
      sockets[id] = std::move(s);
      return id;
    }
  }
  s->Close();
  return std::nullopt;
}

void Agent::Impl::startSocket(SocketID id) {
  std::shared_ptr<PacketSocket> s;
  {
    std::lock_guard l(mu);
    auto it = sockets.find(id);
    if (it == sockets.end()) return;
    s = it->second;
  }
  s->Start(strand, [w = weak_from_this(), id](std::span<const uint8_t> packet, const AddrPort& from) {
    if (auto self = w.lock()) self->receive(id, packet, from);
  });
}

void Agent::Impl::receive(SocketID id, std::span<const uint8_t> packet, const AddrPort& from) {
  std::unique_lock l(mu);
  if (closed) return;
  core.HandleReceive(clock->Now(), id, from, packet);
  if (!core.LastDrop().empty()) logging::Debug("ICE: dropped a packet: {}", core.LastDrop());
  flush(l);
}


namespace {
bool wanted(const std::vector<CandidateType>& types, CandidateType t) {
  return types.empty() || std::find(types.begin(), types.end(), t) != types.end();
}
bool familyWanted(const std::vector<NetworkType>& nets, bool v4) {
  if (nets.empty()) return true;
  return std::find(nets.begin(), nets.end(), v4 ? NetworkType::UDP4 : NetworkType::UDP6) != nets.end();
}
// Server URLs whose gathering step may block: a name to look up, or a TCP
// connection to make.
bool blocks(const URL& u) {
  return !IPAddr::Parse(u.host) || (u.IsTURN() && u.proto == ProtoType::TCP);
}
// Whether gathering uses a server: STUN over UDP when server-reflexive
// candidates are wanted, TURN when relayed ones are.
// TURN over DTLS ("turns:...?transport=udp") is not spoken.
bool serverUsed(const URL& u, const std::vector<CandidateType>& types) {
  if (u.scheme == SchemeType::STUN && u.proto == ProtoType::UDP) return wanted(types, CandidateType::ServerReflexive);
  if (u.scheme == SchemeType::TURNS && u.proto == ProtoType::UDP) return false;
  return u.IsTURN() && wanted(types, CandidateType::Relay);
}
}  // namespace

// Host candidates, then the server URLs; runs on the caller of
// GatherCandidates and never waits.
void Agent::Impl::gatherLocal() {
  const bool wantHost = wanted(cfg.candidateTypes, CandidateType::Host);
  const bool wantSrflx = wanted(cfg.candidateTypes, CandidateType::ServerReflexive);
  auto usable = [&](const IPAddr& ip) {
    const IPAddr a = ip.Unmap();
    if (!a.IsValid() || a.IsUnspecified() || a.IsMulticast()) return false;
    if (a.IsLoopback() && !cfg.includeLoopback) return false;
    if (a.Is6() && a.IsLinkLocalUnicast()) return false;  // needs a zone no peer can use
    return familyWanted(cfg.networkTypes, a.Is4());
  };
  auto feed = [&](auto&& fn) {
    std::unique_lock l(mu);
    if (closed) return;
    fn(clock->Now());
    flush(l);
  };

  if (wantHost || wantSrflx) {
    if (cfg.udpMux) {
      std::vector<AddrPort> v4, v6;
      for (const AddrPort& a : cfg.udpMux->GetListenAddresses()) {
        if (usable(a.Addr())) (a.Addr().Unmap().Is4() ? v4 : v6).push_back(a);
      }
      for (auto* addrs : {&v4, &v6}) {
        if (addrs->empty()) continue;
        auto conn = cfg.udpMux->GetConn(cfg.localUfrag, addrs->front());
        if (!conn) {
          logging::Warn("ICE: could not get a connection of the shared socket: {}", conn.error());
          continue;
        }
        const auto reg = registerSocket(*conn);
        if (!reg) return;
        const SocketID id = *reg;
        feed([&](MonoTime now) { core.AddHostCandidates(now, id, wantHost ? *addrs : std::vector<AddrPort>{}); });
        startSocket(id);
        hosts.emplace_back(id, addrs == &v4);
      }
    } else if (cfg.net) {
      auto ifaces = cfg.net->Interfaces();
      if (!ifaces) logging::Warn("ICE: could not list interfaces: {}", ifaces.error());
      for (const Interface& i : ifaces ? *ifaces : std::vector<Interface>{}) {
        if (!i.up || (i.loopback && !cfg.includeLoopback)) continue;
        if (cfg.interfaceFilter && !cfg.interfaceFilter(i.name)) continue;
        for (const Prefix& p : i.addrs) {
          if (!usable(p.Addr())) continue;
          auto sock = cfg.net->ListenUDP(AddrPort(p.Addr().Unmap(), 0));
          if (!sock) {
            logging::Warn("ICE: could not listen on {}: {}", p.Addr().String(), sock.error());
            continue;
          }
          const AddrPort local = (*sock)->LocalAddr();
          const auto reg = registerSocket(*sock);
          if (!reg) return;
          const SocketID id = *reg;
          feed([&](MonoTime now) {
            core.AddHostCandidates(now, id, wantHost ? std::vector<AddrPort>{local} : std::vector<AddrPort>{});
          });
          startSocket(id);
          hosts.emplace_back(id, p.Addr().Unmap().Is4());
        }
      }
    }
  }

  std::vector<size_t> blocking;
  for (size_t i = 0; i < cfg.urls.size(); ++i) {
    const URL& u = cfg.urls[i];
    if (u.scheme == SchemeType::TURNS && u.proto == ProtoType::UDP) {
      logging::Warn("ICE: skipping {}: TURN over DTLS is not supported", u.String());
    }
    if (serverUsed(u, cfg.candidateTypes) && blocks(u)) blocking.push_back(i);
  }
  if (blocking.empty()) {
    gatherServers({});
  } else {
    lookUp(std::move(blocking));
  }
}

// Name lookups for the URLs at `blocking`, in one job on the BlockingPool
// when any of them gives a name (an address needs none), then dialStreams on
// the strand. Each server's wait is bounded by the gathering time-out from
// the start of its lookup, and by the agent's context, which Close ends.
void Agent::Impl::lookUp(std::vector<size_t> blocking) {
  const Duration limit = NormalizeTimings(cfg.timings).gatherTimeout;
  auto lookupAll = [agentCtx = ctx, net = cfg.net, urls = cfg.urls, blocking, limit] {
    std::map<size_t, Lookup> looked;
    for (size_t i : blocking) {
      const URL& url = urls[i];
      Lookup& found = looked[i];
      found.until = SystemClock::Get().Now() + limit;
      auto bounded = Context::WithDeadline(agentCtx, SystemClock::Get(), found.until);
      const Context& c = bounded.ctx;
      if (c.Done()) {
        found.ips = Fail(*c.Err());
      } else if (auto ip = IPAddr::Parse(url.host)) {
        found.ips = std::vector<IPAddr>{ip->Unmap()};
      } else if (!net) {
        found.ips = Fail(fmt::format("cannot resolve {} without a network view", Quote(url.host)));
      } else {
        found.ips = net->LookupHost(c, url.host);
      }
      bounded.cancel();
    }
    return looked;
  };
  const bool names = std::any_of(blocking.begin(), blocking.end(),
                                 [&](size_t i) { return !IPAddr::Parse(cfg.urls[i].host).has_value(); });
  if (!names) return dialStreams(lookupAll());
  auto job = [w = weak_from_this(), lookupAll] {
    auto looked = lookupAll();
    auto self = w.lock();
    if (!self) return;
    self->strand.Post([w, looked = std::move(looked)]() mutable {
      if (auto s = w.lock()) s->dialStreams(std::move(looked));
    });
  };
  if (!BlockingPool::Shared().TryPost(std::move(job))) {
    logging::Warn("ICE: cannot look up the STUN and TURN servers now: {}", ErrPoolFull);
    std::map<size_t, Lookup> failed;
    for (size_t i : blocking) failed[i].ips = Fail(ErrPoolFull);
    gatherServers(std::move(failed));
  }
}

// The TCP (and TLS) streams to the TURN servers that were found, all dialled
// at once through the network view's asynchronous dials, which hold no thread
// while a server answers; gatherServers follows once every dial has ended,
// on the strand (or here, when there was none to wait for). On the strand,
// or on the caller of GatherCandidates when nothing had to be looked up.
void Agent::Impl::dialStreams(std::map<size_t, Lookup> looked) {
  struct Dial {
    size_t i;
    AddrPort server;
    bool tls;
    std::string host;
    MonoTime until;
  };
  std::vector<Dial> todo;
  for (auto& [i, found] : looked) {
    const URL& url = cfg.urls[i];
    if (!url.IsTURN() || url.proto != ProtoType::TCP || !found.ips || found.ips->empty() || !cfg.net) continue;
    todo.push_back(Dial{i, AddrPort(found.ips->front().Unmap(), url.port), url.scheme == SchemeType::TURNS, url.host,
                        found.until});
  }
  if (todo.empty()) return gatherServers(std::move(looked));
  struct Dials {
    std::mutex mu;
    std::map<size_t, Lookup> looked;
    size_t pending = 0;
  };
  auto dials = std::make_shared<Dials>();
  dials->looked = std::move(looked);
  dials->pending = todo.size();
  for (const Dial& d : todo) {
    auto bounded = Context::WithDeadline(ctx, SystemClock::Get(), d.until);
    // The outcome comes on the pool and goes on to the strand; the agent may
    // be gone by then (the stream closes unused). The view is held until the
    // dial has ended.
    auto done = [w = weak_from_this(), net = cfg.net, dials, i = d.i,
                 cancel = bounded.cancel](Result<std::shared_ptr<PacketSocket>> r) {
      cancel();
      auto self = w.lock();
      if (!self) return;
      self->strand.Post([w, dials, i, r = std::move(r)]() mutable {
        std::map<size_t, Lookup> all;
        {
          std::lock_guard l(dials->mu);
          dials->looked[i].stream = std::move(r);
          if (--dials->pending != 0) return;
          all = std::move(dials->looked);
        }
        if (auto s = w.lock()) s->gatherServers(std::move(all));
      });
    };
    // "turns:" is TLS over the stream, the certificate checked against the
    // name (or address) the URL gives.
    if (d.tls) {
      cfg.net->DialTLSAsync(bounded.ctx, d.server, d.host, WorkerPool::Shared(), std::move(done));
    } else {
      cfg.net->DialTCPAsync(bounded.ctx, d.server, WorkerPool::Shared(), std::move(done));
    }
  }
}

// Server-reflexive and relayed candidates, then the end of gathering; runs on
// the strand with what the lookups found.
void Agent::Impl::gatherServers(std::map<size_t, Lookup> looked) {
  auto feed = [&](auto&& fn) {
    std::unique_lock l(mu);
    if (closed) return;
    fn(clock->Now());
    flush(l);
  };
  for (size_t i = 0; i < cfg.urls.size(); ++i) {
    if (ctx.Done()) break;
    const URL& url = cfg.urls[i];
    if (!serverUsed(url, cfg.candidateTypes)) continue;
    const bool stun = url.scheme == SchemeType::STUN && url.proto == ProtoType::UDP;
    Lookup found;
    if (auto it = looked.find(i); it != looked.end()) {
      found = std::move(it->second);
    } else {
      found.ips = std::vector<IPAddr>{IPAddr::Parse(url.host)->Unmap()};
    }
    if (!found.ips || found.ips->empty()) {
      logging::Warn("ICE: could not resolve {}: {}", url.String(),
                    found.ips ? Error("no addresses") : found.ips.error());
      continue;
    }
    const std::vector<IPAddr>& ips = *found.ips;
    if (stun) {
      for (auto [hostID, v4] : hosts) {
        auto ip = std::find_if(ips.begin(), ips.end(), [v4](const IPAddr& a) { return a.Unmap().Is4() == v4; });
        if (ip == ips.end()) continue;
        const AddrPort server(ip->Unmap(), url.port);
        SocketID via = hostID;
        if (cfg.udpMuxSrflx && cfg.udpMuxSrflx->SharesMappedAddr()) {
          // The shared socket's cache answers for every agent on it.
          int job = -1;
          feed([&](MonoTime now) { job = core.StartSharedServerReflexive(now, hostID, server); });
          if (job < 0) continue;
          cfg.udpMuxSrflx->GetXORMappedAddrAsync(server, NormalizeTimings(cfg.timings).gatherTimeout,
                                                 [w = weak_from_this(), job](Result<AddrPort> r) {
                                                   auto self = w.lock();
                                                   if (!self) return;
                                                   self->strand.Post([w, job, r = std::move(r)] {
                                                     auto s = w.lock();
                                                     if (!s) return;
                                                     std::unique_lock l(s->mu);
                                                     if (s->closed) return;
                                                     s->core.CompleteServerReflexive(s->clock->Now(), job, r);
                                                     if (!s->core.LastDrop().empty())
                                                       logging::Debug("ICE: {}", s->core.LastDrop());
                                                     s->flush(l);
                                                   });
                                                 });
          continue;
        }
        if (cfg.udpMuxSrflx) {
          std::shared_ptr<PacketSocket> host;
          {
            std::lock_guard l(mu);
            auto it = sockets.find(hostID);
            if (it == sockets.end()) return;  // closed meanwhile
            host = it->second;
          }
          auto conn = cfg.udpMuxSrflx->GetConnForURL(cfg.localUfrag, url.String(), host->LocalAddr());
          if (!conn) {
            logging::Warn("ICE: could not get a connection for {}: {}", url.String(), conn.error());
            continue;
          }
          const auto reg = registerSocket(*conn);
          if (!reg) return;
          via = *reg;
          startSocket(via);
        }
        feed([&](MonoTime now) { core.StartServerReflexive(now, via, hostID, server); });
      }
      continue;
    }
    if (!cfg.net) {
      logging::Warn("ICE: no network view for the TURN server {}", url.String());
      continue;
    }
    const IPAddr ip = ips.front().Unmap();
    const AddrPort server(ip, url.port);
    Result<std::shared_ptr<PacketSocket>> sock =
        found.stream ? std::move(*found.stream)
                     : cfg.net->ListenUDP(AddrPort(ip.Is4() ? IPAddr::V4(0, 0, 0, 0) : *IPAddr::Parse("::"), 0));
    if (!sock) {
      logging::Warn("ICE: could not open a socket to the TURN server {}: {}", url.String(), sock.error());
      continue;
    }
    const auto reg = registerSocket(*sock);
    if (!reg) return;
    const SocketID id = *reg;
    feed([&](MonoTime now) { core.StartRelay(now, id, server, url); });
    startSocket(id);
  }
  // Streams of URLs skipped above close with `looked`.
  feed([&](MonoTime now) { core.FinishGathering(now); });
}

Result<void> Agent::GatherCandidates() {
  {
    std::lock_guard l(impl_->mu);
    if (impl_->closed) return Fail("the ICE agent is closed");
    if (impl_->gathering) return Fail("ICE gathering has already started");
    impl_->gathering = true;
  }
  // What needs no waiting runs here, so the sockets belong to the caller's
  // network namespace (a thread's, in tests); lookups go to the BlockingPool,
  // TCP dials wait on the network view, and the rest follows on the strand.
  impl_->gatherLocal();
  return {};
}

Result<void> Agent::AddRemoteCandidate(const Candidate& c) {
  std::unique_lock l(impl_->mu);
  if (impl_->closed) return Fail("the ICE agent is closed");
  auto r = impl_->core.AddRemoteCandidate(impl_->clock->Now(), c);
  impl_->flush(l);
  return r;
}

void Agent::RetryFailedPairs() {
  std::unique_lock l(impl_->mu);
  if (impl_->closed) return;
  impl_->core.RetryFailedPairs(impl_->clock->Now());
  impl_->flush(l);
}

void Agent::Impl::connectAsync(const Context& c, Executor& ex, bool controlling, const std::string& ufrag,
                               const std::string& pwd, ConnectDone done) {
  auto refuse = [&](Error err) { ex.Post([done = std::move(done), err = std::move(err)] { done(Fail(err)); }); };
  std::unique_lock l(mu);
  if (closed) {
    l.unlock();
    return refuse(Error("the ICE agent is closed"));
  }
  if (waiter) {
    l.unlock();
    return refuse(Error("the ICE agent is already dialing or accepting"));
  }
  auto r = core.StartChecking(clock->Now(), controlling, ufrag, pwd);
  if (!r) {
    // The owner drops an agent when it reports Failed; one left in New
    // would never be replaced.
    core.GiveUp();
    flush(l);
    return refuse(r.error());
  }
  const uint64_t id = nextWaiter++;
  waiter = Waiter{id, &ex, std::move(done), c, {}};
  flush(l);
  // Registered outside mu: the callback runs at once when `c` has ended.
  DoneRegistration reg = c.OnDone([w = weak_from_this(), id] {
    auto self = w.lock();
    if (!self) return;
    self->strand.Post([w, id] {
      if (auto s = w.lock()) s->connectEnded(id);
    });
  });
  l.lock();
  if (waiter && waiter->id == id) {
    waiter->reg = std::move(reg);
    return;
  }
  l.unlock();  // already decided; `reg` goes outside mu
}

void Agent::Impl::connectEnded(uint64_t id) {
  std::unique_lock l(mu);
  if (!waiter || waiter->id != id) return;
  Waiter ended = std::move(*waiter);
  waiter.reset();
  core.GiveUp();
  flush(l);
  ended.reg = DoneRegistration();
  const Error err = ended.ctx.Err().value_or(ErrCanceled);
  ended.ex->Post([done = std::move(ended.done), err] { done(Fail(err)); });
}

void Agent::DialAsync(const Context& ctx, Executor& ex, const std::string& remoteUfrag, const std::string& remotePwd,
                      ConnectDone done) {
  impl_->connectAsync(ctx, ex, true, remoteUfrag, remotePwd, std::move(done));
}

void Agent::AcceptAsync(const Context& ctx, Executor& ex, const std::string& remoteUfrag,
                        const std::string& remotePwd, ConnectDone done) {
  impl_->connectAsync(ctx, ex, false, remoteUfrag, remotePwd, std::move(done));
}

Result<CandidatePair> Agent::GetSelectedCandidatePair() const {
  std::lock_guard l(impl_->mu);
  auto p = impl_->core.SelectedPair();
  if (!p) return Fail("no selected candidate pair");
  return *p;
}

Result<std::vector<Candidate>> Agent::GetLocalCandidates() const {
  std::lock_guard l(impl_->mu);
  if (impl_->closed) return Fail("the ICE agent is closed");
  return impl_->core.LocalCandidates();
}

ConnectionState Agent::State() const {
  std::lock_guard l(impl_->mu);
  return impl_->core.State();
}

Result<void> Agent::Close() {
  return impl_->close();
}

Result<void> Agent::Impl::close() {
  Timer stopped;
  {
    std::unique_lock l(mu);
    if (closed) return {};
    // From here no input reaches the core and no socket is added.
    closed = true;
    core.Close(clock->Now());
    stopped = std::move(timer);
    armedAt.reset();
    flush(l);  // sends the TURN deallocations and unpublishes the route
  }
  stopped.Stop();
  cancel();  // ends a lookup or TCP dial of the gathering
  std::map<SocketID, std::shared_ptr<PacketSocket>> owned;
  {
    std::lock_guard l(mu);
    owned.swap(sockets);
  }
  for (auto& [id, s] : owned) s->Close();
  if (cfg.udpMux) cfg.udpMux->RemoveConnByUfrag(cfg.localUfrag);
  conn->reads.Close();
  return {};
}

// ---------------------------------------------------------------------------
// Conn

Result<size_t> Conn::Read(const Context& ctx, std::span<uint8_t> buf) {
  auto p = s_->reads.Receive(ctx);
  if (!p) return Fail(p.error());
  if (p->size() > buf.size()) return Fail("short buffer");
  std::copy(p->begin(), p->end(), buf.begin());
  return p->size();
}

Result<size_t> Conn::Write(std::span<const uint8_t> data) {
  std::shared_ptr<const Shared::Route> route;
  bool selected = false;
  {
    std::lock_guard l(s_->routeMu);
    if (s_->closed) return Fail("the ICE agent is closed");
    route = s_->route;
    selected = s_->selected;
  }
  if (!route) {
    if (!selected) return Fail("no selected candidate pair");
    s_->writeDrops.fetch_add(1, std::memory_order_relaxed);
    return Fail("the relayed path has no TURN permission yet");
  }
  Result<void> sent;
  if (!route->relay) {
    sent = route->socket->WriteTo(data, route->to);
  } else {
    // Framed on the writer's thread; the buffer stays with the thread.
    thread_local std::vector<uint8_t> frame;
    turn::FrameData(route->channel, route->peer, data, route->pad, frame);
    sent = route->socket->WriteTo(frame, route->to);
  }
  if (!sent) {
    s_->writeDrops.fetch_add(1, std::memory_order_relaxed);
    return Fail(sent.error());
  }
  return data.size();
}

uint64_t Conn::WriteDrops() const {
  return s_->writeDrops.load(std::memory_order_relaxed);
}

void Conn::OnData(DataFn fn) {
  auto agent = s_->agent.lock();
  if (!agent) return;
  // Installed on the strand, after what waits for Read, so order holds.
  agent->strand.Post([s = s_, fn = std::make_shared<const DataFn>(std::move(fn))] {
    while (auto p = s->reads.TryReceive()) (*fn)(*p);
    std::lock_guard l(s->routeMu);
    s->sink = fn;
  });
}

AddrPort Conn::LocalAddr() const {
  auto agent = s_->agent.lock();
  if (!agent) return {};
  std::lock_guard l(agent->mu);
  auto p = agent->core.SelectedPair();
  if (!p) return {};
  auto a = p->local.Addr();
  return a ? *a : AddrPort{};
}

AddrPort Conn::RemoteAddr() const {
  auto agent = s_->agent.lock();
  if (!agent) return {};
  std::lock_guard l(agent->mu);
  auto p = agent->core.SelectedPair();
  if (!p) return {};
  auto a = p->remote.Addr();
  return a ? *a : AddrPort{};
}

Result<void> Conn::Close() {
  s_->reads.Close();
  auto agent = s_->agent.lock();
  if (!agent) return {};
  return agent->close();
}

// ---------------------------------------------------------------------------
// Net

namespace {
void dialOnPool(Executor& ex, Net::StreamDone done, std::function<Result<std::shared_ptr<PacketSocket>>()> dial) {
  auto job = [&ex, done, dial = std::move(dial)] {
    auto box = std::make_shared<Result<std::shared_ptr<PacketSocket>>>(dial());
    ex.Post([done, box] { done(std::move(*box)); });
  };
  if (!BlockingPool::Shared().TryPost(std::move(job))) ex.Post([done] { done(Fail(ErrPoolFull)); });
}
}  // namespace

void Net::DialTCPAsync(const Context& ctx, const AddrPort& remote, Executor& ex, StreamDone done) {
  dialOnPool(ex, std::move(done), [this, ctx, remote] { return DialTCP(ctx, remote); });
}

void Net::DialTLSAsync(const Context& ctx, const AddrPort& remote, const std::string& serverName, Executor& ex,
                       StreamDone done) {
  dialOnPool(ex, std::move(done), [this, ctx, remote, serverName] { return DialTLS(ctx, remote, serverName); });
}

}  // namespace vl::ice
