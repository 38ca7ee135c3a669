#include "ice/agent_core.h"

#include <fmt/format.h>

#include <algorithm>

#include "platform/core/text.h"

namespace vl::ice {
namespace {

using stun::Class;
using stun::Method;

constexpr uint16_t kComponent = 1;
// Keepalive transactions are not retransmitted; their answers count until then.
constexpr int kMaxKeepaliveChecks = 16;

Duration orDefault(Duration d, Duration def) {
  return d > Duration(0) ? d : def;
}

bool sameFamily(const IPAddr& a, const IPAddr& b) {
  return a.Unmap().Is4() == b.Unmap().Is4();
}

AddrPort unmapped(const AddrPort& a) {
  return AddrPort(a.Addr().Unmap(), a.Port());
}

}  // namespace

std::string_view ConnectionStateString(ConnectionState s) {
  switch (s) {
    case ConnectionState::New:
      return "New";
    case ConnectionState::Checking:
      return "Checking";
    case ConnectionState::Connected:
      return "Connected";
    case ConnectionState::Completed:
      return "Completed";
    case ConnectionState::Failed:
      return "Failed";
    case ConnectionState::Disconnected:
      return "Disconnected";
    case ConnectionState::Closed:
      return "Closed";
  }
  return "Invalid";
}

Timings NormalizeTimings(Timings t) {
  const Timings d;
  t.keepaliveInterval = orDefault(t.keepaliveInterval, d.keepaliveInterval);
  t.disconnectedTimeout = orDefault(t.disconnectedTimeout, d.disconnectedTimeout);
  t.failedTimeout = orDefault(t.failedTimeout, d.failedTimeout);
  t.hostAcceptanceMinWait = std::max(t.hostAcceptanceMinWait, Duration(0));
  t.srflxAcceptanceMinWait = orDefault(t.srflxAcceptanceMinWait, d.srflxAcceptanceMinWait);
  t.prflxAcceptanceMinWait = orDefault(t.prflxAcceptanceMinWait, d.prflxAcceptanceMinWait);
  t.relayAcceptanceMinWait = orDefault(t.relayAcceptanceMinWait, d.relayAcceptanceMinWait);
  t.checkInterval = orDefault(t.checkInterval, d.checkInterval);
  t.checkRto = orDefault(t.checkRto, d.checkRto);
  if (t.maxBindingRequests <= 0) t.maxBindingRequests = d.maxBindingRequests;
  t.gatherTimeout = orDefault(t.gatherTimeout, d.gatherTimeout);
  return t;
}

Result<NAT1To1Mapper> NAT1To1Mapper::Parse(const std::vector<std::string>& entries) {
  NAT1To1Mapper m;
  bool anyPairs4 = false, anyPairs6 = false;
  for (const std::string& e : entries) {
    const size_t slash = e.find('/');
    auto ext = IPAddr::Parse(std::string_view(e).substr(0, slash));
    if (!ext) return Fail(fmt::format("invalid 1:1 NAT address {}", Quote(e)));
    const IPAddr x = ext->Unmap();
    if (slash == std::string::npos) {
      auto& sole = x.Is4() ? m.sole4_ : m.sole6_;
      if (sole || (x.Is4() ? anyPairs4 : anyPairs6)) {
        return Fail(fmt::format("1:1 NAT address {} conflicts with another mapping of its family", Quote(e)));
      }
      sole = x;
      continue;
    }
    auto in = IPAddr::Parse(std::string_view(e).substr(slash + 1));
    if (!in) return Fail(fmt::format("invalid 1:1 NAT address {}", Quote(e)));
    const IPAddr i = in->Unmap();
    if (i.Is4() != x.Is4()) return Fail(fmt::format("1:1 NAT mapping {} mixes address families", Quote(e)));
    if ((x.Is4() ? m.sole4_ : m.sole6_) || m.pairs_.contains(i)) {
      return Fail(fmt::format("1:1 NAT address {} conflicts with another mapping of its family", Quote(e)));
    }
    (x.Is4() ? anyPairs4 : anyPairs6) = true;
    m.pairs_[i] = x;
  }
  return m;
}

std::optional<IPAddr> NAT1To1Mapper::Map(const IPAddr& local) const {
  const IPAddr ip = local.Unmap();
  if (ip.Is4() && sole4_) return sole4_;
  if (ip.Is6() && sole6_) return sole6_;
  if (auto it = pairs_.find(ip); it != pairs_.end()) return it->second;
  return std::nullopt;
}

AgentCore::AgentCore(CoreConfig cfg) : cfg_(std::move(cfg)) {
  cfg_.timings = NormalizeTimings(cfg_.timings);
  if (cfg_.candidateTypes.empty()) {
    cfg_.candidateTypes = {CandidateType::Host, CandidateType::ServerReflexive, CandidateType::Relay};
  }
  if (cfg_.networkTypes.empty()) cfg_.networkTypes = {NetworkType::UDP4, NetworkType::UDP6};
}

bool AgentCore::wantType(CandidateType t) const {
  return std::find(cfg_.candidateTypes.begin(), cfg_.candidateTypes.end(), t) != cfg_.candidateTypes.end();
}

bool AgentCore::wantNetwork(const IPAddr& ip) const {
  const NetworkType n = ip.Unmap().Is4() ? NetworkType::UDP4 : NetworkType::UDP6;
  return std::find(cfg_.networkTypes.begin(), cfg_.networkTypes.end(), n) != cfg_.networkTypes.end();
}

void AgentCore::drop(std::string reason, uint64_t CoreStats::*counter) {
  ++(stats_.*counter);
  lastDrop_ = std::move(reason);
}

void AgentCore::setState(ConnectionState s) {
  if (state_ == s) return;
  state_ = s;
  events_.push_back(EvState{s});
}

std::optional<Transmit> AgentCore::PollTransmit() {
  if (transmits_.empty()) return std::nullopt;
  Transmit t = std::move(transmits_.front());
  transmits_.pop_front();
  return t;
}

std::optional<CoreEvent> AgentCore::PollEvent() {
  if (events_.empty()) return std::nullopt;
  CoreEvent e = std::move(events_.front());
  events_.pop_front();
  return e;
}

// ---------------------------------------------------------------------------
// Gathering

void AgentCore::AddSocket(SocketID id, const AddrPort& local) {
  sockets_[id] = Socket{unmapped(local), -1};
}

int AgentCore::addLocal(Local l) {
  locals_.push_back(std::move(l));
  const int index = static_cast<int>(locals_.size()) - 1;
  if (locals_.back().announced) events_.push_back(EvCandidate{locals_.back().cand});
  return index;
}

void AgentCore::AddHostCandidates(MonoTime now, SocketID socket, const std::vector<AddrPort>& addrs) {
  if (state_ == ConnectionState::Closed || !wantType(CandidateType::Host)) return;
  // A wildcard socket may list several addresses of one family; checks leave
  // from the socket whatever address they name, so only the first of each
  // family is paired and the others are announced for the peer's sake.
  bool paired4 = false, paired6 = false;
  for (const AddrPort& a : addrs) {
    const AddrPort addr = unmapped(a);
    if (!wantNetwork(addr.Addr())) continue;
    AddrPort announced = addr;
    if (auto ext = cfg_.nat.Map(addr.Addr())) announced = AddrPort(*ext, addr.Port());
    const bool duplicate = std::any_of(locals_.begin(), locals_.end(), [&](const Local& l) {
      return l.addr == announced && l.cand.type == CandidateType::Host;
    });
    if (duplicate) continue;
    bool& paired = addr.Addr().Is4() ? paired4 : paired6;
    Local l;
    l.localPref = static_cast<uint16_t>(65535 - std::min(hostCount_++, 65535));
    l.cand = MakeCandidate(CandidateType::Host, announced, std::nullopt, l.localPref);
    l.addr = announced;
    l.socket = socket;
    l.pairable = !paired;
    l.announced = true;
    paired = true;
    const int index = addLocal(std::move(l));
    pairLocal(now, index);
  }
}

void AgentCore::StartServerReflexive(MonoTime now, SocketID socket, SocketID base, const AddrPort& server) {
  if (state_ == ConnectionState::Closed || !wantType(CandidateType::ServerReflexive)) return;
  SrflxJob j;
  j.socket = socket;
  j.base = base;
  j.server = unmapped(server);
  j.id = stun::NewTransactionID();
  stun::Builder b(Method::Binding, Class::Request, j.id);
  b.AddFingerprint();
  j.bytes = std::move(b).Finish();
  j.next = now + std::chrono::milliseconds(500);
  j.deadline = now + cfg_.timings.gatherTimeout;
  transmits_.push_back(Transmit{socket, j.server, j.bytes});
  srflx_.push_back(std::move(j));
}

int AgentCore::StartSharedServerReflexive(MonoTime now, SocketID base, const AddrPort& server) {
  if (state_ == ConnectionState::Closed || !wantType(CandidateType::ServerReflexive)) return -1;
  SrflxJob j;
  j.socket = base;
  j.base = base;
  j.server = unmapped(server);
  j.shared = true;
  j.deadline = now + cfg_.timings.gatherTimeout;
  j.next = j.deadline;
  srflx_.push_back(std::move(j));
  return static_cast<int>(srflx_.size()) - 1;
}

void AgentCore::CompleteServerReflexive(MonoTime now, int job, const Result<AddrPort>& mapped) {
  (void)now;
  lastDrop_.clear();
  if (job < 0 || job >= static_cast<int>(srflx_.size()) || state_ == ConnectionState::Closed) return;
  SrflxJob& j = srflx_[job];
  if (j.done || !j.shared) return;
  j.done = true;
  if (mapped) {
    addServerReflexive(j.base, unmapped(*mapped));
  } else {
    lastDrop_ = fmt::format("no server-reflexive address from {}: {}", j.server.String(), mapped.error().Message());
  }
  maybeGatheringDone();
}

void AgentCore::addServerReflexive(SocketID base, const AddrPort& addr) {
  const bool known = std::any_of(locals_.begin(), locals_.end(), [&](const Local& l) { return l.addr == addr; });
  if (known || !wantNetwork(addr.Addr())) return;
  Local l;
  l.localPref = static_cast<uint16_t>(65535 - std::min(srflxCount_++, 65535));
  l.cand = MakeCandidate(CandidateType::ServerReflexive, addr, sockets_[base].local, l.localPref);
  l.addr = addr;
  l.socket = base;
  l.announced = true;
  addLocal(std::move(l));
}

void AgentCore::StartRelay(MonoTime now, SocketID socket, const AddrPort& server, const URL& url) {
  if (state_ == ConnectionState::Closed || !wantType(CandidateType::Relay)) return;
  turn::ClientConfig tc;
  tc.username = url.username;
  tc.password = url.password;
  tc.transport = url.proto == ProtoType::TCP ? turn::Transport::TCP : turn::Transport::UDP;
  Relay r;
  r.socket = socket;
  r.server = unmapped(server);
  r.client = std::make_unique<turn::Client>(tc);
  r.deadline = now + cfg_.timings.gatherTimeout;
  relays_.push_back(std::move(r));
  const int index = static_cast<int>(relays_.size()) - 1;
  sockets_[socket].relay = index;
  (void)relays_.back().client->Allocate(now);
  drainRelay(now, index);
}

void AgentCore::FinishGathering(MonoTime now) {
  (void)now;
  gatherSetupDone_ = true;
  maybeGatheringDone();
}

void AgentCore::maybeGatheringDone() {
  if (gatheringDone_ || !gatherSetupDone_ || state_ == ConnectionState::Closed) return;
  if (std::any_of(srflx_.begin(), srflx_.end(), [](const SrflxJob& j) { return !j.done; })) return;
  if (std::any_of(relays_.begin(), relays_.end(), [](const Relay& r) { return !r.done; })) return;
  gatheringDone_ = true;
  events_.push_back(EvGatheringDone{});
  // Nothing to connect from: the agent can never succeed.
  if (std::none_of(locals_.begin(), locals_.end(), [](const Local& l) { return l.pairable; })) {
    setState(ConnectionState::Failed);
  }
}

void AgentCore::flushRelay(int index) {
  Relay& r = relays_[index];
  while (auto b = r.client->PollTransmit()) transmits_.push_back(Transmit{r.socket, r.server, std::move(*b)});
}

void AgentCore::drainRelay(MonoTime now, int index) {
  Relay& r = relays_[index];
  flushRelay(index);
  while (auto e = r.client->PollEvent()) {
    flushRelay(index);
    if (!std::holds_alternative<turn::PeerData>(*e)) ++routeEpoch_;
    if (auto* a = std::get_if<turn::Allocated>(&*e)) {
      if (r.done) {
        if (r.local < 0) {
          // Granted after the gathering gave up on it: not kept open.
          r.client->Close(now);
          flushRelay(index);
        }
        continue;
      }
      r.done = true;
      Local l;
      l.localPref = static_cast<uint16_t>(65535 - std::min(relayCount_++, 65535));
      l.cand = MakeCandidate(CandidateType::Relay, a->relayed,
                             a->mapped.IsValid() ? std::optional<AddrPort>(a->mapped) : std::nullopt, l.localPref);
      l.addr = unmapped(a->relayed);
      l.socket = r.socket;
      l.relay = index;
      l.pairable = true;
      l.announced = true;
      r.local = addLocal(std::move(l));
      pairLocal(now, r.local);
      maybeGatheringDone();
    } else if (auto* f = std::get_if<turn::AllocationFailed>(&*e)) {
      lastDrop_ = f->err.Message();
      if (!r.done) {
        r.done = true;
        maybeGatheringDone();
      }
    } else if (auto* d = std::get_if<turn::PeerData>(&*e)) {
      if (r.local >= 0) handlePacket(now, r.local, unmapped(d->peer), d->data, &d->data);
    } else if (auto* p = std::get_if<turn::PermissionResult>(&*e); p && !p->err) {
      // The server dropped what was sent before the permission: send the
      // checks to that peer again now rather than at their next retry.
      for (auto& [id, c] : checks_) {
        const Pair& q = pairs_[c.pair];
        if (!c.keepalive && q.local == r.local && remotes_[q.remote].addr.Addr() == p->peer.Unmap()) c.next = now;
      }
    } else if (auto* p = std::get_if<turn::PermissionResult>(&*e)) {
      // No action: checks through it fail.
      lastDrop_ = fmt::format("TURN permission for {}: {}", p->peer.String(), p->err->Message());
    } else if (auto* c = std::get_if<turn::ChannelResult>(&*e); c && c->err) {
      lastDrop_ = fmt::format("TURN channel to {}: {}", c->peer.String(), c->err->Message());
    }
  }
}

// ---------------------------------------------------------------------------
// Pairs

uint64_t AgentCore::pairPriority(int index) const {
  const Pair& p = pairs_[index];
  const uint32_t l = locals_[p.local].cand.priority, r = remotes_[p.remote].cand.priority;
  return controlling_ ? PairPriority(l, r) : PairPriority(r, l);
}

int AgentCore::addRemote(const Candidate& c, const AddrPort& addr) {
  remotes_.push_back(Remote{c, addr, {}});
  const int index = static_cast<int>(remotes_.size()) - 1;
  remoteIndex_.emplace(addr, index);
  ++(c.type == CandidateType::PeerReflexive ? reflexiveRemotes_ : signalledRemotes_);
  return index;
}

int AgentCore::findRemote(const AddrPort& addr) const {
  auto it = remoteIndex_.find(addr);
  return it == remoteIndex_.end() ? -1 : it->second;
}

int AgentCore::findPair(int local, int remote) const {
  auto it = pairIndex_.find({local, remote});
  return it == pairIndex_.end() ? -1 : it->second;
}

int AgentCore::addPair(MonoTime now, int local, int remote, bool checkable) {
  if (const int known = findPair(local, remote); known >= 0) return known;
  if (pairs_.size() >= cfg_.maxPairs) {
    drop(fmt::format("pair {} - {} beyond the limit of {} pairs", locals_[local].addr.String(),
                     remotes_[remote].addr.String(), cfg_.maxPairs),
         &CoreStats::refused);
    return -1;
  }
  Pair p;
  p.local = local;
  p.remote = remote;
  p.checkable = checkable;
  p.foundation = locals_[local].cand.foundation + ":" + remotes_[remote].cand.foundation;
  const bool active = std::any_of(pairs_.begin(), pairs_.end(), [&](const Pair& q) {
    return q.foundation == p.foundation && (q.state == PairState::Waiting || q.state == PairState::InProgress);
  });
  p.state = checkable ? (active ? PairState::Frozen : PairState::Waiting) : PairState::Succeeded;
  pairs_.push_back(std::move(p));
  const int index = static_cast<int>(pairs_.size()) - 1;
  pairIndex_[{local, remote}] = index;
  remotes_[remote].pairs.push_back(index);
  if (locals_[local].relay >= 0) {
    (void)relays_[locals_[local].relay].client->CreatePermission(now, remotes_[remote].addr.Addr());
    flushRelay(locals_[local].relay);
  }
  // Keep the checklist bounded: the lowest-priority pairs that are not yet
  // checked give way.
  size_t live = std::count_if(pairs_.begin(), pairs_.end(), [](const Pair& q) {
    return q.checkable && (q.state == PairState::Frozen || q.state == PairState::Waiting);
  });
  while (live > cfg_.maxWaitingPairs) {
    int worst = -1;
    for (int i = 0; i < static_cast<int>(pairs_.size()); ++i) {
      const Pair& q = pairs_[i];
      if (!q.checkable || (q.state != PairState::Frozen && q.state != PairState::Waiting)) continue;
      if (worst < 0 || pairPriority(i) < pairPriority(worst)) worst = i;
    }
    pairs_[worst].state = PairState::Failed;
    --live;
  }
  return index;
}

void AgentCore::pairLocal(MonoTime now, int local) {
  if (!locals_[local].pairable) return;
  for (int r = 0; r < static_cast<int>(remotes_.size()); ++r) {
    if (sameFamily(locals_[local].addr.Addr(), remotes_[r].addr.Addr())) (void)addPair(now, local, r, true);
  }
}

Result<void> AgentCore::AddRemoteCandidate(MonoTime now, const Candidate& c) {
  if (state_ == ConnectionState::Closed) return Fail("the ICE agent is closed");
  auto addr = c.Addr();
  if (!addr) return Fail(addr.error());
  auto network = c.Network();
  if (!network) return Fail(network.error());
  if (!IsUDP(*network)) return Fail(fmt::format("{} candidates are not supported", NetworkTypeString(*network)));
  if (c.component != kComponent) return Fail(fmt::format("candidate component {} is not supported", c.component));
  if (!addr->Addr().IsValid() || addr->Addr().IsUnspecified() || addr->Addr().IsMulticast() || addr->Port() == 0) {
    return Fail(fmt::format("candidate address {} is not usable", addr->String()));
  }
  if (const int known = findRemote(*addr); known >= 0) {
    Remote& r = remotes_[known];
    // A candidate first learnt from a check now has its signalled form,
    // within the limit of signalled ones (else converting would free
    // peer-reflexive places for ever more checks to fill).
    if (r.cand.type == CandidateType::PeerReflexive && c.type != CandidateType::PeerReflexive) {
      if (signalledRemotes_ >= cfg_.maxRemoteCandidates) {
        ++stats_.refused;
        return Fail(fmt::format("too many remote candidates: {} is beyond the limit of {}", addr->String(),
                                cfg_.maxRemoteCandidates));
      }
      r.cand = c;
      --reflexiveRemotes_;
      ++signalledRemotes_;
    }
    return {};
  }
  const bool reflexive = c.type == CandidateType::PeerReflexive;
  if (reflexive ? reflexiveRemotes_ >= cfg_.maxPeerReflexive : signalledRemotes_ >= cfg_.maxRemoteCandidates) {
    ++stats_.refused;
    return Fail(fmt::format("too many remote candidates: {} is beyond the limit of {}", addr->String(),
                            reflexive ? cfg_.maxPeerReflexive : cfg_.maxRemoteCandidates));
  }
  const int index = addRemote(c, *addr);
  for (int l = 0; l < static_cast<int>(locals_.size()); ++l) {
    if (locals_[l].pairable && sameFamily(locals_[l].addr.Addr(), addr->Addr())) (void)addPair(now, l, index, true);
  }
  return {};
}

Duration AgentCore::acceptanceWait(int pair) const {
  auto wait = [&](CandidateType t) {
    switch (t) {
      case CandidateType::Host:
        return cfg_.timings.hostAcceptanceMinWait;
      case CandidateType::ServerReflexive:
        return cfg_.timings.srflxAcceptanceMinWait;
      case CandidateType::PeerReflexive:
        return cfg_.timings.prflxAcceptanceMinWait;
      case CandidateType::Relay:
        return cfg_.timings.relayAcceptanceMinWait;
    }
    return Duration(0);
  };
  const Pair& p = pairs_[pair];
  return std::max(wait(locals_[p.local].cand.type), wait(remotes_[p.remote].cand.type));
}

int AgentCore::bestValidPair() const {
  int best = -1;
  for (int i = 0; i < static_cast<int>(pairs_.size()); ++i) {
    if (!pairs_[i].valid || pairs_[i].state == PairState::Failed) continue;
    if (best < 0 || pairPriority(i) > pairPriority(best)) best = i;
  }
  return best;
}

void AgentCore::unfreeze(const std::string& foundation) {
  for (Pair& p : pairs_) {
    if (p.foundation == foundation && p.state == PairState::Frozen) p.state = PairState::Waiting;
  }
}

// ---------------------------------------------------------------------------
// Checking

Result<void> AgentCore::StartChecking(MonoTime now, bool controlling, const std::string& remoteUfrag,
                                      const std::string& remotePwd) {
  if (state_ == ConnectionState::Closed) return Fail("the ICE agent is closed");
  if (checking_) return Fail("the ICE agent is already dialing or accepting");
  if (remoteUfrag.empty() || remotePwd.empty()) return Fail("remote ICE credentials are empty");
  checking_ = true;
  controlling_ = controlling;
  remoteUfrag_ = remoteUfrag;
  remotePwd_ = remotePwd;
  checkingSince_ = now;
  checksRenewed_ = now;
  nextCheck_ = now;
  if (state_ == ConnectionState::New) setState(ConnectionState::Checking);
  return {};
}

void AgentCore::RetryFailedPairs(MonoTime now) {
  if (!checking_ || state_ != ConnectionState::Checking) return;
  std::vector<int> failed;
  size_t live = 0;
  for (int i = 0; i < static_cast<int>(pairs_.size()); ++i) {
    const Pair& p = pairs_[i];
    if (!p.checkable) continue;
    if (p.state == PairState::Failed) failed.push_back(i);
    if (p.state == PairState::Frozen || p.state == PairState::Waiting) ++live;
  }
  std::sort(failed.begin(), failed.end(), [&](int x, int y) { return pairPriority(x) > pairPriority(y); });
  bool retried = false;
  for (const int i : failed) {
    if (live >= cfg_.maxWaitingPairs) break;
    pairs_[i].state = PairState::Waiting;
    ++live;
    retried = true;
  }
  if (retried) checksRenewed_ = now;
}

bool AgentCore::canCheck() const {
  return checking_ && (state_ == ConnectionState::Checking || state_ == ConnectionState::Connected ||
                       state_ == ConnectionState::Disconnected);
}

void AgentCore::sendFrom(int local, const AddrPort& to, std::vector<uint8_t> bytes) {
  const Local& l = locals_[local];
  if (l.relay < 0) {
    transmits_.push_back(Transmit{l.socket, to, std::move(bytes)});
    return;
  }
  if (auto r = relays_[l.relay].client->SendTo(to, bytes); !r) {
    lastDrop_ = fmt::format("cannot relay to {}: {}", to.String(), r.error().Message());
    return;
  }
  flushRelay(l.relay);
}

void AgentCore::sendCheck(MonoTime now, int pair, bool useCandidate, bool keepalive) {
  Pair& p = pairs_[pair];
  const Local& l = locals_[p.local];
  Check c;
  c.pair = pair;
  c.useCandidate = useCandidate;
  c.keepalive = keepalive;
  c.controlling = controlling_;
  c.priority = CandidatePriority(CandidateType::PeerReflexive, l.localPref, kComponent);
  const stun::TransactionID id = stun::NewTransactionID();
  stun::Builder b(Method::Binding, Class::Request, id);
  b.AddString(stun::USERNAME, remoteUfrag_ + ":" + cfg_.localUfrag);
  b.AddUint32(stun::PRIORITY, c.priority);
  b.AddUint64(controlling_ ? stun::ICE_CONTROLLING : stun::ICE_CONTROLLED, cfg_.tieBreaker);
  if (useCandidate) b.AddEmpty(stun::USE_CANDIDATE);
  b.AddIntegrity(stun::ShortTermKey(remotePwd_)).AddFingerprint();
  c.bytes = std::move(b).Finish();
  c.lastSent = now;
  c.next = now + (keepalive ? cfg_.timings.disconnectedTimeout + cfg_.timings.failedTimeout : cfg_.timings.checkRto);
  if (p.state != PairState::Succeeded) p.state = PairState::InProgress;
  sendFrom(p.local, remotes_[p.remote].addr, c.bytes);
  if (keepalive) {
    int outstanding = 0;
    for (auto it = checks_.begin(); it != checks_.end();) {
      if (it->second.keepalive && ++outstanding >= kMaxKeepaliveChecks) {
        it = checks_.erase(it);
      } else {
        ++it;
      }
    }
  }
  checks_.emplace(id, std::move(c));
}

void AgentCore::alive(MonoTime now) {
  lastReceived_ = now;
  if (state_ == ConnectionState::Disconnected) setState(ConnectionState::Connected);
}

bool AgentCore::mayCarryData(int local, const AddrPort& from) const {
  const Local& in = locals_[local];
  if (selected_ >= 0) {
    const Pair& p = pairs_[selected_];
    const Local& sel = locals_[p.local];
    if (remotes_[p.remote].addr == from && sel.socket == in.socket && sel.relay == in.relay) return true;
  }
  const int remote = findRemote(from);
  if (remote < 0) return false;
  for (const int i : remotes_[remote].pairs) {
    const Pair& p = pairs_[i];
    const Local& l = locals_[p.local];
    const bool checked = p.valid || p.answered || p.state == PairState::InProgress;
    if (checked && l.socket == in.socket && l.relay == in.relay) return true;
  }
  return false;
}

void AgentCore::recheck(MonoTime now, int pair) {
  std::vector<int> again;
  for (auto& [id, c] : checks_) {
    if (c.keepalive || c.cancelled || c.useCandidate || (pair >= 0 && c.pair != pair)) continue;
    c.cancelled = true;
    c.next = std::max(c.next, now + cfg_.timings.checkRto);
    if (std::find(again.begin(), again.end(), c.pair) == again.end()) again.push_back(c.pair);
  }
  for (const int i : again) {
    if (pairs_[i].state != PairState::InProgress) continue;
    pairs_[i].state = PairState::Waiting;
    triggerCheck(i);
  }
}

void AgentCore::triggerCheck(int pair) {
  if (std::find(triggered_.begin(), triggered_.end(), pair) == triggered_.end()) triggered_.push_back(pair);
}

void AgentCore::select(MonoTime now, int pair) {
  if (selected_ == pair) return;
  if (selected_ >= 0 && pairPriority(pair) <= pairPriority(selected_)) return;
  selected_ = pair;
  ++routeEpoch_;
  const Pair& p = pairs_[pair];
  events_.push_back(EvSelectedPair{locals_[p.local].cand, remotes_[p.remote].cand});
  lastReceived_ = now;
  nextKeepalive_ = now + cfg_.timings.keepaliveInterval;
  setState(ConnectionState::Connected);
  if (locals_[p.local].relay >= 0) {
    (void)relays_[locals_[p.local].relay].client->BindChannel(now, remotes_[p.remote].addr);
    flushRelay(locals_[p.local].relay);
  }
}

int AgentCore::primaryLocal(SocketID socket, const AddrPort& from) const {
  for (int i = 0; i < static_cast<int>(locals_.size()); ++i) {
    const Local& l = locals_[i];
    if (l.socket == socket && l.relay < 0 && l.pairable && sameFamily(l.addr.Addr(), from.Addr())) return i;
  }
  return -1;
}

void AgentCore::HandleReceive(MonoTime now, SocketID socket, const AddrPort& fromIn, std::span<const uint8_t> bytes) {
  lastDrop_.clear();
  if (state_ == ConnectionState::Closed) return;
  const AddrPort from = unmapped(fromIn);
  auto sit = sockets_.find(socket);
  if (sit == sockets_.end()) return drop("packet on an unknown socket", &CoreStats::malformed);
  if (sit->second.relay >= 0) {
    relays_[sit->second.relay].client->HandleInput(now, bytes);
    drainRelay(now, sit->second.relay);
    return;
  }
  if (stun::IsMessage(bytes)) {
    // Answers of STUN servers must belong to a request we sent them.
    auto m = stun::Message::Parse(bytes);
    if (m && m->GetClass() != Class::Request && m->GetClass() != Class::Indication) {
      for (SrflxJob& j : srflx_) {
        if (j.shared || j.id != m->Transaction() || j.socket != socket) continue;
        if (j.done || from != j.server) return drop("STUN server answer from the wrong address", &CoreStats::unmatched);
        auto mapped = m->XorAddress(stun::XOR_MAPPED_ADDRESS);
        if (!mapped) mapped = m->MappedAddress();
        j.done = true;
        if (m->GetClass() == Class::SuccessResponse && mapped) {
          addServerReflexive(j.base, unmapped(*mapped));
        } else {
          lastDrop_ = mapped ? "STUN server refused the binding" : "STUN server answer without a mapped address";
        }
        maybeGatheringDone();
        return;
      }
    }
  }
  const int local = primaryLocal(socket, from);
  if (local < 0) return drop("packet on a socket without a candidate of its family", &CoreStats::unmatched);
  handlePacket(now, local, from, bytes);
}

void AgentCore::handlePacket(MonoTime now, int local, const AddrPort& from, std::span<const uint8_t> bytes,
                             std::vector<uint8_t>* owned) {
  if (state_ == ConnectionState::Failed) return;
  if (!stun::IsMessage(bytes)) {
    // Data is taken on any pair being checked, not only the selected one: a
    // peer that selected first sends before our side has chosen, maybe
    // before our own check of the pair has been answered.
    if (mayCarryData(local, from)) {
      events_.push_back(EvData{owned ? std::move(*owned) : std::vector<uint8_t>(bytes.begin(), bytes.end())});
      return;
    }
    return drop(fmt::format("data from {} that is not on a checked pair", from.String()), &CoreStats::dataDropped);
  }
  auto m = stun::Message::Parse(bytes);
  if (!m)
    return drop(fmt::format("malformed STUN message from {}: {}", from.String(), m.error().Message()),
                &CoreStats::malformed);
  if (m->GetMethod() != static_cast<uint16_t>(Method::Binding)) {
    return drop(fmt::format("unexpected STUN {} from {}", stun::MethodName(m->GetMethod()), from.String()),
                &CoreStats::malformed);
  }
  if (m->HasFingerprint() && !m->CheckFingerprint()) {
    return drop(fmt::format("STUN message with a bad FINGERPRINT from {}", from.String()), &CoreStats::malformed);
  }
  switch (m->GetClass()) {
    case Class::Request:
      handleRequest(now, local, from, *m);
      return;
    case Class::SuccessResponse:
    case Class::ErrorResponse:
      handleResponse(now, from, *m);
      return;
    case Class::Indication:
      return;  // keepalive indications of other agents carry nothing for us
  }
}

void AgentCore::respondError(int local, const AddrPort& to, const stun::Message& req, int code, std::string_view reason,
                             bool withIntegrity, std::span<const uint16_t> unknown) {
  stun::Builder b(Method::Binding, Class::ErrorResponse, req.Transaction());
  b.AddErrorCode(code, reason);
  if (!unknown.empty()) b.AddUnknownAttributes(unknown);
  if (withIntegrity) b.AddIntegrity(stun::ShortTermKey(cfg_.localPwd));
  b.AddFingerprint();
  sendFrom(local, to, std::move(b).Finish());
}

void AgentCore::handleRequest(MonoTime now, int local, const AddrPort& from, const stun::Message& m) {
  if (!m.HasFingerprint())
    return drop(fmt::format("check without FINGERPRINT from {}", from.String()), &CoreStats::malformed);
  auto username = m.Username();
  if (!username || !m.HasIntegrity()) {
    drop(fmt::format("check without credentials from {}", from.String()), &CoreStats::unauthenticated);
    return respondError(local, from, m, stun::CODE_BAD_REQUEST, "Bad Request", false);
  }
  const std::string prefix = cfg_.localUfrag + ":";
  const bool userOK =
      username->starts_with(prefix) && (remoteUfrag_.empty() || username->substr(prefix.size()) == remoteUfrag_);
  if (!userOK || !m.CheckIntegrity(stun::ShortTermKey(cfg_.localPwd))) {
    drop(fmt::format("check with wrong credentials from {}", from.String()), &CoreStats::unauthenticated);
    return respondError(local, from, m, stun::CODE_UNAUTHORIZED, "Unauthorized", false);
  }
  if (auto unknown = m.UnknownComprehensionRequired(); !unknown.empty()) {
    drop(fmt::format("check with unknown attributes from {}", from.String()), &CoreStats::malformed);
    return respondError(local, from, m, stun::CODE_UNKNOWN_ATTRIBUTE, "Unknown Attribute", true, unknown);
  }
  auto priority = m.Uint32(stun::PRIORITY);
  if (!priority) {
    drop(fmt::format("check without PRIORITY from {}", from.String()), &CoreStats::malformed);
    return respondError(local, from, m, stun::CODE_BAD_REQUEST, "Bad Request", true);
  }
  // Role conflicts (RFC 8445 section 7.3.1.1), once our role is set.
  if (checking_) {
    auto theirs = m.Uint64(controlling_ ? stun::ICE_CONTROLLING : stun::ICE_CONTROLLED);
    if (theirs) {
      const bool keepMine = cfg_.tieBreaker >= *theirs;
      if (keepMine == controlling_) {
        return respondError(local, from, m, stun::CODE_ROLE_CONFLICT, "Role Conflict", true);
      }
      controlling_ = !controlling_;
      nominating_ = -1;
      // Checks in flight claim the old role: checked again in the new one.
      recheck(now, -1);
    }
  }
  // The source may be a candidate the peer has not signalled (yet). A check
  // that would need a candidate or pair beyond the limits is not answered, so
  // the peer never takes as valid a pair this side does not keep.
  int remote = findRemote(from);
  if (remote < 0 && reflexiveRemotes_ >= cfg_.maxPeerReflexive) {
    return drop(fmt::format("check from {} beyond the limit of {} peer-reflexive candidates", from.String(),
                            cfg_.maxPeerReflexive),
                &CoreStats::refused);
  }
  if ((remote < 0 || findPair(local, remote) < 0) && pairs_.size() >= cfg_.maxPairs) {
    return drop(fmt::format("check from {} beyond the limit of {} pairs", from.String(), cfg_.maxPairs),
                &CoreStats::refused);
  }
  alive(now);

  stun::Builder b(Method::Binding, Class::SuccessResponse, m.Transaction());
  b.AddXorAddress(stun::XOR_MAPPED_ADDRESS, from);
  b.AddIntegrity(stun::ShortTermKey(cfg_.localPwd)).AddFingerprint();
  sendFrom(local, from, std::move(b).Finish());

  if (remote < 0) {
    Candidate c;
    c.type = CandidateType::PeerReflexive;
    c.address = from.Addr().String();
    c.port = from.Port();
    c.priority = *priority;
    c.component = kComponent;
    c.foundation = ComputeFoundation(CandidateType::PeerReflexive, from.Addr(), std::nullopt,
                                     from.Addr().Is4() ? NetworkType::UDP4 : NetworkType::UDP6);
    remote = addRemote(c, from);
  }
  const int pair = addPair(now, local, remote, true);
  Pair& p = pairs_[pair];
  p.answered = true;
  const bool useCandidate = m.Has(stun::USE_CANDIDATE) && !controlling_;
  switch (p.state) {
    case PairState::Succeeded:
      if (useCandidate) {
        // The valid pair this check produced is the one to nominate.
        for (const int i : remotes_[remote].pairs) {
          if (pairs_[i].valid && locals_[pairs_[i].local].socket == locals_[local].socket &&
              locals_[pairs_[i].local].relay == locals_[local].relay) {
            pairs_[i].nominated = true;
            if (checking_) select(now, i);
          }
        }
      }
      break;
    case PairState::InProgress:
      // Our own check may have been lost: a new one now instead of waiting
      // for its retransmission (RFC 8445 section 7.3.1.4).
      if (useCandidate) p.nominateOnSuccess = true;
      recheck(now, pair);
      break;
    case PairState::Failed:
    case PairState::Waiting:
    case PairState::Frozen:
      p.state = PairState::Waiting;
      if (useCandidate) p.nominateOnSuccess = true;
      triggerCheck(pair);
      break;
  }
}

void AgentCore::handleResponse(MonoTime now, const AddrPort& from, const stun::Message& m) {
  auto it = checks_.find(m.Transaction());
  if (it == checks_.end())
    return drop(fmt::format("answer from {} to no check of ours", from.String()), &CoreStats::unmatched);
  if (!m.CheckIntegrity(stun::ShortTermKey(remotePwd_))) {
    return drop(fmt::format("answer from {} failed authentication", from.String()), &CoreStats::unauthenticated);
  }
  const Check c = std::move(it->second);
  checks_.erase(it);
  Pair& p = pairs_[c.pair];
  alive(now);
  if (from != remotes_[p.remote].addr) {
    // Not symmetric: the answer came from elsewhere than the check went.
    if (!c.keepalive && p.state == PairState::InProgress) p.state = PairState::Failed;
    if (nominating_ == c.pair) nominating_ = -1;
    return;
  }
  if (m.GetClass() == Class::ErrorResponse) {
    auto ec = m.Error();
    if (ec && ec->code == stun::CODE_ROLE_CONFLICT && !c.keepalive) {
      // Take the other role than the one the check claimed.
      const bool switched = controlling_ != !c.controlling;
      controlling_ = !c.controlling;
      nominating_ = -1;
      if (switched) recheck(now, -1);
      p.state = PairState::Waiting;
      triggerCheck(c.pair);
      return;
    }
    if (!c.keepalive) {
      p.state = PairState::Failed;
      p.valid = false;
    }
    if (nominating_ == c.pair) nominating_ = -1;
    return;
  }
  auto mappedRes = m.XorAddress(stun::XOR_MAPPED_ADDRESS);
  if (!mappedRes) {
    if (!c.keepalive) p.state = PairState::Failed;
    if (nominating_ == c.pair) nominating_ = -1;
    return drop(fmt::format("answer from {} without XOR-MAPPED-ADDRESS", from.String()), &CoreStats::malformed);
  }
  const AddrPort mapped = unmapped(*mappedRes);
  int valid = c.pair;
  if (!c.keepalive && p.state != PairState::Failed) {
    p.state = PairState::Succeeded;
    unfreeze(p.foundation);
    const Local& base = locals_[p.local];
    if (mapped != base.addr) {
      // The peer saw us at another address: a local candidate that has it,
      // or a new peer-reflexive one on the same base.
      int local = -1;
      for (int i = 0; i < static_cast<int>(locals_.size()); ++i) {
        const Local& l = locals_[i];
        if (l.addr == mapped && l.socket == base.socket && l.relay == base.relay) local = i;
      }
      if (local < 0 && reflexiveLocals_ >= cfg_.maxPeerReflexive) {
        drop(fmt::format("mapped address {} beyond the limit of {} peer-reflexive candidates", mapped.String(),
                         cfg_.maxPeerReflexive),
             &CoreStats::refused);
      } else if (local < 0 && pairs_.size() >= cfg_.maxPairs) {
        drop(fmt::format("mapped address {}: no room for its pair", mapped.String()), &CoreStats::refused);
      } else if (local < 0) {
        ++reflexiveLocals_;
        Local l;
        l.localPref = base.localPref;
        l.cand = MakeCandidate(CandidateType::PeerReflexive, mapped, std::nullopt, base.localPref);
        l.cand.priority = c.priority;
        l.addr = mapped;
        l.socket = base.socket;
        l.relay = base.relay;
        local = addLocal(std::move(l));
      }
      valid = local < 0 ? -1 : addPair(now, local, pairs_[c.pair].remote, false);
      if (valid < 0) {
        // The check worked but its valid pair is not kept.
        if (nominating_ == c.pair) nominating_ = -1;
        return;
      }
    }
    Pair& v = pairs_[valid];
    v.valid = true;
    v.state = PairState::Succeeded;
    if (c.useCandidate && controlling_) v.nominated = true;
    if (!controlling_ && pairs_[c.pair].nominateOnSuccess) v.nominated = true;
    if (nominating_ == c.pair) nominating_ = -1;
    if (v.nominated) select(now, valid);
  }
  if (selected_ >= 0 && (selected_ == valid || selected_ == c.pair)) events_.push_back(EvRTT{now - c.lastSent});
}

void AgentCore::runChecks(MonoTime now) {
  if (!canCheck() || now < nextCheck_) return;
  nextCheck_ = now + cfg_.timings.checkInterval;
  while (!triggered_.empty()) {
    const int pair = triggered_.front();
    triggered_.pop_front();
    if (pairs_[pair].state == PairState::Waiting || pairs_[pair].state == PairState::Frozen) {
      sendCheck(now, pair, false, false);
      return;
    }
  }
  if (state_ != ConnectionState::Checking) return;
  auto pick = [&](PairState s) {
    int best = -1;
    for (int i = 0; i < static_cast<int>(pairs_.size()); ++i) {
      if (pairs_[i].checkable && pairs_[i].state == s && (best < 0 || pairPriority(i) > pairPriority(best))) best = i;
    }
    return best;
  };
  int next = pick(PairState::Waiting);
  if (next < 0) {
    // No waiting pair: wake the best frozen pair whose foundation is idle.
    for (int i = 0; i < static_cast<int>(pairs_.size()); ++i) {
      const Pair& f = pairs_[i];
      if (!f.checkable || f.state != PairState::Frozen) continue;
      const bool busy = std::any_of(pairs_.begin(), pairs_.end(), [&](const Pair& q) {
        return q.foundation == f.foundation && (q.state == PairState::Waiting || q.state == PairState::InProgress);
      });
      if (!busy && (next < 0 || pairPriority(i) > pairPriority(next))) next = i;
    }
  }
  if (next >= 0) sendCheck(now, next, false, false);
}

void AgentCore::HandleTimeout(MonoTime now) {
  lastDrop_.clear();
  if (state_ == ConnectionState::Closed) return;

  for (SrflxJob& j : srflx_) {
    if (j.done) continue;
    if (now >= j.deadline) {
      j.done = true;
      lastDrop_ = fmt::format("no answer from STUN server {}", j.server.String());
      continue;
    }
    if (now >= j.next && !j.shared) {
      transmits_.push_back(Transmit{j.socket, j.server, j.bytes});
      j.next = now + std::chrono::milliseconds(500) * (int64_t{1} << std::min(j.sends++, 6));
    }
  }
  for (int i = 0; i < static_cast<int>(relays_.size()); ++i) {
    Relay& r = relays_[i];
    if (!r.done && now >= r.deadline) {
      // Gathering goes on without it; the client runs until the server
      // answers or its request times out, so a late grant is given back.
      r.done = true;
      lastDrop_ = fmt::format("no allocation from TURN server {}", r.server.String());
    }
    if (auto t = r.client->NextTimeout(); t && *t <= now) r.client->HandleTimeout(now);
    drainRelay(now, i);
  }
  maybeGatheringDone();

  if (state_ == ConnectionState::Failed) return;

  // Retransmissions and expiry of checks.
  std::vector<stun::TransactionID> expired;
  for (auto& [id, c] : checks_) {
    if (c.next > now) continue;
    if (!c.keepalive && !c.cancelled && c.sends < cfg_.timings.maxBindingRequests) {
      sendFrom(pairs_[c.pair].local, remotes_[pairs_[c.pair].remote].addr, c.bytes);
      ++c.sends;
      c.lastSent = now;
      c.next = now + cfg_.timings.checkRto;
    } else {
      expired.push_back(id);
    }
  }
  for (const auto& id : expired) {
    const Check c = std::move(checks_[id]);
    checks_.erase(id);
    if (c.keepalive || c.cancelled) continue;
    Pair& p = pairs_[c.pair];
    if (p.state == PairState::InProgress) p.state = PairState::Failed;
    if (nominating_ == c.pair) {
      nominating_ = -1;
      p.valid = false;
    }
  }

  runChecks(now);

  if (state_ == ConnectionState::Checking) {
    if (now - checksRenewed_ >= cfg_.timings.disconnectedTimeout + cfg_.timings.failedTimeout) {
      setState(ConnectionState::Failed);
      checks_.clear();
      triggered_.clear();
      return;
    }
    // Regular nomination by the controlling side.
    if (controlling_ && selected_ < 0 && nominating_ < 0) {
      const int best = bestValidPair();
      if (best >= 0 && now - checkingSince_ >= acceptanceWait(best)) {
        nominating_ = best;
        sendCheck(now, best, true, false);
      }
    }
    return;
  }

  if (selected_ >= 0 && (state_ == ConnectionState::Connected || state_ == ConnectionState::Disconnected)) {
    const Duration silence = now - lastReceived_;
    if (silence >= cfg_.timings.disconnectedTimeout + cfg_.timings.failedTimeout) {
      setState(ConnectionState::Failed);
      checks_.clear();
      triggered_.clear();
      return;
    }
    setState(silence >= cfg_.timings.disconnectedTimeout ? ConnectionState::Disconnected : ConnectionState::Connected);
    if (now >= nextKeepalive_) {
      nextKeepalive_ = now + cfg_.timings.keepaliveInterval;
      sendCheck(now, selected_, false, true);
    }
  }
}

std::optional<MonoTime> AgentCore::NextTimeout() const {
  if (state_ == ConnectionState::Closed) return std::nullopt;
  std::optional<MonoTime> next;
  auto take = [&](MonoTime t) {
    if (!next || t < *next) next = t;
  };
  for (const SrflxJob& j : srflx_) {
    if (!j.done) take(std::min(j.next, j.deadline));
  }
  for (const Relay& r : relays_) {
    if (!r.done) take(r.deadline);
    if (auto t = r.client->NextTimeout()) take(*t);
  }
  if (state_ == ConnectionState::Failed || state_ == ConnectionState::New) return next;
  for (const auto& [id, c] : checks_) take(c.next);
  if (canCheck()) {
    const bool work =
        !triggered_.empty() ||
        (state_ == ConnectionState::Checking && std::any_of(pairs_.begin(), pairs_.end(), [](const Pair& p) {
           return p.checkable && (p.state == PairState::Waiting || p.state == PairState::Frozen);
         }));
    if (work) take(nextCheck_);
  }
  if (state_ == ConnectionState::Checking) {
    take(checksRenewed_ + cfg_.timings.disconnectedTimeout + cfg_.timings.failedTimeout);
    if (controlling_ && selected_ < 0 && nominating_ < 0) {
      if (const int best = bestValidPair(); best >= 0) take(checkingSince_ + acceptanceWait(best));
    }
  } else if (selected_ >= 0) {
    take(nextKeepalive_);
    take(lastReceived_ + cfg_.timings.disconnectedTimeout +
         (state_ == ConnectionState::Disconnected ? cfg_.timings.failedTimeout : Duration(0)));
  }
  return next;
}

// ---------------------------------------------------------------------------
// Data, the end, views

Result<void> AgentCore::SendData(MonoTime now, std::span<const uint8_t> data) {
  (void)now;
  if (state_ == ConnectionState::Closed) return Fail("the ICE agent is closed");
  if (selected_ < 0) return Fail("no selected candidate pair");
  const Pair& p = pairs_[selected_];
  const Local& l = locals_[p.local];
  if (l.relay < 0) {
    transmits_.push_back(Transmit{l.socket, remotes_[p.remote].addr, std::vector<uint8_t>(data.begin(), data.end())});
    return {};
  }
  if (auto res = relays_[l.relay].client->SendTo(remotes_[p.remote].addr, data); !res) return res;
  flushRelay(l.relay);
  return {};
}

void AgentCore::GiveUp() {
  if (state_ == ConnectionState::Closed || state_ == ConnectionState::Connected) return;
  setState(ConnectionState::Failed);
  checks_.clear();
  triggered_.clear();
}

void AgentCore::Close(MonoTime now) {
  if (state_ == ConnectionState::Closed) return;
  for (Relay& r : relays_) {
    r.client->Close(now);
    while (auto b = r.client->PollTransmit()) transmits_.push_back(Transmit{r.socket, r.server, std::move(*b)});
  }
  checks_.clear();
  triggered_.clear();
  ++routeEpoch_;
  setState(ConnectionState::Closed);
}

std::optional<AgentCore::RelayRoute> AgentCore::SelectedRelayRoute() const {
  if (selected_ < 0 || state_ == ConnectionState::Closed) return std::nullopt;
  const Pair& p = pairs_[selected_];
  const Local& l = locals_[p.local];
  if (l.relay < 0) return std::nullopt;
  const Relay& r = relays_[l.relay];
  const AddrPort& peer = remotes_[p.remote].addr;
  if (r.client->GetState() != turn::State::Allocated) return std::nullopt;
  const uint16_t channel = r.client->BoundChannel(peer);
  if (channel == 0 && !r.client->HasPermission(peer.Addr())) return std::nullopt;
  return RelayRoute{r.socket, r.server, peer, channel, r.client->PadsFrames()};
}

std::optional<CandidatePair> AgentCore::SelectedPair() const {
  if (selected_ < 0) return std::nullopt;
  const Pair& p = pairs_[selected_];
  return CandidatePair{locals_[p.local].cand, remotes_[p.remote].cand};
}

std::vector<Candidate> AgentCore::LocalCandidates() const {
  std::vector<Candidate> out;
  for (const Local& l : locals_) {
    if (l.announced) out.push_back(l.cand);
  }
  return out;
}

}  // namespace vl::ice
