// The agent around the protocol core: it owns the sockets, the timer and the
// gathering thread, and hands events to the executor.
//
//   socket receive threads ─┐
//   clock timer callbacks  ─┼─▶ mu_: AgentCore ─▶ transmits (sent after mu_)
//   gathering thread       ─┤                  ─▶ events (posted under mu_,
//   API calls              ─┘                     so their order holds)
//
// Lock order: mu_, then timerMu_ or handlersMu_. Timers are never stopped
// while a lock is held: Timer::Stop waits for a running callback, which may be
// waiting for mu_.
#include <fmt/format.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "ice/agent_core.h"
#include "ice/ice.h"
#include "platform/core/queue.h"
#include "platform/core/rand.h"
#include "platform/core/text.h"
#include "platform/core/thread.h"
#include "platform/logging/logging.h"

namespace vl::ice {

namespace {
// Packets that wait for a reader of the connection; more are dropped.
constexpr size_t kConnQueue = 128;
// Due timeouts handled in one go before the timer takes over.
constexpr int kMaxInlineTimeouts = 16;
}  // namespace

// ---------------------------------------------------------------------------
// SerialExecutor

struct SerialExecutor::State {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> tasks;
  bool stop = false;
  std::thread thread;
};

SerialExecutor::SerialExecutor() : state_(std::make_shared<State>()) {
  state_->thread = std::thread([s = state_] {
    std::unique_lock l(s->mu);
    for (;;) {
      s->cv.wait(l, [&] { return s->stop || !s->tasks.empty(); });
      if (s->stop) return;
      auto fn = std::move(s->tasks.front());
      s->tasks.pop_front();
      l.unlock();
      fn();
      fn = nullptr;
      l.lock();
    }
  });
}

SerialExecutor::~SerialExecutor() {
  {
    std::lock_guard l(state_->mu);
    state_->stop = true;
    state_->tasks.clear();
  }
  state_->cv.notify_all();
  // The last owner may be a task on the executor's own thread.
  if (state_->thread.get_id() == std::this_thread::get_id()) {
    state_->thread.detach();
  } else {
    state_->thread.join();
  }
}

void SerialExecutor::Post(std::function<void()> fn) {
  {
    std::lock_guard l(state_->mu);
    if (state_->stop) return;
    state_->tasks.push_back(std::move(fn));
  }
  state_->cv.notify_one();
}

// ---------------------------------------------------------------------------
// Agent

struct Conn::Shared {
  std::weak_ptr<Agent::Impl> agent;
  BoundedQueue<std::vector<uint8_t>> reads{kConnQueue};
};

struct Agent::Impl : std::enable_shared_from_this<Agent::Impl> {
  Impl(AgentConfig c, CoreConfig core) : cfg(std::move(c)), core(std::move(core)) {}

  void gather(const Context& ctx);
  // None (and the socket closed) once the agent is closed.
  std::optional<SocketID> registerSocket(std::shared_ptr<PacketSocket> s);
  void startSocket(SocketID id);
  void receive(SocketID id, std::span<const uint8_t> packet, const AddrPort& from);
  void onTimer(MonoTime deadline);
  // Runs due timeouts, takes what the core produced, and sends it; releases `l`.
  void flush(std::unique_lock<std::mutex>& l);
  void arm(std::optional<MonoTime> next);
  void post(CoreEvent e);
  Result<std::shared_ptr<Conn>> connect(const Context& ctx, bool controlling, const std::string& ufrag,
                                        const std::string& pwd);
  Result<void> close();
  Result<std::vector<IPAddr>> resolve(const Context& ctx, const std::string& host);

  AgentConfig cfg;
  Clock* clock = nullptr;
  std::shared_ptr<Executor> executor;
  std::shared_ptr<Conn::Shared> conn = std::make_shared<Conn::Shared>();
  Context ctx = Context::Background();
  CancelFunc cancel;

  mutable std::mutex mu;
  std::condition_variable changed;  // the core's state moved on
  AgentCore core;
  std::map<SocketID, std::shared_ptr<PacketSocket>> sockets;
  SocketID nextSocket = 1;
  bool gathering = false;
  bool closed = false;
  bool everSelected = false;

  std::mutex timerMu;
  std::optional<MonoTime> armedAt;
  std::vector<std::pair<MonoTime, Timer>> timers;

  std::mutex handlersMu;
  std::function<void(const std::optional<Candidate>&)> onCandidate;
  std::function<void(ConnectionState)> onState;
  std::function<void(const Candidate&, const Candidate&)> onSelected;
  std::function<void(Duration)> onRTT;

  Thread gatherThread;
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
  impl->clock = impl->cfg.clock != nullptr ? impl->cfg.clock : &SystemClock::Get();
  impl->executor = impl->cfg.executor ? impl->cfg.executor : std::make_shared<SerialExecutor>();
  impl->conn->agent = impl;
  auto c = Context::WithCancel(Context::Background());
  impl->ctx = c.ctx;
  impl->cancel = c.cancel;
  return std::unique_ptr<Agent>(new Agent(std::move(impl)));
}

Agent::Agent(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Agent::~Agent() {
  (void)impl_->close();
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
  executor->Post([w = weak_from_this(), e = std::move(e)] {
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
  bool notify = false;
  while (auto e = core.PollEvent()) {
    if (auto* d = std::get_if<EvData>(&*e)) {
      if (!conn->reads.TrySend(std::move(d->data)))
        logging::Debug("ICE: connection reader is not keeping up, packet dropped");
      continue;
    }
    if (std::holds_alternative<EvState>(*e)) notify = true;
    if (std::holds_alternative<EvSelectedPair>(*e)) everSelected = true;
    post(std::move(*e));
  }
  const auto next = closed ? std::nullopt : core.NextTimeout();
  l.unlock();
  if (notify) changed.notify_all();
  for (auto& [socket, t] : out) {
    if (auto r = socket->WriteTo(t.bytes, t.to); !r) {
      logging::Debug("ICE: sending to {} failed: {}", t.to.String(), r.error());
    }
  }
  arm(next);
}

void Agent::Impl::arm(std::optional<MonoTime> next) {
  std::vector<std::pair<MonoTime, Timer>> done;
  {
    std::lock_guard l(timerMu);
    const MonoTime now = clock->Now();
    // Fired timers are dropped outside the lock (see the file comment).
    for (auto it = timers.begin(); it != timers.end();) {
      if (it->first <= now) {
        done.push_back(std::move(*it));
        it = timers.erase(it);
      } else {
        ++it;
      }
    }
    if (armedAt && *armedAt <= now) armedAt.reset();
    if (next && (!armedAt || *next < *armedAt)) {
      armedAt = *next;
      const MonoTime at = *next;
      timers.emplace_back(at, clock->AfterFunc(at - now, [w = weak_from_this(), at] {
        if (auto self = w.lock()) self->onTimer(at);
      }));
    }
  }
}

void Agent::Impl::onTimer(MonoTime deadline) {
  {
    std::lock_guard l(timerMu);
    if (armedAt && *armedAt == deadline) armedAt.reset();
  }
  std::unique_lock l(mu);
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
  s->Start([w = weak_from_this(), id](std::span<const uint8_t> packet, const AddrPort& from) {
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

Result<std::vector<IPAddr>> Agent::Impl::resolve(const Context& c, const std::string& host) {
  if (auto ip = IPAddr::Parse(host)) return std::vector<IPAddr>{ip->Unmap()};
  if (!cfg.net) return Fail(fmt::format("cannot resolve {} without a network view", Quote(host)));
  return cfg.net->LookupHost(c, host);
}

namespace {
bool wanted(const std::vector<CandidateType>& types, CandidateType t) {
  return types.empty() || std::find(types.begin(), types.end(), t) != types.end();
}
bool familyWanted(const std::vector<NetworkType>& nets, bool v4) {
  if (nets.empty()) return true;
  return std::find(nets.begin(), nets.end(), v4 ? NetworkType::UDP4 : NetworkType::UDP6) != nets.end();
}
}  // namespace

void Agent::Impl::gather(const Context& c) {
  const bool wantHost = wanted(cfg.candidateTypes, CandidateType::Host);
  const bool wantSrflx = wanted(cfg.candidateTypes, CandidateType::ServerReflexive);
  const bool wantRelay = wanted(cfg.candidateTypes, CandidateType::Relay);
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

  // Host sockets: (socket, family is IPv4).
  std::vector<std::pair<SocketID, bool>> hosts;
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

  for (const URL& url : cfg.urls) {
    if (c.Done()) break;
    const bool stun = url.scheme == SchemeType::STUN && url.proto == ProtoType::UDP;
    if ((stun && !wantSrflx) || (url.IsTURN() && !wantRelay) || (!stun && !url.IsTURN())) continue;
    auto ips = resolve(c, url.host);
    if (!ips || ips->empty()) {
      logging::Warn("ICE: could not resolve {}: {}", url.String(), ips ? Error("no addresses") : ips.error());
      continue;
    }
    if (stun) {
      for (auto [hostID, v4] : hosts) {
        auto ip = std::find_if(ips->begin(), ips->end(), [v4](const IPAddr& a) { return a.Unmap().Is4() == v4; });
        if (ip == ips->end()) continue;
        const AddrPort server(ip->Unmap(), url.port);
        SocketID via = hostID;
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
    const IPAddr ip = ips->front().Unmap();
    const AddrPort server(ip, url.port);
    Result<std::shared_ptr<PacketSocket>> sock =
        url.proto == ProtoType::UDP
            ? cfg.net->ListenUDP(AddrPort(ip.Is4() ? IPAddr::V4(0, 0, 0, 0) : *IPAddr::Parse("::"), 0))
            : cfg.net->DialTCP(c, server);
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
  feed([&](MonoTime now) { core.FinishGathering(now); });
}

Result<void> Agent::GatherCandidates() {
  bool blocking = false;
  {
    std::lock_guard l(impl_->mu);
    if (impl_->closed) return Fail("the ICE agent is closed");
    if (impl_->gathering) return Fail("ICE gathering has already started");
    impl_->gathering = true;
    // Name lookups and TCP connections may take a while; everything else
    // returns at once and runs on the caller's thread.
    for (const URL& u : impl_->cfg.urls) {
      if (!IPAddr::Parse(u.host) || (u.IsTURN() && u.proto == ProtoType::TCP)) blocking = true;
    }
    if (blocking) {
      // The thread holds only a weak reference: Close joins it before the
      // last owner lets go.
      impl_->gatherThread = Thread(impl_->ctx, [w = std::weak_ptr<Impl>(impl_)](const Context& c) {
        if (auto self = w.lock()) self->gather(c);
      });
    }
  }
  if (!blocking) impl_->gather(impl_->ctx);
  return {};
}

Result<void> Agent::AddRemoteCandidate(const Candidate& c) {
  std::unique_lock l(impl_->mu);
  if (impl_->closed) return Fail("the ICE agent is closed");
  auto r = impl_->core.AddRemoteCandidate(impl_->clock->Now(), c);
  impl_->flush(l);
  return r;
}

Result<std::shared_ptr<Conn>> Agent::Impl::connect(const Context& c, bool controlling, const std::string& ufrag,
                                                   const std::string& pwd) {
  {
    std::unique_lock l(mu);
    if (closed) return Fail("the ICE agent is closed");
    auto r = core.StartChecking(clock->Now(), controlling, ufrag, pwd);
    if (!r) return Fail(r.error());
    flush(l);
  }
  DoneRegistration reg = c.OnDone([w = weak_from_this()] {
    if (auto self = w.lock()) {
      std::lock_guard l(self->mu);
      self->changed.notify_all();
    }
  });
  std::unique_lock l(mu);
  changed.wait(l, [&] {
    const ConnectionState s = core.State();
    return everSelected || s == ConnectionState::Failed || s == ConnectionState::Closed || c.Done();
  });
  if (everSelected && core.State() != ConnectionState::Closed && core.State() != ConnectionState::Failed) {
    return std::make_shared<Conn>(conn);
  }
  if (core.State() == ConnectionState::Closed) return Fail("the ICE agent is closed");
  if (core.State() == ConnectionState::Failed) return Fail("the ICE connection failed");
  core.GiveUp();
  flush(l);
  return Fail(*c.Err());
}

Result<std::shared_ptr<Conn>> Agent::Dial(const Context& ctx, const std::string& remoteUfrag,
                                          const std::string& remotePwd) {
  return impl_->connect(ctx, true, remoteUfrag, remotePwd);
}

Result<std::shared_ptr<Conn>> Agent::Accept(const Context& ctx, const std::string& remoteUfrag,
                                            const std::string& remotePwd) {
  return impl_->connect(ctx, false, remoteUfrag, remotePwd);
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
  {
    std::unique_lock l(mu);
    if (closed) return {};
    // From here no input reaches the core and no socket is added.
    closed = true;
    core.Close(clock->Now());
    flush(l);  // sends the TURN deallocations
  }
  changed.notify_all();
  cancel();
  gatherThread.Stop();
  std::map<SocketID, std::shared_ptr<PacketSocket>> owned;
  {
    std::lock_guard l(mu);
    owned.swap(sockets);
  }
  for (auto& [id, s] : owned) s->Close();
  if (cfg.udpMux) cfg.udpMux->RemoveConnByUfrag(cfg.localUfrag);
  std::vector<std::pair<MonoTime, Timer>> stopped;
  {
    std::lock_guard l(timerMu);
    stopped.swap(timers);
    armedAt.reset();
  }
  stopped.clear();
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
  auto agent = s_->agent.lock();
  if (!agent) return Fail("the ICE agent is closed");
  std::unique_lock l(agent->mu);
  if (agent->closed) return Fail("the ICE agent is closed");
  auto r = agent->core.SendData(agent->clock->Now(), data);
  agent->flush(l);
  if (!r) return Fail(r.error());
  return data.size();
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

}  // namespace vl::ice
