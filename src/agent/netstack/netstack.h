// User-space stack mode: a TCP/IP stack inside the agent that stands in for
// a host interface, and the SOCKS5 listener through which local programs
// reach the private network.
//
//   WireGuard ──Write──▶ inbound ring ─┐                 ┌─▶ TcpConn (dial / accept)
//             ◀──Read─── outbound ring ◀┴─ stack loop ───┤
//                                                         └─▶ SOCKS5 sessions ◀── local clients
//
// One stack runs per process on one owned thread, the loop (`Loop`): every
// protocol handler, every stack connection and every SOCKS5 session runs
// there, one at a time, and never blocks. Each `Stack` is one interface of
// that stack with its own address; its connections are bound to it. The
// WireGuard side (`Stack::Device`) hands whole IP packets over through two
// bounded rings that drop and count when full; the data path takes no lock
// of the control plane.
//
// Lock order: a blocking connection's buffer lock (DialContext), then a
// Stack's device ring lock; the ring locks, the loop's task-queue lock and
// the proxy's lock are leaves. Nothing is called out under them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/core/error.h"
#include "platform/core/executor.h"
#include "platform/core/function_ref.h"
#include "platform/core/netaddr.h"
#include "platform/directnet/directnet.h"
#include "wireguard/wireguard.h"

struct pbuf;

namespace vl::netstack {

// ---------------------------------------------------------------------------
// The loop

// The process's stack thread. Post and RunSync may be called from any
// thread; everything else only on the loop (InLoop()).
class Loop {
 public:
  // Started on first use, joined at process exit.
  static Loop& Get();

  // Runs `fn` on the loop, in order of posting.
  virtual void Post(std::function<void()> fn) = 0;
  // Runs `fn` on the loop and waits for it (inline when already there).
  virtual void RunSync(const std::function<void()>& fn) = 0;
  virtual bool InLoop() const = 0;

  // Descriptor readiness, level-triggered; loop only. `events` is a mask of
  // kReadable and kWritable (a hang-up or error reports both); 0 keeps the
  // descriptor known but silent, hang-ups included.
  enum : uint32_t { kReadable = 1, kWritable = 2 };
  using FdHandler = std::function<void(uint32_t events)>;
  virtual Result<void> WatchFd(int fd, uint32_t events, FdHandler handler) = 0;
  virtual void SetFdEvents(int fd, uint32_t events) = 0;
  // Forgets the descriptor (the caller closes it).
  virtual void UnwatchFd(int fd) = 0;

  // A one-shot timer on the loop; the id cancels it. Loop only.
  virtual uint64_t AddTimer(std::chrono::steady_clock::duration after, std::function<void()> fn) = 0;
  virtual void CancelTimer(uint64_t id) = 0;

 protected:
  virtual ~Loop() = default;
};

// ---------------------------------------------------------------------------
// Stack connections (loop only)

inline const Error ErrConnRefused = Error::Sentinel("connection refused");
inline const Error ErrConnReset = Error::Sentinel("connection reset by peer");
inline const Error ErrDialTimeout = Error::Sentinel("i/o timeout");
inline const Error ErrStackClosed = Error::Sentinel("the user-space stack is closed");

// One TCP connection inside the stack, used on the loop only. Reads and
// writes never wait: they move what the stack has or can take now, and the
// handlers say when to try again. Destroying it aborts a connection that
// was not closed.
class TcpConn {
 public:
  struct Handlers {
    std::function<void()> readable;  // data or the peer's end of stream is there
    std::function<void()> writable;  // room in the send buffer again
    std::function<void(const Error&)> failed;  // reset or aborted: the connection is gone
  };
  virtual ~TcpConn() = default;
  virtual void SetHandlers(Handlers h) = 0;
  // Copies out what was received. 0 with Eof() means the peer closed its side.
  virtual size_t Read(std::span<uint8_t> out) = 0;
  // Lends what was received, in the stack's own pieces (at most
  // kReadPieces of them, in order), to `take`, which answers how many
  // bytes from the start it consumed: those are gone, as a Read of them
  // would have taken them. Lets a reader hand the data on (a vectored
  // write to a socket) without copying it out first. 0 without calling
  // `take` when nothing is there. The pieces are valid for the call only.
  static constexpr size_t kReadPieces = 64;
  virtual size_t ReadWith(FunctionRef<size_t(std::span<const std::span<const uint8_t>> pieces)> take) = 0;
  virtual bool Eof() const = 0;
  // Queues as much of `data` as the send buffer takes now.
  virtual size_t Write(std::span<const uint8_t> data) = 0;
  virtual size_t WriteRoom() const = 0;
  // Writing in place, for a writer that receives its data from elsewhere
  // (a socket): WriteSpace lends memory of the interface's, at most what
  // the send buffer takes now (fewer bytes where a block of that memory
  // ends; empty when there is no room: the writable handler comes), and
  // Commit(n) sends the first n bytes put there without copying them. They
  // stay in that memory until the peer acknowledges them; a Close copies
  // what is unacknowledged then into the stack's own. The space is valid
  // until the next call on the connection; Commit(0) gives it back. A
  // connection is written either this way or with Write, not both (the
  // other answers 0 or empty).
  virtual std::span<uint8_t> WriteSpace() = 0;
  virtual void Commit(size_t n) = 0;
  // Ends the sending side once queued bytes are out.
  virtual void CloseWrite() = 0;
  // Closes both sides gracefully.
  virtual void Close() = 0;
  virtual AddrPort LocalAddr() const = 0;
  virtual AddrPort RemoteAddr() const = 0;
};

// A listening TCP port of one stack interface. Loop only; destroying it
// stops listening.
class TcpListener {
 public:
  virtual ~TcpListener() = default;
  virtual AddrPort Addr() const = 0;
};

// A UDP port of one stack interface. Loop only; destroying it closes it.
class UdpSocket {
 public:
  virtual ~UdpSocket() = default;
  // Sends one datagram from the socket's port.
  virtual Result<void> SendTo(std::span<const uint8_t> data, const AddrPort& to) = 0;
  virtual AddrPort LocalAddr() const = 0;
};

// ---------------------------------------------------------------------------
// One stack interface

// Received TCP data that the interface's readers have not taken yet, over
// all its connections. A connection's window takes 1 MiB, and the host
// forwarder serves up to 4096 connections: a peer that sends to services
// that accept and never read could make the stack hold gigabytes, all from
// malloc. 32 MiB lets 32 connections each fill a whole window at once.
inline constexpr size_t kUnreadBudget = 32 * 1024 * 1024;

// Written TCP data that peers have not acknowledged yet, over all the
// interface's connections. A connection's send buffer takes 512 KiB: a
// peer that opens connections to services that send and never
// acknowledges would otherwise make the stack hold that much for each.
inline constexpr size_t kSendBudget = 32 * 1024 * 1024;

// An outbound packet of the stack, still in the stack's memory: its length,
// its first bytes in one piece, and a copy of the whole to memory the taker
// owns. Lent to StackOptions::output for the call only.
class OutboundPacket {
 public:
  explicit OutboundPacket(std::span<const uint8_t> whole) : size_(whole.size()), head_(whole) {}
  explicit OutboundPacket(const struct pbuf* p);

  size_t Size() const { return size_; }
  // The first piece: for a TCP segment of the stack at least its IPv4 and
  // TCP headers (it writes its headers in one piece).
  std::span<const uint8_t> Head() const { return head_; }
  // Writes all Size() bytes to dst, which holds at least that many.
  void CopyTo(std::span<uint8_t> dst) const;

 private:
  size_t size_;
  std::span<const uint8_t> head_;
  const struct pbuf* pbuf_ = nullptr;
};

struct StackOptions {
  // Packets held on each side between WireGuard and the stack. An outbound
  // packet that finds the ring full (or that `output` does not take) is
  // refused to the stack: TCP keeps the segment and sends it again once
  // the loop retries, shortly after, or an acknowledgement arrives; a UDP
  // send fails.
  size_t ringPackets = 1024;
  // Unread received bytes of the interface's connections. At the budget the
  // stack refuses further received data: the sender's data stays
  // unacknowledged and is sent again once readers have made room.
  size_t unreadBudget = kUnreadBudget;
  // Unacknowledged written bytes of the interface's connections. At the
  // budget writes take nothing (WriteRoom is 0) until acknowledgements make
  // room; the connections that were refused are told writable then.
  size_t sendBudget = kSendBudget;
  // A dial that has no answer by then fails with ErrDialTimeout.
  std::chrono::milliseconds dialTimeout{std::chrono::seconds(30)};
  // When set, the stack's outbound packets go to it, on the loop, instead
  // of into the device's ring: it copies each where it wants it (and may
  // rewrite its copy), so that the packet leaves the stack in one copy. It
  // answers whether the packet was taken (a packet it drops counts as
  // taken); one not taken stays the stack's to send again.
  std::function<bool(const OutboundPacket& packet)> output;
  // When set, every packet written to the device passes it on the loop
  // before the stack sees it: it may rewrite the packet in place (same
  // length) and answers whether the stack takes it.
  std::function<bool(std::span<uint8_t> packet)> inbound;
  // Whether the interface becomes the stack's default route. An interface
  // that only answers the packets handed to it (Input) stays out of it.
  bool defaultRoute = true;
};

// Counters of one interface; drops are packets.
struct StackCounters {
  uint64_t inPackets = 0;      // from WireGuard into the stack
  uint64_t outPackets = 0;     // from the stack to WireGuard
  uint64_t inDrops = 0;        // inbound ring full, too large, or closed
  uint64_t outDrops = 0;       // outbound ring full or too large, or refused by `output`
  uint64_t rxRefused = 0;      // received pieces refused at the unread budget
};

class Stack;
using DialDone = std::function<void(Result<std::unique_ptr<TcpConn>>)>;
using AcceptFunc = std::function<void(std::unique_ptr<TcpConn>)>;
using DatagramFunc = std::function<void(const AddrPort& from, std::span<const uint8_t> data)>;

// One interface of the stack, with `address` (its network gives the
// interface's subnet; the interface is also the default route) and `mtu`.
// Create, Close and the destructor may be called from any thread but the
// loop; the device's Read and Write from WireGuard's threads; Dial and
// Listen on the loop only.
class Stack {
 public:
  static Result<std::unique_ptr<Stack>> Create(const Prefix& address, int mtu, StackOptions options = {});
  ~Stack();
  Stack(const Stack&) = delete;
  Stack& operator=(const Stack&) = delete;

  // The device that WireGuard reads the stack's packets from and writes
  // the tunnel's packets to. Read blocks until packets are there or the
  // device is closed; Write never blocks.
  wireguard::TunDevice& Device();
  const IPAddr& Address() const { return address_; }
  int MTU() const { return mtu_; }
  StackCounters Counters() const;

  // Loop only. Hands one IPv4 packet to the interface now, as if it came
  // from the device; false when the stack drops it at once (not IPv4, from
  // this interface's own or a loopback address, out of memory, closed).
  bool Input(std::span<const uint8_t> packet);

  // Loop only. Dials an IPv4 address of the tunnel; `done` runs on the loop
  // exactly once (at once for an address the stack cannot dial).
  void DialTCP(const AddrPort& to, DialDone done);
  // Loop only. Accepts connections to this interface's address on `port`
  // (0: a free port).
  Result<std::unique_ptr<TcpListener>> ListenTCP(uint16_t port, AcceptFunc onAccept);
  // Loop only. Receives the datagrams to this interface's address on `port`
  // (0: a free port); `onDatagram` runs on the loop for each.
  Result<std::unique_ptr<UdpSocket>> ListenUDP(uint16_t port, DatagramFunc onDatagram);

  // Ends every connection of this interface and removes it from the stack;
  // the device reads no more. Idempotent.
  void Close();

  struct Impl;

 private:
  Stack(IPAddr address, int mtu);
  IPAddr address_;
  int mtu_;
  std::unique_ptr<Impl> impl_;
};

// ---------------------------------------------------------------------------
// SOCKS5

// How the proxy makes its outgoing connections. Dial runs on the loop and
// calls `done` there exactly once.
class ProxyDialer {
 public:
  virtual ~ProxyDialer() = default;
  virtual void Dial(std::string_view network, std::string_view address, DialDone done) = 0;
};

// Dials inside the stack.
class NSDialer final : public ProxyDialer {
 public:
  explicit NSDialer(Stack& net) : net_(net) {}
  // Loop only. "tcp" or "tcp4" to an IPv4 "a.b.c.d:port"; the stack's dial
  // time limit bounds it.
  void Dial(std::string_view network, std::string_view address, DialDone done) override;
  // Any thread but the loop: the same dial, waited for under `ctx`, as a
  // connection whose reads and writes wait (thread-safe as NetConn says).
  // NativeHandle is -1: there is no descriptor.
  Result<std::unique_ptr<directnet::NetConn>> DialContext(const Context& ctx, std::string_view network,
                                                          std::string_view address);

 private:
  Stack& net_;
};

struct ProxyOptions {
  // A client that has not finished its request by then is dropped. The
  // lookup and the dial that follow are bounded by the resolver and the
  // dialer, not by this.
  std::chrono::milliseconds handshakeTimeout{std::chrono::seconds(10)};
  // Sessions served at once; a client beyond them is closed at once.
  size_t maxSessions = 1024;
  // How long the listener rests after an accept failed (out of descriptors).
  std::chrono::milliseconds acceptRest{std::chrono::seconds(1)};
  // Looks up destination names; empty: the host's resolver
  // (directnet::LookupIP). Runs on `lookups`.
  directnet::Resolver resolve;
  // Where lookups wait; null: BlockingPool::Shared(). A lookup the pool
  // refuses fails the request.
  BlockingPool* lookups = nullptr;
  // The least time between two log lines about failed sessions; the lines in
  // between are counted and the count is told with the next line.
  std::chrono::milliseconds failureLogEvery{std::chrono::seconds(10)};
};

// The SOCKS5 listener (RFC 1928): no authentication, CONNECT only, IPv4
// destinations given as addresses or as names (looked up off the loop, the
// first IPv4 address is dialed). The listener and the sessions run on the
// loop, so serving holds no thread of its own. Thread-safe (not from the
// loop): Close may come before, during or after ListenAndServe, and a
// listener is never left serving after Close.
class Proxy {
 public:
  Proxy(std::shared_ptr<ProxyDialer> dialer, ProxyOptions options = {});
  ~Proxy();
  Proxy(const Proxy&) = delete;
  Proxy& operator=(const Proxy&) = delete;

  // Opens a TCP listener on `address` ("host:port") and serves on the loop
  // until Close; returns once serving. An error when the listener could not
  // be opened ("could not open the SOCKS5 listener: ..." is logged) or the
  // proxy is closed already.
  Result<void> ListenAndServe(std::string_view address);
  // Stops listening and ends the sessions. Idempotent.
  Result<void> Close();
  // The listener's address once open (for tests that listen on port 0).
  std::optional<AddrPort> ListenAddr() const;
  size_t Sessions() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

Result<std::unique_ptr<Proxy>> NewSocks5(std::shared_ptr<ProxyDialer> dialer, ProxyOptions options = {});

// ---------------------------------------------------------------------------
// The stack-backed tunnel device with its proxy

// "127.0.0.1:<port>" with the port from VL_SOCKS_PORT (1 to 65535, else
// 1080 with a warning). The listener stays on the loopback address: a
// SOCKS5 listener without authentication must not open the private network
// to every host that reaches this one. `host` overrides the address.
std::string NetstackListenAddr(std::string_view host = "127.0.0.1");

// The DNS address announced inside the stack: one below the last address
// of the tunnel network.
Result<IPAddr> NetstackDNSAddress(const Prefix& network);

// Thread-compatible: Create and Close come from the tunnel device's owner.
class NetStackTun {
 public:
  NetStackTun(Prefix address, IPAddr dnsAddress, int mtu, std::string listenAddress,
              StackOptions stackOptions = {}, ProxyOptions proxyOptions = {});
  ~NetStackTun();

  struct Created {
    wireguard::TunDevice* device = nullptr;
    Stack* net = nullptr;
  };
  // Creates the stack and its device, and starts the proxy unless
  // VL_USERSPACE_NO_SOCKS reads true. A listener that cannot open is logged
  // and leaves the tunnel working without proxy.
  Result<Created> Create();
  // Stops the proxy and closes the device. The stack itself is removed by
  // the destructor, once WireGuard no longer uses the device.
  Result<void> Close();

  const IPAddr& DNSAddress() const { return dnsAddress_; }
  Proxy* GetProxy() { return proxy_.get(); }

 private:
  Prefix address_;
  IPAddr dnsAddress_;
  int mtu_;
  std::string listenAddress_;
  StackOptions stackOptions_;
  ProxyOptions proxyOptions_;
  std::unique_ptr<Proxy> proxy_;
  std::unique_ptr<Stack> stack_;
};

// The tunnel interface's way into stack mode: the DNS address of the
// network of `address` ("last ip: ..." when there is none), then a
// NetStackTun with it, created ("open tun device: ..." on failure). The
// caller hands `Created::device` to WireGuard and keeps `Created::net` for
// dialing and listening inside the tunnel; closing the tunnel device should
// call Close of the NetStackTun too, so that the proxy stops with it.
struct OpenedNetstackTun {
  std::unique_ptr<NetStackTun> tun;
  NetStackTun::Created created;
};
Result<OpenedNetstackTun> OpenNetstackTun(const Prefix& address, int mtu, std::string listenAddress,
                                          StackOptions stackOptions = {}, ProxyOptions proxyOptions = {});

}  // namespace vl::netstack
