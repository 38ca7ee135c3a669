// The device's worker: handshake messages from the receivers, initiations
// and keepalives from the timers, and key zeroing. One thread; it reads the
// published peer table and takes the per-peer locks (device_impl.h order).
#include <fmt/format.h>

#include "platform/core/text.h"
#include "wireguard/device_impl.h"

namespace vl::wireguard {

bool Device::Impl::post(WorkItem item) {
  {
    std::lock_guard l(workMu);
    if (workStop || (!item.peer && item.kind != WorkKind::HandshakeMessage)) return false;
    bool hs = item.kind == WorkKind::HandshakeMessage;
    if ((hs && queuedHandshakes >= MaxQueuedHandshakes) || work.size() >= kMaxQueuedWork) {
      drops.queueFull++;
      return false;
    }
    if (hs) {
      ++queuedHandshakes;
      if (queuedHandshakes >= UnderLoadQueueSize) underLoadUntil = clock.Now() + UnderLoadAfterTime;
    }
    work.push_back(std::move(item));
  }
  workCv.notify_one();
  return true;
}

void Device::Impl::runWorker() {
  for (;;) {
    WorkItem item;
    {
      std::unique_lock l(workMu);
      workCv.wait(l, [&] { return workStop || !work.empty(); });
      if (workStop) return;
      item = std::move(work.front());
      work.pop_front();
      workerBusy = true;
      if (item.kind == WorkKind::HandshakeMessage) --queuedHandshakes;
    }
    switch (item.kind) {
      case WorkKind::HandshakeMessage:
        handleHandshakeMessage(item);
        break;
      case WorkKind::SendInitiation:
        sendInitiation(item.peer, false);
        break;
      case WorkKind::SendInitiationRetry:
        sendInitiation(item.peer, true);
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
    item = WorkItem{};
    std::lock_guard l(workMu);
    workerBusy = false;
  }
}

void Device::Impl::handleHandshakeMessage(WorkItem& item) {
  Bytes msg(item.buf.data(), item.buf.size());
  uint32_t type = LoadLE32(msg.data());
  MonoTime now = clock.Now();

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

  StaticIdentity id;
  bool underLoad;
  {
    std::lock_guard l(workMu);
    underLoad = underLoadUntil && now < *underLoadUntil;
  }
  {
    std::lock_guard l(identityMu);
    id = identity;
    if (!cookieChecker.CheckMAC1(msg)) {
      drops.handshake++;
      verbose("Received packet with invalid mac1");
      return;
    }
    uint8_t src[18];
    size_t srcLen = item.from.DstToBytes(src);
    if (underLoad && !cookieChecker.CheckMAC2(msg, Bytes(src, srcLen), now)) {
      CookieReplyMessage reply;
      std::array<uint8_t, XNonceSize> nonce;
      CryptoRand::Fill(std::span<uint8_t>(nonce));
      Key secret;
      CryptoRand::Fill(std::span<uint8_t>(secret));
      cookieChecker.CreateReply(msg, LoadLE32(msg.data() + 4), Bytes(src, srcLen), now, nonce, secret, reply);
      std::span<const uint8_t> one[1] = {reply};
      (void)bind.Send(one, item.from);
      return;
    }
  }
  if (underLoad) {
    const IPAddr& ip = item.from.dst.Addr();
    if (!rateLimiter.Allow(ip.data(), ip.size(), now)) {
      drops.handshake++;
      return;
    }
  }
  auto table = this->table.Load();

  if (type == MessageInitiationType) {
    auto ci = DecryptInitiation(id, msg);
    if (!ci) {
      drops.handshake++;
      verbose(fmt::format("Received invalid initiation message from {}", item.from.DstToString()));
      return;
    }
    auto it = table->byKey.find(ci->remoteStatic);
    if (it == table->byKey.end() || !it->second->running) {
      drops.handshake++;
      verbose(fmt::format("Received initiation from an unknown or stopped peer at {}", item.from.DstToString()));
      return;
    }
    std::shared_ptr<Peer> peer = it->second;
    ResponseMessage resp;
    std::shared_ptr<Keypair> kp;
    {
      std::lock_guard h(peer->hsMu);
      refreshStaticStatic(*peer);
      if (!AcceptInitiation(peer->handshake, *ci, msg, now, timings.handshakeInitiationRate)) {
        drops.handshake++;
        verbose(fmt::format("Received replayed or flooding initiation message from {}", item.from.DstToString()));
        return;
      }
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
    }
    onSessionDerived(*peer, item.from, msg.size());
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
      verbose(fmt::format("Received response for an unknown index from {}", item.from.DstToString()));
      return;
    }
    {
      std::lock_guard h(peer->hsMu);
      if (!ConsumeResponse(id, peer->handshake, msg)) {
        drops.handshake++;
        verbose(fmt::format("Received invalid response message from {}", item.from.DstToString()));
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
    onSessionDerived(*peer, item.from, msg.size());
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
  kp->send = keys->send;
  kp->receive = keys->receive;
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
  }
  peer->timers.AnyAuthenticatedPacketTraversal();
  peer->timers.AnyAuthenticatedPacketSent();
  std::span<const uint8_t> one[1] = {msg};
  sendBuffers(*peer, one);
  peer->timers.HandshakeInitiated();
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
