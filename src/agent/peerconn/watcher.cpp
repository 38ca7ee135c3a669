// The reconnect watcher and its candidate monitor.
#include "agent/peerconn/peerconn.h"

namespace vl::peerconn {

// Compares only the addresses, without ports, in the order found, so the same hosts in another
// order count as a change. last_ starts empty, so a first finding of nothing returns false.
bool CandidateMemory::Remember(const std::vector<ice::Candidate>& found) {
  std::vector<std::string> addrs;
  addrs.reserve(found.size());
  for (const auto& c : found) addrs.push_back(c.address);
  std::lock_guard l(mu_);
  if (addrs == last_) return false;
  last_ = std::move(addrs);
  return true;
}

SRWatcher::SRWatcher(Deps deps)
    : deps_(std::move(deps)),
      clock_(deps_.clock != nullptr ? *deps_.clock : static_cast<Clock&>(SystemClock::Get())),
      strand_(deps_.executor != nullptr ? *deps_.executor : static_cast<Executor&>(WorkerPool::Shared())) {}

SRWatcher::~SRWatcher() {
  Close();
  strand_.Close();
  probeTimer_.Stop();
  gatherLimit_.Stop();
  // The agent goes (waiting for a handler of its own that may be running)
  // while the strand its handlers post to still exists.
  if (probeAgent_) (void)probeAgent_->Close();
  probeAgent_.reset();
}

// Works once: a second call, or one after Close, returns early. The ICE credentials made here
// serve every later probe; without them no probe is armed, but the link callbacks are still
// installed.
void SRWatcher::Start() {
  std::lock_guard l(mu_);
  if (started_ || closed_) return;
  started_ = true;
  auto creds = traversal::iceagent::GenerateICECredentials();
  if (!creds) {
    logging::Entry().Warn("cannot create ICE credentials for the candidate probe: {}", creds.error());
  } else {
    creds_ = *creds;
    armProbe();
  }
  if (deps_.rendezvous.setOnReconnected) deps_.rendezvous.setOnReconnected([this] { linkRestored(); });
  if (deps_.relays.setOnReconnected) deps_.relays.setOnReconnected([this] { linkRestored(); });
}

void SRWatcher::Close() {
  std::lock_guard l(mu_);
  if (!started_ || closed_) {
    closed_ = true;
    return;
  }
  closed_ = true;
  probeTimer_.Stop();
  gatherLimit_.Stop();
  if (deps_.rendezvous.setOnReconnected) deps_.rendezvous.setOnReconnected(nullptr);
  if (deps_.relays.setOnReconnected) deps_.relays.setOnReconnected(nullptr);
}

SRWatcher::ListenerID SRWatcher::NewListener(std::function<void()> signal) {
  std::lock_guard l(mu_);
  const ListenerID id = nextID_++;
  subscribers_[id] = std::move(signal);
  return id;
}

void SRWatcher::RemoveListener(ListenerID id) {
  std::lock_guard l(mu_);
  subscribers_.erase(id);
}

void SRWatcher::broadcast() {
  // Signals run with mu_ held, so once RemoveListener has returned to another thread, the removed
  // signal is no longer running. A signal must not wait for anything that needs mu_.
  std::lock_guard l(mu_);
  for (auto& [id, signal] : subscribers_) signal();
}

// Both links must be up, and a link without a ready function counts as up. If the relay returns
// first, nothing is sent until the rendezvous link comes back too.
void SRWatcher::linkRestored() {
  const bool up =
      (!deps_.rendezvous.ready || deps_.rendezvous.ready()) && (!deps_.relays.ready || deps_.relays.ready());
  if (!up) return;
  logging::Entry().Info("rendezvous or relay link is back up");
  broadcast();
}

// Only the rendezvous link matters here. memory_ already holds the new addresses, so the next
// probe does not report a skipped change again; linkRestored signals when the link returns.
void SRWatcher::candidatesChanged() {
  if (deps_.rendezvous.ready && !deps_.rendezvous.ready()) return;
  logging::Entry().Info("local ICE candidates changed");
  broadcast();
}

// Under mu_ or on the strand.
void SRWatcher::armProbe() {
  probeTimer_ = clock_.PostAfter(deps_.timings.candidateProbe, strand_, [this] {
    {
      std::lock_guard l(mu_);
      if (closed_) return;
    }
    ProbeCandidates();
    // Close may have run during the probe, so closed_ is read again under the lock before the
    // timer is set anew.
    std::lock_guard l(mu_);
    if (!closed_) armProbe();
  });
}

void SRWatcher::ProbeCandidates() {
  logging::Entry().Debug("probing local ICE candidates");
  if (!creds_ || !deps_.agents) return;
  if (probeAgent_) {
    (void)probeAgent_->Close();
    probeAgent_.reset();
  }
  auto made = deps_.agents({ice::CandidateType::Host, ice::CandidateType::ServerReflexive}, creds_->ufrag, creds_->pwd,
                           deps_.iceCfg);
  if (!made) {
    logging::Entry().Warn("candidate probe failed: {}", Wrap("create ICE agent", made.error()));
    return;
  }
  probeAgent_ = std::move(*made);
  // Callbacks carry the id of their probe, so one that arrives after a newer probe has begun is
  // dropped by finishProbe.
  const uint64_t id = ++probeID_;
  probeAgent_->OnCandidate([this, id](const std::optional<ice::Candidate>& c) {
    if (c) {
      logging::Entry().Trace("probe candidate: {}", c->String());
      return;
    }
    // Posted, not called: finishProbe closes the agent, and closing waits for a running handler,
    // which would be this one.
    strand_.Post([this, id] { finishProbe(id, false); });
  });
  if (auto r = probeAgent_->GatherCandidates(); !r) {
    logging::Entry().Warn("candidate probe failed: {}", Wrap("gather ICE candidates", r.error()));
    if (auto c = probeAgent_->Close(); !c) logging::Entry().Warn("closing the probe ICE agent: {}", c.error());
    probeAgent_.reset();
    return;
  }
  // Taking mu_ orders this with Close: either Close finds the timer and stops it, or the timer is
  // not set.
  std::lock_guard l(mu_);
  if (closed_) return;
  gatherLimit_ = clock_.PostAfter(deps_.timings.candidateGather, strand_, [this, id] { finishProbe(id, true); });
}

void SRWatcher::finishProbe(uint64_t probeID, bool timedOut) {
  if (probeID != probeID_ || !probeAgent_) return;
  gatherLimit_.Stop();
  // Emptying probeAgent_ lets the first of the two endings win; the other then returns at the
  // check above.
  std::shared_ptr<IceAgent> agent = std::move(probeAgent_);
  bool changed = false;
  // A probe that timed out leaves memory_ untouched, so a partial list is not mistaken for a
  // change.
  if (timedOut) {
    logging::Entry().Warn("candidate probe failed: candidate gathering did not finish in time");
  } else if (auto found = agent->GetLocalCandidates(); !found) {
    logging::Entry().Warn("candidate probe failed: {}", Wrap("get local candidates", found.error()));
  } else {
    logging::Entry().Trace("probe found candidates: {}", found->size());
    changed = memory_.Remember(*found);
  }
  if (auto r = agent->Close(); !r) logging::Entry().Warn("closing the probe ICE agent: {}", r.error());
  if (changed) candidatesChanged();
}

}  // namespace vl::peerconn
