// Data path and handshakes of the device.
//
//   TUN --Read batch--> runTunReader --route (allowed IPs)--> peer
//        keys usable and nothing staged: nonces, buffers --outbound ring-->
//            crypto workers seal in place --in order--> runSender --Bind.Send per peer run-->
//        otherwise: stage (bounded) and post FlushStaged to the worker
//   Bind --receive batch--> runReceiver
//        type 4: index -> keypair, age --inbound ring--> crypto workers open in place
//            --in order--> runTunWriter: replay, source check --TUN.Write per run-->
//        types 1..3: copy to a pooled buffer --bounded queue--> runWorker
//   timers --post--> runWorker: initiations, keepalives, zeroing, flushes
//
// Each ring is filled in order, processed by any crypto worker and drained
// in order by one consumer at a time (crypto_pipeline.h). A producer
// processes the first element of its batch itself; after a lone element it
// also delivers when the consumer is idle, so a ping crosses with no thread
// wake-up. The rings hand buffers over by swapping PooledBuffer handles: a
// producer swaps its filled read buffer with the slot's spent one, so the
// steady state moves no memory.
#include <fmt/format.h>

#include <cstring>

#include "platform/core/text.h"
#include "platform/logging/logging.h"
#include "wireguard/device_impl.h"

namespace vl::wireguard {

namespace {
constexpr size_t kHeadroom = MessageTransportHeaderSize;
// Room for the header, the largest packet, padding and the tag.
constexpr size_t kBufferSize = kHeadroom + MaxMessageSize + 64;
constexpr size_t kMaxQueuedWork = 4096;
// Elements per ring: 256 packets in flight per direction, two TUN batches.
constexpr size_t kRingElements = 16;
// The consumers merge up to this many finished elements into one Send or
// TUN Write.
constexpr size_t kMaxRunElements = 8;

size_t workerCount(size_t asked) {
  if (asked > 0) return asked;
  return std::max<size_t>(1, std::thread::hardware_concurrency());
}

size_t paddingSize(size_t len, size_t mtu) {
  size_t last = len;
  if (mtu == 0) return (last + PaddingMultiple - 1) / PaddingMultiple * PaddingMultiple - last;
  if (last > mtu) last %= mtu;
  size_t padded = (last + PaddingMultiple - 1) / PaddingMultiple * PaddingMultiple;
  if (padded > mtu) padded = mtu;
  return padded - last;
}

int64_t unixNanos(WallTime t) {
  return t.time_since_epoch().count();
}
}  // namespace

size_t Endpoint::DstToBytes(uint8_t out[18]) const {
  const IPAddr& a = dst.Addr();
  size_t n = a.size();
  std::memcpy(out, a.data(), n);
  out[n] = static_cast<uint8_t>(dst.Port() >> 8);
  out[n + 1] = static_cast<uint8_t>(dst.Port());
  return n + 2;
}

// ---------------------------------------------------------------- Peer

Peer::Peer(Device::Impl& d, const Key& pub) : dev(d), publicKey(pub), timers(d.clock, d.timings, d.rand, *this) {
  cookies.Init(pub);
}

Peer::~Peer() {
  timers.Stop();
}

void Peer::OnSendHandshakeInitiation(bool isRetry) {
  dev.post({isRetry ? WorkKind::SendInitiationRetry : WorkKind::SendInitiation, self.lock(), {}, {}});
}
void Peer::OnNewHandshake() {
  dev.post({WorkKind::NewHandshake, self.lock(), {}, {}});
}
void Peer::OnSendKeepalive() {
  dev.post({WorkKind::SendKeepalive, self.lock(), {}, {}});
}
void Peer::OnHandshakeGaveUp() {
  dev.post({WorkKind::GaveUp, self.lock(), {}, {}});
}
void Peer::OnZeroKeyMaterial() {
  dev.post({WorkKind::ZeroKeys, self.lock(), {}, {}});
}

// ---------------------------------------------------------------- Device

Device::Impl::Impl(TunDevice& t, Bind& b, DeviceOptions o)
    : tun(t),
      bind(b),
      clock(o.clock ? *o.clock : SystemClock::Get()),
      ownRand(o.rand ? nullptr : std::make_unique<Rand>()),
      rand(o.rand ? *o.rand : *ownRand),
      timings(o.timings),
      logger(std::move(o.logger)),
      pool(kBufferSize),
      cryptoWorkerCount(workerCount(o.cryptoWorkers)),
      outbound(kRingElements),
      inbound(kRingElements) {
  sendScratch.reserve(kMaxRunElements * kElementPackets);
  writeScratch.reserve(kMaxRunElements * kElementPackets);
  // Every slot holds buffers from the start, so a producer's swap never
  // reaches for the allocator (which grows its heap a syscall at a time),
  // and their first page is mapped, which is all that a small packet touches.
  auto fill = [this](CryptoElement& e) {
    for (auto& b : e.bufs) {
      b = pool.Get();
      std::memset(b.data(), 0, 4096);
    }
  };
  outbound.ForEach(fill);
  inbound.ForEach(fill);
  table.Store(std::make_shared<const PeerTable>());
}

Device::Device(TunDevice& tun, Bind& bind, DeviceOptions options)
    : impl_(std::make_unique<Impl>(tun, bind, std::move(options))) {
  Impl& d = *impl_;
  if (auto m = tun.MTU()) d.mtu = *m;
  d.threads.emplace_back([&d] { d.runWorker(); });
  d.threads.emplace_back([&d] { d.runTunReader(); });
  d.cryptoWorkers.Start(d.cryptoWorkerCount, [&d](unsigned turn) { return d.cryptoWork(turn); });
  d.pipelineThreads.emplace_back([&d] { d.runSender(); });
  d.pipelineThreads.emplace_back([&d] { d.runTunWriter(); });
}

Device::~Device() {
  Close();
}

Result<void> Device::Up() {
  Impl& d = *impl_;
  std::lock_guard l(d.mu);
  if (d.closed) return Fail("device closed");
  if (d.up) return {};
  if (auto m = d.tun.MTU()) d.mtu = *m;
  if (auto r = d.bindUpLocked(); !r) return r;
  d.up = true;
  for (auto& p : d.peers) d.startPeer(*p);
  return {};
}

Result<void> Device::Down() {
  Impl& d = *impl_;
  std::lock_guard l(d.mu);
  if (!d.up) return {};
  d.up = false;
  for (auto& p : d.peers) d.stopPeer(*p);
  d.stopThreadsLocked();
  return {};
}

void Device::Close() {
  Impl& d = *impl_;
  {
    std::lock_guard l(d.mu);
    if (d.closed) return;
    d.closed = true;
  }
  (void)Down();
  {
    std::lock_guard l(d.mu);
    d.peers.clear();
    d.peerByKey.clear();
    d.allowed = AllowedIPs<Peer*>();
    d.publishLocked();
  }
  d.stopping = true;
  (void)d.tun.Close();
  {
    std::lock_guard l(d.workMu);
    d.workStop = true;
  }
  d.workCv.notify_all();
  for (auto& t : d.threads) {
    if (t.joinable()) t.join();
  }
  d.threads.clear();
  d.stopPipeline();
  std::lock_guard l(d.indexMu);
  d.indexes.clear();
}

size_t Device::BatchSize() const {
  return std::max(impl_->tun.BatchSize(), impl_->bind.BatchSize());
}

DropCounters Device::Drops() const {
  const auto& a = impl_->drops;
  return {a.noPeer.load(),      a.malformed.load(), a.unknownIndex.load(), a.decrypt.load(),     a.replay.load(),
          a.sourceCheck.load(), a.handshake.load(), a.queueFull.load(),    a.sendDropped.load(), a.tunWrite.load()};
}

std::optional<uint64_t> Device::PeerSendDrops(const Key& publicKey) const {
  auto table = impl_->table.Load();
  auto it = table->byKey.find(publicKey);
  if (it == table->byKey.end()) return std::nullopt;
  return it->second->sendDropped.load(std::memory_order_relaxed);
}

Result<void> Device::CreateOutboundPacket(std::span<const uint8_t> packet, const IPAddr& destination) {
  Impl& d = *impl_;
  if (packet.size() > MaxMessageSize - kHeadroom) {
    return Fail(fmt::format("packet of {} bytes exceeds {} bytes", packet.size(), MaxMessageSize - kHeadroom));
  }
  auto table = d.table.Load();
  Peer* const* pp = table->allowed.Lookup(destination.Unmap());
  if (pp == nullptr) return Fail(fmt::format("no peer found for IP {}", destination.String()));
  Peer& peer = **pp;
  if (!peer.running) return Fail("peer not running");
  PooledBuffer buf = d.pool.Get();
  std::memcpy(buf.data() + kHeadroom, packet.data(), packet.size());
  buf.set_size(packet.size());
  d.stage(peer, std::move(buf));
  d.post({WorkKind::FlushStaged, peer.self.lock(), {}, {}});
  return {};
}

void Device::Impl::error(const std::string& s) {
  uint64_t held = 0;
  {
    std::lock_guard l(errorMu);
    MonoTime now = clock.Now();
    if (!errorWindow || now - *errorWindow >= kErrorPeriod) {
      errorWindow = now;
      errorsInWindow = 0;
    }
    if (errorsInWindow == kErrorBurst) {
      ++errorsHeld;
      return;
    }
    ++errorsInWindow;
    held = std::exchange(errorsHeld, 0);
  }
  const std::string line = held == 0 ? s : fmt::format("{} ({} earlier errors not logged)", s, held);
  if (logger.error) {
    logger.error(line);
  } else {
    logging::Error("[wg] {}", line);
  }
}

// ---------------------------------------------------------------- configuration helpers

void Device::Impl::publishLocked() {
  std::erase_if(peers, [](const std::shared_ptr<Peer>& p) { return p->removed; });
  auto t = std::make_shared<PeerTable>();
  t->peers = peers;
  for (auto& p : peers) t->byKey.emplace(p->publicKey, p);
  t->allowed = allowed.Clone();
  table.Store(std::move(t));
}

std::shared_ptr<Peer> Device::Impl::newPeerLocked(const Key& pub) {
  auto p = std::make_shared<Peer>(*this, pub);
  p->self = p;
  peers.push_back(p);
  peerByKey[pub] = p;
  if (up) startPeer(*p);
  return p;
}

void Device::Impl::removePeerLocked(const std::shared_ptr<Peer>& peer) {
  if (peer->removed) return;
  peer->removed = true;
  stopPeer(*peer);
  for (const auto& prefix : peer->allowedIPs) allowed.Remove(prefix, peer.get());
  peer->allowedIPs.clear();
  peerByKey.erase(peer->publicKey);
}

void Device::Impl::startPeer(Peer& peer) {
  if (peer.running.exchange(true)) return;
  peer.timers.Start();
  if (peer.timers.PersistentKeepalive().count() > 0) {
    post({WorkKind::SendKeepalive, peer.self.lock(), {}, {}});
  }
}

void Device::Impl::stopPeer(Peer& peer) {
  peer.running = false;
  peer.timers.Stop();
  zeroKeys(peer);
  std::lock_guard s(peer.stagedMu);
  peer.staged.clear();
}

void Device::Impl::refreshStaticStatic(Peer& peer) {
  if (!peer.staticStale) return;
  peer.handshake.SetRemote(currentIdentity(), peer.publicKey);
  peer.staticStale = false;
}

StaticIdentity Device::Impl::currentIdentity() {
  std::lock_guard l(identityMu);
  return identity;
}

Result<void> Device::Impl::bindUpLocked(std::optional<uint16_t> port) {
  auto opened = bind.Open(port.value_or(listenPort));
  if (!opened) return Fail(opened.error());
  boundPort = opened->port;
  if (fwmark != 0) {
    if (auto r = bind.SetMark(fwmark); !r) error(fmt::format("set mark: {}", r.error()));
  }
  for (auto& fn : opened->receivers) {
    threads.emplace_back([this, fn = std::move(fn)] { runReceiver(fn); });
  }
  return {};
}

// Closes the bind and joins its receivers (the first two threads are the
// worker and the TUN reader, which live as long as the device).
void Device::Impl::stopThreadsLocked() {
  (void)bind.Close();
  for (size_t i = 2; i < threads.size(); ++i) {
    if (threads[i].joinable()) threads[i].join();
  }
  threads.resize(std::min<size_t>(threads.size(), 2));
}

// ---------------------------------------------------------------- indexes

uint32_t Device::Impl::newIndex(const std::shared_ptr<Peer>& peer, std::shared_ptr<Keypair> keypair) {
  std::lock_guard l(indexMu);
  for (;;) {
    uint32_t idx = CryptoRand::Uint32();
    if (idx == StunCookieIndex || idx == 0 || indexes.count(idx)) continue;
    indexes.emplace(idx, IndexEntry{peer, std::move(keypair)});
    return idx;
  }
}

void Device::Impl::setIndexKeypair(uint32_t index, std::shared_ptr<Keypair> keypair) {
  std::lock_guard l(indexMu);
  auto it = indexes.find(index);
  if (it != indexes.end()) it->second.keypair = std::move(keypair);
}

void Device::Impl::dropIndex(uint32_t index) {
  if (index == 0) return;
  std::lock_guard l(indexMu);
  indexes.erase(index);
}

// ---------------------------------------------------------------- worker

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

bool Device::Idle() const {
  if (!impl_->outbound.Empty() || !impl_->inbound.Empty()) return false;
  std::lock_guard l(impl_->workMu);
  return impl_->work.empty() && !impl_->workerBusy;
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
      auto keys = BeginSymmetricSession(peer->handshake);
      kp = std::make_shared<Keypair>();
      kp->send = keys->send;
      kp->receive = keys->receive;
      kp->created = now;
      kp->localIndex = keys->localIndex;
      kp->remoteIndex = keys->remoteIndex;
      kp->isInitiator = false;
      setIndexKeypair(idx, kp);
      uint32_t dropNext = 0, dropPrev = 0;
      {
        std::lock_guard k(peer->keyMu);
        if (peer->next) dropNext = peer->next->localIndex;
        if (peer->previous) dropPrev = peer->previous->localIndex;
        peer->next = kp;
        peer->previous.reset();
      }
      dropIndex(dropNext);
      dropIndex(dropPrev);
    }
    {
      std::lock_guard e(peer->endpointMu);
      peer->endpoint = item.from;
    }
    peer->rxBytes.fetch_add(msg.size(), std::memory_order_relaxed);
    peer->timers.AnyAuthenticatedPacketTraversal();
    peer->timers.AnyAuthenticatedPacketReceived();
    peer->timers.SessionDerived();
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
      auto keys = BeginSymmetricSession(peer->handshake);
      auto kp = std::make_shared<Keypair>();
      kp->send = keys->send;
      kp->receive = keys->receive;
      kp->created = now;
      kp->localIndex = keys->localIndex;
      kp->remoteIndex = keys->remoteIndex;
      kp->isInitiator = true;
      setIndexKeypair(keys->localIndex, kp);
      uint32_t drop1 = 0, drop2 = 0;
      {
        std::lock_guard k(peer->keyMu);
        if (peer->next) {
          if (peer->current) drop1 = peer->current->localIndex;
          if (peer->previous) drop2 = peer->previous->localIndex;
          peer->previous = std::move(peer->next);
        } else {
          if (peer->previous) drop2 = peer->previous->localIndex;
          peer->previous = std::move(peer->current);
        }
        peer->current = kp;
        peer->sentLastMinuteHandshake = false;
      }
      dropIndex(drop1);
      dropIndex(drop2);
    }
    {
      std::lock_guard e(peer->endpointMu);
      peer->endpoint = item.from;
    }
    peer->rxBytes.fetch_add(msg.size(), std::memory_order_relaxed);
    peer->timers.AnyAuthenticatedPacketTraversal();
    peer->timers.AnyAuthenticatedPacketReceived();
    peer->timers.SessionDerived();
    peer->timers.HandshakeComplete();
    peer->lastHandshakeNanos = unixNanos(clock.WallNow());
    sendKeepalive(peer);
    return;
  }
  drops.malformed++;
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

void Device::Impl::stage(Peer& peer, PooledBuffer buf) {
  std::lock_guard s(peer.stagedMu);
  if (peer.staged.size() >= MaxStagedPackets) {
    peer.staged.pop_front();
    drops.queueFull++;
  }
  peer.staged.push_back(std::move(buf));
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

// Staged packets leave through the outbound ring like the TUN reader's, so
// they keep their order with the peer's other traffic: under outboundPushMu
// the reader's "nothing staged, keys usable" test and its publication are
// one step, and so are the swap and publication here.
void Device::Impl::flushStaged(const std::shared_ptr<Peer>& peer) {
  if (!peer->running) return;
  MonoTime now = clock.Now();
  std::unique_lock push(outboundPushMu);
  auto kp = usableSendKeypair(*peer, now);
  if (!kp) {
    push.unlock();
    bool any;
    {
      std::lock_guard s(peer->stagedMu);
      any = !peer->staged.empty();
    }
    if (any) sendInitiation(peer, false);
    return;
  }
  std::deque<PooledBuffer> batch;
  {
    std::lock_guard s(peer->stagedMu);
    batch.swap(peer->staged);
  }
  if (batch.empty()) return;
  BatchPublisher pub(outbound, cryptoWorkers);
  CryptoElement* e = nullptr;
  for (auto& b : batch) {
    uint64_t nonce = kp->sendNonce.fetch_add(1, std::memory_order_relaxed);
    if (nonce >= RejectAfterMessages) break;
    if (e == nullptr) {
      e = pub.Reserve();
      if (e == nullptr) return;  // closing
      e->peer = peer;
      e->keypair = kp;
      e->count = 0;
    }
    size_t k = e->count++;
    e->sizes[k] = b.size();
    e->counters[k] = nonce;
    std::swap(e->bufs[k], b);
    if (e->count == kElementPackets) {
      pub.Publish();
      e = nullptr;
    }
  }
  if (e != nullptr) pub.Publish();
  push.unlock();
  if (pub.Published() > 0) helpAfterPublish(false, !pub.Signalled());
}

void Device::Impl::zeroKeys(Peer& peer) {
  uint32_t drop[4] = {};
  {
    std::lock_guard h(peer.hsMu);
    drop[0] = peer.handshake.localIndex;
    peer.handshake.Clear();
    std::lock_guard k(peer.keyMu);
    if (peer.previous) drop[1] = peer.previous->localIndex;
    if (peer.current) drop[2] = peer.current->localIndex;
    if (peer.next) drop[3] = peer.next->localIndex;
    peer.previous.reset();
    peer.current.reset();
    peer.next.reset();
  }
  for (uint32_t i : drop) dropIndex(i);
}

// ---------------------------------------------------------------- data path

std::shared_ptr<Keypair> Device::Impl::usableSendKeypair(Peer& peer, MonoTime now) {
  std::lock_guard k(peer.keyMu);
  const auto& kp = peer.current;
  if (!kp || kp->sendNonce.load(std::memory_order_relaxed) >= RejectAfterMessages ||
      now - kp->created >= timings.rejectAfterTime) {
    return nullptr;
  }
  return kp;
}

size_t Device::Impl::sealInPlace(Keypair& kp, uint64_t nonce, uint8_t* buf, size_t len) {
  size_t pad = paddingSize(len, static_cast<size_t>(mtu.load(std::memory_order_relaxed)));
  std::memset(buf + kHeadroom + len, 0, pad);
  StoreLE32(buf, MessageTransportType);
  StoreLE32(buf + 4, kp.remoteIndex);
  StoreLE64(buf + 8, nonce);
  AeadSeal(buf + kHeadroom, kp.send, nonce, Bytes(buf + kHeadroom, len + pad), {});
  return kHeadroom + len + pad + AeadTagSize;
}

void Device::Impl::afterSend(Peer& peer, Keypair& kp, size_t bytes, bool data, MonoTime now) {
  if (bytes == 0) return;
  if (data) peer.timers.DataSent();
  peer.timers.AnyAuthenticatedPacketSent();
  peer.timers.AnyAuthenticatedPacketTraversal();
  uint64_t nonce = kp.sendNonce.load(std::memory_order_relaxed);
  if (nonce > RekeyAfterMessages || (kp.isInitiator && now - kp.created > timings.rekeyAfterTime)) {
    post({WorkKind::SendInitiation, peer.self.lock(), {}, {}});
  }
}

void Device::Impl::sendBuffers(Peer& peer, std::span<const std::span<const uint8_t>> bufs) {
  if (bufs.empty()) return;
  Endpoint ep;
  {
    std::lock_guard e(peer.endpointMu);
    if (!peer.endpoint) return;
    ep = *peer.endpoint;
  }
  if (auto r = bind.Send(bufs, ep); !r) {
    // A full path drops, counted; the sender never waits on one peer.
    if (Is(r.error(), ErrSendDropped)) {
      peer.sendDropped.fetch_add(bufs.size(), std::memory_order_relaxed);
      drops.sendDropped.fetch_add(bufs.size(), std::memory_order_relaxed);
      return;
    }
    error(fmt::format("failed to send data packets: {}", r.error()));
    return;
  }
  size_t total = 0;
  for (auto b : bufs) total += b.size();
  peer.txBytes.fetch_add(total, std::memory_order_relaxed);
}

bool Device::Impl::receivedWithKeypair(Peer& peer, const std::shared_ptr<Keypair>& kp) {
  uint32_t drop = 0;
  {
    std::lock_guard k(peer.keyMu);
    if (peer.next != kp) return false;
    if (peer.previous) drop = peer.previous->localIndex;
    peer.previous = std::move(peer.current);
    peer.current = std::move(peer.next);
  }
  dropIndex(drop);
  return true;
}

void Device::Impl::runTunReader() {
  const size_t batch = std::max<size_t>(1, tun.BatchSize());
  std::vector<PooledBuffer> bufs;
  std::vector<std::span<uint8_t>> spans;
  for (size_t i = 0; i < batch; ++i) {
    bufs.push_back(pool.Get());
    spans.push_back(bufs.back().span());
  }
  std::vector<size_t> sizes(batch);
  std::vector<Peer*> dest(batch);
  TableReader tables;

  for (;;) {
    auto r = tun.Read(spans, sizes, kHeadroom);
    if (!r) {
      if (!stopping) error(fmt::format("failed to read packet from TUN device: {}", r.error()));
      return;
    }
    size_t n = *r;
    std::unique_lock push(outboundPushMu, std::defer_lock);
    BatchPublisher pub(outbound, cryptoWorkers);
    const PeerTable* tbl = &tables.Get(table);
    MonoTime now = clock.Now();
    for (size_t i = 0; i < n; ++i) {
      dest[i] = nullptr;
      const uint8_t* p = spans[i].data() + kHeadroom;
      size_t len = sizes[i];
      Peer* const* pp = nullptr;
      if (len >= 20 && p[0] >> 4 == 4) {
        pp = tbl->allowed.Lookup(p + 16, 4);
      } else if (len >= 40 && p[0] >> 4 == 6) {
        pp = tbl->allowed.Lookup(p + 24, 16);
      } else {
        drops.malformed++;
        continue;
      }
      if (pp == nullptr || !(*pp)->running) {
        drops.noPeer++;
        continue;
      }
      dest[i] = *pp;
    }
    for (size_t i = 0; i < n; ++i) {
      Peer* peer = dest[i];
      if (peer == nullptr) continue;
      if (!push.owns_lock()) push.lock();
      bool stagedEmpty;
      {
        std::lock_guard s(peer->stagedMu);
        stagedEmpty = peer->staged.empty();
      }
      auto kp = stagedEmpty ? usableSendKeypair(*peer, now) : nullptr;
      if (!kp) {
        for (size_t j = i; j < n; ++j) {
          if (dest[j] != peer) continue;
          PooledBuffer b = pool.Get();
          std::memcpy(b.data() + kHeadroom, spans[j].data() + kHeadroom, sizes[j]);
          b.set_size(sizes[j]);
          stage(*peer, std::move(b));
          dest[j] = nullptr;
        }
        post({WorkKind::FlushStaged, peer->self.lock(), {}, {}});
        continue;
      }
      // The peer's packets in read order, nonces in that order, in elements.
      CryptoElement* e = nullptr;
      for (size_t j = i; j < n; ++j) {
        if (dest[j] != peer) continue;
        dest[j] = nullptr;
        uint64_t nonce = kp->sendNonce.fetch_add(1, std::memory_order_relaxed);
        if (nonce >= RejectAfterMessages) continue;
        if (e == nullptr) {
          e = pub.Reserve();
          if (e == nullptr) return;
          e->peer = peer->self.lock();
          e->keypair = kp;
          e->count = 0;
        }
        size_t k = e->count++;
        std::swap(e->bufs[k], bufs[j]);
        if (!bufs[j]) bufs[j] = pool.Get();
        spans[j] = bufs[j].span();
        e->sizes[k] = sizes[j];
        e->counters[k] = nonce;
        if (e->count == kElementPackets) {
          pub.Publish();
          e = nullptr;
        }
      }
      if (e != nullptr) pub.Publish();
    }
    if (push.owns_lock()) push.unlock();
    if (pub.Published() > 0) helpAfterPublish(false, !pub.Signalled());
  }
}

bool Device::Impl::cryptoWork(unsigned turn) {
  const bool in = (turn & 1) != 0;
  return cryptoStep(in, true) || cryptoStep(!in, true);
}

bool Device::Impl::cryptoStep(bool in, bool wake) {
  auto& ring = in ? inbound : outbound;
  auto pos = ring.Claim();
  if (!pos) return false;
  CryptoElement& e = ring.At(*pos);
  Keypair& kp = *e.keypair;
  for (size_t k = 0; k < e.count; ++k) {
    uint8_t* buf = e.bufs[k].data();
    if (!in) {
      e.sizes[k] = sealInPlace(kp, e.counters[k], buf, e.sizes[k]);
      continue;
    }
    e.ok[k] = AeadOpen(buf + kHeadroom, kp.receive, e.counters[k], Bytes(buf + kHeadroom, e.sizes[k] - kHeadroom), {});
    if (!e.ok[k]) drops.decrypt++;
  }
  ring.Finish(*pos, wake);
  return true;
}

void Device::Impl::helpAfterPublish(bool in, bool alone) {
  auto& ring = in ? inbound : outbound;
  // The first elements were not signalled (see BatchPublisher).
  while (cryptoStep(in, !alone)) {
  }
  if (!alone) return;
  std::mutex& drainMu = in ? writeMu : sendMu;
  if (drainMu.try_lock()) {
    in ? drainInbound() : drainOutbound();
    drainMu.unlock();
  }
  ring.WakeConsumerIfFinished();
}

void Device::Impl::runSender() {
  while (outbound.WaitFinished()) {
    std::lock_guard l(sendMu);
    drainOutbound();
  }
}

void Device::Impl::drainOutbound() {
  std::vector<std::span<const uint8_t>>& out = sendScratch;
  for (;;) {
    CryptoElement* head = outbound.PeekFinished(0);
    if (head == nullptr) return;
    // Finished elements of the same peer leave in one Send.
    size_t n = 1;
    while (n < kMaxRunElements) {
      CryptoElement* e = outbound.PeekFinished(n);
      if (e == nullptr || e->peer != head->peer) break;
      ++n;
    }
    out.clear();
    size_t total = 0;
    Keypair* kp = nullptr;
    for (size_t i = 0; i < n; ++i) {
      CryptoElement& e = *outbound.PeekFinished(i);
      kp = e.keypair.get();
      for (size_t k = 0; k < e.count; ++k) {
        out.emplace_back(e.bufs[k].data(), e.sizes[k]);
        total += e.sizes[k];
      }
    }
    Peer& peer = *head->peer;
    if (!stopping && peer.running) {
      // A keepalive is the one datagram of exactly this size.
      const bool data = std::any_of(out.begin(), out.end(), [](auto b) { return b.size() > MessageKeepaliveSize; });
      sendBuffers(peer, out);
      afterSend(peer, *kp, total, data, clock.Now());
    }
    for (size_t i = 0; i < n; ++i) {
      CryptoElement& e = *outbound.PeekFinished(i);
      e.peer.reset();
      e.keypair.reset();
    }
    outbound.Pop(n);
  }
}

void Device::Impl::runReceiver(ReceiveFunc fn) {
  const size_t batch = std::max<size_t>(1, bind.BatchSize());
  std::vector<PooledBuffer> bufs;
  std::vector<std::span<uint8_t>> spans;
  // The receive buffer is the whole pooled buffer; the plaintext then sits
  // at offset 16 for the TUN write.
  auto recvSpan = [](const PooledBuffer& b) { return b.span().first(MaxMessageSize); };
  for (size_t i = 0; i < batch; ++i) {
    bufs.push_back(pool.Get());
    spans.push_back(recvSpan(bufs.back()));
  }
  std::vector<size_t> sizes(batch);
  std::vector<Endpoint> eps(batch);

  for (;;) {
    auto r = fn(spans, sizes, eps);
    if (!r) {
      if (!Is(r.error(), ErrBindClosed)) error(fmt::format("failed to receive packet: {}", r.error()));
      return;
    }
    size_t n = *r;
    MonoTime now = clock.Now();
    std::unique_lock push(inboundPushMu, std::defer_lock);
    CryptoElement* e = nullptr;
    BatchPublisher pub(inbound, cryptoWorkers);
    // The last index looked up in this batch (runs of one sender are common).
    uint32_t lastIndex = 0;
    std::shared_ptr<Keypair> kp;
    std::shared_ptr<Peer> peer;
    for (size_t i = 0; i < n; ++i) {
      size_t size = sizes[i];
      uint8_t* buf = spans[i].data();
      if (size < 4) continue;
      uint32_t type = LoadLE32(buf);
      if (type == MessageInitiationType || type == MessageResponseType || type == MessageCookieReplyType) {
        size_t want = type == MessageInitiationType ? MessageInitiationSize
                      : type == MessageResponseType ? MessageResponseSize
                                                    : MessageCookieReplySize;
        if (size != want) {
          drops.malformed++;
          continue;
        }
        PooledBuffer b = pool.Get();
        std::memcpy(b.data(), buf, size);
        b.set_size(size);
        post({WorkKind::HandshakeMessage, nullptr, std::move(b), eps[i]});
        continue;
      }
      if (type != MessageTransportType || size < MessageKeepaliveSize) {
        drops.malformed++;
        continue;
      }
      uint32_t index = LoadLE32(buf + 4);
      if (!kp || index != lastIndex) {
        kp.reset();
        peer.reset();
        std::shared_lock l(indexMu);
        auto it = indexes.find(index);
        if (it != indexes.end() && it->second.keypair) {
          kp = it->second.keypair;
          peer = it->second.peer;
          lastIndex = index;
        }
      }
      if (!kp) {
        drops.unknownIndex++;
        continue;
      }
      if (now - kp->created >= timings.rejectAfterTime) {
        drops.decrypt++;
        continue;
      }
      if (e != nullptr && (e->keypair != kp || e->count == kElementPackets)) {
        pub.Publish();
        e = nullptr;
      }
      if (e == nullptr) {
        if (!push.owns_lock()) push.lock();
        e = pub.Reserve();
        if (e == nullptr) return;
        e->peer = peer;
        e->keypair = kp;
        e->count = 0;
      }
      size_t k = e->count++;
      std::swap(e->bufs[k], bufs[i]);
      if (!bufs[i]) bufs[i] = pool.Get();
      spans[i] = recvSpan(bufs[i]);
      e->sizes[k] = size;
      e->counters[k] = LoadLE64(buf + 8);
      e->from[k] = eps[i];
    }
    if (e != nullptr) pub.Publish();
    if (push.owns_lock()) push.unlock();
    if (pub.Published() > 0) helpAfterPublish(true, !pub.Signalled());
  }
}

void Device::Impl::runTunWriter() {
  while (inbound.WaitFinished()) {
    std::lock_guard l(writeMu);
    drainInbound();
  }
}

void Device::Impl::drainInbound() {
  std::vector<std::span<uint8_t>>& toTun = writeScratch;
  for (;;) {
    if (inbound.PeekFinished(0) == nullptr) return;
    size_t n = 1;
    while (n < kMaxRunElements && inbound.PeekFinished(n) != nullptr) ++n;
    toTun.clear();
    if (!stopping) {
      const PeerTable& tbl = writerTables.Get(table);
      MonoTime now = clock.Now();
      for (size_t i = 0; i < n; ++i) {
        CryptoElement& e = *inbound.PeekFinished(i);
        for (size_t k = 0; k < e.count; ++k) {
          if (e.ok[k]) acceptInbound(e, k, tbl, now, toTun);
        }
      }
      if (!toTun.empty()) {
        TunWriteResult w = tun.Write(toTun, kHeadroom);
        if (w.written < toTun.size()) {
          drops.tunWrite.fetch_add(toTun.size() - w.written, std::memory_order_relaxed);
          error(fmt::format("failed to write packets to TUN device: {}",
                            w.err ? w.err->Message() : std::string("not taken")));
        }
      }
    }
    for (size_t i = 0; i < n; ++i) {
      CryptoElement& e = *inbound.PeekFinished(i);
      e.peer.reset();
      e.keypair.reset();
    }
    inbound.Pop(n);
  }
}

void Device::Impl::acceptInbound(CryptoElement& e, size_t k, const PeerTable& tbl, MonoTime now,
                                 std::vector<std::span<uint8_t>>& toTun) {
  const std::shared_ptr<Keypair>& kp = e.keypair;
  const std::shared_ptr<Peer>& peer = e.peer;
  uint8_t* buf = e.bufs[k].data();
  const size_t size = e.sizes[k];
  bool fresh;
  {
    std::lock_guard rl(kp->replayMu);
    fresh = kp->replay.ValidateCounter(e.counters[k], RejectAfterMessages);
  }
  if (!fresh) {
    drops.replay++;
    return;
  }
  if (receivedWithKeypair(*peer, kp)) {
    peer->timers.HandshakeComplete();
    peer->lastHandshakeNanos = unixNanos(clock.WallNow());
    post({WorkKind::FlushStaged, peer, {}, {}});
  }
  {
    std::lock_guard l(peer->endpointMu);
    if (!peer->endpoint || !(*peer->endpoint == e.from[k])) peer->endpoint = e.from[k];
  }
  peer->rxBytes.fetch_add(size, std::memory_order_relaxed);
  peer->timers.AnyAuthenticatedPacketReceived();
  peer->timers.AnyAuthenticatedPacketTraversal();
  if (kp->isInitiator &&
      now - kp->created > timings.rejectAfterTime - timings.keepaliveTimeout - timings.rekeyTimeout) {
    bool send = false;
    {
      std::lock_guard l(peer->keyMu);
      if (peer->current == kp && !peer->sentLastMinuteHandshake) {
        peer->sentLastMinuteHandshake = true;
        send = true;
      }
    }
    if (send) post({WorkKind::SendInitiation, peer, {}, {}});
  }
  size_t plen = size - MessageKeepaliveSize;
  if (plen == 0) return;
  peer->timers.DataReceived();

  const uint8_t* p = buf + kHeadroom;
  const uint8_t* src;
  size_t srcLen, innerLen;
  if (plen >= 20 && p[0] >> 4 == 4) {
    innerLen = size_t{p[2]} << 8 | p[3];
    src = p + 12;
    srcLen = 4;
    if (innerLen < 20) innerLen = plen + 1;  // forces the drop below
  } else if (plen >= 40 && p[0] >> 4 == 6) {
    innerLen = (size_t{p[4]} << 8 | p[5]) + 40;
    src = p + 8;
    srcLen = 16;
  } else {
    drops.malformed++;
    return;
  }
  if (innerLen > plen) {
    drops.malformed++;
    return;
  }
  Peer* const* owner = tbl.allowed.Lookup(src, srcLen);
  if (owner == nullptr || *owner != peer.get()) {
    drops.sourceCheck++;
    return;
  }
  toTun.emplace_back(buf, kHeadroom + innerLen);
}

// After the TUN reader and the receivers have ended: workers finish what
// was published, the consumers drain it without I/O (stopping is set), and
// the rings give their buffers back to the pool.
void Device::Impl::stopPipeline() {
  cryptoWorkers.Stop();
  outbound.Stop();
  inbound.Stop();
  for (auto& t : pipelineThreads) {
    if (t.joinable()) t.join();
  }
  pipelineThreads.clear();
  auto clear = [](CryptoElement& e) {
    e.peer.reset();
    e.keypair.reset();
    for (auto& b : e.bufs) b = PooledBuffer();
  };
  outbound.ForEach(clear);
  inbound.ForEach(clear);
  writerTables = TableReader();
}

}  // namespace vl::wireguard
