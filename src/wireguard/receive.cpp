// Peers to TUN: each receiver looks a batch's transport messages up by
// receiver index and publishes them to the inbound ring (handshake messages
// that pass the checks of classifyHandshake go to the workers); crypto workers open in place; the consumer checks
// replay, rotates keys on first use of the next keypair, checks the inner
// source against the peer's allowed IPs and writes each run to the TUN.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "wireguard/device_impl.h"

namespace vl::wireguard {

bool Device::Impl::receivedWithKeypair(Peer& peer, const std::shared_ptr<Keypair>& kp) {
  KeypairSet::Released released;
  {
    std::lock_guard k(peer.keyMu);
    if (!peer.keypairs.ConfirmNext(kp, released)) return false;
  }
  dropIndexes(released);
  return true;
}

void Device::Impl::classifyHandshake(Bytes msg, const Endpoint& from, MonoTime now, ReceiverHandshakes& hs) {
  const uint32_t type = LoadLE32(msg.data());
  const size_t want = type == MessageInitiationType ? MessageInitiationSize
                      : type == MessageResponseType ? MessageResponseSize
                                                    : MessageCookieReplySize;
  if (msg.size() != want) {
    drops.malformed++;
    return;
  }
  auto queue = [&] {
    HandshakeMessage& m = hs.msgs.emplace_back();
    std::memcpy(m.bytes.data(), msg.data(), msg.size());
    m.size = msg.size();
    m.from = from;
  };
  if (type == MessageCookieReplyType) {
    // Only a reply to a message of ours (an initiation, or a response whose
    // index already names its keypair) can be worth decrypting.
    bool known;
    {
      std::shared_lock l(indexMu);
      known = indexes.contains(LoadLE32(msg.data() + 4));
    }
    if (!known) {
      drops.unknownIndex++;
      return;
    }
    queue();
    return;
  }
  cookieChecker.Refresh(hs.cookies, hs.cookiesSeen);
  if (!hs.cookies.CheckMAC1(msg)) {
    drops.mac1++;  // counted, not logged: a flood of these must cost little
    return;
  }
  if (!underLoad(now)) {
    queue();
    return;
  }
  // Under load, a sender must prove its address with a cookie (mac2) and
  // stay within its rate; others get a cookie reply. A message without a
  // mac2 (all zeros, as a sender without a cookie sends it) costs no check.
  uint8_t src[18];
  const size_t srcLen = from.DstToBytes(src);
  if (IsZero(msg.last(MacSize)) || !hs.cookies.CheckMAC2(msg, Bytes(src, srcLen), now)) {
    CookieRequest& r = hs.requests.emplace_back();
    r.senderIndex = LoadLE32(msg.data() + 4);
    std::memcpy(r.mac1.data(), Mac1Of(msg).data(), MacSize);
    r.from = from;
    return;
  }
  const IPAddr& ip = from.dst.Addr();
  if (!hs.limiter.Allow(ip.data(), ip.size(), now)) {
    drops.handshake++;
    return;
  }
  queue();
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
  ReceiverHandshakes hs;
  hs.msgs.reserve(batch);
  hs.requests.reserve(batch);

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
        classifyHandshake(Bytes(buf, size), eps[i], now, hs);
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
    pub.End();
    if (pub.Published() > 0) helpAfterPublish(true);
    if (!hs.msgs.empty() || !hs.requests.empty()) {
      queueHandshakes(hs.msgs, hs.requests, now);
      hs.msgs.clear();
      hs.requests.clear();
    }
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
        acceptInbound(e, tbl, now, toTun);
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

// The packets of one element share peer and keypair: the replay window is
// checked under one lock, and what follows from accepting packets (the next
// keypair confirmed, the endpoint, counters, timers) is done once for them.
void Device::Impl::acceptInbound(CryptoElement& e, const PeerTable& tbl, MonoTime now,
                                 std::vector<std::span<uint8_t>>& toTun) {
  const std::shared_ptr<Keypair>& kp = e.keypair;
  const std::shared_ptr<Peer>& peer = e.peer;
  std::array<bool, kElementPackets> fresh{};
  size_t last = kElementPackets;
  uint64_t bytes = 0;
  {
    std::lock_guard rl(kp->replayMu);
    for (size_t k = 0; k < e.count; ++k) {
      if (!e.ok[k]) continue;
      fresh[k] = kp->replay.ValidateCounter(e.counters[k], RejectAfterMessages);
      if (!fresh[k]) {
        drops.replay++;
        continue;
      }
      last = k;
      bytes += e.sizes[k];
    }
  }
  if (last == kElementPackets) return;
  if (receivedWithKeypair(*peer, kp)) {
    peer->timers.HandshakeComplete();
    peer->lastHandshakeNanos = unixNanos(clock.WallNow());
    post({WorkKind::FlushStaged, peer});
  }
  {
    // Where the last of them came from.
    std::lock_guard l(peer->endpointMu);
    if (!peer->endpoint || !(*peer->endpoint == e.from[last])) peer->endpoint = e.from[last];
  }
  peer->rxBytes.fetch_add(bytes, std::memory_order_relaxed);
  peer->timers.AnyAuthenticatedPacketReceived();
  peer->timers.AnyAuthenticatedPacketTraversal();
  if (kp->isInitiator &&
      now - kp->created > timings.rejectAfterTime - timings.keepaliveTimeout - timings.rekeyTimeout) {
    bool send = false;
    {
      std::lock_guard l(peer->keyMu);
      if (peer->keypairs.Current() == kp && !peer->sentLastMinuteHandshake) {
        peer->sentLastMinuteHandshake = true;
        send = true;
      }
    }
    if (send) post({WorkKind::SendInitiation, peer});
  }
  size_t data = 0;
  for (size_t k = 0; k < e.count; ++k) {
    if (!fresh[k]) continue;
    uint8_t* buf = e.bufs[k].data();
    const size_t plen = e.sizes[k] - MessageKeepaliveSize;
    if (plen == 0) continue;
    ++data;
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
      continue;
    }
    if (innerLen > plen) {
      drops.malformed++;
      continue;
    }
    Peer* const* owner = tbl.allowed.Lookup(src, srcLen);
    if (owner == nullptr || *owner != peer.get()) {
      drops.sourceCheck++;
      continue;
    }
    toTun.emplace_back(buf, kHeadroom + innerLen);
  }
  // Per data packet the timer either arms the keepalive or, once armed,
  // asks for another: two calls leave it as any number more would.
  for (size_t i = 0; i < std::min<size_t>(data, 2); ++i) peer->timers.DataReceived();
}

}  // namespace vl::wireguard
