// The device's handshake workers: handshake messages and cookie replies
// from the receive path, initiations and keepalives from the timers, key
// zeroing and staged flushes. Jobs on a few threads that start with work and
// end once idle; they read the published peer table and take the per-peer
// locks (device_impl.h order).
#include <fmt/format.h>

#include <system_error>

#include "platform/core/text.h"
#include "wireguard/device_impl.h"

namespace vl::wireguard {

namespace {
// Messages a worker takes per turn at most (its share of the queue when
// shorter), so that one lock serves several.
constexpr size_t kWorkerBatch = 16;
}  // namespace

void Device::Impl::stopWorkers() {
  {
    std::lock_guard l(workMu);
    workStop = true;
  }
  // The jobs running see workStop and return; the queued ones never run.
  workerThreads.Stop(false);
}

bool Device::Impl::workIdle() {
  std::lock_guard l(workMu);
  if (!handshakes.Empty() || !cookieRequests.Empty()) return false;
  return std::none_of(workers.begin(), workers.end(), [](const auto& w) { return w.scheduled || !w.work.empty(); });
}

HandshakeWorker& Device::Impl::workerOf(const Peer& peer) {
  return workers[LoadLE32(peer.publicKey.data()) % workers.size()];
}

bool Device::Impl::post(WorkItem item) {
  if (!item.peer) return false;
  HandshakeWorker& w = workerOf(*item.peer);
  {
    std::lock_guard l(workMu);
    if (workStop) return false;
    if (w.work.size() >= kMaxQueuedWork) {
      drops.queueFull++;
      return false;
    }
    w.work.push_back(std::move(item));
    if (w.scheduled) return true;  // its job takes this item before it ends
    w.scheduled = true;
  }
  schedule(w);
  return true;
}

void Device::Impl::schedule(HandshakeWorker& w) {
  // Outside workMu: the post may start a thread. It fails once the device
  // stops, and when no thread can be made: then the work waits for the
  // worker's next post.
  try {
    if (workerThreads.Post([this, &w] { runWorker(w); })) return;
  } catch (const std::system_error&) {
  }
  std::lock_guard l(workMu);
  w.scheduled = false;
}

bool Device::Impl::underLoad(MonoTime now) const {
  const int64_t until = underLoadUntil.load(std::memory_order_relaxed);
  return until != 0 && now.time_since_epoch().count() < until;
}

void Device::Impl::queueHandshakes(std::span<const HandshakeMessage> msgs, std::span<const CookieRequest> requests,
                                   MonoTime now) {
  std::array<HandshakeWorker*, kHandshakeWorkers> wake{};
  size_t woken = 0;
  {
    std::lock_guard l(workMu);
    if (workStop) return;
    for (const auto& m : msgs) {
      if (!handshakes.Push(m)) drops.queueFull++;
    }
    for (const auto& r : requests) {
      if (!cookieRequests.Push(r)) drops.queueFull++;
    }
    if (handshakes.Size() >= UnderLoadQueueSize) {
      underLoadUntil.store((now + UnderLoadAfterTime).time_since_epoch().count(), std::memory_order_relaxed);
    }
    // Enough workers for what waits, a batch each: a worker that runs
    // looks at the queues again before its job ends, and a job per message
    // would cost more than the message.
    const size_t queued = handshakes.Size() + cookieRequests.Size();
    size_t running = 0;
    for (auto& w : workers) running += w.scheduled ? 1 : 0;
    for (auto& w : workers) {
      if (running + woken > 0 && (running + woken) * kWorkerBatch >= queued) break;
      if (w.scheduled) continue;
      w.scheduled = true;
      wake[woken++] = &w;
    }
  }
  for (size_t i = 0; i < woken; ++i) schedule(*wake[i]);
}

void Device::Impl::runWorker(HandshakeWorker& me) {
  // What it takes per turn.
  std::array<HandshakeMessage, kWorkerBatch> msgs;
  std::array<CookieRequest, kWorkerBatch> requests;
  auto share = [this](size_t queued) { return std::clamp<size_t>(queued / workers.size(), 1, kWorkerBatch); };

  std::unique_lock l(workMu);
  while (!workStop) {
    if (!me.work.empty()) {
      WorkItem item = std::move(me.work.front());
      me.work.pop_front();
      l.unlock();
      runPeerWork(item);
      item = WorkItem{};  // the peer goes outside the lock
      l.lock();
      continue;
    }
    if (!handshakes.Empty()) {
      const size_t n = handshakes.Pop(std::span(msgs).first(share(handshakes.Size())));
      l.unlock();
      for (size_t i = 0; i < n; ++i) handleHandshakeMessage(msgs[i]);
      l.lock();
      continue;
    }
    if (cookieRequests.Empty()) break;
    const size_t n = cookieRequests.Pop(std::span(requests).first(share(cookieRequests.Size())));
    l.unlock();
    sendCookieReplies(std::span(requests).first(n), me.cookies, me.cookiesSeen);
    l.lock();
  }
  // Under the lock with the look that found nothing: a post after this
  // starts another job.
  me.scheduled = false;
}

void Device::Impl::runPeerWork(WorkItem& item) {
  switch (item.kind) {
    case WorkKind::SendInitiation:
      sendInitiation(item.peer, false);
      break;
    case WorkKind::SendInitiationRetry:
      sendInitiation(item.peer, true);
      break;
    case WorkKind::ResendInitiation:
      resendInitiation(item.peer);
      break;
    case WorkKind::NewHandshake: {
      verbose(fmt::format("peer {}: retrying handshake because we stopped hearing back after {}", "(key)",
                          FormatDuration(timings.keepaliveTimeout + timings.rekeyTimeout)));
      {
        std::lock_guard e(item.peer->endpointMu);
        if (item.peer->endpoint) item.peer->endpoint->ClearSrc();
      }
      sendInitiation(item.peer, false);
      break;
    }
    case WorkKind::SendKeepalive:
      sendKeepalive(item.peer);
      break;
    case WorkKind::GaveUp: {
      std::lock_guard s(item.peer->stagedMu);
      item.peer->staged.clear();
      break;
    }
    case WorkKind::ZeroKeys:
      zeroKeys(*item.peer);
      break;
    case WorkKind::FlushStaged:
      flushStaged(item.peer);
      break;
  }
}

void Device::Impl::sendCookieReplies(std::span<const CookieRequest> requests, CookieChecker& cookies,
                                     uint64_t& cookiesSeen) {
  static_assert(kWorkerBatch <= kMaxCookieBatch);
  const size_t n = std::min(requests.size(), kMaxCookieBatch);
  const MonoTime now = clock.Now();
  cookieChecker.Refresh(cookies, cookiesSeen);
  if (!cookies.SecretFresh(now)) cookieChecker.RenewSecret(cookies, cookiesSeen, now);
  std::array<std::array<uint8_t, XNonceSize>, kMaxCookieBatch> nonces;
  CryptoRand::Fill(std::span<uint8_t>(nonces[0].data(), n * XNonceSize));
  std::array<CookieReplyMessage, kMaxCookieBatch> replies;
  for (size_t i = 0; i < n; ++i) {
    uint8_t src[18];
    const size_t srcLen = requests[i].from.DstToBytes(src);
    cookies.CreateReply(requests[i].mac1, requests[i].senderIndex, Bytes(src, srcLen), nonces[i], replies[i]);
  }
  // The replies to one endpoint leave in one send (a flood comes from few).
  std::array<bool, kMaxCookieBatch> sent{};
  std::array<std::span<const uint8_t>, kMaxCookieBatch> group;
  for (size_t i = 0; i < n; ++i) {
    if (sent[i]) continue;
    size_t g = 0;
    for (size_t j = i; j < n; ++j) {
      if (sent[j] || !(requests[j].from == requests[i].from)) continue;
      sent[j] = true;
      group[g++] = replies[j];
    }
    (void)bind.Send(std::span(group).first(g), requests[i].from);
  }
}

void Device::Impl::handleHandshakeMessage(const HandshakeMessage& m) {
  const Bytes msg = m.msg();
  const Endpoint& from = m.from;
  const uint32_t type = LoadLE32(msg.data());
  const MonoTime now = clock.Now();

  if (type == MessageCookieReplyType) {
    std::shared_ptr<Peer> peer;
    {
      std::shared_lock l(indexMu);
      auto it = indexes.find(LoadLE32(msg.data() + 4));
      if (it != indexes.end()) peer = it->second.peer;
    }
    if (!peer) {
      drops.unknownIndex++;
      return;
    }
    std::lock_guard h(peer->hsMu);
    if (!peer->cookies.ConsumeReply(msg, now)) {
      drops.handshake++;
      verbose("Could not decrypt invalid cookie response");
    }
    return;
  }

  const StaticIdentity id = currentIdentity();
  auto table = this->table.Load();

  if (type == MessageInitiationType) {
    auto ci = DecryptInitiation(id, msg);
    if (!ci) {
      drops.handshake++;
      verbose(fmt::format("Received invalid initiation message from {}", from.DstToString()));
      return;
    }
    auto it = table->byKey.find(ci->remoteStatic);
    if (it == table->byKey.end() || !it->second->running) {
      drops.handshake++;
      verbose(fmt::format("Received initiation from an unknown or stopped peer at {}", from.DstToString()));
      return;
    }
    std::shared_ptr<Peer> peer = it->second;
    ResponseMessage resp;
    std::shared_ptr<Keypair> kp;
    std::optional<InitiationMessage> ours;
    std::optional<ResponseMessage> again;
    {
      std::lock_guard h(peer->hsMu);
      refreshStaticStatic(*peer);
      // Both ends started a handshake at once and the initiations crossed.
      // An end that took the other's would forget its own, whose response is
      // on its way, and the other end does the same: neither response would
      // find its handshake, and both ends' packets would wait for the retry
      // interval. The end with the greater public key keeps its own and sends
      // it again to where the peer's came from (in case it was lost on the
      // way); the other end takes it as usual. A peer that does not do this
      // is no worse off.
      const bool keepOurs =
          peer->handshake.state == HandshakeState::InitiationCreated && id.publicKey > peer->publicKey;
      if (!(keepOurs ? CheckInitiation(peer->handshake, *ci, msg, now, timings.handshakeInitiationRate)
                     : AcceptInitiation(peer->handshake, *ci, msg, now, timings.handshakeInitiationRate))) {
        // The initiation answered last, again: the initiator moved to another
        // path before the response came back on the old one.
        if (peer->answer && peer->answer->senderIndex == ci->senderIndex &&
            peer->answer->ephemeral == ci->remoteEphemeral) {
          std::lock_guard k(peer->keyMu);
          auto waiting = peer->answer->keypair.lock();
          if (waiting && peer->keypairs.Next() == waiting) again = peer->answer->response;
        }
        if (!again) {
          drops.handshake++;
          verbose(fmt::format("Received replayed or flooding initiation message from {}", from.DstToString()));
          return;
        }
      } else if (keepOurs) {
        ours = peer->sentInitiation;
      } else {
        dropIndex(peer->handshake.localIndex);
        uint32_t idx = newIndex(peer, nullptr);
        if (!CreateResponse(peer->handshake, NewPrivateKey(), idx, resp)) {
          dropIndex(idx);
          peer->handshake.Clear();
          return;
        }
        peer->cookies.AddMacs(resp, now);
        kp = beginSession(*peer, now);
        if (!kp) {
          dropIndex(idx);
          return;
        }
        setIndexKeypair(idx, kp);
        KeypairSet::Released released;
        {
          std::lock_guard k(peer->keyMu);
          released = peer->keypairs.InstallResponder(kp);
        }
        dropIndexes(released);
        peer->answer = Peer::Answer{ci->senderIndex, ci->remoteEphemeral, resp, kp};
      }
    }
    if (again) {
      verbose(fmt::format("Received the initiation answered last again, answering again to {}", from.DstToString()));
      peer->rxBytes.fetch_add(msg.size(), std::memory_order_relaxed);
      std::span<const uint8_t> one[1] = {*again};
      if (bind.Send(one, from)) peer->txBytes.fetch_add(again->size(), std::memory_order_relaxed);
      return;
    }
    if (ours) {
      verbose(fmt::format("Received an initiation that crossed ours, sending ours again to {}", from.DstToString()));
      peer->rxBytes.fetch_add(msg.size(), std::memory_order_relaxed);
      std::span<const uint8_t> one[1] = {*ours};
      if (bind.Send(one, from)) peer->txBytes.fetch_add(ours->size(), std::memory_order_relaxed);
      return;
    }
    onSessionDerived(*peer, from, msg.size());
    peer->timers.AnyAuthenticatedPacketSent();
    std::span<const uint8_t> one[1] = {resp};
    sendBuffers(*peer, one);
    return;
  }

  if (type == MessageResponseType) {
    std::shared_ptr<Peer> peer;
    {
      std::shared_lock l(indexMu);
      auto it = indexes.find(LoadLE32(msg.data() + 8));
      if (it != indexes.end() && !it->second.keypair) peer = it->second.peer;
    }
    if (!peer || !peer->running) {
      drops.unknownIndex++;
      verbose(fmt::format("Received response for an unknown index from {}", from.DstToString()));
      return;
    }
    {
      std::lock_guard h(peer->hsMu);
      if (!ConsumeResponse(id, peer->handshake, msg)) {
        drops.handshake++;
        verbose(fmt::format("Received invalid response message from {}", from.DstToString()));
        return;
      }
      auto kp = beginSession(*peer, now);
      if (!kp) return;
      setIndexKeypair(kp->localIndex, kp);
      KeypairSet::Released released;
      {
        std::lock_guard k(peer->keyMu);
        released = peer->keypairs.InstallInitiator(kp);
        peer->sentLastMinuteHandshake = false;
      }
      dropIndexes(released);
    }
    onSessionDerived(*peer, from, msg.size());
    peer->timers.HandshakeComplete();
    peer->lastHandshakeNanos = unixNanos(clock.WallNow());
    sendKeepalive(peer);
    return;
  }
  drops.malformed++;
}

std::shared_ptr<Keypair> Device::Impl::beginSession(Peer& peer, MonoTime now) {
  auto keys = BeginSymmetricSession(peer.handshake);
  if (!keys) {  // the handshake was not in a state that derives keys
    drops.handshake++;
    return nullptr;
  }
  auto kp = std::make_shared<Keypair>();
  kp->send.Set(keys->send);
  kp->receive.Set(keys->receive);
  kp->created = now;
  kp->localIndex = keys->localIndex;
  kp->remoteIndex = keys->remoteIndex;
  kp->isInitiator = keys->isInitiator;
  return kp;
}

void Device::Impl::onSessionDerived(Peer& peer, const Endpoint& from, size_t bytes) {
  {
    std::lock_guard e(peer.endpointMu);
    peer.endpoint = from;
  }
  peer.rxBytes.fetch_add(bytes, std::memory_order_relaxed);
  peer.timers.AnyAuthenticatedPacketTraversal();
  peer.timers.AnyAuthenticatedPacketReceived();
  peer.timers.SessionDerived();
}

void Device::Impl::sendInitiation(const std::shared_ptr<Peer>& peer, bool isRetry) {
  if (!peer->running) return;
  if (!isRetry) peer->timers.ResetHandshakeAttempts();
  MonoTime now = clock.Now();
  InitiationMessage msg;
  {
    std::lock_guard h(peer->hsMu);
    if (peer->lastSentHandshake && now - *peer->lastSentHandshake < timings.rekeyTimeout) return;
    {
      std::lock_guard e(peer->endpointMu);
      if (!peer->endpoint) return;
    }
    peer->lastSentHandshake = now;
    dropIndex(peer->handshake.localIndex);
    uint32_t idx = newIndex(peer, nullptr);
    refreshStaticStatic(*peer);
    if (!CreateInitiation(currentIdentity(), peer->handshake, NewPrivateKey(), Tai64nOf(clock.WallNow()), idx, msg)) {
      dropIndex(idx);
      peer->handshake.Clear();
      return;
    }
    peer->cookies.AddMacs(msg, now);
    peer->sentInitiation = msg;
  }
  peer->timers.AnyAuthenticatedPacketTraversal();
  peer->timers.AnyAuthenticatedPacketSent();
  std::span<const uint8_t> one[1] = {msg};
  sendBuffers(*peer, one);
  peer->timers.HandshakeInitiated();
}

void Device::Impl::resendInitiation(const std::shared_ptr<Peer>& peer) {
  if (!peer->running) return;
  InitiationMessage msg;
  {
    std::lock_guard h(peer->hsMu);
    if (peer->handshake.state != HandshakeState::InitiationCreated) return;
    msg = peer->sentInitiation;
  }
  std::span<const uint8_t> one[1] = {msg};
  sendBuffers(*peer, one);
}

void Device::Impl::sendKeepalive(const std::shared_ptr<Peer>& peer) {
  if (!peer->running) return;
  {
    std::lock_guard s(peer->stagedMu);
    if (peer->staged.empty()) {
      PooledBuffer b = pool.Get();
      b.set_size(0);
      peer->staged.push_back(std::move(b));
    }
  }
  flushStaged(peer);
}

void Device::Impl::zeroKeys(Peer& peer) {
  uint32_t handshakeIndex;
  KeypairSet::Released released;
  {
    std::lock_guard h(peer.hsMu);
    handshakeIndex = peer.handshake.localIndex;
    peer.handshake.Clear();
    std::lock_guard k(peer.keyMu);
    released = peer.keypairs.Clear();
  }
  dropIndex(handshakeIndex);
  dropIndexes(released);
}

}  // namespace vl::wireguard
