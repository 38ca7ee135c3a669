// The device: lifecycle, configuration helpers, the index table and the
// crypto pipeline shared by its stages, which live in handshake.cpp (the
// worker: handshake messages, initiations, keepalives), send.cpp (TUN to
// peers) and receive.cpp (peers to TUN).
//
//   TUN --Read batch--> runTunReader --route (allowed IPs)--> peer
//        keys usable and nothing staged: nonces, buffers --outbound ring-->
//            crypto workers seal in place --in order--> runSender --Bind.Send per peer run-->
//        otherwise: stage (bounded) and post FlushStaged to the worker
//   Bind --receive batch--> runReceiver
//        type 4: index -> keypair, age --inbound ring--> crypto workers open in place
//            --in order--> runTunWriter: replay, source check --TUN.Write per run-->
//        types 1..3: size, mac1 (under load: mac2, rate) --bounded rings--> workers
//   timers --post--> the peer's worker: initiations, keepalives, zeroing, flushes
//
// Each ring is filled in order, processed by any crypto worker and drained
// in order by one consumer at a time (crypto_pipeline.h). A producer
// processes a small batch all by itself and then also delivers when the
// consumer is idle, so a ping or a single flow's batch crosses with no
// thread wake-up; of a bigger batch it keeps as much and wakes workers once
// for the rest. The rings hand buffers over by swapping PooledBuffer handles: a
// producer swaps its filled read buffer with the slot's spent one, so the
// steady state moves no memory.
#include <fmt/format.h>

#include <cstring>

#include "platform/core/text.h"
#include "platform/core/thread.h"
#include "platform/logging/logging.h"
#include "wireguard/device_impl.h"

namespace vl::wireguard {

namespace {
size_t workerCount(size_t asked) {
  if (asked > 0) return asked;
  return std::max<size_t>(1, std::thread::hardware_concurrency());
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

Peer::Peer(Device::Impl& d, const Key& pub) : dev(d), publicKey(pub), timers(d.clock, d.timings, d.rand, *this) {
  cookies.Init(pub);
}

Peer::~Peer() {
  timers.Stop();
}

void Peer::OnSendHandshakeInitiation(bool isRetry) {
  dev.post({isRetry ? WorkKind::SendInitiationRetry : WorkKind::SendInitiation, self.lock()});
}

void Peer::OnNewHandshake() {
  dev.post({WorkKind::NewHandshake, self.lock()});
}

void Peer::OnSendKeepalive() {
  dev.post({WorkKind::SendKeepalive, self.lock()});
}

void Peer::OnHandshakeGaveUp() {
  dev.post({WorkKind::GaveUp, self.lock()});
}

void Peer::OnZeroKeyMaterial() {
  dev.post({WorkKind::ZeroKeys, self.lock()});
}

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
  d.threads.emplace_back([&d] {
    SetThreadName("wg-tun-read");
    d.runTunReader();
  });
  d.cryptoWorkers.Start(d.cryptoWorkerCount, [&d](unsigned turn) { return d.cryptoWork(turn); });
  d.pipelineThreads.emplace_back([&d] {
    SetThreadName("wg-send");
    d.runSender();
  });
  d.pipelineThreads.emplace_back([&d] {
    SetThreadName("wg-tun-write");
    d.runTunWriter();
  });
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
    d.current = PeerTable();
    d.publishLocked();
  }
  d.stopping = true;
  (void)d.tun.Close();
  d.stopWorkers();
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
  return {a.noPeer.load(),      a.malformed.load(),   a.unknownIndex.load(), a.decrypt.load(),
          a.replay.load(),      a.sourceCheck.load(), a.handshake.load(),    a.queueFull.load(),
          a.sendDropped.load(), a.tunWrite.load(),    a.mac1.load()};
}

std::optional<uint64_t> Device::PeerSendDrops(const Key& publicKey) const {
  auto table = impl_->table.Load();
  auto it = table->byKey.find(publicKey);
  if (it == table->byKey.end()) return std::nullopt;
  return it->second->sendDropped.load(std::memory_order_relaxed);
}

std::optional<PeerStats> Device::GetPeerStats(const Key& publicKey) const {
  auto table = impl_->table.Load();
  auto it = table->byKey.find(publicKey);
  if (it == table->byKey.end()) return std::nullopt;
  const Peer& p = *it->second;
  return PeerStats{WallTime(std::chrono::nanoseconds(p.lastHandshakeNanos.load())), p.txBytes.load(), p.rxBytes.load()};
}

DeviceInfo Device::Info() const {
  Impl& d = *impl_;
  std::lock_guard l(d.mu);
  DeviceInfo info;
  const StaticIdentity id = d.currentIdentity();
  if (id.IsSet()) info.publicKey = id.publicKey;
  info.listenPort = d.up ? d.boundPort : d.listenPort;
  info.fwmark = d.fwmark;
  info.peers.reserve(d.peers.size());
  for (const auto& p : d.peers) {
    PeerInfo& pi = info.peers.emplace_back();
    pi.publicKey = p->publicKey;
    {
      std::lock_guard h(p->hsMu);
      pi.hasPresharedKey = p->handshake.presharedKey != Key{};
    }
    {
      std::lock_guard e(p->endpointMu);
      if (p->endpoint) pi.endpoint = p->endpoint->dst;
    }
    pi.keepaliveSeconds = static_cast<uint16_t>(p->timers.PersistentKeepalive().count());
    pi.allowedIPs = p->allowedIPs;
    pi.stats = PeerStats{WallTime(std::chrono::nanoseconds(p->lastHandshakeNanos.load())), p->txBytes.load(),
                         p->rxBytes.load()};
  }
  return info;
}

Result<void> Device::CreateOutboundPacket(std::span<const uint8_t> packet, const IPAddr& destination) {
  return CreateOutboundPacket(packet.size(), destination, [packet](std::span<uint8_t> dst) {
    std::memcpy(dst.data(), packet.data(), packet.size());
    return true;
  });
}

Result<void> Device::CreateOutboundPacket(size_t size, const IPAddr& destination,
                                          FunctionRef<bool(std::span<uint8_t> packet)> write) {
  Impl& d = *impl_;
  if (size > MaxMessageSize - kHeadroom) {
    return Fail(fmt::format("packet of {} bytes exceeds {} bytes", size, MaxMessageSize - kHeadroom));
  }
  auto table = d.table.Load();
  Peer* const* pp = table->allowed.Lookup(destination.Unmap());
  if (pp == nullptr) return Fail(fmt::format("no peer found for IP {}", destination.String()));
  Peer& peer = **pp;
  if (!peer.running) return Fail("peer not running");
  PooledBuffer buf = d.pool.Get();
  if (!write(std::span<uint8_t>(buf.data() + kHeadroom, size))) return {};
  buf.set_size(size);
  if (!d.tryStage(peer, buf)) return Fail(ErrStagedFull);
  if (!peer.flushPending.exchange(true, std::memory_order_acq_rel) &&
      !d.post({WorkKind::FlushStaged, peer.self.lock()})) {
    peer.flushPending.store(false, std::memory_order_release);
  }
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

void Device::Impl::publishLocked() {
  table.Store(std::make_shared<const PeerTable>(current));
}

std::shared_ptr<Peer> Device::Impl::newPeerLocked(const Key& pub) {
  auto p = std::make_shared<Peer>(*this, pub);
  p->self = p;
  p->order = peers.insert(peers.end(), p);
  current.byKey.Insert(pub, p);
  if (up) startPeer(*p);
  return p;
}

void Device::Impl::removePeerLocked(std::shared_ptr<Peer> peer) {
  if (peer->removed) return;
  peer->removed = true;
  stopPeer(*peer);
  for (const auto& prefix : peer->allowedIPs) current.allowed.Remove(prefix, peer.get());
  peer->allowedIPs.clear();
  current.byKey.Erase(peer->publicKey);
  peers.erase(peer->order);
}

void Device::Impl::removeAllPeersLocked() {
  for (auto& p : peers) {
    p->removed = true;
    stopPeer(*p);
    p->allowedIPs.clear();
  }
  peers.clear();
  current = PeerTable();
}

void Device::Impl::startPeer(Peer& peer) {
  if (peer.running.exchange(true)) return;
  peer.timers.Start();
  if (peer.timers.PersistentKeepalive().count() > 0) {
    post({WorkKind::SendKeepalive, peer.self.lock()});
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
  for (size_t i = 0; i < opened->receivers.size(); ++i) {
    threads.emplace_back([this, i, fn = std::move(opened->receivers[i])] {
      SetThreadName(IndexedThreadName("wg-rx", i));
      runReceiver(fn);
    });
  }
  return {};
}

// Closes the bind and joins its receivers (the first thread is the TUN
// reader, which lives as long as the device).
void Device::Impl::stopThreadsLocked() {
  (void)bind.Close();
  for (size_t i = 1; i < threads.size(); ++i) {
    if (threads[i].joinable()) threads[i].join();
  }
  if (threads.size() > 1) threads.erase(threads.begin() + 1, threads.end());
}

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

void Device::Impl::dropIndexes(const KeypairSet::Released& indexes) {
  for (uint32_t i : indexes) dropIndex(i);
}

void Device::Impl::dropIndex(uint32_t index) {
  if (index == 0) return;
  std::lock_guard l(indexMu);
  indexes.erase(index);
}

bool Device::Idle() const {
  if (!impl_->outbound.Empty() || !impl_->inbound.Empty()) return false;
  return impl_->workIdle();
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
    e.ok[k] = kp.receive.Open(buf + kHeadroom, e.counters[k], Bytes(buf + kHeadroom, e.sizes[k] - kHeadroom), {});
    if (!e.ok[k]) drops.decrypt++;
  }
  ring.Finish(*pos, wake);
  return true;
}

void Device::Impl::helpAfterPublish(bool in) {
  auto& ring = in ? inbound : outbound;
  // Whatever no worker has claimed yet. Its own elements wake nobody: this
  // thread delivers them next, or wakes the consumer below.
  while (cryptoStep(in, false)) {
  }
  std::mutex& drainMu = in ? writeMu : sendMu;
  if (drainMu.try_lock()) {
    in ? drainInbound() : drainOutbound();
    drainMu.unlock();
  }
  ring.WakeConsumerIfFinished();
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
