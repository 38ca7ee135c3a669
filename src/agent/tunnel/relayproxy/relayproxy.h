// The relay proxy: one relayed connection presented to WireGuard as a
// made-up loopback endpoint of the shared bind.
//
//   WireGuard Send(to 127.1.x.y:p) ─ bind's relay table ─> RelayConn::Write
//   connection's own loop ─ Deliver ─ SendRelayed (from 127.1.x.y:p) ─> WireGuard
//   (a connection that can only be read: RelayConn::Read ─ pump thread ─ the same)
//
// No socket is opened on the loopback address: it only keys the bind's table
// of relayed peers. The address is 127.1 followed by the last two octets of
// the peer's tunnel address; when another peer of the same factory already
// holds that address (tunnel networks wider than /16), the peer gets a free
// one from 127.2.0.0 upwards instead, so two peers never share a bind entry.
// The ICE and relay proxies of one peer get the same address.
//
// Packets reach WireGuard's relayed queue without waiting. What that queue
// has no room for yet waits in the proxy's backlog, bounded in bytes
// (kBacklogBytes), and goes on, in order, as soon as WireGuard's reader
// takes packets; a packet beyond the bound, or one arriving while the proxy
// is paused, is dropped and counted.
//
// Threads: Work, Pause and CloseConn come from the peer connection (any
// thread). A connection that delivers from its own loop (relayed
// connections) needs no thread of the proxy. Only a connection that can only
// be read gets a pump thread, which CloseConn or the destructor joins.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "agent/tunnel/wgbind/wgbind.h"
#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/core/netaddr.h"
#include "platform/core/thread.h"

namespace vl::tunnel::relayproxy {

// The error of a connection that was closed; closing it again is not a
// failure.
inline const Error& ErrConnClosed = wireguard::ErrBindClosed;

// Takes one packet on a connection's own I/O loop; must not block, and
// copies what it keeps.
using PacketFunc = std::function<void(std::span<const uint8_t> packet)>;

// A relayed connection that carries whole WireGuard packets. Thread-safe;
// one reader at a time.
class RelayConn {
 public:
  virtual ~RelayConn() = default;
  // Delivery without a reader: from now on each packet goes to `onPacket`,
  // called on the connection's own loop, instead of to Read; `onClosed` runs
  // once, on a task, when the connection ends by anything but Close. False,
  // and nothing changes, for a connection that can only be read.
  virtual bool Deliver(PacketFunc onPacket, std::function<void()> onClosed) {
    (void)onPacket;
    (void)onClosed;
    return false;
  }
  // Waits for one packet and copies it into `buf` (a longer packet is cut to
  // the buffer). Returns its length; ErrConnClosed after Close; the
  // context's error when `ctx` ends.
  virtual Result<size_t> Read(const Context& ctx, std::span<uint8_t> buf) = 0;
  // Never blocks: the packet is queued (bounded) or dropped with an error.
  virtual Result<void> Write(std::span<const uint8_t> packet) = 0;
  // Wakes a waiting Read. A second Close fails with ErrConnClosed.
  virtual Result<void> Close() = 0;
  // For log lines.
  virtual std::string RemoteAddr() const = 0;
};

// Holds the disconnect callback. Thread-safe.
class CloseListener {
 public:
  // Replaces the callback; an empty one clears it.
  void SetCloseListener(std::function<void()> onClose);
  // Runs the callback, if any, outside the lock.
  void Notify();

 private:
  std::mutex lock_;
  std::function<void()> onClose_;
};

// What a peer connection drives.
class Proxy {
 public:
  virtual ~Proxy() = default;
  // Derives the relay endpoint from the peer's tunnel address and port and
  // keeps `conn`; starts nothing. Fails with "peer address is not IPv4".
  virtual Result<void> AddTurnConn(const Context& ctx, const AddrPort& peerAddr, std::shared_ptr<RelayConn> conn) = 0;
  // Shuts the proxy down and closes the connection; "relay proxy has no
  // relay conn yet" before AddTurnConn; a second call succeeds. Waits for the
  // pump thread unless called on it.
  virtual Result<void> CloseConn() = 0;
  // The relay endpoint; valid after AddTurnConn.
  virtual AddrPort EndpointAddr() const = 0;
  // Stops feeding WireGuard: packets arriving meanwhile are dropped. Never
  // waits for WireGuard.
  virtual void Pause() = 0;
  // Runs when the relayed connection fails by itself (never after a local
  // CloseConn), once, on a task of the connection or on the pump thread. It
  // must not block: CloseConn waits for a pump, so a callback waiting for a
  // lock that a CloseConn caller holds would never return. It may call
  // CloseConn.
  virtual void SetDisconnectListener(std::function<void()> onDisconnect) = 0;
  // Sends WireGuard's packets for the endpoint into the connection and
  // starts (or resumes) feeding WireGuard. Nothing once shut down.
  virtual void Work() = 0;
};

// The bytes of relay buffers the backlog holds for WireGuard's relayed
// queue: about one bandwidth-delay product of a busy relayed path (1 Gbit/s
// over an 8 ms round trip is 1 MB), so that the bursts a relay connection
// hands over in one turn of its loop (a QUIC receive turn reads up to 256
// datagrams) are held while WireGuard's reader catches up, rather than lost
// and resent by TCP in the tunnel.
inline constexpr size_t kBacklogBytes = 1 << 20;

namespace detail {
// Loopback endpoints handed out by one factory, by peer address. Thread-safe.
class EndpointRegistry {
 public:
  Result<IPAddr> Acquire(const IPAddr& peer, const IPAddr& preferred);
  void Release(const IPAddr& peer);

 private:
  struct Lease {
    IPAddr endpoint;
    int refs = 0;
  };
  std::mutex mu_;
  std::map<IPAddr, Lease> byPeer_;
  std::map<IPAddr, IPAddr> ownerByEndpoint_;
};
}  // namespace detail

// The relay endpoint the peer's tunnel address gives: 127.1.<o3>.<o4> and the
// port. Fails with "peer address is not IPv4".
Result<AddrPort> RelayEndpointFor(const AddrPort& peerAddr);

// The proxy over the shared bind. Thread-safe. Must not be destroyed on its
// own pump thread (that is, from the disconnect callback).
class ProxyBind final : public Proxy {
 public:
  ProxyBind(wgbind::RelayEndpoints& bind, std::shared_ptr<detail::EndpointRegistry> registry);
  ~ProxyBind() override;
  ProxyBind(const ProxyBind&) = delete;
  ProxyBind& operator=(const ProxyBind&) = delete;

  Result<void> AddTurnConn(const Context& ctx, const AddrPort& peerAddr, std::shared_ptr<RelayConn> conn) override;
  Result<void> CloseConn() override;
  AddrPort EndpointAddr() const override;
  void Pause() override;
  void SetDisconnectListener(std::function<void()> onDisconnect) override;
  void Work() override;

  // Packets that arrived while paused, or found the backlog full, and were
  // dropped.
  uint64_t Drops() const { return feed_->drops.load(std::memory_order_relaxed); }

 private:
  // The hand-over to WireGuard, shared with the connection's loop (which may
  // still be delivering when the proxy goes): once closed it takes nothing.
  struct Feed : std::enable_shared_from_this<Feed> {
    explicit Feed(wgbind::RelayEndpoints& b) : bind(b) {}
    void Take(wireguard::PooledBuffer&& buf);
    void Copy(std::span<const uint8_t> packet);
    // WireGuard's reader made room: the backlog goes on.
    void OnRoom();
    // Under mu: hands `buf` on behind the backlog, or keeps it there.
    void pass(wireguard::PooledBuffer&& buf);
    // Under mu: hands on the backlog, oldest first, while there is room.
    void flush();
    // Under mu: empties the backlog, counting what it held as dropped.
    void dropBacklog();
    // Under mu: the callback that tells this feed of room.
    const std::function<void()>& onRoom();
    wgbind::RelayEndpoints& bind;
    std::mutex mu;  // held only for a hand-over that never waits
    AddrPort ep;
    bool held = false;
    bool closed = false;
    std::deque<wireguard::PooledBuffer> backlog;  // oldest first
    size_t backlogBytes = 0;
    bool awaitingRoom = false;  // the bind will call OnRoom
    std::function<void()> roomFn;
    std::atomic<uint64_t> drops{0};
    // Cleared by a local close before anything else, so that it never
    // reports a disconnect.
    CloseListener onRemoteGone;
  };

  void pumpToWG(const Context& ctx);
  void remoteGone(const std::optional<Error>& err);
  Result<void> shutdown();

  wgbind::RelayEndpoints& bind_;
  std::shared_ptr<detail::EndpointRegistry> registry_;
  const std::shared_ptr<Feed> feed_;

  // Set once by AddTurnConn, under shutMu_.
  AddrPort fakeEP_;
  IPAddr peerIP_;
  std::shared_ptr<RelayConn> relay_;
  std::shared_ptr<wgbind::RelayedConn> sender_;
  Context runCtx_ = Context::Background();
  std::optional<CancelFunc> stopFn_;

  // Taken before the feed's lock when both are held.
  mutable std::mutex shutMu_;
  bool shut_ = false;
  bool running_ = false;
  Thread pump_;
};

// Hands out proxies over one bind. Thread-safe. The bind must outlive the
// factory and its proxies.
class USPFactory {
 public:
  explicit USPFactory(wgbind::RelayEndpoints& bind);
  std::unique_ptr<Proxy> GetProxy();
  // Nothing to release: proxies are closed by their owners.
  Result<void> Free() { return {}; }

 private:
  wgbind::RelayEndpoints& bind_;
  std::shared_ptr<detail::EndpointRegistry> registry_;
};

}  // namespace vl::tunnel::relayproxy
