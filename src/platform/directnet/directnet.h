// Direct sockets: the agent's own connections, kept out of its tunnel.
//
// Every direct dial and every direct packet socket gets a connection id, and
// the process-wide hooks below are called when the host network has to be
// prepared for it (routing registers hooks that add exclusion routes):
//
//   dial hooks           before each direct dial, with the resolved addresses
//   dial close hooks     on every Close of a dialed connection
//   write hooks          before the first datagram to each destination
//   listener close hooks on every Close of a direct packet socket
//   address-remove hooks when a packet socket forgets a destination
//
// A hook's failure never stops the traffic; it is logged. Hooks run on the
// task that dials, writes or closes, holding no lock of this module, so
// hooks of different tasks never wait for each other. Removing a list waits
// for its hooks that are running, so a hook must not remove hooks.
//
// The platform socket layer (SysDialer, SysListenConfig, TCPSocket,
// UDPSocket) wraps non-blocking descriptors. Blocking calls take a Context
// and wait on the descriptor until the context ends; Close from another
// thread wakes them with ErrNetClosed. Event-loop users take NativeHandle().
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/clock.h"
#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/core/executor.h"
#include "platform/core/fd.h"
#include "platform/core/netaddr.h"

namespace vl::directnet {

// ---------------------------------------------------------------------------
// Connection ids

using ConnectionID = std::string;

// A fresh random UUID (version 4) in its 36-character lower-case text form.
ConnectionID GenerateConnID();

// ---------------------------------------------------------------------------
// Platform socket layer

// Returned by every operation on a closed socket.
inline const Error ErrNetClosed = Error::Sentinel("use of closed network connection");

namespace detail {
class SocketCore;
struct ConnAccess;
}  // namespace detail

// A connected socket: TCP, or UDP with a fixed peer. Thread-safe: one reader
// and one writer may work at once, and Close may be called from any thread.
class NetConn {
 public:
  virtual ~NetConn() = default;
  // Reads what is there, waiting while nothing is. For TCP, 0 bytes means
  // the peer closed its side.
  virtual Result<size_t> Read(const Context& ctx, std::span<uint8_t> buf) = 0;
  // Writes all of `buf` (TCP) or one datagram (UDP), waiting for room.
  virtual Result<size_t> Write(const Context& ctx, std::span<const uint8_t> buf) = 0;
  virtual Result<void> Close() = 0;
  virtual AddrPort LocalAddr() const = 0;
  virtual AddrPort RemoteAddr() const = 0;
  // The descriptor (for socket options and event loops); -1 once closed.
  virtual int NativeHandle() const = 0;
};

// A datagram socket that sends to and receives from any address.
// Thread-safe as NetConn.
class PacketSocket {
 public:
  virtual ~PacketSocket() = default;
  struct ReadResult {
    size_t n = 0;
    AddrPort from;
  };
  // Receives one datagram, waiting while none is there. IPv4 senders on a
  // dual-stack socket are reported as IPv4 addresses.
  virtual Result<ReadResult> ReadFrom(const Context& ctx, std::span<uint8_t> buf) = 0;
  // Sends one datagram without waiting: when the send buffer is full the
  // datagram is dropped and the error is EAGAIN
  // (std::errc::resource_unavailable_try_again), so one slow path never holds
  // up a sender that serves many peers.
  virtual Result<size_t> WriteTo(std::span<const uint8_t> buf, const AddrPort& to) = 0;
  virtual Result<void> Close() = 0;
  virtual AddrPort LocalAddr() const = 0;
  virtual int NativeHandle() const = 0;
};

class TCPSocket : public NetConn {
 public:
  // Takes a connected socket; makes it non-blocking.
  explicit TCPSocket(Fd fd);
  TCPSocket(TCPSocket&&) noexcept;
  ~TCPSocket() override;

  Result<size_t> Read(const Context& ctx, std::span<uint8_t> buf) override;
  Result<size_t> Write(const Context& ctx, std::span<const uint8_t> buf) override;
  Result<void> Close() override;
  AddrPort LocalAddr() const override;
  AddrPort RemoteAddr() const override;
  int NativeHandle() const override;
  // Shuts down the sending side.
  Result<void> CloseWrite();

 private:
  std::unique_ptr<detail::SocketCore> core_;
};

class UDPSocket : public NetConn, public PacketSocket {
 public:
  // Takes a bound (and possibly connected) UDP socket; makes it non-blocking.
  explicit UDPSocket(Fd fd);
  UDPSocket(UDPSocket&&) noexcept;
  ~UDPSocket() override;

  // Connected use.
  Result<size_t> Read(const Context& ctx, std::span<uint8_t> buf) override;
  Result<size_t> Write(const Context& ctx, std::span<const uint8_t> buf) override;
  // Any peer.
  Result<ReadResult> ReadFrom(const Context& ctx, std::span<uint8_t> buf) override;
  Result<size_t> WriteTo(std::span<const uint8_t> buf, const AddrPort& to) override;

  Result<void> Close() override;
  AddrPort LocalAddr() const override;
  // The invalid address when not connected.
  AddrPort RemoteAddr() const override;
  int NativeHandle() const override;
  Result<void> SetReadBuffer(int bytes);
  Result<void> SetWriteBuffer(int bytes);

 private:
  std::unique_ptr<detail::SocketCore> core_;
};

// Name resolution: both address families, in the system's order, duplicates
// removed. An IP literal (with an optional zone) resolves to itself. The
// lookup runs on the module's blocking pool (4 threads, 32 waiting), so `ctx`
// can cut the wait short; when the pool is full the lookup fails at once with
// an error that Is ErrPoolFull.
using Resolver = std::function<Result<std::vector<IPAddr>>(const Context& ctx, std::string_view host)>;
Result<std::vector<IPAddr>> LookupIP(const Context& ctx, std::string_view host);

// A name that does not exist; lookup errors for one wrap it.
inline const Error ErrNoSuchHost = Error::Sentinel("no such host");

// The addresses of `host` of one family (network "ip4" or "ip6"; "ip" for
// both), in the system's order, looked up on the calling thread: it blocks
// for as long as the host's resolver takes, so call it from a blocking pool.
// A name with no address of that family gives an empty list.
Result<std::vector<IPAddr>> LookupNetIPBlocking(std::string_view network, std::string_view host);

// Where an asynchronous dial ends: the connection, or the error the blocking
// dial would have returned.
using DialDone = std::function<void(Result<std::unique_ptr<NetConn>>)>;

// The platform dialer: no ids, no hooks. Networks "tcp", "tcp4", "tcp6",
// "udp", "udp4", "udp6"; the address is host:port. Addresses are tried in
// turn until one connects.
struct SysDialer {
  std::optional<AddrPort> LocalAddr;
  // Zero: bounded by the context alone.
  Duration Timeout{0};
  // TCP keep-alive probe period; zero or less switches keep-alive off.
  Duration KeepAlive{std::chrono::seconds(15)};
  // Empty: LookupIP.
  Resolver Resolve;

  Result<std::unique_ptr<NetConn>> DialContext(const Context& ctx, std::string_view network,
                                               std::string_view address) const;
  // DialContext without holding a thread while the network answers: each
  // connect waits on the shared Poller (its steps run on the poller's loop),
  // the addresses are tried in the same order, and `done` is posted to `ex`
  // once, with what DialContext would have returned. Only a lookup that may
  // block (a name, or a Resolve of the caller's) runs first on the shared
  // BlockingPool; when that is full the dial fails with an error that Is
  // ErrPoolFull. Ending `ctx` ends the connect in progress at once. `ex` must
  // outlive the dial; this dialer need not.
  void DialAsync(const Context& ctx, std::string_view network, std::string_view address, Executor& ex,
                 DialDone done) const;
  Result<std::vector<IPAddr>> LookupHost(const Context& ctx, std::string_view host) const;
};

// The platform listener: "udp", "udp4", "udp6" with "host:port" (an empty
// host is every address; an empty text is every address, port 0).
struct SysListenConfig {
  Result<std::unique_ptr<PacketSocket>> ListenPacket(const Context& ctx, std::string_view network,
                                                     std::string_view address) const;
};

// ---------------------------------------------------------------------------
// Hooks

using DialerDialHookFunc =
    std::function<Result<void>(const Context& ctx, const ConnectionID& id, const std::vector<IPAddr>& addrs)>;
// `conn` is the wrapped connection; null for a connection that the RPC
// library opened itself (RPCEndpoint).
using DialerCloseHookFunc = std::function<Result<void>(const ConnectionID& id, NetConn* conn)>;
using ListenerWriteHookFunc =
    std::function<Result<void>(const ConnectionID& id, const IPAddr& dest, std::span<const uint8_t> payload)>;
using ListenerCloseHookFunc = std::function<Result<void>(const ConnectionID& id, PacketSocket& sock)>;
using ListenerAddressRemoveHookFunc = std::function<Result<void>(const ConnectionID& id, const Prefix& prefix)>;

void AddDialerHook(DialerDialHookFunc hook);
void AddDialerCloseHook(DialerCloseHookFunc hook);
// Empties the dial and dial close lists; returns once none of their hooks
// runs any more.
void RemoveDialerHooks();
void AddListenerWriteHook(ListenerWriteHookFunc hook);
void AddListenerCloseHook(ListenerCloseHookFunc hook);
void AddListenerAddressRemoveHook(ListenerAddressRemoveHookFunc hook);
// Empties the write, close and address-removal lists; returns once none of
// their hooks runs any more.
void RemoveListenerHooks();

// ---------------------------------------------------------------------------
// Switches

// VL_USERSPACE_STACK is exactly "true". Read on every call.
bool NetstackEnabled();
// Bypass handling is off: user-space stack mode, or VL_NO_CUSTOM_ROUTES true.
// Read on every call.
bool CustomRoutingDisabled();

// The address `distance` steps below the last address of `network`.
Result<IPAddr> GetLastIPFromNetwork(const Prefix& network, int64_t distance);

// ---------------------------------------------------------------------------
// Direct dialing

// A dialed connection with its id. Reads, writes and addresses pass through;
// Close runs the dial close hooks (on every call, after the wrapped close).
// Destroying a Conn that was never closed closes it, hooks included.
class Conn final : public NetConn {
 public:
  Conn(std::unique_ptr<NetConn> conn, ConnectionID id);
  ~Conn() override;

  const ConnectionID& ID() const { return id_; }
  NetConn& Wrapped() { return *conn_; }

  Result<size_t> Read(const Context& ctx, std::span<uint8_t> buf) override { return conn_->Read(ctx, buf); }
  Result<size_t> Write(const Context& ctx, std::span<const uint8_t> buf) override { return conn_->Write(ctx, buf); }
  Result<void> Close() override;
  AddrPort LocalAddr() const override { return conn_->LocalAddr(); }
  AddrPort RemoteAddr() const override { return conn_->RemoteAddr(); }
  int NativeHandle() const override { return conn_->NativeHandle(); }

 private:
  friend struct detail::ConnAccess;
  std::unique_ptr<NetConn> conn_;
  ConnectionID id_;
  std::atomic<bool> closed_{false};
};

class RPCEndpoint;

// The direct dialer. With bypass handling off it is the platform dialer.
struct Dialer : SysDialer {
  // A Conn with a fresh id, after the dial hooks have seen the resolved
  // addresses; the plain platform connection when bypass handling is off.
  Result<std::unique_ptr<NetConn>> DialContext(const Context& ctx, std::string_view network,
                                               std::string_view address) const;
  // DialContext as SysDialer::DialAsync does it: the dial hooks run first,
  // on the shared BlockingPool (they look the name up and may change
  // routes); the connection reaches `done` with its id.
  void DialAsync(const Context& ctx, std::string_view network, std::string_view address, Executor& ex,
                 DialDone done) const;
  // DialContext with a context that never ends.
  Result<std::unique_ptr<NetConn>> Dial(std::string_view network, std::string_view address) const;

  // For connections the RPC library makes itself (it takes no socket of
  // ours): resolves the host of `address` (host:port), runs the dial hooks
  // with a fresh id and the resolved addresses, and returns the endpoint to
  // open the channel to. Closing the endpoint runs the dial close hooks.
  Result<std::unique_ptr<RPCEndpoint>> ResolveRPC(const Context& ctx, std::string_view address) const;
};

// Default settings; what every caller uses.
Dialer NewDialer();

// The RPC side of a direct dial. Thread-compatible; Close runs the dial close
// hooks once, and the destructor closes an endpoint that was not closed.
class RPCEndpoint {
 public:
  RPCEndpoint(std::optional<ConnectionID> id, std::string target, std::string host, std::string authority);
  ~RPCEndpoint();
  RPCEndpoint(const RPCEndpoint&) = delete;
  RPCEndpoint& operator=(const RPCEndpoint&) = delete;

  // None when bypass handling was off.
  const std::optional<ConnectionID>& ID() const { return id_; }
  // The channel target: "ipv4:192.0.2.1:443", "ipv6:[2001:db8::1]:443,[::ffff:192.0.2.1]:443"
  // (every resolved address, in order), or "dns:///host:443" when bypass
  // handling is off.
  const std::string& Target() const { return target_; }
  // The host as dialed, for the TLS server name.
  const std::string& Host() const { return host_; }
  // host:port as dialed, for the channel's authority.
  const std::string& Authority() const { return authority_; }
  void Close();

 private:
  std::optional<ConnectionID> id_;
  std::string target_;
  std::string host_;
  std::string authority_;
  std::atomic<bool> closed_{false};
};

// Direct dials for callers that need the platform's own socket type. The
// socket keeps the dial's id: its Close runs the dial close hooks (so what
// the dial hooks took for that id is released). With bypass handling off it
// is a plain platform socket.
Result<std::unique_ptr<UDPSocket>> DialUDP(std::string_view network, const std::optional<AddrPort>& local,
                                           const AddrPort& remote);
Result<std::unique_ptr<TCPSocket>> DialTCP(std::string_view network, const std::optional<AddrPort>& local,
                                           const AddrPort& remote);

// ---------------------------------------------------------------------------
// Direct packet sockets

namespace detail {
class SeenAddrs;
}

// A packet socket with an id. The first WriteTo to each destination runs the
// write hooks before the datagram goes out; Close empties the set of seen
// destinations, closes and runs the listener close hooks (on every call).
// Destroying one that was never closed closes it. Thread-safe.
class PacketConn final : public PacketSocket {
 public:
  PacketConn(std::unique_ptr<PacketSocket> sock, ConnectionID id);
  ~PacketConn() override;

  const ConnectionID& ID() const { return id_; }
  PacketSocket& Wrapped() { return *sock_; }
  // Hands the wrapped socket over (ListenUDP); this object is then inert.
  std::unique_ptr<PacketSocket> TakeWrapped();

  Result<ReadResult> ReadFrom(const Context& ctx, std::span<uint8_t> buf) override { return sock_->ReadFrom(ctx, buf); }
  Result<size_t> WriteTo(std::span<const uint8_t> buf, const AddrPort& to) override;
  Result<void> Close() override;
  AddrPort LocalAddr() const override { return sock_->LocalAddr(); }
  int NativeHandle() const override { return sock_->NativeHandle(); }

  // Forgets a destination ("192.0.2.1:3478", "[2001:db8::1]:443") that was
  // written to: the address-removal hooks get its /32 or /128, and the next
  // write to it runs the write hooks again.
  void RemoveAddress(std::string_view dest);

 private:
  std::unique_ptr<PacketSocket> sock_;
  ConnectionID id_;
  std::unique_ptr<detail::SeenAddrs> seen_;
  std::atomic<bool> closed_{false};
};

// A PacketConn with a fresh id and no seen destinations.
std::unique_ptr<PacketConn> WrapPacketConn(std::unique_ptr<PacketSocket> sock);

// A UDP socket with an id: WriteTo and Close behave as PacketConn's; every
// other operation (connected writes included) passes straight through.
class UDPConn final : public PacketSocket {
 public:
  UDPConn(std::unique_ptr<UDPSocket> sock, ConnectionID id);
  ~UDPConn() override;

  const ConnectionID& ID() const { return id_; }
  UDPSocket& Wrapped() { return *sock_; }

  Result<ReadResult> ReadFrom(const Context& ctx, std::span<uint8_t> buf) override { return sock_->ReadFrom(ctx, buf); }
  Result<size_t> WriteTo(std::span<const uint8_t> buf, const AddrPort& to) override;
  Result<void> Close() override;
  AddrPort LocalAddr() const override { return sock_->LocalAddr(); }
  int NativeHandle() const override { return sock_->NativeHandle(); }

  Result<size_t> Read(const Context& ctx, std::span<uint8_t> buf) { return sock_->Read(ctx, buf); }
  Result<size_t> Write(const Context& ctx, std::span<const uint8_t> buf) { return sock_->Write(ctx, buf); }
  AddrPort RemoteAddr() const { return sock_->RemoteAddr(); }
  Result<void> SetReadBuffer(int bytes) { return sock_->SetReadBuffer(bytes); }
  Result<void> SetWriteBuffer(int bytes) { return sock_->SetWriteBuffer(bytes); }

 private:
  std::unique_ptr<UDPSocket> sock_;
  ConnectionID id_;
  std::unique_ptr<detail::SeenAddrs> seen_;
  std::atomic<bool> closed_{false};
};

// The direct listener. With bypass handling off it is the platform listener.
struct ListenerConfig : SysListenConfig {
  // A PacketConn with a fresh id; the plain socket when bypass handling is off.
  Result<std::unique_ptr<PacketSocket>> ListenPacket(const Context& ctx, std::string_view network,
                                                     std::string_view address) const;
};

ListenerConfig NewListener();

// A direct UDP socket bound to `local` (none: every address, port 0). The
// result is a UDPConn, or a plain UDPSocket when bypass handling is off.
Result<std::unique_ptr<PacketSocket>> ListenUDP(std::string_view network, const std::optional<AddrPort>& local);

}  // namespace vl::directnet
