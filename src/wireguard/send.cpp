// TUN to peers: the TUN reader routes a batch by allowed IP and publishes
// each peer's packets, with their nonces, to the outbound ring (or stages
// them until the peer has keys); crypto workers seal in place; the consumer
// sends each peer's run of finished elements in one Bind::Send, which never
// waits (a full path is dropped and counted per peer).
#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "wireguard/device_impl.h"

namespace vl::wireguard {

namespace {
// Returns how many zero bytes to add, rounding up to PaddingMultiple but not past the MTU. With a
// multiple of 16 and an MTU of 1420, 1410 bytes would round to 1424, are held to 1420 and so get
// 10.
size_t paddingSize(size_t len, size_t mtu) {
  size_t last = len;
  if (mtu == 0) return (last + PaddingMultiple - 1) / PaddingMultiple * PaddingMultiple - last;
  if (last > mtu) last %= mtu;
  size_t padded = (last + PaddingMultiple - 1) / PaddingMultiple * PaddingMultiple;
  if (padded > mtu) padded = mtu;
  return padded - last;
}
}  // namespace

// Takes the new packet in either case: a full queue gives up its oldest one for it.
void Device::Impl::stage(Peer& peer, PooledBuffer buf) {
  std::lock_guard s(peer.stagedMu);
  if (peer.staged.size() >= MaxStagedPackets) {
    peer.staged.pop_front();
    drops.queueFull++;
  }
  peer.staged.push_back(std::move(buf));
}

// Unlike stage, a full queue refuses the new packet here; buf is moved from only on success, so
// after false the caller still has it.
bool Device::Impl::tryStage(Peer& peer, PooledBuffer& buf) {
  std::lock_guard s(peer.stagedMu);
  if (peer.staged.size() >= MaxStagedPackets) {
    drops.queueFull++;
    return false;
  }
  peer.staged.push_back(std::move(buf));
  return true;
}

// Staged packets leave through the outbound ring like the TUN reader's, so
// they keep their order with the peer's other traffic: under outboundPushMu
// the reader's "nothing staged, keys usable" test and its publication are
// one step, and so are the swap and publication here.
void Device::Impl::flushStaged(const std::shared_ptr<Peer>& peer) {
  // Before the staged packets are taken: one staged after this posts again.
  peer->flushPending.exchange(false, std::memory_order_acq_rel);
  if (!peer->running) return;
  MonoTime now = clock.Now();
  std::unique_lock push(outboundPushMu);
  auto kp = usableSendKeypair(*peer, now);
  if (!kp) {
    // The packets stay staged until there are keys, and a handshake is started only if some are
    // waiting.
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
    // Taking the whole queue at once keeps stagedMu from being held while elements are filled.
    // outboundPushMu stays held, so the reader cannot put newer packets ahead of these.
    batch.swap(peer->staged);
  }
  if (batch.empty()) return;
  BatchPublisher pub(outbound, cryptoWorkers);
  CryptoElement* e = nullptr;
  for (auto& b : batch) {
    uint64_t nonce = kp->sendNonce.fetch_add(1, std::memory_order_relaxed);
    // Nonces only rise, so after the first one at the limit no later packet could get a valid one;
    // the rest go with the batch.
    if (nonce >= RejectAfterMessages) break;
    if (e == nullptr) {
      e = pub.Reserve();
      if (e == nullptr) return;  // closing
      e->peer = peer;
      e->keypair = kp;
      e->count = 0;
    }
    size_t k = e->count++;
    // The size is read before the swap, after which b is the slot's former buffer.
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
  pub.End();
  if (pub.Published() > 0) helpAfterPublish(false);
}

// Returns null when the current keypair is absent, too old or out of nonces. This reserves no
// nonce: callers draw theirs with fetch_add and must test the limit again. The returned reference
// keeps the keypair alive after keyMu is released.
std::shared_ptr<Keypair> Device::Impl::usableSendKeypair(Peer& peer, MonoTime now) {
  std::lock_guard k(peer.keyMu);
  const auto& kp = peer.keypairs.Current();
  if (!kp || kp->sendNonce.load(std::memory_order_relaxed) >= RejectAfterMessages ||
      now - kp->created >= timings.rejectAfterTime) {
    return nullptr;
  }
  return kp;
}

// Turns the plaintext at buf + kHeadroom into a transport message and returns its full size. The
// buffer needs room behind the data for padding and tag. An empty packet gets no padding and
// leaves as header and tag alone, a keepalive.
size_t Device::Impl::sealInPlace(Keypair& kp, uint64_t nonce, uint8_t* buf, size_t len) {
  size_t pad = paddingSize(len, static_cast<size_t>(mtu.load(std::memory_order_relaxed)));
  // A pooled buffer can still hold bytes of an earlier packet, which would otherwise be sealed and
  // sent as padding.
  std::memset(buf + kHeadroom + len, 0, pad);
  StoreLE32(buf, MessageTransportType);
  StoreLE32(buf + 4, kp.remoteIndex);
  StoreLE64(buf + 8, nonce);
  kp.send.Seal(buf + kHeadroom, nonce, Bytes(buf + kHeadroom, len + pad), {});
  return kHeadroom + len + pad + AeadTagSize;
}

void Device::Impl::afterSend(Peer& peer, Keypair& kp, size_t bytes, bool data, MonoTime now) {
  if (bytes == 0) return;
  if (data) peer.timers.DataSent();
  peer.timers.AnyAuthenticatedPacketSent();
  peer.timers.AnyAuthenticatedPacketTraversal();
  uint64_t nonce = kp.sendNonce.load(std::memory_order_relaxed);
  // Either side rekeys by message count, but only the initiator by age, so that both ends do not
  // start a handshake at the same moment.
  if (nonce > RekeyAfterMessages || (kp.isInitiator && now - kp.created > timings.rekeyAfterTime)) {
    post({WorkKind::SendInitiation, peer.self.lock()});
  }
}

void Device::Impl::sendBuffers(Peer& peer, std::span<const std::span<const uint8_t>> bufs) {
  if (bufs.empty()) return;
  Endpoint ep;
  {
    // Copied so that endpointMu is not held during Send; acceptInbound may change the endpoint
    // meanwhile.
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

// Works in two passes over a batch: the first finds each packet's peer, the second gathers the
// packets of one peer at a time. A taken packet has its dest cleared, so it is handled once: for
// peers A, B, A, i = 0 takes packets 0 and 2, then i = 1 takes packet 1.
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
        // Routing goes by the destination address, at offset 16 in IPv4 and 24 in IPv6;
        // acceptInbound checks the source instead.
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
      // Locked at the first routed packet and held through the batch, so a batch with nothing to
      // route does not take the lock.
      if (!push.owns_lock()) push.lock();
      bool stagedEmpty;
      {
        std::lock_guard s(peer->stagedMu);
        stagedEmpty = peer->staged.empty();
      }
      // With older packets still staged, new ones are staged behind them even if the keys are
      // usable, or they would overtake.
      auto kp = stagedEmpty ? usableSendKeypair(*peer, now) : nullptr;
      if (!kp) {
        for (size_t j = i; j < n; ++j) {
          if (dest[j] != peer) continue;
          // Copied rather than swapped, so bufs[j] and its span stay as they are for the next
          // Read.
          PooledBuffer b = pool.Get();
          std::memcpy(b.data() + kHeadroom, spans[j].data() + kHeadroom, sizes[j]);
          b.set_size(sizes[j]);
          stage(*peer, std::move(b));
          dest[j] = nullptr;
        }
        post({WorkKind::FlushStaged, peer->self.lock()});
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
        // The slot may hand back an empty buffer, but the next Read needs a real one, and the span
        // must follow the buffer now in place.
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
    pub.End();
    if (pub.Published() > 0) helpAfterPublish(false);
  }
}

void Device::Impl::runSender() {
  while (outbound.WaitFinished()) {
    // Held for the whole drain, which fills the shared sendScratch and pops the elements it has
    // peeked at.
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
      // A run may span a key change; afterSend then judges rekeying by the keypair of the last
      // element.
      kp = e.keypair.get();
      for (size_t k = 0; k < e.count; ++k) {
        out.emplace_back(e.bufs[k].data(), e.sizes[k]);
        total += e.sizes[k];
      }
    }
    Peer& peer = *head->peer;
    // When stopping, or when the peer is not running, nothing is sent, but the elements are still
    // released and popped so the ring moves on.
    if (!stopping && peer.running) {
      // A keepalive is the one datagram of exactly this size.
      const bool data = std::any_of(out.begin(), out.end(), [](auto b) { return b.size() > MessageKeepaliveSize; });
      sendBuffers(peer, out);
      afterSend(peer, *kp, total, data, clock.Now());
    }
    // References are dropped while the slots are still ours, before Pop gives them up. The peer
    // reference above must not be used after this.
    for (size_t i = 0; i < n; ++i) {
      CryptoElement& e = *outbound.PeekFinished(i);
      e.peer.reset();
      e.keypair.reset();
    }
    outbound.Pop(n);
  }
}

}  // namespace vl::wireguard
