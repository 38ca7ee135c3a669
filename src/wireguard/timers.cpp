/*
 * Turns packet events into deadlines and due deadlines into actions. Events that set a slot go
 * through modLocked, which has armLocked bring the shared clock timer forward if needed. onFire
 * collects the due slots under the lock, re-arms for the rest and calls the actions after
 * unlocking. Clearing a slot leaves the clock timer alone; it may then fire with nothing due and
 * simply re-arm. Events set no deadline before Start.
 */
#include "wireguard/timers.h"

#include <algorithm>

namespace vl::wireguard {

// Timings are copied, so later changes to the caller's object have no effect; the other three are
// references and must outlive the timers.
PeerTimers::PeerTimers(Clock& clock, const Timings& timings, Rand& rand, TimerActions& actions)
    : clock_(clock), timings_(timings), rand_(rand), actions_(actions) {}

PeerTimers::~PeerTimers() { Stop(); }

void PeerTimers::Start() {
  std::lock_guard l(mu_);
  running_ = true;
}

void PeerTimers::Stop() {
  // Declared before the lock, so it is destroyed after the unlock. Dropping a timer can wait for
  // its callback, and that callback needs mu_; the same order matters wherever `old` appears.
  Timer old;
  std::lock_guard l(mu_);
  running_ = false;
  for (auto& d : deadlines_) d.reset();
  needAnotherKeepalive_ = false;
  // A callback already waiting for mu_ then finds itself outdated, even if Start has set running_
  // again.
  ++gen_;
  armedAt_.reset();
  old = std::move(timer_);
}

void PeerTimers::SetPersistentKeepalive(std::chrono::seconds interval) {
  std::lock_guard l(mu_);
  persistentKeepalive_ = interval;
  // A new non-zero interval leaves a pending deadline as it is and applies from the next packet.
  if (interval.count() == 0) deadlines_[kPersistent].reset();
}

std::chrono::seconds PeerTimers::PersistentKeepalive() const {
  std::lock_guard l(mu_);
  return persistentKeepalive_;
}

Duration PeerTimers::jitteredRekeyTimeout() {
  auto max = timings_.rekeyTimeoutJitterMax.count();
  return timings_.rekeyTimeout + Duration(max > 0 ? rand_.Int63n(max) : 0);
}

void PeerTimers::modLocked(Slot s, Duration d, Timer& old) {
  if (!running_) return;
  deadlines_[s] = clock_.Now() + d;
  armLocked(old);
}

void PeerTimers::armLocked(Timer& old) {
  std::optional<MonoTime> earliest;
  for (const auto& d : deadlines_) {
    if (d && (!earliest || *d < *earliest)) earliest = d;
  }
  // A timer armed too early is good enough: armed for 5 s with the deadline moved to 10 s, it
  // fires at 5, finds nothing due and re-arms for 10.
  if (!earliest || (armedAt_ && *armedAt_ <= *earliest)) return;
  uint64_t gen = ++gen_;
  old = std::move(timer_);
  armedAt_ = earliest;
  timer_ = clock_.AfterFunc(*earliest - clock_.Now(), [this, gen] { onFire(gen); });
}

void PeerTimers::onFire(uint64_t gen) {
  bool retransmit = false, gaveUp = false, sendKeepalive = false, newHandshake = false,
       zeroKeys = false, persistent = false;
  {
    Timer old;
    std::lock_guard l(mu_);
    if (gen != gen_ || !running_) return;
    // This timer is spent; a leftover value would make armLocked believe an earlier timer is still
    // coming and skip arming.
    armedAt_.reset();
    MonoTime now = clock_.Now();
    auto due = [&](Slot s) {
      if (!deadlines_[s] || *deadlines_[s] > now) return false;
      deadlines_[s].reset();
      return true;
    };
    if (due(kRetransmit)) {
      // The count starts at 0 and is compared before it grows, so a limit of 18 allows 19 retries
      // and the next expiry gives up.
      if (handshakeAttempts_ > timings_.maxTimerHandshakes) {
        gaveUp = true;
        deadlines_[kSendKeepalive].reset();
        // An already pending deadline stays, so a failed handshake does not prolong the life of
        // older keys.
        if (!deadlines_[kZeroKeys]) deadlines_[kZeroKeys] = now + timings_.rejectAfterTime * 3;
      } else {
        ++handshakeAttempts_;
        // The slot is now empty; the next retry is scheduled only when the action leads to
        // HandshakeInitiated.
        retransmit = true;
      }
    }
    if (due(kSendKeepalive)) {
      sendKeepalive = true;
      if (needAnotherKeepalive_) {
        needAnotherKeepalive_ = false;
        deadlines_[kSendKeepalive] = now + timings_.keepaliveTimeout;
      }
    }
    if (due(kNewHandshake)) newHandshake = true;
    if (due(kZeroKeys)) zeroKeys = true;
    if (due(kPersistent) && persistentKeepalive_.count() > 0) persistent = true;
    armLocked(old);
    // `old` is this very timer; dropping it from inside its callback is allowed.
  }
  if (gaveUp) actions_.OnHandshakeGaveUp();
  if (retransmit) actions_.OnSendHandshakeInitiation(true);
  // Both kinds falling due together produce one keepalive.
  if (sendKeepalive || persistent) actions_.OnSendKeepalive();
  if (newHandshake) actions_.OnNewHandshake();
  if (zeroKeys) actions_.OnZeroKeyMaterial();
}

void PeerTimers::DataSent() {
  Timer old;
  std::lock_guard l(mu_);
  // Timed from the first unanswered send; later sends must not postpone it.
  if (!deadlines_[kNewHandshake]) {
    modLocked(kNewHandshake, timings_.keepaliveTimeout + jitteredRekeyTimeout(), old);
  }
}

void PeerTimers::DataReceived() {
  Timer old;
  std::lock_guard l(mu_);
  if (!deadlines_[kSendKeepalive]) {
    modLocked(kSendKeepalive, timings_.keepaliveTimeout, old);
  } else {
    needAnotherKeepalive_ = true;
  }
}

void PeerTimers::AnyAuthenticatedPacketSent() {
  std::lock_guard l(mu_);
  deadlines_[kSendKeepalive].reset();
}

void PeerTimers::AnyAuthenticatedPacketReceived() {
  std::lock_guard l(mu_);
  deadlines_[kNewHandshake].reset();
}

void PeerTimers::AnyAuthenticatedPacketTraversal() {
  Timer old;
  std::lock_guard l(mu_);
  if (persistentKeepalive_.count() > 0) modLocked(kPersistent, persistentKeepalive_, old);
}

void PeerTimers::HandshakeInitiated() {
  Timer old;
  std::lock_guard l(mu_);
  modLocked(kRetransmit, jitteredRekeyTimeout(), old);
}

void PeerTimers::HandshakeComplete() {
  std::lock_guard l(mu_);
  deadlines_[kRetransmit].reset();
  handshakeAttempts_ = 0;
}

void PeerTimers::SessionDerived() {
  Timer old;
  std::lock_guard l(mu_);
  modLocked(kZeroKeys, timings_.rejectAfterTime * 3, old);
}

void PeerTimers::ResetHandshakeAttempts() {
  std::lock_guard l(mu_);
  handshakeAttempts_ = 0;
}

}  // namespace vl::wireguard
