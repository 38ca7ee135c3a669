/*
 * Keeps a peer's real connection closed until it is wanted. A watched peer gets a loopback UDP
 * socket as its WireGuard endpoint; the first packet there closes the socket, marks the peer
 * active and opens its connection, and an idle check later closes it and sets the watch again.
 * Manager decides under peersMu_ but only queues the outside calls, which makeEffects then makes
 * in order on the strand with the lock released. WakeManager owns the sockets and IdleManager
 * compares last activity with a threshold. Start arms the idle check, and Close ends everything
 * for good.
 */
#include "agent/ondemand/ondemand.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <utility>

#include <fmt/format.h>

#include "platform/core/text.h"
#include "platform/envnames/envnames.h"
#include "platform/logging/logging.h"

namespace vl::ondemand {

// ---------------------------------------------------------------------------
// Switches and versions

Duration ValidIdleThreshold(std::optional<Duration> given, Duration minimum) {
  // No value given falls back to the default without a word, while one below the minimum also logs
  // a warning. A value equal to the minimum is accepted.
  Duration t = kDefaultIdleThreshold;
  if (given && *given >= minimum) {
    t = *given;
  } else if (given) {
    logging::Warn("idle threshold is not valid (idle threshold {} is below the minimum {}), using {}",
                  FormatDuration(*given), FormatDuration(minimum), FormatDuration(kDefaultIdleThreshold));
  }
  logging::Info("idle threshold set to {}", FormatDuration(t));
  return t;
}

namespace {

// Strict three-part parse: "0.45.1+abc" loses its suffix and gives {0, 45, 1}. "0.45" has too few
// parts and "0.045.1" has a leading zero, so both give nullopt.
std::optional<std::array<uint64_t, 3>> parseVersion(std::string_view v) {
  if (auto plus = v.find('+'); plus != std::string_view::npos) v = v.substr(0, plus);
  std::array<uint64_t, 3> parts{};
  for (size_t i = 0; i < 3; ++i) {
    const auto dot = v.find('.');
    std::string_view part = i < 2 ? v.substr(0, dot) : v;
    if ((i < 2 && dot == std::string_view::npos) || part.empty() || (part.size() > 1 && part[0] == '0')) {
      return std::nullopt;
    }
    // from_chars stops at the first character that is not a digit and still reports success, so
    // the end pointer must be compared too. A number too large for 64 bits comes back as an error.
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), parts[i]);
    if (ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
    if (i < 2) v = v.substr(dot + 1);
  }
  return parts;
}

}  // namespace

// "v0.45.0-rc1" becomes "0.45.0" and passes, so a pre-release counts as its release. A string with
// no dot, the empty one included, is refused unless it is exactly "development".
bool IsSupported(std::string_view release) {
  if (release == "development") return true;
  if (release.find('.') == std::string_view::npos) return false;
  if (!release.empty() && (release[0] == 'v' || release[0] == 'a')) release.remove_prefix(1);
  if (auto dash = release.find('-'); dash != std::string_view::npos) release = release.substr(0, dash);
  auto v = parseVersion(release);
  // Arrays compare part by part from the left, so {1, 0, 0} passes although its middle number is
  // below 45, and {0, 44, 9} does not.
  return v && *v >= std::array<uint64_t, 3>{0, 45, 0};
}

// Unset and empty both mean off, with no warning. Spellings must match exactly: "tRUE" or "yes"
// warns and counts as off.
bool IsLazyConnEnabledByEnv() {
  auto v = envnames::Lookup("VL_ON_DEMAND");
  if (!v || v->empty()) return false;
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (*v == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (*v == f) return false;
  }
  logging::Warn("could not parse VL_ON_DEMAND: strconv.ParseBool: parsing {}: invalid syntax", Quote(*v));
  return false;
}

// ---------------------------------------------------------------------------
// Listener

Listener::Listener(WGIface& iface, Peer peer) : iface_(iface), peer_(std::move(peer)) {}

// Opens the socket, points the peer's WireGuard endpoint at it, then starts the watch. finished_
// tells at each step whether a failure must also take the peer out of WireGuard.
Result<std::shared_ptr<Listener>> Listener::New(WGIface& iface, const Peer& peer, Executor& strand,
                                                std::function<void()> onWake, Poller* poller) {
  auto l = std::make_shared<Listener>(iface, peer);
  l->onWake_ = std::move(onWake);
  // Nothing to take out of WireGuard until its endpoint is set.
  l->finished_ = true;
  auto fail = [](const Error& err) {
    logging::Error("could not open activity listener on 127.0.0.1:0: {}", err.Message());
    return Fail(Error(fmt::format("open activity listener: {}", err.Message())));
  };
  l->fd_ = Fd(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!l->fd_.Valid()) return fail(Error::FromErrno(errno, "socket"));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  // The port stays 0 from the zeroed struct, so the kernel picks a free one, and getsockname
  // writes it back into sa. Binding to loopback keeps the socket reachable from this host only.
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(sa);
  if (::bind(l->fd_.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 ||
      ::getsockname(l->fd_.Get(), reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    return fail(Error::FromErrno(errno, "bind"));
  }
  l->endpoint_ = AddrPort(*IPAddr::Parse("127.0.0.1"), ntohs(sa.sin_port));
  logging::Debug("opening on-demand endpoint {}", l->endpoint_.String());
  // A failed change may have set part of it: it is taken out again.
  l->finished_ = false;
  // On failure the return drops the listener, and its destructor runs Close, which removes the
  // peer because finished_ is now false.
  if (auto r = iface.UpdatePeer(peer.PublicKey, peer.AllowedIPs, Duration(0), l->endpoint_); !r) return Fail(r.error());
  // The first readiness report is posted to the strand this runs on, so it
  // finds the watch set.
  auto watch = (poller ? *poller : Poller::Shared())
                   .Watch(l->fd_.Get(), strand, [w = std::weak_ptr<Listener>(l)](uint32_t) {
                     if (auto self = w.lock()) self->onReadable();
                   });
  if (!watch) {
    l->finish();
    return fail(watch.error());
  }
  l->watch_ = std::move(*watch);
  logging::Info("watching for traffic on {}", l->endpoint_.String());
  return l;
}

Listener::~Listener() { Close(); }

// Reads until one packet with content arrives, then closes the socket and reports the wake. Empty
// packets are skipped, and with nothing left to read the listener goes on waiting.
void Listener::onReadable() {
  if (finished_) return;
  for (;;) {
    uint8_t byte;
    sockaddr_storage from{};
    socklen_t len = sizeof(from);
    // One byte is enough, since only the arrival matters: a datagram socket discards the rest of
    // the packet.
    const ssize_t n = ::recvfrom(fd_.Get(), &byte, 1, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      watch_.Rearm();
      return;
    }
    // A real read error also leaves the loop and wakes the peer, so it gets its connection instead
    // of staying behind a socket that no longer reads.
    if (n < 0) {
      logging::Error("read from traffic watcher: {}", Error::FromErrno(errno).Message());
    } else if (n == 0) {
      // On a datagram socket zero bytes means an empty packet, not the end of a stream, so reading
      // goes on.
      logging::Warn("ignoring short packet (0 bytes) from {}", FromSockaddr(from, len, ZoneForm::Index).String());
      continue;
    } else {
      logging::Info("traffic seen, waking peer {}", peer_.PublicKey);
    }
    break;
  }
  finish();
  if (onWake_) onWake_();
}

// The loopback endpoint goes before the real connection configures the peer.
// Marked first, so that a close from inside the tunnel call finds it done.
void Listener::finish() {
  if (std::exchange(finished_, true)) return;
  watch_.Cancel();
  logging::Debug("closing on-demand endpoint {}", endpoint_.String());
  // A failure here is only logged, and the socket is closed all the same.
  if (auto r = iface_.RemovePeer(peer_.PublicKey); !r) logging::Error("close on-demand endpoint: {}", r.error().Message());
  fd_.Reset();
}

// Stops the listener without calling onWake_, so closing a watch does not open the peer's
// connection. Calls after the first do nothing.
void Listener::Close() {
  if (finished_) return;
  logging::Info("stopping traffic watcher on {}", endpoint_.String());
  finish();
}

// ---------------------------------------------------------------------------
// WakeManager

WakeManager::WakeManager(WGIface& iface, std::function<void(ConnID)> onActivity, Executor& strand, Poller* poller)
    : iface_(iface), onActivity_(std::move(onActivity)), strand_(strand), poller_(poller) {}

WakeManager::~WakeManager() { Close(); }

// No lock is taken in this class: Manager calls it from effects on its strand, and from Close once
// the strand is closed. A second call for the same id reports success and keeps the first
// listener.
Result<void> WakeManager::MonitorPeerActivity(const Peer& peer) {
  const ConnID id = peer.PeerConnID;
  if (closed_) return Fail("the wake manager is closed");
  if (listeners_.contains(id)) {
    logging::Warn("peer {} already has an activity listener", peer.PublicKey);
    return {};
  }
  // The number ties the callback to this one listener. If it is stopped and another is opened for
  // the same id, a late wake from the first carries the old number and is ignored.
  const uint64_t gen = ++nextGen_;
  auto made = Listener::New(
      iface_, peer, strand_, [this, id, gen] { woke(id, gen); }, poller_);
  if (!made) return Fail(made.error());
  // The tunnel call may have led to a close (from the tunnel itself): then
  // this listener stops at once.
  if (closed_ || listeners_.contains(id)) {
    (*made)->Close();
    return {};
  }
  listeners_[id] = Slot{std::move(*made), gen};
  return {};
}

// After the listener finished: report once, unless the listener was stopped
// or replaced meanwhile.
void WakeManager::woke(ConnID id, uint64_t gen) {
  auto it = listeners_.find(id);
  if (closed_ || it == listeners_.end() || it->second.gen != gen) return;
  // Its read is still running: it holds its own reference.
  listeners_.erase(it);
  onActivity_(id);
}

void WakeManager::RemovePeer(ConnID id) {
  auto it = listeners_.find(id);
  if (it == listeners_.end()) return;
  // Taken out of the map before closing, since the tunnel call inside Close may lead back here. An
  // id without a listener, such as one that has just woken, is ignored.
  auto gone = std::move(it->second.listener);
  listeners_.erase(it);
  logging::Debug("closing activity listener");
  gone->Close();
}

void WakeManager::Close() {
  // Set before the listeners close, so a MonitorPeerActivity call made from inside one of those
  // closes is refused.
  closed_ = true;
  // Taken out first: a tunnel call may lead back here.
  auto gone = std::exchange(listeners_, {});
  for (auto& [_, slot] : gone) slot.listener->Close();
}

// ---------------------------------------------------------------------------
// IdleManager

IdleManager::IdleManager(WGIface& iface, std::optional<Duration> threshold, Clock* clock, Duration minimum)
    : iface_(iface), clock_(clock ? *clock : SystemClock::Get()), threshold_(ValidIdleThreshold(threshold, minimum)) {}

void IdleManager::AddPeer(const Peer& peer) {
  std::lock_guard l(mu_);
  // emplace keeps an existing entry, so adding a key twice leaves the first Peer in place and logs
  // nothing.
  if (interested_.emplace(peer.PublicKey, peer).second) logging::Info("watching peer {} for idle time", peer.PublicKey);
}

void IdleManager::RemovePeer(const std::string& key) {
  std::lock_guard l(mu_);
  if (interested_.erase(key) > 0) logging::Debug("stop watching peer {} for idle time", key);
}

// Returns the watched keys that have been quiet for longer than the threshold. A peer missing from
// the WireGuard stats is not reported, since nothing shows how long it has been quiet.
std::set<std::string> IdleManager::Check() {
  // Read before the clock and before mu_ is taken, so the tunnel query does not hold up AddPeer
  // and RemovePeer.
  const auto last = iface_.LastActivities();
  const MonoTime now = clock_.Now();
  std::set<std::string> idle;
  std::lock_guard l(mu_);
  for (const auto& [key, _] : interested_) {
    auto it = last.find(key);
    if (it == last.end()) {
      logging::Warn("peer {} missing from WireGuard stats", key);
      continue;
    }
    const Duration quiet = now - it->second;
    // Strictly greater: with a threshold of 15 minutes, a peer quiet for exactly 15 minutes is not
    // idle yet.
    if (quiet > threshold_) {
      logging::Info("peer {} idle for {}", key, FormatDuration(quiet));
      idle.insert(key);
    }
  }
  return idle;
}

}  // namespace vl::ondemand

// ---------------------------------------------------------------------------
// Manager

namespace vl::ondemand {

Manager::Manager(std::optional<Duration> idleThreshold, Deps deps)
    : deps_(std::move(deps)),
      clock_(deps_.clock ? *deps_.clock : SystemClock::Get()),
      strand_(std::make_shared<Strand>(deps_.executor ? *deps_.executor : WorkerPool::Shared())) {
  logging::Info("starting on demand connections");
  wake_ = std::make_unique<WakeManager>(
      *deps_.iface,
      [this](ConnID id) {
        // Posted, not run in place, because this is called from inside the listener's own read.
        // The decision then gets a strand handler of its own, which also makes its effects.
        strand_->Post([this, id] {
          onActivity(id);
          makeEffects();
        });
      },
      *strand_, deps_.poller);
  // Without a userspace bind idle_ stays null. The other methods test for that, and peers are then
  // not closed for being idle.
  if (deps_.iface->IsUserspaceBind()) {
    idle_ = std::make_unique<IdleManager>(*deps_.iface, idleThreshold, &clock_, deps_.timings.minIdleThreshold);
  } else {
    logging::Warn("idle tracking is off in kernel mode, the remote peer closes idle links");
  }
}

Manager::~Manager() {
  ctxWatch_.Release();
  Close();
  strand_->Close();
}

// The timer is armed on the strand, where its handler sets it again. The end of the context posts
// Close to the same strand, so Close must also work when called from a strand handler.
void Manager::Start(const Context& ctx) {
  strand_->Post([this] { armIdleCheck(); });
  ctxWatch_ = ctx.OnDone([this] { strand_->Post([this] { Close(); }); });
}

// On the strand. A Close that comes after the check stops the timer once
// the strand is closed, so after this handler.
void Manager::armIdleCheck() {
  if (!idle_) return;
  {
    std::lock_guard l(peersMu_);
    if (closed_) return;
  }
  // Fires once and is set again after the check and its effects are done, so two checks cannot
  // overlap.
  idleTimer_ = clock_.PostAfter(deps_.timings.idleCheck, *strand_, [this] {
    checkIdle();
    makeEffects();
    armIdleCheck();
  });
}

void Manager::Close() {
  bool first = false;
  {
    std::lock_guard l(peersMu_);
    first = !std::exchange(closed_, true);
    // Decided but not yet made: dropped, nothing is opened or closed any more.
    effects_.clear();
    byKey_.clear();
    byConn_.clear();
    {
      // Taken while peersMu_ is held, the same order as in the callers of groupMembersOf. Taking
      // the two the other way round could deadlock.
      std::unique_lock g(groupsMu_);
      groupsOf_.clear();
      membersOf_.clear();
    }
  }
  // Once the handler running on the strand has ended (at once from that
  // handler), nothing runs there any more: what lives on it is this call's.
  // A second call waits here for a first one running on the strand.
  strand_->Close();
  if (!first) return;
  idleTimer_.Stop();
  // The listeners' WireGuard peers go with no lock held.
  wake_->Close();
  logging::Info("on demand connection manager stopped");
}

// Call with peersMu_ held, after queueing. When draining_ is set, a makeEffects is already posted
// or running and will take the new effects, so nothing more is posted.
void Manager::apply() {
  if (closed_ || effects_.empty() || draining_) return;
  draining_ = true;
  strand_->Post([this] { makeEffects(); });
}

// Runs the queue front to back and drops the lock around each effect, because effects call the
// tunnel and the connection store, which may call back into the manager.
void Manager::makeEffects() {
  std::unique_lock l(peersMu_);
  // Also set when a strand handler makes its own effects at once: a call
  // back into the manager from an effect then posts nothing.
  draining_ = true;
  while (!effects_.empty()) {
    auto effect = std::move(effects_.front());
    effects_.pop_front();
    l.unlock();
    // A call back into the manager from here queues its effects behind
    // this one's and returns; this loop makes them next.
    effect();
    // Destroys what the effect captured while the lock is still released.
    effect = nullptr;
    l.lock();
  }
  draining_ = false;
}

// Call with peersMu_ held. Queue order matters: callers queue the removal of a listener before the
// opening of its connection.
void Manager::queue(std::function<void()> effect) {
  if (closed_) return;
  effects_.push_back(std::move(effect));
}

void Manager::open(const std::vector<std::string>& keys) {
  if (keys.empty() || !deps_.open) return;
  queue([this, keys] { deps_.open(keys); });
}

// Queues the removal of the listener, so callers queue open only after this. When the listener
// itself reported the traffic it is already gone, and the queued removal finds nothing.
void Manager::markActive(Tracked& t) {
  if (t.mode == Mode::Active) return;
  t.mode = Mode::Active;
  queue([this, id = t.peer.PeerConnID] { wake_->RemovePeer(id); });
  if (idle_) idle_->AddPeer(t.peer);
}

// The mode turns to Watched at once, but the listener comes back only when the store reports the
// close done and watchAgain runs. idleNotice only picks which store call is made.
void Manager::closeThenWatch(Tracked& t, bool idleNotice) {
  t.mode = Mode::Watched;
  if (idle_) idle_->RemovePeer(t.peer.PublicKey);
  // The listener's WireGuard peer is set only after the connection has
  // removed its own, which it does on its strand after Close returns. An
  // earlier close that reports late (the peer woke and was closed again
  // meanwhile) arms nothing: the later close would remove its peer.
  t.closeGen = ++nextCloseGen_;
  // The store may keep this callback for longer than the manager lives. Once the strand is gone
  // the weak pointer gives nothing, and this is not touched.
  auto closed = [w = std::weak_ptr<Strand>(strand_), this, id = t.peer.PeerConnID, gen = t.closeGen] {
    if (auto s = w.lock()) {
      s->Post([this, id, gen] {
        watchAgain(id, gen);
        makeEffects();
      });
    }
  };
  queue([this, key = t.peer.PublicKey, idleNotice, closed = std::move(closed)]() mutable {
    if (idleNotice) {
      deps_.store->PeerConnIdle(key, std::move(closed));
    } else {
      deps_.store->PeerConnClose(key, std::move(closed));
    }
  });
}

// The listener is opened later, as an effect, so a failure cannot reach the caller of AddPeer and
// is dealt with here.
void Manager::monitor(const Peer& peer) {
  queue([this, peer] {
    auto r = wake_->MonitorPeerActivity(peer);
    if (r) return;
    // A peer that cannot be watched is not tracked: it is opened instead.
    std::unique_lock l(peersMu_);
    auto k = byKey_.find(peer.PublicKey);
    // The lock was free during the tunnel call, so the peer may have been removed, added again
    // under another id, or woken.
    if (k == byKey_.end() || k->second != peer.PeerConnID || byConn_.at(k->second).mode != Mode::Watched) {
      // Opened or forgotten meanwhile: no watch is needed any more.
      logging::Debug("start traffic watcher: {}", r.error().Message());
      return;
    }
    byConn_.erase(k->second);
    byKey_.erase(k);
    logging::Error("cannot watch peer {}, opening its connection: {}", peer.PublicKey, r.error().Message());
    open({peer.PublicKey});
    // This runs inside the makeEffects loop with draining_ set, so nothing is posted here: the
    // loop makes the open next.
    apply();
  });
}

void Manager::watchAgain(ConnID id, uint64_t closeGen) {
  std::lock_guard l(peersMu_);
  if (closed_) return;
  auto it = byConn_.find(id);
  // Arms nothing if the peer was forgotten, was woken, or was closed again since this close began.
  if (it == byConn_.end() || it->second.mode != Mode::Watched || it->second.closeGen != closeGen) return;
  logging::Info("watching peer {} for traffic", it->second.peer.PublicKey);
  monitor(it->second.peer);
}

// The peer itself is left out, but one that shares two groups with it is listed twice, so callers
// must cope with repeats.
std::vector<std::string> Manager::groupMembersOf(const std::string& key) {
  std::shared_lock g(groupsMu_);
  std::vector<std::string> members;
  auto it = groupsOf_.find(key);
  if (it == groupsOf_.end()) return members;
  for (const auto& group : it->second) {
    // Both maps are rebuilt together, so a group named in groupsOf_ is present in membersOf_ and
    // [] inserts nothing under the shared lock.
    for (const auto& m : membersOf_[group]) {
      if (m != key) members.push_back(m);
    }
  }
  return members;
}

// Marks the watched members active and returns them for the caller to open. It goes one step only:
// if A and B share a group and B and C another, waking A wakes B but not C.
std::vector<std::string> Manager::wakeGroupOf(const std::string& key) {
  const auto members = groupMembersOf(key);
  std::vector<std::string> woken;
  if (members.empty()) {
    logging::Debug("peer {} has no HA group", key);
    return woken;
  }
  for (const auto& m : members) {
    auto k = byKey_.find(m);
    if (k == byKey_.end()) continue;
    Tracked& t = byConn_.at(k->second);
    // Also skips a member listed twice, since its first turn has already made it Active.
    if (t.mode != Mode::Watched) continue;
    markActive(t);
    logging::Info("connecting peer {} with its HA group (started by {})", m, key);
    woken.push_back(m);
  }
  if (!woken.empty()) logging::Info("woke {} more peers sharing HA groups with {}", woken.size(), key);
  return woken;
}

// Members in the same idle report do not count as active. Without that, two idle peers of one
// group would keep each other up for good.
bool Manager::groupKeepsAwake(const std::string& key, const std::set<std::string>& report) {
  for (const auto& m : groupMembersOf(key)) {
    if (report.contains(m)) continue;
    auto k = byKey_.find(m);
    if (k != byKey_.end() && byConn_.at(k->second).mode == Mode::Active) return true;
  }
  return false;
}

// Returns true only when the peer is on the always-on list and is therefore not tracked here. A
// tracked peer gives false, whether it is new or already known.
Result<bool> Manager::AddPeer(const Peer& peer) {
  std::lock_guard l(peersMu_);
  logging::Debug("tracking peer {} for on-demand connect", peer.PublicKey);
  if (pinned_.contains(peer.PublicKey)) return true;
  if (byKey_.contains(peer.PublicKey)) {
    logging::Warn("peer {} is already tracked", peer.PublicKey);
    return false;
  }
  if (closed_) return Fail("the wake manager is closed");
  byKey_[peer.PublicKey] = peer.PeerConnID;
  Tracked& t = byConn_[peer.PeerConnID] = Tracked{peer, Mode::Watched};
  // If a group member is active, the queue ends up as watch, stop watching, open, so the loopback
  // endpoint is gone before the connection opens.
  monitor(peer);
  for (const auto& m : groupMembersOf(peer.PublicKey)) {
    auto k = byKey_.find(m);
    if (k == byKey_.end() || byConn_.at(k->second).mode != Mode::Active) continue;
    logging::Info("connecting new peer {} because its HA group is active", peer.PublicKey);
    markActive(t);
    open({peer.PublicKey});
    // One active member is enough; going on would queue the same open again.
    break;
  }
  apply();
  return false;
}

// For a peer whose connection is taken to be up already: it starts as Active, with no listener and
// no open queued, and goes straight under idle tracking. Call with peersMu_ held.
void Manager::trackConnected(const Peer& peer) {
  if (byKey_.contains(peer.PublicKey)) {
    logging::Warn("peer {} is already tracked", peer.PublicKey);
    return;
  }
  byKey_[peer.PublicKey] = peer.PeerConnID;
  byConn_[peer.PeerConnID] = Tracked{peer, Mode::Active};
  if (idle_) idle_->AddPeer(peer);
}

void Manager::AddActivePeers(const std::vector<Peer>& peers) {
  std::lock_guard l(peersMu_);
  for (const auto& p : peers) trackConnected(p);
}

// Drops the records and queues the listener's removal, but does not close a connection that is up.
// byKey_ and byConn_ must change together, as other methods use at() on the pair.
void Manager::forget(const std::string& key) {
  auto k = byKey_.find(key);
  if (k == byKey_.end()) return;
  logging::Info("no longer tracking peer {} for on-demand connect", key);
  if (idle_) idle_->RemovePeer(key);
  queue([this, id = k->second] { wake_->RemovePeer(id); });
  byConn_.erase(k->second);
  byKey_.erase(k);
}

// The list replaces the old one in full. With A and B pinned, a call with B and C forgets and
// opens C, leaves B alone, and tracks A again as active. Repeated keys collapse, and the last one
// counts.
std::vector<std::string> Manager::ExcludePeer(const std::vector<Peer>& peers) {
  std::lock_guard l(peersMu_);
  std::map<std::string, Peer> next;
  for (const auto& p : peers) {
    logging::Info("peer {} added to the always on list", p.PublicKey);
    next[p.PublicKey] = p;
  }
  std::vector<std::string> added;
  for (const auto& [key, _] : next) {
    if (pinned_.contains(key)) continue;
    added.push_back(key);
    logging::Info("peer {} now kept always connected", key);
    forget(key);
  }
  for (const auto& [key, p] : pinned_) {
    if (next.contains(key)) continue;
    logging::Info("peer {} no longer kept always connected", key);
    trackConnected(p);
  }
  pinned_ = std::move(next);
  // Each after its listener is gone.
  open(added);
  apply();
  return added;
}

void Manager::RemovePeer(const std::string& key) {
  std::lock_guard l(peersMu_);
  forget(key);
  apply();
}

// True only if this call woke the peer: an unknown one, or one already active, gives false.
bool Manager::ActivatePeer(const std::string& key) {
  std::lock_guard l(peersMu_);
  auto k = byKey_.find(key);
  if (k == byKey_.end()) return false;
  Tracked& t = byConn_.at(k->second);
  if (t.mode != Mode::Watched) return false;
  logging::Info("remote side asked to connect, waking idle peer {}", key);
  markActive(t);
  // The group members first, then the peer itself.
  auto toOpen = wakeGroupOf(key);
  toOpen.push_back(key);
  open(toOpen);
  apply();
  return true;
}

bool Manager::DeactivatePeer(ConnID id) {
  std::lock_guard l(peersMu_);
  auto it = byConn_.find(id);
  if (it == byConn_.end()) return false;
  // A peer that is already watched has nothing to close, and this still counts as success. Only an
  // unknown id gives false.
  if (it->second.mode != Mode::Active) return true;
  closeThenWatch(it->second, false);
  apply();
  return true;
}

void Manager::onActivity(ConnID id) {
  std::lock_guard l(peersMu_);
  if (closed_) return;
  auto it = byConn_.find(id);
  if (it == byConn_.end()) {
    logging::Error("no peer for connection {}", fmt::ptr(id));
    return;
  }
  Tracked& t = it->second;
  // Possible when ActivatePeer or a group member woke the peer between the listener's read and
  // this handler.
  if (t.mode == Mode::Active) {
    logging::Warn("dropping traffic event for untracked peer {}", t.peer.PublicKey);
    return;
  }
  logging::Info("peer {} has traffic, connecting", t.peer.PublicKey);
  markActive(t);
  // The group members first, then the peer itself.
  auto toOpen = wakeGroupOf(t.peer.PublicKey);
  toOpen.push_back(t.peer.PublicKey);
  open(toOpen);
}

void Manager::checkIdle() {
  if (!idle_) return;
  // Done before peersMu_ is taken, so the tunnel is not queried under it. The report may be out of
  // date by then, and each key is looked up again below.
  const auto report = idle_->Check();
  if (report.empty()) return;
  std::lock_guard l(peersMu_);
  if (closed_) return;
  for (const auto& key : report) {
    auto k = byKey_.find(key);
    if (k == byKey_.end()) {
      logging::Error("no peer with key {}", key);
      continue;
    }
    Tracked& t = byConn_.at(k->second);
    if (t.mode != Mode::Active) {
      logging::Warn("dropping idle event for untracked peer {}", key);
      continue;
    }
    if (groupKeepsAwake(key, report)) {
      logging::Info("peer {} idle but its HA group is active, keeping it up", key);
      continue;
    }
    logging::Info("peer {} idle, closing connection", key);
    closeThenWatch(t, true);
  }
}

// Replaces both maps in full. It wakes and closes nothing itself: the new groups count from the
// next wake, idle check or added peer.
void Manager::UpdateRouteHAMap(const netmap::HAMap& groups) {
  std::unique_lock g(groupsMu_);
  groupsOf_.clear();
  membersOf_.clear();
  std::set<std::string> peers;
  for (const auto& [id, routes] : groups) {
    std::vector<std::string> members;
    for (const auto& r : routes) {
      // Null routes are skipped and a peer counts once per group: routes through A, B and A give
      // two members, while A and A give one, and that group is dropped as there is no other peer
      // to wake.
      if (r && std::find(members.begin(), members.end(), r->Peer) == members.end()) members.push_back(r->Peer);
    }
    if (members.size() < 2) continue;
    for (const auto& m : members) {
      groupsOf_[m].push_back(id.String());
      peers.insert(m);
    }
    membersOf_[id.String()] = std::move(members);
  }
  logging::Debug("HA route groups refreshed: {} groups, {} routing peers", membersOf_.size(), peers.size());
}

// False for a peer that is not tracked, even if its connection is open.
bool Manager::IsActive(const std::string& key) const {
  std::lock_guard l(peersMu_);
  auto k = byKey_.find(key);
  return k != byKey_.end() && byConn_.at(k->second).mode == Mode::Active;
}

bool Manager::IsTracked(const std::string& key) const {
  std::lock_guard l(peersMu_);
  return byKey_.contains(key);
}

}  // namespace vl::ondemand
