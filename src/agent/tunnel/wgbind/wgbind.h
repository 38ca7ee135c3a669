// The UDP socket that WireGuard shares with ICE.
//
//   IPv4 socket ── ICEBind filter ───┬─ bytes 4..7 = STUN cookie ─> UniversalUDPMuxDefault
//                                    │      ├─ answer to our own srflx request -> cache
//                                    │      └─ by sender / USERNAME ufrag -> agent conns (push)
//                                    └─ anything else ──────────────> WireGuard
//   IPv6 socket ─────────────────────────── (read by the same receiver) ─> WireGuard
//   relay proxies ─ SendRelayed (waits) ─┐
//   relay links, ICE strands ─ OfferRelayed (drops when full) ─┴─> relayed queue
//       ─ eventfd ─> (read by the same receiver, sharing its batches) ─> WireGuard
//   WireGuard Send ─ relayed peer? ─> its relayed connection, else the socket
//
// Everything the mux sends goes through UDPConn, which refuses destinations
// inside the tunnel network or inside networks routed through the tunnel.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "ice/ice.h"
#include "ice/stun/stun.h"
#include "platform/core/clock.h"
#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/core/netaddr.h"
#include "platform/directnet/directnet.h"
#include "wireguard/activity_recorder.h"
#include "wireguard/buffer_pool.h"
#include "wireguard/linux_bind.h"
#include "wireguard/wireguard.h"

namespace vl::tunnel::wgbind {

// Whether an address lies in a network routed through the tunnel, and that
// route's prefix.
struct RouteVerdict {
  bool routed = false;
  Prefix prefix;
};
using FilterFn = std::function<Result<RouteVerdict>(const IPAddr& addr)>;

// The ICE stack's closed-pipe error.
inline const Error ErrClosedPipe = Error::Sentinel("io: read/write on closed pipe");
inline const Error ErrShortBuffer = Error::Sentinel("short buffer");
inline const Error ErrInboxFull = Error::Sentinel("connection inbox is full");

// The socket the mux writes to, refusing destinations inside the tunnel
// network (`wgAddr`: the tunnel address with its prefix length) or inside a
// routed network. Route verdicts are cached for the socket's life and never
// recomputed, for at most kMaxCachedVerdicts destinations (the candidates
// peers send name them); a destination beyond those is looked up at each
// write. Thread-safe.
class UDPConn {
 public:
  static constexpr size_t kMaxCachedVerdicts = 8192;

  UDPConn(std::shared_ptr<directnet::PacketSocket> sock, FilterFn routeFilter, std::optional<Prefix> wgAddr);
  Result<void> WriteTo(std::span<const uint8_t> packet, const AddrPort& to);
  AddrPort LocalAddr() const { return sock_->LocalAddr(); }
  directnet::PacketSocket& GetPacketConn() { return *sock_; }
  // Tells a tunnel-bypassing socket to forget a destination; nothing for others.
  void RemoveAddress(const std::string& dest);
  Result<void> Close();
  // Destinations with a cached verdict.
  size_t CachedVerdicts();

 private:
  Result<void> checkDestination(const AddrPort& to);

  std::shared_ptr<directnet::PacketSocket> sock_;
  FilterFn routeFilter_;
  std::optional<Prefix> wgAddr_;
  std::mutex cacheMu_;
  std::unordered_map<std::string, bool> routedCache_;
  std::atomic<bool> closed_{false};
};

struct UDPMuxParams {
  std::shared_ptr<wgbind::UDPConn> UDPConn;
  // Interfaces for the wildcard listing; none: the host's, unfiltered.
  std::shared_ptr<ice::Net> Net;
  std::function<bool(std::string_view name)> InterfaceFilter;
};

// Connections of many ICE agents on one socket, keyed by local user fragment
// per address family. A STUN message goes to one connection: a request to
// the one its USERNAME names (the first part, the recipient's fragment), a
// response to the one that sent the request (by transaction id, for the last
// kTrackedTransactions requests), anything else to the connection that last
// started sending to its sender. What finds none is dropped and counted.
//
//   bind receive thread ─HandleSTUNMessage─▶ conn inbox ──post──▶ agent's strand
//     (copies into a pooled entry;           (kInboxEntries       (reads the entries,
//      never waits, never runs ICE)           FIFO; full: drop)     runs the agent)
//
// Each connection's inbox holds at most kInboxEntries entries of kEntrySize
// bytes from a pool shared by the mux; a message that finds it full is
// dropped and counted (InboxDrops; one error line per run of drops), and a
// message longer than kEntrySize - 512 bytes is refused with ErrShortBuffer.
// So WireGuard's receive thread never runs ICE processing, the route checks
// of a write or the tunnel-bypass hooks: they all run on the agent's strand.
// Thread-safe. Made by New (connections keep a weak reference).
class UDPMuxDefault final : public ice::UDPMux, public std::enable_shared_from_this<UDPMuxDefault> {
 public:
  static constexpr size_t kEntrySize = 8704;
  static constexpr size_t kInboxEntries = 32;
  using Entry = std::array<uint8_t, kEntrySize>;

  static std::shared_ptr<UDPMuxDefault> New(UDPMuxParams params);
  ~UDPMuxDefault() override;

  std::vector<AddrPort> GetListenAddresses() override;
  Result<std::shared_ptr<ice::PacketSocket>> GetConn(const std::string& ufrag, const AddrPort& local) override;
  void RemoveConnByUfrag(const std::string& ufrag) override;
  // Closes every connection and the socket. Later calls do nothing.
  void Close();
  bool IsClosed() const { return closed_.load(); }
  AddrPort LocalAddr() const { return params_.UDPConn->LocalAddr(); }
  // One STUN datagram received on the shared socket: queued for the
  // connections it belongs to. Never waits.
  void HandleSTUNMessage(std::span<const uint8_t> packet, const ice::stun::Message& msg, const AddrPort& from);
  // Messages dropped because a connection's inbox was full.
  uint64_t InboxDrops() const { return inboxDrops_.load(std::memory_order_relaxed); }
  // Messages that named or matched no connection.
  uint64_t Unrouted() const { return unrouted_.load(std::memory_order_relaxed); }
  static constexpr size_t kTrackedTransactions = 4096;

  struct Conn;
  class Pool;

 private:
  explicit UDPMuxDefault(UDPMuxParams params);
  void refreshWildcardAddrs();
  void trackRemote(const std::shared_ptr<Conn>& c, const std::string& remote);
  void trackTransaction(const std::shared_ptr<Conn>& c, const ice::stun::TransactionID& id);
  friend struct Conn;

  UDPMuxParams params_;
  std::shared_ptr<Pool> pool_;
  std::atomic<uint64_t> inboxDrops_{0};
  std::atomic<uint64_t> unrouted_{0};
  std::atomic<bool> closed_{false};
  // Lock order: stateMu_, remoteMu_ and txMu_ are never held together.
  std::mutex stateMu_;
  std::map<std::string, std::shared_ptr<Conn>> v4ByUfrag_, v6ByUfrag_;
  std::vector<AddrPort> wildcardAddrs_;
  std::shared_mutex remoteMu_;
  std::unordered_map<std::string, std::shared_ptr<Conn>> byRemote_;
  // Requests sent by the connections, oldest first in txOrder_ (bounded).
  struct TxRoute {
    std::weak_ptr<Conn> conn;
    uint64_t seq = 0;
  };
  std::mutex txMu_;
  std::map<ice::stun::TransactionID, TxRoute> byTransaction_;
  std::deque<std::pair<ice::stun::TransactionID, uint64_t>> txOrder_;
  uint64_t txSeq_ = 0;
};

struct UniversalUDPMuxParams {
  std::shared_ptr<directnet::PacketSocket> UDPConn;
  // 0: 25 s.
  Duration XORMappedAddrCacheTTL{0};
  std::shared_ptr<ice::Net> Net;
  // None turns the destination rules off.
  wgbind::FilterFn FilterFn;
  std::optional<Prefix> WGAddress;
  vl::Clock* Clock = nullptr;  // the system clock when none
};

// The mux plus server-reflexive discovery over the same socket. An answer is
// believed only when its transaction id is one this mux sent and has not had
// answered yet; anything else goes on to the agents' connections.
class UniversalUDPMuxDefault final : public ice::UniversalUDPMux {
 public:
  static constexpr Duration kDefaultSrflxTTL = std::chrono::seconds(25);

  explicit UniversalUDPMuxDefault(UniversalUDPMuxParams params);
  ~UniversalUDPMuxDefault() override;

  std::vector<AddrPort> GetListenAddresses() override;
  Result<std::shared_ptr<ice::PacketSocket>> GetConn(const std::string& ufrag, const AddrPort& local) override;
  void RemoveConnByUfrag(const std::string& ufrag) override;
  // Key: ufrag and URL text joined.
  Result<std::shared_ptr<ice::PacketSocket>> GetConnForURL(const std::string& ufrag, const std::string& url,
                                                           const AddrPort& local) override;
  // GetXORMappedAddrAsync for a thread that may block: waits for its answer,
  // at most `timeout` (on the mux's clock).
  Result<AddrPort> GetXORMappedAddr(const AddrPort& server, Duration timeout);
  // The same for the agents, without waiting. Callers that ask while a
  // request is out join it (a new one goes out only when the last is older
  // than kSrflxResend), and the mux resends with back-off while some wait.
  // `done` runs inside the call for a cached answer, on the bind's receive
  // thread for a fresh one, or on the mux's clock at the time-out.
  void GetXORMappedAddrAsync(const AddrPort& server, Duration timeout, MappedDone done) override;
  bool SharesMappedAddr() const override { return true; }
  static constexpr Duration kSrflxResend = std::chrono::milliseconds(500);
  Result<AddrPort> GetRelayedAddr(const AddrPort& server, Duration timeout);
  void HandleSTUNMessage(std::span<const uint8_t> packet, const AddrPort& from);

  void Close() { inner_->Close(); }
  bool IsClosed() const { return inner_->IsClosed(); }
  AddrPort LocalAddr() const { return inner_->LocalAddr(); }
  const std::shared_ptr<UDPConn>& GetSharedConn() const { return conn_; }
  const std::shared_ptr<UDPMuxDefault>& Inner() const { return inner_; }

 private:
  struct SrflxWaiter {
    MappedDone done;
    MonoTime until;
  };
  struct SrflxEntry {
    std::optional<AddrPort> mapped;
    MonoTime deadline;
    std::set<ice::stun::TransactionID> outstanding;
    // Callers of GetXORMappedAddrAsync waiting for the answer, and the timer
    // that resends the request and ends their waits.
    std::vector<SrflxWaiter> waiters;
    std::optional<MonoTime> lastSent;
    Duration resend = kSrflxResend;
    Timer timer;
  };
  Result<void> requestSrflx(std::unique_lock<std::mutex>& l, const AddrPort& server);
  // Resends for the waiters of `key` and ends the waits that are due; runs on
  // the entry's timer. Timers replaced under srflxMu_ go to `retired` and are
  // destroyed after it is released (destroying one waits for its callback,
  // which takes srflxMu_).
  void srflxTick(const std::string& key, const AddrPort& server);
  void armSrflx(SrflxEntry& e, const std::string& key, const AddrPort& server, std::vector<Timer>& retired);

  Clock& clock_;
  Duration ttl_;
  std::shared_ptr<UDPConn> conn_;
  std::shared_ptr<UDPMuxDefault> inner_;
  std::mutex srflxMu_;
  std::map<std::string, SrflxEntry> srflxByServer_;
};

// The largest relayed packet; a relay's read cuts a longer one to this.
inline constexpr size_t kRelayedPacketSize = 1500;

// A packet relayed for WireGuard: it appears to come from `Endpoint`. Its
// bytes are Buffer.data()[0, Buffer.size()), in a buffer of the bind's pool
// (RelayedBuffer) that goes back there once WireGuard has read it.
struct RecvMessage {
  AddrPort Endpoint;
  wireguard::PooledBuffer Buffer;
};

// A relayed connection that carries a peer's WireGuard traffic. Write never
// blocks: the packet goes into a bounded queue of this connection (one per
// peer) or, when that is full, is dropped, counted by the connection and
// refused with an error. So a stalled relay never holds up WireGuard's
// sender, which serves every peer. Thread-safe.
class RelayedConn {
 public:
  virtual ~RelayedConn() = default;
  virtual Result<void> Write(std::span<const uint8_t> packet) = 0;
};

// The bind as the relay proxies see it: the table of relayed peers and the
// way in for packets read from their relays. Thread-safe.
class RelayEndpoints {
 public:
  virtual ~RelayEndpoints() = default;
  // All WireGuard traffic to `addr` (any port) goes to `conn`.
  virtual void SetEndpoint(const IPAddr& addr, std::shared_ptr<RelayedConn> conn) = 0;
  // Ends what SetEndpoint(addr, conn) began, unless `addr` went to another
  // connection since: that one stays.
  virtual void RemoveEndpoint(const IPAddr& addr, const std::shared_ptr<RelayedConn>& conn) = 0;
  // An empty buffer of kRelayedPacketSize bytes for one relayed packet. The
  // buffers are recycled: once warm, relaying allocates nothing per packet.
  // Every buffer must be gone before the bind is destroyed.
  virtual wireguard::PooledBuffer RelayedBuffer() = 0;
  // Hands one packet to WireGuard's receive path (a bounded queue): waits
  // while the queue is full, until there is room, `ctx` ends (the context's
  // error) or the bind is closed (wireguard::ErrBindClosed; the packet is
  // dropped).
  virtual Result<void> SendRelayed(const Context& ctx, RecvMessage msg) = 0;
  // The same without waiting and without giving the packet up: true when
  // `msg` went into the queue; false when the queue is full or the bind
  // closed, `msg` stays the caller's, and a copy of `onRoom` runs once
  // after WireGuard's reader next takes packets from the queue or the bind
  // opens again (on that thread, with no lock of the bind held; it must not
  // block).
  virtual bool TrySendRelayed(RecvMessage& msg, const std::function<void()>& onRoom) = 0;
  // The same without ever waiting, for a transport's own loop (a relay
  // link's reader, an ICE agent's strand): `packet` (cut to
  // kRelayedPacketSize) appears to come from `from`; when the queue is full
  // or the bind closed it is dropped and counted. True when queued.
  virtual bool OfferRelayed(const AddrPort& from, std::span<const uint8_t> packet) {
    RecvMessage m{from, RelayedBuffer()};
    const size_t n = std::min(packet.size(), kRelayedPacketSize);
    std::copy_n(packet.begin(), n, m.Buffer.data());
    m.Buffer.set_size(n);
    auto ended = Context::WithCancel(Context::Background());
    ended.cancel();
    return SendRelayed(ended.ctx, std::move(m)).has_value();
  }
};

struct ICEBindOptions {
  Clock* clock = nullptr;  // the system clock when none
  // False keeps UDP GSO and GRO off on the socket.
  bool offloads = true;
};

// WireGuard's bind over the standard Linux bind whose IPv4 socket also
// carries ICE. Each Open makes a new mux over the new socket; relayed peers
// and activity records survive reopening. Open/Close are serialised by the
// device; the rest is thread-safe.
class ICEBind final : public wireguard::Bind, public RelayEndpoints {
 public:
  ICEBind(std::shared_ptr<ice::Net> net, FilterFn routeFilter, std::optional<Prefix> wgAddr,
          ICEBindOptions options = {});
  ~ICEBind() override;

  Result<wireguard::BindOpenResult> Open(uint16_t port) override;
  Result<void> Close() override;
  Result<void> SetMark(uint32_t mark) override { return std_->SetMark(mark); }
  Result<void> Send(std::span<const std::span<const uint8_t>> bufs, const wireguard::Endpoint& endpoint) override;
  Result<wireguard::Endpoint> ParseEndpoint(std::string_view text) override { return std_->ParseEndpoint(text); }
  size_t BatchSize() override { return std_->BatchSize(); }

  // All WireGuard traffic to `addr` (any port) goes to `conn`. Send hands it
  // each packet without waiting; refused packets count in RelayedDrops, and
  // a batch with any refused packet answers wireguard::ErrSendDropped.
  void SetEndpoint(const IPAddr& addr, std::shared_ptr<RelayedConn> conn) override;
  void RemoveEndpoint(const IPAddr& addr, const std::shared_ptr<RelayedConn>& conn) override;
  wireguard::PooledBuffer RelayedBuffer() override { return relayedPool_.Get(); }
  // The mux over the current IPv4 socket.
  Result<std::shared_ptr<UniversalUDPMuxDefault>> GetICEMux();
  wireguard::ActivityRecorder& ActivityRecorder() { return *activity_; }
  // Packets a relayed connection refused (its queue was full or it failed).
  uint64_t RelayedDrops() const { return relayedDrops_.load(std::memory_order_relaxed); }
  // The relay proxies' way in: a queue of kRelayedQueue messages that
  // WireGuard's receiver drains in batches beside the sockets. Waits while the queue is
  // full, until `ctx` ends or the bind closes (a closed bind takes nothing:
  // ErrBindClosed).
  Result<void> SendRelayed(const Context& ctx, RecvMessage msg) override;
  bool TrySendRelayed(RecvMessage& msg, const std::function<void()>& onRoom) override;
  bool OfferRelayed(const AddrPort& from, std::span<const uint8_t> packet) override;
  static constexpr size_t kRelayedQueue = 256;
  // Packets OfferRelayed dropped (the queue was full or the bind closed).
  uint64_t RelayedReceiveDrops() const { return relayedReceiveDrops_.load(std::memory_order_relaxed); }

 private:
  wireguard::ReceiveFilter v4Filter(const wireguard::BindSocket& sock);
  // Takes what the relayed queue has, up to the batch, without waiting.
  size_t readRelayed(std::span<const std::span<uint8_t>> packets, std::span<size_t> sizes,
                     std::span<wireguard::Endpoint> endpoints);
  // Makes relayedReady_ readable: the queue went from empty to not.
  void signalRelayed();
  void warnActivity(const AddrPort& ep);

  std::shared_ptr<ice::Net> net_;
  FilterFn routeFilter_;
  std::optional<Prefix> wgAddr_;
  Clock& clock_;
  std::unique_ptr<wireguard::ActivityRecorder> activity_;

  std::mutex relayConnsMu_;
  std::map<IPAddr, std::shared_ptr<RelayedConn>> relayConns_;
  std::atomic<uint64_t> relayedDrops_{0};
  std::atomic<uint64_t> relayedReceiveDrops_{0};

  // Before the queue, which returns its buffers here when it goes. Its lock
  // nests inside recvMu_ (the reader recycles buffers under it).
  wireguard::BufferPool relayedPool_{kRelayedPacketSize};
  // The relayed queue and the stop signal of the current open.
  std::mutex recvMu_;
  std::condition_variable recvCv_;
  std::vector<RecvMessage> recvRing_ = std::vector<RecvMessage>(kRelayedQueue);
  size_t recvHead_ = 0;
  size_t recvCount_ = 0;
  // TrySendRelayed's callers waiting for room, told by the next read that
  // takes packets: moved to roomDue_ there, run when the receive returns.
  std::vector<std::function<void()>> roomWaiters_;
  std::vector<std::function<void()>> roomDue_;
  bool stopped_ = true;
  // Readable while the queue has packets (and after the last was taken
  // until the next read): the receive loop polls it beside the sockets.
  Fd relayedReady_;

  std::mutex iceMuxMu_;
  std::shared_ptr<UniversalUDPMuxDefault> iceMux_;

  std::mutex warnMu_;
  std::optional<MonoTime> lastWarn_;

  std::unique_ptr<wireguard::LinuxBind> std_;
};

}  // namespace vl::tunnel::wgbind
