// Internals of Device shared by its files: device.cpp, handshake.cpp,
// send.cpp, receive.cpp and uapi.cpp.
//
// Lock order: Impl::mu_ (configuration) > Peer::hsMu > Impl::indexMu >
// Peer::keyMu > Peer::endpointMu / Peer::stagedMu > Keypair::replayMu.
// Impl::identityMu > SharedCookieChecker's lock (a leaf).
// Impl::inboundPushMu > Impl::indexMu (shared) and Impl::workMu;
// Impl::outboundPushMu > Peer::stagedMu, Peer::keyMu, Impl::workMu, Impl::sendMu
// (try_lock only);
// Impl::sendMu / Impl::writeMu > Peer::keyMu, Peer::endpointMu, Impl::workMu.
// The packet path takes only inboundPushMu, outboundPushMu, sendMu, writeMu, indexMu
// (shared), keyMu, endpointMu, stagedMu and replayMu.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/core/executor.h"
#include "wireguard/allowed_ips.h"
#include "wireguard/buffer_pool.h"
#include "wireguard/crypto_pipeline.h"
#include "wireguard/device.h"
#include "wireguard/key_map.h"
#include "wireguard/keypairs.h"
#include "wireguard/noise.h"
#include "wireguard/ratelimiter.h"
#include "wireguard/timers.h"

namespace vl::wireguard {

// Room in front of a packet for the transport header.
inline constexpr size_t kHeadroom = MessageTransportHeaderSize;
// Room for the header, the largest packet, padding and the tag.
inline constexpr size_t kBufferSize = kHeadroom + MaxMessageSize + 64;
inline constexpr size_t kMaxQueuedWork = 4096;
// Elements per ring: 256 packets in flight per direction, two TUN batches.
inline constexpr size_t kRingElements = 16;
// The consumers merge up to this many finished elements into one Send or
// TUN Write.
inline constexpr size_t kMaxRunElements = 8;

inline int64_t unixNanos(WallTime t) {
  return t.time_since_epoch().count();
}

struct KeyHash {
  size_t operator()(const Key& k) const noexcept {
    size_t h;
    std::memcpy(&h, k.data(), sizeof h);
    return h;
  }
};

class Peer;

// What a receiver index names: a handshake in progress or a keypair.
struct IndexEntry {
  std::shared_ptr<Peer> peer;
  std::shared_ptr<Keypair> keypair;  // empty for a handshake
};

enum class WorkKind : uint8_t {
  SendInitiation,
  SendInitiationRetry,
  ResendInitiation,
  NewHandshake,
  SendKeepalive,
  GaveUp,
  ZeroKeys,
  FlushStaged,
};

// Work for one peer; it runs on the peer's worker (workerOf), in order.
struct WorkItem {
  WorkKind kind;
  std::shared_ptr<Peer> peer;
};

// A handshake message that passed the receive path's checks (size, mac1,
// and under load mac2 and the per-address limit), waiting for a worker.
struct HandshakeMessage {
  std::array<uint8_t, MessageInitiationSize> bytes;
  size_t size = 0;
  Endpoint from;
  Bytes msg() const { return Bytes(bytes.data(), size); }
};

// What a cookie reply needs of a message that came without a valid mac2
// while the device was under load.
struct CookieRequest {
  uint32_t senderIndex = 0;
  Mac mac1{};
  Endpoint from;
};

// A bounded FIFO over storage made once: pushing and popping never
// allocate. Not thread-safe (the device keeps its rings under workMu).
template <class T>
class FixedRing {
 public:
  explicit FixedRing(size_t capacity) : slots_(capacity) {}
  size_t Size() const { return count_; }
  bool Empty() const { return count_ == 0; }
  // Copies `v` in; false when full.
  bool Push(const T& v) {
    if (count_ == slots_.size()) return false;
    slots_[(head_ + count_) % slots_.size()] = v;
    ++count_;
    return true;
  }
  // Moves up to out.size() of the oldest into `out`; returns how many.
  size_t Pop(std::span<T> out) {
    size_t n = std::min(out.size(), count_);
    for (size_t i = 0; i < n; ++i) {
      out[i] = slots_[head_];
      head_ = (head_ + 1) % slots_.size();
    }
    count_ -= n;
    return n;
  }

 private:
  std::vector<T> slots_;
  size_t head_ = 0;
  size_t count_ = 0;
};

// Two handshake workers, whatever the cores: handshakes are rare (one per
// peer every two minutes), and two let cookie replies under a flood go on
// beside the handshakes of other peers while the crypto workers keep the
// cores.
inline constexpr size_t kHandshakeWorkers = 2;
// A handshake thread with no work for this long ends: keepalives and
// handshakes come seconds apart, and a thread starts in microseconds.
inline constexpr std::chrono::milliseconds kHandshakeIdleExit{1000};

// A handshake worker: the work of its peers and whether a job runs it,
// under workMu. Its cookie state belongs to the job that runs it.
struct HandshakeWorker {
  std::deque<WorkItem> work;
  bool scheduled = false;  // a job for it is queued or running
  CookieChecker cookies;
  uint64_t cookiesSeen = 0;
};

class Peer final : public TimerActions {
 public:
  Peer(Device::Impl& dev, const Key& publicKey);
  ~Peer() override;

  // TimerActions: each posts to the device's worker.
  void OnSendHandshakeInitiation(bool isRetry) override;
  void OnNewHandshake() override;
  void OnSendKeepalive() override;
  void OnHandshakeGaveUp() override;
  void OnZeroKeyMaterial() override;

  Device::Impl& dev;
  const Key publicKey;
  std::weak_ptr<Peer> self;

  // Handshake state and cookies, guarded by hsMu. The static-static secret
  // (one X25519) is computed at the first handshake after the peer or our
  // key changed (staticStale), so configuring many peers costs no DH each.
  std::mutex hsMu;
  Handshake handshake;
  bool staticStale = true;
  CookieGenerator cookies;
  std::optional<MonoTime> lastSentHandshake;
  // The initiation last sent, while the handshake is InitiationCreated.
  InitiationMessage sentInitiation{};
  // The response last sent and the initiation it answered (its sender index
  // and ephemeral key), while the session waits for the initiator's first
  // packet: that initiation again gets the same response again.
  struct Answer {
    uint32_t senderIndex = 0;
    Key ephemeral{};
    ResponseMessage response{};
    std::weak_ptr<Keypair> keypair;
  };
  std::optional<Answer> answer;

  // Keypairs, guarded by keyMu.
  std::mutex keyMu;
  KeypairSet keypairs;
  bool sentLastMinuteHandshake = false;

  std::mutex endpointMu;
  std::optional<Endpoint> endpoint;

  // Staged packets (bounded: when full the TUN reader drops the oldest,
  // CreateOutboundPacket refuses the new one).
  std::mutex stagedMu;
  std::deque<PooledBuffer> staged;
  // A flush that CreateOutboundPacket posted has not started yet: the
  // packets staged meanwhile go with it instead of posting one each.
  std::atomic<bool> flushPending{false};

  std::atomic<bool> running{false};
  std::atomic<uint64_t> rxBytes{0}, txBytes{0};
  std::atomic<uint64_t> sendDropped{0};        // datagrams the bind had no room for
  std::atomic<int64_t> lastHandshakeNanos{0};  // wall clock, Unix ns
  PeerTimers timers;

  // Configuration mirror (under Impl::mu): the prefixes this peer holds in
  // Impl::current.allowed, in the order they were added, its place in
  // Impl::peers, and whether it was removed.
  std::vector<Prefix> allowedIPs;
  std::list<std::shared_ptr<Peer>>::iterator order;
  bool removed = false;
};

// Up to kElementPackets packets of one peer under one keypair, sealed or
// opened by one crypto worker. Outbound: sizes hold the plaintext length,
// then the datagram length (0: not sent). Inbound: sizes hold the datagram
// length, counters the sender's nonces, ok whether it authenticated.
inline constexpr size_t kElementPackets = 16;
struct CryptoElement {
  std::shared_ptr<Peer> peer;
  std::shared_ptr<Keypair> keypair;
  size_t count = 0;
  std::array<PooledBuffer, kElementPackets> bufs;
  std::array<size_t, kElementPackets> sizes{};
  std::array<uint64_t, kElementPackets> counters{};
  std::array<Endpoint, kElementPackets> from;
  std::array<bool, kElementPackets> ok{};
};

// The table read by the packet path. Both parts are persistent: a copy
// shares every node, and a change copies only the nodes on its path, so
// publishing a change does not copy the table. A published copy is never
// changed; byKey keeps the peers the trie points to alive.
struct PeerTable {
  KeyMap<std::shared_ptr<Peer>> byKey;
  AllowedIPs<Peer*> allowed;
};

// The peer table as published by the configuration path. mu is held only to
// copy or swap the pointer (std::atomic<std::shared_ptr> is no better: it
// spins on a lock bit, and its relaxed unlock after a load is a data race to
// ThreadSanitizer). Packet threads read through a TableReader, which takes
// the lock only after a change. Thread-safe.
class PublishedTable {
 public:
  void Store(std::shared_ptr<const PeerTable> t) {
    {
      std::lock_guard l(mu_);
      table_.swap(t);
      version_.fetch_add(1, std::memory_order_release);
    }
    // The old table (and the peers only it held) goes here, unlocked.
  }
  std::shared_ptr<const PeerTable> Load() const {
    std::lock_guard l(mu_);
    return table_;
  }
  uint64_t Version() const { return version_.load(std::memory_order_acquire); }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const PeerTable> table_;
  std::atomic<uint64_t> version_{0};
};

// One packet thread's copy of the published table, refreshed when the
// version moved. It keeps the last table (and its peers) alive until the
// thread's next refresh or exit.
class TableReader {
 public:
  const PeerTable& Get(const PublishedTable& p) {
    uint64_t v = p.Version();
    if (!cached_ || v != seen_) {
      cached_ = p.Load();
      seen_ = v;
    }
    return *cached_;
  }

 private:
  std::shared_ptr<const PeerTable> cached_;
  uint64_t seen_ = 0;
};

struct Device::Impl {
  Impl(TunDevice& tun, Bind& bind, DeviceOptions options);

  TunDevice& tun;
  Bind& bind;
  Clock& clock;
  std::unique_ptr<Rand> ownRand;
  Rand& rand;
  const Timings timings;
  const Logger logger;
  BufferPool pool;

  // Crypto pipeline, one ring per direction (global order keeps every
  // peer's order). Full rings make their producers wait (see InOrderRing).
  // Workers and the two consumers (runSender, runTunWriter) live from the
  // constructor to Close.
  const size_t cryptoWorkerCount;
  InOrderRing<CryptoElement> outbound;
  InOrderRing<CryptoElement> inbound;
  std::mutex inboundPushMu;  // receivers publish one batch at a time
  // The TUN reader and the worker's staged flushes publish one batch at a
  // time; held from a peer's staged check to its publication (flushStaged).
  std::mutex outboundPushMu;
  // Whoever delivers a ring's finished elements in order holds its lock: the
  // consumer thread, or a producer that found it free (helpAfterPublish).
  std::mutex sendMu;  // guards sendScratch
  std::vector<std::span<const uint8_t>> sendScratch;
  std::mutex writeMu;  // guards writeScratch, writerTables
  std::vector<std::span<uint8_t>> writeScratch;
  TableReader writerTables;
  CryptoWorkers cryptoWorkers;
  std::vector<std::thread> pipelineThreads;  // the two consumers

  // Configuration, guarded by mu.
  std::mutex mu;
  StaticIdentity identity;  // written under mu and every peer's hsMu
  std::mutex identityMu;    // readers off the configuration path
  uint16_t listenPort = 0;
  uint16_t boundPort = 0;
  uint32_t fwmark = 0;
  bool up = false;
  bool closed = false;
  std::list<std::shared_ptr<Peer>> peers;  // creation order
  PeerTable current;                       // the next table to publish
  PublishedTable table;

  SharedCookieChecker cookieChecker;  // Init under identityMu
  std::atomic<int> mtu{1420};

  std::shared_mutex indexMu;
  std::unordered_map<uint32_t, IndexEntry> indexes;

  // Handshake workers (not per peer). A peer's work goes to its own
  // worker's queue (workerOf), so it runs in order; handshake messages
  // (handshakes) and cookie replies to make (cookieRequests) go to whichever
  // worker is free, peer work first, then handshakes. A worker runs as a job
  // on workerThreads, one job per worker at a time, until it finds nothing
  // to do; the threads start with work and end once idle. The device is
  // under load while at least UnderLoadQueueSize messages that passed the
  // receive path's checks wait, and for UnderLoadAfterTime after: junk that
  // fails mac1 never gets this far.
  std::mutex workMu;
  std::array<HandshakeWorker, kHandshakeWorkers> workers;
  FixedRing<HandshakeMessage> handshakes{MaxQueuedHandshakes};
  FixedRing<CookieRequest> cookieRequests{MaxQueuedHandshakes};
  bool workStop = false;
  std::atomic<int64_t> underLoadUntil{0};  // MonoTime nanoseconds; 0: never
  detail::OnDemandThreads workerThreads{
      {.maxThreads = kHandshakeWorkers, .maxQueued = kHandshakeWorkers, .idleExit = kHandshakeIdleExit},
      "wg-handshake"};

  std::vector<std::thread> threads;
  std::atomic<bool> stopping{false};

  struct AtomicDrops {
    std::atomic<uint64_t> noPeer{0}, malformed{0}, unknownIndex{0}, decrypt{0}, replay{0}, sourceCheck{0}, handshake{0},
        queueFull{0}, sendDropped{0}, tunWrite{0}, mac1{0};
  } drops;

  void verbose(const std::string& s) const {
    if (logger.verbose) logger.verbose(s);
  }
  // Errors reach the log at most kErrorBurst per kErrorPeriod of the
  // device's clock; the next line that goes out says how many were held
  // back. Any thread; errorMu is a leaf.
  static constexpr size_t kErrorBurst = 10;
  static constexpr Duration kErrorPeriod = std::chrono::seconds(10);
  void error(const std::string& s);
  std::mutex errorMu;
  std::optional<MonoTime> errorWindow;
  size_t errorsInWindow = 0;
  uint64_t errorsHeld = 0;

  // Configuration helpers (mu held). publishLocked publishes a copy of
  // `current` (constant time).
  void publishLocked();
  // Apply's steps after its checks (mu held); they cannot fail.
  void applyPeerLocked(const PeerChange& pc, const std::optional<Key>& ownKey);
  void removeAllPeersLocked();
  std::shared_ptr<Peer> newPeerLocked(const Key& pub);
  void removePeerLocked(std::shared_ptr<Peer> peer);
  void startPeer(Peer& peer);
  void stopPeer(Peer& peer);
  // Opens the bind on `port` (listenPort when empty) and starts receivers.
  Result<void> bindUpLocked(std::optional<uint16_t> port = std::nullopt);
  void stopThreadsLocked();
  StaticIdentity currentIdentity();
  // Computes the peer's static-static secret if it is stale (hsMu held).
  void refreshStaticStatic(Peer& peer);

  // Index table.
  uint32_t newIndex(const std::shared_ptr<Peer>& peer, std::shared_ptr<Keypair> keypair);
  void setIndexKeypair(uint32_t index, std::shared_ptr<Keypair> keypair);
  void dropIndex(uint32_t index);
  void dropIndexes(const KeypairSet::Released& indexes);

  // Workers.
  // Ends and joins the workers; later posts are dropped.
  void stopWorkers();
  // No queued or running work.
  bool workIdle();
  HandshakeWorker& workerOf(const Peer& peer);
  bool post(WorkItem item);
  // Starts the job of `w`, which the caller marked scheduled under workMu.
  void schedule(HandshakeWorker& w);
  // Queues what one receive batch classified, under one lock.
  void queueHandshakes(std::span<const HandshakeMessage> msgs, std::span<const CookieRequest> requests, MonoTime now);
  bool underLoad(MonoTime now) const;
  // A worker's job: its peers' work and the shared queues until nothing is
  // left.
  void runWorker(HandshakeWorker& me);
  void runPeerWork(WorkItem& item);
  void handleHandshakeMessage(const HandshakeMessage& m);
  // Makes and sends the replies (at most kMaxCookieBatch), one send per
  // endpoint.
  static constexpr size_t kMaxCookieBatch = 16;
  void sendCookieReplies(std::span<const CookieRequest> requests, CookieChecker& cookies, uint64_t& cookiesSeen);
  // The keypair of the session the peer's handshake just completed (hsMu
  // held); none, counted as a handshake drop, when it derives no keys.
  std::shared_ptr<Keypair> beginSession(Peer& peer, MonoTime now);
  // A handshake message from `from` made a session: the peer's endpoint,
  // byte count and timers follow.
  void onSessionDerived(Peer& peer, const Endpoint& from, size_t bytes);
  void sendInitiation(const std::shared_ptr<Peer>& peer, bool isRetry);
  // The initiation still waiting for its response, once more, to the
  // peer's endpoint.
  void resendInitiation(const std::shared_ptr<Peer>& peer);
  void sendKeepalive(const std::shared_ptr<Peer>& peer);
  void flushStaged(const std::shared_ptr<Peer>& peer);
  void zeroKeys(Peer& peer);
  void stage(Peer& peer, PooledBuffer buf);
  // Stages `buf` unless the peer holds MaxStagedPackets already (counted).
  bool tryStage(Peer& peer, PooledBuffer& buf);

  // What a receive thread keeps for handshake messages: its copy of the
  // cookie state, its per-address limit (an address arrives on one socket),
  // and what the current batch queues.
  struct ReceiverHandshakes {
    CookieChecker cookies;
    uint64_t cookiesSeen = 0;
    RateLimiter limiter;
    std::vector<HandshakeMessage> msgs;
    std::vector<CookieRequest> requests;
  };
  // The receive path's part of a handshake message: size, then mac1 (junk
  // stops here, counted in drops.mac1), then under load mac2 and the rate
  // limit; what passes is added to `hs` for the workers.
  void classifyHandshake(Bytes msg, const Endpoint& from, MonoTime now, ReceiverHandshakes& hs);

  // Data path.
  void runTunReader();
  void runReceiver(ReceiveFunc fn);
  // A crypto worker's step: claims and processes one element of either
  // ring (the inbound ring first on odd turns). False when none was queued.
  bool cryptoWork(unsigned turn);
  // Claims and processes one element of one ring; `wake` wakes the
  // ring's consumer when done.
  bool cryptoStep(bool inbound, bool wake);
  // A producer after publishing a batch: processes what is still
  // unclaimed, then delivers what is finished in order itself if no
  // consumer is at it, so that a flow crosses without waking the consumer
  // thread (on a loaded machine that hand-over cost more than the I/O it
  // moved off this thread); the consumer is woken only for what is left.
  void helpAfterPublish(bool inbound);
  // The consumers' part, under sendMu / writeMu.
  void drainOutbound();
  void drainInbound();
  void runSender();
  void runTunWriter();
  // In-order half of receiving one opened element; appends the packets to
  // be delivered to toTun.
  void acceptInbound(CryptoElement& e, const PeerTable& tbl, MonoTime now,
                     std::vector<std::span<uint8_t>>& toTun);
  void stopPipeline();
  std::shared_ptr<Keypair> usableSendKeypair(Peer& peer, MonoTime now);
  // Encrypts the packet at buf[16 .. 16+len) in place; returns the datagram length.
  size_t sealInPlace(Keypair& kp, uint64_t nonce, uint8_t* buf, size_t len);
  void afterSend(Peer& peer, Keypair& kp, size_t bytes, bool data, MonoTime now);
  void sendBuffers(Peer& peer, std::span<const std::span<const uint8_t>> bufs);
  bool receivedWithKeypair(Peer& peer, const std::shared_ptr<Keypair>& kp);
};

}  // namespace vl::wireguard
