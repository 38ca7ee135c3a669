// The platform socket layer: non-blocking descriptors behind blocking,
// context-bounded calls.
#include <arpa/inet.h>
#include <cxxabi.h>
#include <fmt/format.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <set>

#include "platform/core/poller.h"
#include "platform/directnet/internal.h"

namespace vl::directnet {

namespace {

// The socket address of `a` for a socket of `family`; an error naming the
// address when it cannot be written (an IPv6 address on an IPv4 socket, a
// zone that names no interface).
Result<socklen_t> sockaddrFor(const AddrPort& a, int family, sockaddr_storage& ss) {
  const socklen_t len = ToSockaddr(a, ss, family);
  if (len == 0) return Fail(fmt::format("address {} cannot be used on this socket", a.String()));
  return len;
}

// What a write into a full send buffer returns: made once, as such drops
// may come once per packet.
const Error& errSendBufferFull() {
  static const Error err = Error::FromErrno(EAGAIN, "write");
  return err;
}

}  // namespace
namespace detail {

// The eventfd is there for Close to signal. The family is asked of the kernel rather than passed
// in, as UDPSocket::WriteTo needs it to lay out destination addresses.
SocketCore::SocketCore(Fd fd) : fd_(std::move(fd)), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (fd_) {
    (void)SetNonBlocking(fd_.Get());
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(fd_.Get(), reinterpret_cast<sockaddr*>(&ss), &len) == 0) family_ = ss.ss_family;
  }
}

SocketCore::~SocketCore() = default;

Result<void> SocketCore::Close() {
  // The exchange lets a single caller through; a second Close, even a concurrent one, gets
  // ErrNetClosed and never reaches the descriptor.
  if (closed_.exchange(true)) return Fail(ErrNetClosed);
  // Signalled before mu_ is taken: a holder of the shared lock that sleeps until wake_ turns
  // readable would otherwise keep the exclusive lock out.
  if (wake_) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_.Get(), &one, sizeof one);
  }
  // Waits for the holders of the shared lock to leave, so the descriptor is not closed, and its
  // number not reused, while they work with it.
  std::unique_lock l(mu_);
  return fd_.Close();
}

int SocketCore::Handle() const {
  std::shared_lock l(mu_);
  // Reports -1 as soon as Close has begun, even if the descriptor is still open. Callers test for
  // a negative value before any system call.
  return closed_.load() ? -1 : fd_.Get();
}

std::string TypeName(const std::type_info& t) {
  int status = 0;
  char* d = abi::__cxa_demangle(t.name(), nullptr, nullptr, &status);
  // Falls back to the mangled name when demangling fails. The text is copied before the free,
  // since __cxa_demangle returns a malloc'ed buffer; freeing null is harmless.
  std::string out = (status == 0 && d != nullptr) ? d : t.name();
  std::free(d);
  return out;
}

}  // namespace detail

namespace {

using detail::SocketCore;

AddrPort SockName(int fd) {
  // Handle() gives -1 once the socket is closed, so a closed socket has an empty address rather
  // than an error.
  if (fd < 0) return {};
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  return FromSockaddr(reinterpret_cast<sockaddr*>(&ss), len);
}

AddrPort PeerName(int fd) {
  if (fd < 0) return {};
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // An unconnected UDP socket has no peer: getpeername fails and the result is the empty address.
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  return FromSockaddr(reinterpret_cast<sockaddr*>(&ss), len);
}

}  // namespace

// --- TCPSocket --------------------------------------------------------------

TCPSocket::TCPSocket(Fd fd) : core_(std::make_unique<SocketCore>(std::move(fd))) {}
TCPSocket::TCPSocket(TCPSocket&&) noexcept = default;
TCPSocket::~TCPSocket() = default;

Result<size_t> TCPSocket::Read(const Context& ctx, std::span<uint8_t> buf) {
  auto r = core_->Do(ctx, POLLIN, "read", [&](int fd) { return ::recv(fd, buf.data(), buf.size(), 0); });
  if (!r) return Fail(r.error());
  // A count of 0 is passed on as a success; from recv on a stream with a non-empty buffer it means
  // the peer has finished sending.
  return static_cast<size_t>(*r);
}

// Sends the whole buffer, however many sends that takes. With 10 bytes of which the first send
// accepts 4, the second starts at offset 4 with 6 left. An error part way returns the error alone,
// without the count already sent. An empty buffer returns 0 without touching the socket.
Result<size_t> TCPSocket::Write(const Context& ctx, std::span<const uint8_t> buf) {
  size_t done = 0;
  while (done < buf.size()) {
    auto r = core_->Do(ctx, POLLOUT, "write",
                       [&](int fd) { return ::send(fd, buf.data() + done, buf.size() - done, MSG_NOSIGNAL); });
    if (!r) return Fail(r.error());
    done += static_cast<size_t>(*r);
  }
  return done;
}

Result<void> TCPSocket::Close() {
  return core_->Close();
}
AddrPort TCPSocket::LocalAddr() const {
  return SockName(core_->Handle());
}
AddrPort TCPSocket::RemoteAddr() const {
  return PeerName(core_->Handle());
}
int TCPSocket::NativeHandle() const {
  return core_->Handle();
}

// Ends only the sending side: the peer reads end of stream, while Read here can still take what
// the peer sends. The descriptor stays open until Close.
Result<void> TCPSocket::CloseWrite() {
  int fd = core_->Handle();
  if (fd < 0) return Fail(ErrNetClosed);
  if (::shutdown(fd, SHUT_WR) != 0) return Fail(Error::FromErrno(errno, "shutdown"));
  return {};
}

// --- UDPSocket --------------------------------------------------------------

UDPSocket::UDPSocket(Fd fd) : core_(std::make_unique<SocketCore>(std::move(fd))) {}
UDPSocket::UDPSocket(UDPSocket&&) noexcept = default;
UDPSocket::~UDPSocket() = default;

// Takes one datagram per call. If it is longer than buf, the kernel drops the rest, so the buffer
// must fit the largest datagram expected.
Result<size_t> UDPSocket::Read(const Context& ctx, std::span<uint8_t> buf) {
  auto r = core_->Do(ctx, POLLIN, "read", [&](int fd) { return ::recv(fd, buf.data(), buf.size(), 0); });
  if (!r) return Fail(r.error());
  return static_cast<size_t>(*r);
}

// One send is one datagram, so there is no loop as in TCPSocket::Write, and an empty buffer still
// sends an empty datagram. The socket must be connected, as no destination is given.
Result<size_t> UDPSocket::Write(const Context& ctx, std::span<const uint8_t> buf) {
  auto r = core_->Do(ctx, POLLOUT, "write", [&](int fd) { return ::send(fd, buf.data(), buf.size(), MSG_NOSIGNAL); });
  if (!r) return Fail(r.error());
  return static_cast<size_t>(*r);
}

Result<PacketSocket::ReadResult> UDPSocket::ReadFrom(const Context& ctx, std::span<uint8_t> buf) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  auto r = core_->Do(ctx, POLLIN, "read", [&](int fd) {
    // recvfrom overwrites len with the size of the sender's address, so it is set afresh on every
    // attempt, not once outside the lambda.
    len = sizeof ss;
    return ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&ss), &len);
  });
  if (!r) return Fail(r.error());
  return ReadResult{static_cast<size_t>(*r), FromSockaddr(reinterpret_cast<sockaddr*>(&ss), len)};
}

// Takes no context because it does not wait: the send is tried once through TryOnce, which is
// given the ready-made error for a full send buffer. The caller decides whether to drop the packet
// or send it again.
Result<size_t> UDPSocket::WriteTo(std::span<const uint8_t> buf, const AddrPort& to) {
  if (!to.IsValid()) return Fail(Error::FromErrno(EINVAL, "write"));
  sockaddr_storage ss;
  // The layout follows the socket's family, not the address's, since the kernel expects addresses
  // in the form of the socket they are used on.
  auto len = sockaddrFor(to, core_->Family(), ss);
  if (!len) return Fail(len.error());
  auto r = core_->TryOnce("write", errSendBufferFull(), [&](int fd) {
    return ::sendto(fd, buf.data(), buf.size(), MSG_NOSIGNAL | MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&ss), *len);
  });
  if (!r) return Fail(r.error());
  return static_cast<size_t>(*r);
}

Result<void> UDPSocket::Close() {
  return core_->Close();
}
AddrPort UDPSocket::LocalAddr() const {
  return SockName(core_->Handle());
}
AddrPort UDPSocket::RemoteAddr() const {
  return PeerName(core_->Handle());
}
int UDPSocket::NativeHandle() const {
  return core_->Handle();
}

// On Linux the kernel caps the size at a system-wide limit without reporting it, so success does
// not prove that the full size was granted.
Result<void> UDPSocket::SetReadBuffer(int bytes) {
  int fd = core_->Handle();
  if (fd < 0) return Fail(ErrNetClosed);
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) != 0) {
    return Fail(Error::FromErrno(errno, "setsockopt"));
  }
  return {};
}

Result<void> UDPSocket::SetWriteBuffer(int bytes) {
  int fd = core_->Handle();
  if (fd < 0) return Fail(ErrNetClosed);
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes) != 0) {
    return Fail(Error::FromErrno(errno, "setsockopt"));
  }
  return {};
}

// --- name resolution ----------------------------------------------------------

namespace detail {
namespace {

// Resolves a name through getaddrinfo, blocking for as long as the resolver takes. Addresses keep
// the resolver's order, which the dialers follow, with duplicates removed. `emptyIsError` decides
// whether a name that exists but has no address of the family is an error or an empty list.
Result<std::vector<IPAddr>> lookupFamily(const std::string& name, int family, bool emptyIsError) {
  addrinfo hints{};
  hints.ai_family = family;
  // Naming one socket type keeps getaddrinfo from listing each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &res);
  // Tested ahead of the general failure branch, because EAI_NODATA is a non-zero code too. A name
  // that does not exist at all (EAI_NONAME) remains an error either way.
  if (rc == EAI_NODATA && !emptyIsError) return std::vector<IPAddr>{};
  if (rc != 0) {
    if (rc == EAI_NONAME || rc == EAI_NODATA) {
      return Fail(Error::Wrapping(fmt::format("lookup {}: no such host", name), ErrNoSuchHost));
    }
    // For EAI_SYSTEM the real cause is in errno; gai_strerror would only say that a system error
    // occurred.
    std::string why = rc == EAI_SYSTEM ? std::string(std::strerror(errno)) : std::string(::gai_strerror(rc));
    return Fail(fmt::format("lookup {}: {}", name, why));
  }
  std::vector<IPAddr> out;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    AddrPort ap = FromSockaddr(ai->ai_addr, ai->ai_addrlen);
    if (ap.IsValid() && std::find(out.begin(), out.end(), ap.Addr()) == out.end()) out.push_back(ap.Addr());
  }
  ::freeaddrinfo(res);
  if (out.empty() && emptyIsError) {
    return Fail(Error::Wrapping(fmt::format("lookup {}: no such host", name), ErrNoSuchHost));
  }
  return out;
}

Result<std::vector<IPAddr>> systemLookup(const std::string& name) { return lookupFamily(name, AF_UNSPEC, true); }

// Lookups have a pool of their own, so a resolver that hangs cannot hold up
// the process's other blocking work (state writes), nor they it.
BlockingPool& lookupPool() {
  static BlockingPool pool(BlockingPool::Options{.maxThreads = 4, .maxQueued = 32});
  return pool;
}

}  // namespace

// Resolves a host on `pool` while the caller waits under `ctx`. IP literals are answered at once
// and take no place in the pool, so they work even when it is full.
Result<std::vector<IPAddr>> LookupIPOn(const Context& ctx, std::string_view host, BlockingPool& pool,
                                       const SystemLookup& lookup) {
  if (auto ip = IPAddr::Parse(host)) return std::vector<IPAddr>{*ip};
  if (host.empty()) return Fail("lookup : no such host");
  // getaddrinfo cannot be interrupted: a context that ends first leaves the
  // job to finish on the pool, and a job whose caller left before it started
  // does not look up at all.
  auto r = RunBlocking<std::vector<IPAddr>>(ctx, pool, [ctx, name = std::string(host), lookup] {
    // The closure has its own copies of the context, name and lookup, because it may run after the
    // caller has returned and the string_view's text is gone.
    if (auto e = ctx.Err()) return Result<std::vector<IPAddr>>(Fail(*e));
    return lookup(name);
  });
  // Errors of the pool and the context do not say which host was being looked up, so it is added
  // here; lookupFamily's errors name it already.
  if (!r && (Is(r.error(), ErrPoolFull) || Is(r.error(), ErrCanceled) || Is(r.error(), ErrDeadlineExceeded))) {
    return Fail(Wrap(fmt::format("lookup {}", host), r.error()));
  }
  return r;
}

}  // namespace detail

Result<std::vector<IPAddr>> LookupNetIPBlocking(std::string_view network, std::string_view host) {
  int family = AF_UNSPEC;
  if (network == "ip4") {
    family = AF_INET;
  } else if (network == "ip6") {
    family = AF_INET6;
  } else if (network != "ip") {
    return Fail(fmt::format("lookup {}: unknown network {}", host, network));
  }
  if (auto ip = IPAddr::Parse(host)) {
    if (family == AF_UNSPEC || (family == AF_INET) == ip->Unmap().Is4()) return std::vector<IPAddr>{*ip};
    return std::vector<IPAddr>{};
  }
  if (host.empty()) return Fail(Error::Wrapping("lookup : no such host", ErrNoSuchHost));
  // False makes a name without addresses of the wanted family an empty success, which callers must
  // tell apart from a failure.
  return detail::lookupFamily(std::string(host), family, false);
}

Result<std::vector<IPAddr>> LookupIP(const Context& ctx, std::string_view host) {
  return detail::LookupIPOn(ctx, host, detail::lookupPool(), detail::systemLookup);
}

// --- dialing ------------------------------------------------------------------

namespace {

// What a network name asks for: the type of socket to open and which of the resolved addresses may
// be used with it.
struct NetworkKind {
  int sockType = 0;
  int family = AF_UNSPEC;  // AF_UNSPEC: either
};

// Matches exact lower-case names only; anything else gives nullopt, which the callers report as an
// unknown network.
std::optional<NetworkKind> ParseNetwork(std::string_view network) {
  if (network == "tcp") return NetworkKind{SOCK_STREAM, AF_UNSPEC};
  if (network == "tcp4") return NetworkKind{SOCK_STREAM, AF_INET};
  if (network == "tcp6") return NetworkKind{SOCK_STREAM, AF_INET6};
  if (network == "udp") return NetworkKind{SOCK_DGRAM, AF_UNSPEC};
  if (network == "udp4") return NetworkKind{SOCK_DGRAM, AF_INET};
  if (network == "udp6") return NetworkKind{SOCK_DGRAM, AF_INET6};
  return std::nullopt;
}

// Filters resolved addresses, since the lookup itself is not told the family: "tcp4" on a host
// with both kinds skips its IPv6 addresses.
bool FamilyMatches(const NetworkKind& k, const IPAddr& ip) {
  if (k.family == AF_INET) return ip.Is4();
  if (k.family == AF_INET6) return ip.Is6();
  return true;
}

Result<uint16_t> ParsePort(std::string_view port) {
  unsigned v = 0;
  auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
  // The whole text must be a decimal number: "80x" stops short of the end, "http" does not parse,
  // and "70000" parses but exceeds 65535. Port 0 is accepted.
  if (port.empty() || ec != std::errc() || p != port.data() + port.size() || v > 65535) {
    return Fail(fmt::format("unknown port {}", port));
  }
  return static_cast<uint16_t>(v);
}

// A socket of `k`'s type for `remote`, options set and bound as `d` asks,
// with its connect started. `connected` is false while the handshake is on
// its way (EINPROGRESS): the socket turns writable, or reports an error, once
// it is done.
struct Started {
  Fd fd;
  bool connected = false;
};
Result<Started> startConnect(const NetworkKind& k, const AddrPort& remote, const SysDialer& d) {
  // The socket takes the remote's family, so a local address that cannot be written for that
  // family fails this attempt, and the dialers go on to the next address.
  const int family = remote.Addr().Is4() ? AF_INET : AF_INET6;
  Fd fd(::socket(family, k.sockType | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return Fail(Error::FromErrno(errno, "socket"));
  if (d.LocalAddr && d.LocalAddr->IsValid()) {
    sockaddr_storage ss;
    auto len = sockaddrFor(*d.LocalAddr, family, ss);
    if (!len) return Fail(len.error());
    if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&ss), *len) != 0) return Fail(Error::FromErrno(errno, "bind"));
  }
  if (k.sockType == SOCK_STREAM) {
    int one = 1;
    ::setsockopt(fd.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (d.KeepAlive > Duration::zero()) {
      // The kernel takes whole seconds and rejects 0, so short values are raised: 500 ms truncates
      // to 0 and becomes 1, while 2500 ms becomes 2. The same number serves as idle time and probe
      // interval.
      int secs =
          std::max<int>(1, static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(d.KeepAlive).count()));
      ::setsockopt(fd.Get(), SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
      ::setsockopt(fd.Get(), IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
      ::setsockopt(fd.Get(), IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
    }
  }
  sockaddr_storage ss;
  auto len = sockaddrFor(remote, family, ss);
  if (!len) return Fail(len.error());
  int rc;
  do {
    rc = ::connect(fd.Get(), reinterpret_cast<sockaddr*>(&ss), *len);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0 && errno != EINPROGRESS) return Fail(Error::FromErrno(errno, "connect"));
  // A UDP connect only records the peer, so it completes here at once; a TCP connect usually comes
  // back as EINPROGRESS with `connected` false.
  return Started{std::move(fd), rc == 0};
}

// The outcome of a connect that was in progress, once its socket reported.
Result<void> connectOutcome(int fd) {
  int soerr = 0;
  socklen_t sl = sizeof soerr;
  // Writability alone does not tell success from failure; SO_ERROR does, with 0 for an established
  // connection. Reading it also clears it, so call this once per connect. If getsockopt itself
  // fails, its errno becomes the outcome.
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &sl) != 0) soerr = errno;
  if (soerr != 0) return Fail(Error::FromErrno(soerr, "connect"));
  return {};
}

std::unique_ptr<NetConn> connWith(const NetworkKind& k, Fd fd) {
  if (k.sockType == SOCK_STREAM) return std::make_unique<TCPSocket>(std::move(fd));
  return std::make_unique<UDPSocket>(std::move(fd));
}

// A single blocking attempt for DialContext: starts the connect, waits under `ctx` for the socket
// to report, then asks for the outcome. AsyncDial takes the same steps but returns to the loop in
// place of waiting.
Result<std::unique_ptr<NetConn>> ConnectOne(const Context& ctx, const NetworkKind& k, const AddrPort& remote,
                                            const SysDialer& d) {
  auto s = startConnect(k, remote, d);
  if (!s) return Fail(s.error());
  if (!s->connected) {
    auto w = WaitFd(ctx, s->fd.Get(), POLLOUT);
    if (!w) return Fail(w.error());
    if (auto r = connectOutcome(s->fd.Get()); !r) return Fail(r.error());
  }
  return connWith(k, std::move(s->fd));
}

// An asynchronous dial: the addresses tried in turn as DialContext does, each
// connect waiting on the shared poller. Every step runs on the poller's loop
// (each is a few non-blocking system calls), so the steps, the readiness of
// the socket and the context's end are taken one at a time, in order; the
// outcome is posted to the caller's executor once. From its start to its end
// a dial is owned by the table of dials in flight (inFlight); its watch and
// the context's callback hold it weakly, so nothing of it forms a cycle.
struct AsyncDial;
// Holds the strong references that keep dials alive between steps. The mutex is needed because
// StartDial inserts on the caller's thread, while finish may erase from the loop or a pool thread.
struct InFlight {
  std::mutex mu;
  std::set<std::shared_ptr<AsyncDial>> dials;
};
// Never destroyed, as the poller it waits on.
InFlight& inFlight() {
  static InFlight* t = new InFlight;
  return *t;
}

struct AsyncDial : std::enable_shared_from_this<AsyncDial> {
  SysDialer d;
  NetworkKind kind;
  std::string network;
  std::string what;  // "dial tcp host:port"
  uint16_t port = 0;
  std::string host;
  Context ctx = Context::Background();  // bounded by d.Timeout
  CancelFunc cancelBound;
  // Not owned: the caller's executor must outlive the dial, since finish posts the outcome to it.
  Executor* ex = nullptr;
  DialDone done;
  // Optional last step, applied to success and failure alike before the outcome is posted; it may
  // replace the result.
  std::function<Result<std::unique_ptr<NetConn>>(Result<std::unique_ptr<NetConn>>)> wrap;

  // Loop state.
  std::vector<IPAddr> addrs;
  // Index of the address to try next, moved on before the attempt starts, so a resumed tryNext
  // never repeats an address.
  size_t next = 0;
  // Whether some address had the right family. It separates "no suitable address" from failed
  // attempts.
  bool tried = false;
  // The earliest failure, which is the one reported if no address works; later ones are dropped.
  std::optional<Error> first;
  // Set before each attempt, as failed() puts it into the error text.
  AddrPort remote;
  Fd fd;  // the connect in progress
  PollWatch watch;
  DoneRegistration ctxDone;
  // Guards against a second outcome: late readiness or context callbacks see it and do nothing.
  bool finished = false;

  static Executor& loop() { return Poller::Shared().Loop(); }

  // Whether finding the addresses may block: a resolver of the caller's, or
  // a name that is not an IP literal.
  bool lookupBlocks() const { return d.Resolve || !IPAddr::Parse(host); }

  // On any thread that may block briefly (or any thread when the lookup
  // does not): the addresses, then the connects on the loop.
  void resolveThenConnect() {
    // The context's end does not interrupt this step through onContextDone, which ignores a dial
    // without a connect in progress; the lookup is given ctx itself, and tryNext checks it again
    // afterwards.
    auto a = d.LookupHost(ctx, host);
    if (!a) return finish(Fail(Wrap(what, a.error())));
    addrs = std::move(*a);
    loop().Post([self = shared_from_this()] { self->begin(); });
  }

  // Before the first step is posted, so that the end of the context is
  // taken on the loop right after the steps already queued there. The
  // canceller only posts: the loop ends the connect in progress.
  void watchContext() {
    ctxDone = ctx.OnDone([w = weak_from_this()] {
      loop().Post([w] {
        if (auto self = w.lock()) self->onContextDone();
      });
    });
  }

  void begin() { tryNext(); }

  // Runs through the remaining addresses until one connects, one has to be waited for, or none are
  // left. Waiting means returning to the loop: onReady or onContextDone then picks up from the
  // saved state and calls this again if the attempt failed.
  void tryNext() {
    while (!finished && next < addrs.size()) {
      const IPAddr ip = addrs[next++];
      if (!FamilyMatches(kind, ip)) continue;
      if (auto e = ctx.Err()) {
        // An earlier connect failure is kept over the context's error, as it says more about why
        // the dial failed.
        first = first.value_or(*e);
        break;
      }
      tried = true;
      remote = AddrPort(ip, port);
      auto s = startConnect(kind, remote, d);
      if (!s) {
        failed(s.error());
        continue;
      }
      if (s->connected) return finish(connWith(kind, std::move(s->fd)));
      fd = std::move(s->fd);
      // Readable covers the error and hang-up of a failed connect.
      auto w = Poller::Shared().Watch(
          fd.Get(), loop(),
          [weak = weak_from_this()](uint32_t) {
            if (auto self = weak.lock()) self->onReady();
          },
          PollWatch::kWritable | PollWatch::kReadable);
      // The watch must be stored before returning, because onReady and onContextDone cancel it
      // through this member.
      if (w) {
        watch = std::move(*w);
        return;
      }
      // Without a watch nothing would ever report on this socket, so it is dropped and counts as a
      // failed attempt.
      fd.Reset();
      failed(w.error());
    }
    if (finished) return;
    if (!tried && !first) return finish(Fail(fmt::format("{}: no suitable address found", what)));
    // `first` is set here: an address that was tried and did not connect went through failed(),
    // and a context that ended filled it in above.
    finish(Fail(*first));
  }

  void failed(const Error& err) {
    if (!first) first = Wrap(fmt::format("dial {} {}", network, remote.String()), err);
  }

  void onReady() {
    // Readiness queued just before the context's end may arrive after onContextDone has emptied
    // fd; it is then ignored.
    if (finished || !fd) return;
    // Cancelled while the descriptor is still open, so the poller does not go on watching a number
    // that a new socket may receive.
    watch.Cancel();
    Fd connecting = std::move(fd);
    if (auto r = connectOutcome(connecting.Get()); !r) {
      failed(r.error());
      return tryNext();
    }
    finish(connWith(kind, std::move(connecting)));
  }

  void onContextDone() {
    // No connect is in progress while the addresses are still being looked up. Nothing is lost by
    // returning, as tryNext checks the context before each attempt.
    if (finished || !fd) return;
    watch.Cancel();
    fd.Reset();
    failed(*ctx.Err());
    // Starts no further connect: the context has ended, so tryNext breaks off or runs out of
    // addresses, then finishes with `first`.
    tryNext();
  }

  // The single way out for a dial, also for errors found in StartDial before it joined the table,
  // where the erase simply finds nothing.
  void finish(Result<std::unique_ptr<NetConn>> r) {
    if (finished) return;
    finished = true;
    // The table may hold the last other reference, so this one keeps the object alive until the
    // function returns.
    auto self = shared_from_this();
    {
      std::lock_guard l(inFlight().mu);
      inFlight().dials.erase(self);
    }
    // A registration released from the loop: its callback only posts here.
    ctxDone.Release();
    cancelBound();
    if (wrap) r = wrap(std::move(r));
    // The result owns a unique_ptr and cannot be copied; the shared box keeps it from making the
    // posted closure move-only.
    auto box = std::make_shared<Result<std::unique_ptr<NetConn>>>(std::move(r));
    ex->Post([done = std::move(done), box] { done(std::move(*box)); });
  }
};

}  // namespace

Result<std::vector<IPAddr>> SysDialer::LookupHost(const Context& ctx, std::string_view host) const {
  // A resolver set by the caller replaces the system lookup completely; there is no fallback from
  // one to the other.
  return Resolve ? Resolve(ctx, host) : LookupIP(ctx, host);
}

// Tries the addresses one after another and returns the first that connects, or the first error if
// none does. Timeout covers the whole dial, lookup included, not each address: with 5 s and a
// first address that never answers, the second is not tried, and the error names the first.
Result<std::unique_ptr<NetConn>> SysDialer::DialContext(const Context& ctx, std::string_view network,
                                                        std::string_view address) const {
  const std::string what = fmt::format("dial {} {}", network, address);
  auto kind = ParseNetwork(network);
  if (!kind) return Fail(fmt::format("{}: unknown network {}", what, network));
  auto hp = SplitHostPort(address);
  if (!hp) return Fail(Wrap(what, hp.error()));
  auto port = ParsePort(hp->port);
  if (!port) return Fail(Wrap(what, port.error()));

  Context dctx = ctx;
  Context::WithCancelResult bounded{Context::Background(), {}};
  if (Timeout > Duration::zero()) {
    bounded = Context::WithTimeout(ctx, SystemClock::Get(), Timeout);
    dctx = bounded.ctx;
  }
  auto addrs = LookupHost(dctx, hp->host);
  if (!addrs) {
    // Each exit after the bounded context is made cancels it, so its timer does not stay behind
    // until the timeout.
    bounded.cancel();
    return Fail(Wrap(what, addrs.error()));
  }
  std::optional<Error> first;
  bool tried = false;
  for (const IPAddr& ip : *addrs) {
    if (!FamilyMatches(*kind, ip)) continue;
    if (auto e = dctx.Err()) {
      first = first.value_or(*e);
      break;
    }
    tried = true;
    AddrPort remote(ip, *port);
    auto c = ConnectOne(dctx, *kind, remote, *this);
    if (c) {
      bounded.cancel();
      return c;
    }
    if (!first) first = Wrap(fmt::format("dial {} {}", network, remote.String()), c.error());
  }
  bounded.cancel();
  // Both unset means that no resolved address had the family asked for, as with "tcp6" and a host
  // that has only IPv4 addresses.
  if (!tried && !first) return Fail(fmt::format("{}: no suitable address found", what));
  return Fail(*first);
}

void SysDialer::DialAsync(const Context& ctx, std::string_view network, std::string_view address, Executor& ex,
                          DialDone done) const {
  detail::StartDial(*this, ctx, network, address, ex, std::move(done), {});
}

namespace detail {

// Sets up an AsyncDial and starts its first step. Errors in the arguments are not returned but go
// through finish, so the caller hears of every outcome in the same way, through `done` on `ex`.
void StartDial(const SysDialer& d, const Context& ctx, std::string_view network, std::string_view address, Executor& ex,
               DialDone done, DialSteps steps) {
  auto op = std::make_shared<AsyncDial>();
  op->d = d;
  op->network = std::string(network);
  op->what = fmt::format("dial {} {}", network, address);
  op->ex = &ex;
  op->done = std::move(done);
  op->wrap = std::move(steps.wrap);
  auto kind = ParseNetwork(network);
  if (!kind) return op->finish(Fail(fmt::format("{}: unknown network {}", op->what, network)));
  op->kind = *kind;
  auto hp = SplitHostPort(address);
  if (!hp) return op->finish(Fail(Wrap(op->what, hp.error())));
  auto port = ParsePort(hp->port);
  if (!port) return op->finish(Fail(Wrap(op->what, port.error())));
  op->port = *port;
  op->host = hp->host;
  op->ctx = ctx;
  if (d.Timeout > Duration::zero()) {
    auto bounded = Context::WithTimeout(ctx, SystemClock::Get(), d.Timeout);
    op->ctx = bounded.ctx;
    op->cancelBound = bounded.cancel;
  }
  {
    std::lock_guard l(inFlight().mu);
    // Inserted before any callback is registered, because those hold the dial weakly and would
    // find nothing once this function returned.
    inFlight().dials.insert(op);
  }
  op->watchContext();
  // An IP literal with no `before` step cannot block, so it is handled on the calling thread and
  // needs no room in the pool.
  if (!steps.before && !op->lookupBlocks()) return op->resolveThenConnect();
  auto job = [op, before = std::move(steps.before)] {
    if (before) before();
    op->resolveThenConnect();
  };
  // A full pool ends the dial at once with ErrPoolFull, which also takes it out of the table
  // again.
  if (!BlockingPool::Shared().TryPost(std::move(job))) op->finish(Fail(Wrap(op->what, ErrPoolFull)));
}

}  // namespace detail

// --- listening ----------------------------------------------------------------

Result<std::unique_ptr<PacketSocket>> SysListenConfig::ListenPacket(const Context& ctx, std::string_view network,
                                                                    std::string_view address) const {
  const std::string what = fmt::format("listen {} {}", network, address);
  auto kind = ParseNetwork(network);
  // Stream networks such as "tcp" parse correctly but are refused here, since only datagram
  // sockets are opened below.
  if (!kind || kind->sockType != SOCK_DGRAM) return Fail(fmt::format("{}: unknown network {}", what, network));
  std::string host;
  uint16_t port = 0;
  // An empty address leaves host empty and port 0: bind to the wildcard address, on a port the
  // system picks.
  if (!address.empty()) {
    auto hp = SplitHostPort(address);
    if (!hp) return Fail(Wrap(what, hp.error()));
    auto p = ParsePort(hp->port);
    if (!p) return Fail(Wrap(what, p.error()));
    host = hp->host;
    port = *p;
  }

  std::optional<IPAddr> ip;
  if (!host.empty()) {
    auto addrs = LookupIP(ctx, host);
    if (!addrs) return Fail(Wrap(what, addrs.error()));
    for (const IPAddr& a : *addrs) {
      // Only the first address of a fitting family is used; if binding to it fails, the others are
      // not tried.
      if (FamilyMatches(*kind, a)) {
        ip = a;
        break;
      }
    }
    if (!ip) return Fail(fmt::format("{}: no suitable address found", what));
  }

  auto open = [&](int family, bool v6only) -> Result<Fd> {
    Fd fd(::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) return Fail(Error::FromErrno(errno, "socket"));
    if (family == AF_INET6) {
      // Set before bind, as Linux refuses to change IPV6_V6ONLY on a bound socket. With 0, a
      // wildcard socket also receives IPv4 traffic.
      int v = v6only ? 1 : 0;
      ::setsockopt(fd.Get(), IPPROTO_IPV6, IPV6_V6ONLY, &v, sizeof v);
    }
    IPAddr bindIP = ip ? *ip : (family == AF_INET ? IPAddr::V4(0, 0, 0, 0) : IPAddr::V6({}));
    sockaddr_storage ss;
    auto len = sockaddrFor(AddrPort(bindIP, port), family, ss);
    if (!len) return Fail(len.error());
    if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&ss), *len) != 0) return Fail(Error::FromErrno(errno, "bind"));
    return fd;
  };

  Result<Fd> fd = Fail("no socket");
  if (ip) {
    fd = open(ip->Is4() ? AF_INET : AF_INET6, true);
  } else if (kind->family == AF_INET) {
    fd = open(AF_INET, false);
  } else if (kind->family == AF_INET6) {
    fd = open(AF_INET6, true);
  } else {
    // Dual-stack where the host has IPv6, plain IPv4 otherwise.
    fd = open(AF_INET6, false);
    // Any failure of the IPv6 attempt leads here, bind errors included; if both fail, the IPv4
    // error is the one reported.
    if (!fd) fd = open(AF_INET, false);
  }
  if (!fd) return Fail(Wrap(what, fd.error()));
  return std::unique_ptr<PacketSocket>(std::make_unique<UDPSocket>(std::move(*fd)));
}

}  // namespace vl::directnet
