// Offers and answers of one peer connection: the first offer after a random
// pause, the offer schedule while a path is missing, and remote offers
// answered before they reach the path workers.
#include "agent/peerconn/rooms.h"
#include "platform/buildinfo/buildinfo.h"
#include "rendezvous.pb.h"

namespace vl::peerconn::detail {

Negotiator::Negotiator(Env& env, Outbox& outbox) : env_(env), outbox_(outbox) {}

void Negotiator::Start() {
  running_ = true;
  const auto maxJitter =
      std::chrono::duration_cast<std::chrono::milliseconds>(env_.deps.timings.firstOfferJitter).count();
  const Duration jitter = std::chrono::milliseconds(maxJitter > 0 ? env_.rand.Int63n(maxJitter) : 0);
  jitter_ = env_.loop.After(jitter, [this] {
    if (firstOfferSent) firstOfferSent();
    sendOffer("sending first offer", true);
    scheduleWait_ = env_.loop.After(env_.deps.timings.scheduleStart, [this] { scheduleStart(); });
  });
}

void Negotiator::Stop() {
  running_ = false;
  jitter_.Stop();
  scheduleWait_.Stop();
  tick_.Stop();
  if (watcherListener_ != 0 && env_.deps.watcher != nullptr) env_.deps.watcher->RemoveListener(watcherListener_);
  watcherListener_ = 0;
  backoff_.reset();
  scheduleRunning_ = false;
  busy_ = false;
  waiting_.reset();
  offerInFlight_ = false;
  owesRelay_ = false;
  iceDownPending_ = false;
  relayDownPending_ = false;
}

// ---------------------------------------------------------------------------
// Remote offers and answers

void Negotiator::OnRemote(OfferAnswer oa, bool isOffer) {
  if (!running_) return;
  if (busy_) {
    // The newest message waits; an offer is not replaced by an answer, as
    // the peer waits for the answer to its offer.
    if (!waiting_ || isOffer || !waiting_->second) {
      waiting_.emplace(std::move(oa), isOffer);
    }
    env_.log.Debug("remote {} waits for the answer being sent", isOffer ? "offer" : "answer");
    return;
  }
  handle(std::move(oa), isOffer);
}

void Negotiator::handle(OfferAnswer oa, bool isOffer) {
  if (!isOffer) {
    dispatch(oa);
    return;
  }
  env_.log.Info("replying with an answer");
  busy_ = true;
  const OfferAnswer answer = LocalOfferAnswer();
  noteSent(answer);
  const std::string key = env_.config.Key;
  outbox_.Send([answer, key](const Signaler& s) { return s.Answer(answer, key); }, "sending answer",
               [this, oa = std::move(oa)](Result<void> r) {
                 busy_ = false;
                 if (!r) {
                   env_.log.Error("waiting for the remote offer: {}", r.error());
                 } else {
                   dispatch(oa);
                 }
                 handled();
               });
}

void Negotiator::handled() {
  if (busy_ || !waiting_) return;
  auto [oa, isOffer] = std::move(*waiting_);
  waiting_.reset();
  handle(std::move(oa), isOffer);
}

OfferAnswer Negotiator::LocalOfferAnswer() const {
  OfferAnswer oa;
  oa.IceCredentials = {env_.creds.ufrag, env_.creds.pwd};
  oa.WgListenPort = env_.config.LocalWgPort;
  oa.Version = std::string(buildinfo::AgentRelease());
  oa.RosenpassPubKey = env_.config.RosenpassConfig.PubKey;
  oa.RosenpassAddr = env_.config.RosenpassConfig.Addr;
  if (env_.deps.relays) {
    if (auto a = env_.deps.relays->RelayInstanceAddress(); a) oa.RelaySrvAddress = *a;
  }
  return oa;
}

void Negotiator::noteSent(const OfferAnswer& oa) {
  owesRelay_ = oa.RelaySrvAddress.empty() && env_.deps.relays && env_.deps.relays->HasRelayAddress();
}

bool Negotiator::relayOwed() const {
  return owesRelay_ && env_.deps.relays && env_.deps.relays->RelayInstanceAddress().has_value();
}

void Negotiator::sendOffer(const char* what, bool first) {
  env_.trace.SendOffer();
  if (!env_.deps.signaler || !env_.deps.signaler->Ready()) {
    LogSignalFailure(env_.log, what, ErrRendezvousNotReady);
    return;
  }
  if (!first && offerInFlight_) {
    env_.log.Debug("{}: the previous offer is still being sent", what);
    return;
  }
  offerInFlight_ = true;
  const OfferAnswer oa = LocalOfferAnswer();
  noteSent(oa);
  const std::string key = env_.config.Key;
  outbox_.Send([oa, key](const Signaler& s) { return s.Offer(oa, key); }, what,
               [this, text = std::string(what)](Result<void> r) {
                 offerInFlight_ = false;
                 if (!r) LogSignalFailure(env_.log, text, r.error());
               });
}

// ---------------------------------------------------------------------------
// Offer schedule

void Negotiator::scheduleStart() {
  if (env_.deps.watcher != nullptr && watcherListener_ == 0) {
    // Queue of one: while a signal waits for the strand, the next is dropped.
    auto pending = std::make_shared<std::atomic<bool>>(false);
    auto restart = env_.loop.Callback([this, pending] {
      pending->store(false);
      if (linksRestored) linksRestored();
      scheduleRestart("network changed");
    });
    watcherListener_ = env_.deps.watcher->NewListener([pending, restart] {
      if (pending->exchange(true)) return;
      restart();
    });
  }
  backoff_.emplace(backoff::Reoffer(env_.config.Timeout), env_.loop.clock(), env_.rand);
  scheduleRunning_ = true;
  env_.log.Info("offer retry loop started");
  scheduleArm();
}

void Negotiator::scheduleArm() {
  tick_.Stop();
  auto wait = backoff_->NextWait();
  if (!wait) {
    env_.log.Info("offer schedule exhausted, waiting for a link change");
    return;
  }
  tick_ = env_.loop.After(*wait, [this] { scheduleTick(); });
}

void Negotiator::scheduleTick() {
  if (!allPathsUp()) {
    env_.log.Debug("sending a new offer to the peer");
    sendOffer("sending offer", false);
  } else if (relayOwed()) {
    // What the peer last heard from us had no relay address (our link was
    // down): it takes the relay path for impossible while we stand by on
    // it, and when ICE fails neither side has the relay to fall back on.
    env_.log.Debug("the peer heard of no relay address from us, sending a new offer with it");
    sendOffer("sending offer", false);
  }
  scheduleArm();
}

void Negotiator::scheduleRestart(const std::string& reason) {
  if (!scheduleRunning_) return;
  env_.log.Debug("{}, restarting the offer schedule", reason);
  backoff_->Reset();
  scheduleArm();
}

void Negotiator::PathDown(const char* reason, bool ice) {
  bool& pending = ice ? iceDownPending_ : relayDownPending_;
  if (pending) return;
  pending = true;
  env_.loop.Post([this, ice, why = std::string(reason)] {
    (ice ? iceDownPending_ : relayDownPending_) = false;
    scheduleRestart(why);
  });
}

}  // namespace vl::peerconn::detail
