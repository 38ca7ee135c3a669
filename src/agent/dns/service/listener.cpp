// The socket listener: a UDP socket and a TCP companion on one address and
// port, watched by the shared poller. Reads run on the service's strand;
// each query goes to the worker pool, and its writer sends from whatever
// thread the handler answers on. A socket is closed only under its lock's
// exclusive side, after its watch is cancelled and the strand has drained,
// so no writer or reader still uses the descriptor.
//
//   UDP readable ─▶ recvfrom ×n ─▶ post ServeDNS(UDPWriter) ─▶ sendto (cut to the client's limit)
//   TCP accept ─▶ Conn ─▶ readable ─▶ frames (2-byte length) ─▶ post ServeDNS(TCPWriter)
//                                      └ replies queued on the Conn, flushed now or when writable
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <unordered_map>

#include "agent/dns/service/service.h"
#include "platform/core/byteorder.h"
#include "platform/core/poller.h"
#include "platform/logging/logging.h"

namespace vl::dns::service {

namespace {

constexpr size_t kMaxConns = 128;
constexpr size_t kReadsPerWake = 64;
constexpr size_t kMaxTCPBuffered = 4 * 65537;  // per connection, replies not yet sent

// A descriptor shared with writers: they use it under the shared lock, the
// owner closes it under the exclusive one.
struct Sock {
  std::shared_mutex mu;
  Fd fd;
  void Close() {
    std::unique_lock l(mu);
    fd.Reset();
  }
};

Result<Fd> openSocket(const AddrPort& ap, int type) {
  sockaddr_storage ss{};
  const socklen_t len = ToSockaddr(ap, ss);
  Fd fd(::socket(ss.ss_family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return Fail(Error::FromErrno(errno, "socket"));
  const int on = 1;
  if (type == SOCK_STREAM) ::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&ss), len) != 0)
    return Fail(Error::FromErrno(errno, "bind " + ap.String()));
  if (type == SOCK_STREAM && ::listen(fd.Get(), 128) != 0) return Fail(Error::FromErrno(errno, "listen"));
  return fd;
}

bool canBindUDP(const AddrPort& ap) {
  auto fd = openSocket(ap, SOCK_DGRAM);
  if (!fd) {
    logging::Warn("cannot bind DNS on {}: {}", ap.String(), fd.error().Message());
    return false;
  }
  if (auto r = fd->Close(); !r) logging::Error("close probe listener: {}", r.error().Message());
  return true;
}

}  // namespace

struct ServiceViaListener::Loop : std::enable_shared_from_this<ServiceViaListener::Loop> {
  struct Conn {
    std::shared_ptr<Sock> sock = std::make_shared<Sock>();
    std::vector<uint8_t> in;
    std::mutex outMu;  // out, and the order of writes
    std::deque<uint8_t> out;
    PollWatch watch;
    // Writers of the connection's queries not yet answered.
    std::atomic<size_t> writers{0};
    // The strand's only.
    MonoTime lastRead;
    Timer idle;
  };

  std::shared_ptr<Mux> mux;
  Executor* executor = nullptr;
  Clock* clock = nullptr;
  Duration tcpIdle{0};
  size_t maxInFlight = 0;
  std::atomic<size_t> inFlight{0};
  std::atomic<uint64_t> queries{0}, dropped{0}, undecodable{0}, replies{0};
  AddrPort local;
  Strand strand;
  std::shared_ptr<Sock> udp = std::make_shared<Sock>();
  std::shared_ptr<Sock> tcp;  // the listening socket; none without the companion
  PollWatch udpWatch, tcpWatch;
  // Used on the strand only.
  std::unordered_map<int, std::shared_ptr<Conn>> conns;

  // Handlers do not block (an upstream group answers later, from its own
  // exchange), so without an executor of its own the listener serves each
  // query on its strand, as it reads it.
  // The query's slot is free once the handlers have taken it.
  void dispatch(std::shared_ptr<chain::ResponseWriter> w, msg::Message query) {
    if (executor == nullptr) {
      mux->ServeDNS(w, query);
      inFlight.fetch_sub(1, std::memory_order_acq_rel);
      return;
    }
    executor->Post([self = shared_from_this(), w = std::move(w), q = std::move(query)] {
      self->mux->ServeDNS(w, q);
      self->inFlight.fetch_sub(1, std::memory_order_acq_rel);
    });
  }
  bool takeSlot() {
    if (inFlight.fetch_add(1, std::memory_order_acq_rel) >= maxInFlight) {
      inFlight.fetch_sub(1, std::memory_order_acq_rel);
      dropped.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    return true;
  }
  void onUDP();
  void onAccept();
  void onConn(const std::shared_ptr<Conn>& c, uint32_t events);
  void closeConn(const std::shared_ptr<Conn>& c);
  void armIdle(const std::shared_ptr<Conn>& c, Duration after);
  // The connection idle longest, without queries in flight; null when none.
  std::shared_ptr<Conn> idlest() const;
  // Sends what the connection has queued; arms the watch for writability
  // when the socket is full. Under c->outMu.
  void flushLocked(Conn& c);
};

namespace {

using Loop = ServiceViaListener::Loop;

class SlotWriter : public chain::ResponseWriter {
 public:
  SlotWriter(std::shared_ptr<Loop> loop, AddrPort remote) : loop_(std::move(loop)), remote_(std::move(remote)) {}
  Result<void> WriteMsg(const msg::Message& reply) override {
    auto packed = pack(reply);
    if (!packed) return Fail(packed.error());
    return Write(*packed);
  }
  AddrPort LocalAddr() const override { return loop_->local; }
  AddrPort RemoteAddr() const override { return remote_; }

 protected:
  virtual Result<std::vector<uint8_t>> pack(const msg::Message& reply) { return msg::Pack(reply); }
  std::shared_ptr<Loop> loop_;
  AddrPort remote_;
};

class UDPWriter final : public SlotWriter {
 public:
  // `limit` 0: replies are not cut.
  UDPWriter(std::shared_ptr<Loop> loop, AddrPort remote, size_t limit)
      : SlotWriter(std::move(loop), std::move(remote)), limit_(limit) {}
  Result<void> Write(std::span<const uint8_t> packed) override {
    sockaddr_storage ss{};
    const socklen_t len = ToSockaddr(remote_, ss);
    std::shared_lock l(loop_->udp->mu);
    if (!loop_->udp->fd) return Fail("the DNS listener is stopped");
    if (::sendto(loop_->udp->fd.Get(), packed.data(), packed.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&ss),
                 len) < 0)
      return Fail(Error::FromErrno(errno, "send DNS reply"));
    loop_->replies.fetch_add(1, std::memory_order_relaxed);
    return {};
  }
  std::string_view Network() const override { return "udp"; }

 private:
  Result<std::vector<uint8_t>> pack(const msg::Message& reply) override {
    auto wire = msg::Pack(reply);
    if (!wire || limit_ == 0 || wire->size() <= limit_) return wire;
    msg::Message cut = reply;
    if (auto r = msg::Truncate(cut, limit_); !r) return Fail(r.error());
    return msg::Pack(cut);
  }
  size_t limit_;
};

class TCPWriter final : public SlotWriter {
 public:
  TCPWriter(std::shared_ptr<Loop> loop, AddrPort remote, std::shared_ptr<Loop::Conn> conn)
      : SlotWriter(std::move(loop), std::move(remote)), conn_(std::move(conn)) {
    conn_->writers.fetch_add(1, std::memory_order_acq_rel);
  }
  ~TCPWriter() override { conn_->writers.fetch_sub(1, std::memory_order_acq_rel); }
  Result<void> Write(std::span<const uint8_t> packed) override {
    if (packed.size() > 65535) return Fail("DNS reply over 65535 bytes");
    std::lock_guard l(conn_->outMu);
    if (conn_->out.size() + packed.size() + 2 > kMaxTCPBuffered) return Fail("the DNS client does not read its replies");
    conn_->out.push_back(static_cast<uint8_t>(packed.size() >> 8));
    conn_->out.push_back(static_cast<uint8_t>(packed.size()));
    conn_->out.insert(conn_->out.end(), packed.begin(), packed.end());
    loop_->flushLocked(*conn_);
    loop_->replies.fetch_add(1, std::memory_order_relaxed);
    return {};
  }
  std::string_view Network() const override { return "tcp"; }

 private:
  std::shared_ptr<Loop::Conn> conn_;
};

}  // namespace

void Loop::onUDP() {
  std::vector<uint8_t> buf(65535);
  for (size_t i = 0; i < kReadsPerWake; ++i) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ssize_t n;
    {
      std::shared_lock l(udp->mu);
      if (!udp->fd) return;
      n = ::recvfrom(udp->fd.Get(), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&ss), &len);
    }
    if (n < 0) break;  // EAGAIN, or an error that the next wake reports again
    auto query = msg::Unpack(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)));
    if (!query) {
      undecodable.fetch_add(1, std::memory_order_relaxed);
      logging::Trace("decode DNS query: {}", query.error().Message());
      continue;
    }
    if (!takeSlot()) continue;
    queries.fetch_add(1, std::memory_order_relaxed);
    const size_t limit = tcp ? UDPReplyLimit(*query) : 0;
    dispatch(std::make_shared<UDPWriter>(shared_from_this(), FromSockaddr(ss, len), limit), std::move(*query));
  }
  udpWatch.Rearm();
}

void Loop::onAccept() {
  for (size_t i = 0; i < kReadsPerWake; ++i) {
    int fd;
    {
      std::shared_lock l(tcp->mu);
      if (!tcp->fd) return;
      fd = ::accept4(tcp->fd.Get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    }
    if (fd < 0) break;
    if (conns.size() >= kMaxConns) {
      auto old = idlest();
      if (!old) {
        ::close(fd);
        dropped.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      closeConn(old);
    }
    auto c = std::make_shared<Conn>();
    c->sock->fd.Reset(fd);
    c->lastRead = clock->Now();
    std::weak_ptr<Conn> weak = c;
    auto w = Poller::Shared().Watch(fd, strand, [loop = weak_from_this(), weak](uint32_t events) {
      auto self = loop.lock();
      auto conn = weak.lock();
      if (self && conn) self->onConn(conn, events);
    });
    if (!w) continue;
    c->watch = std::move(*w);
    conns[fd] = c;
    armIdle(c, tcpIdle);
  }
  tcpWatch.Rearm();
}

void Loop::armIdle(const std::shared_ptr<Conn>& c, Duration after) {
  std::weak_ptr<Conn> weak = c;
  c->idle = clock->PostAfter(after, strand, [loop = weak_from_this(), weak] {
    auto self = loop.lock();
    auto conn = weak.lock();
    if (!self || !conn || !self->conns.count(conn->sock->fd.Get())) return;
    const Duration quiet = self->clock->Now() - conn->lastRead;
    bool busy = conn->writers.load(std::memory_order_acquire) > 0;
    {
      std::lock_guard l(conn->outMu);
      busy = busy || !conn->out.empty();
    }
    if (busy || quiet < self->tcpIdle) {
      self->armIdle(conn, busy ? self->tcpIdle : self->tcpIdle - quiet);
      return;
    }
    self->closeConn(conn);
  });
}

std::shared_ptr<Loop::Conn> Loop::idlest() const {
  std::shared_ptr<Conn> best;
  for (const auto& [fd, c] : conns) {
    if (c->writers.load(std::memory_order_acquire) > 0) continue;
    if (!best || c->lastRead < best->lastRead) best = c;
  }
  return best;
}

void Loop::onConn(const std::shared_ptr<Conn>& c, uint32_t events) {
  if (events & PollWatch::kWritable) {
    std::lock_guard l(c->outMu);
    flushLocked(*c);
  }
  uint8_t buf[4096];
  bool closed = false;
  for (;;) {
    ssize_t n;
    {
      std::shared_lock l(c->sock->mu);
      if (!c->sock->fd) return;
      n = ::recv(c->sock->fd.Get(), buf, sizeof buf, 0);
    }
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      closed = true;
      break;
    }
    if (n < 0) break;
    c->lastRead = clock->Now();
    c->in.insert(c->in.end(), buf, buf + n);
    if (c->in.size() > 2 * 65537) {  // a client that sends frames faster than we answer
      closed = true;
      break;
    }
  }
  while (c->in.size() >= 2) {
    const size_t len = LoadBE16(c->in.data());
    if (c->in.size() < 2 + len) break;
    auto query = msg::Unpack(std::span<const uint8_t>(c->in.data() + 2, len));
    c->in.erase(c->in.begin(), c->in.begin() + static_cast<std::ptrdiff_t>(2 + len));
    if (!query) {
      undecodable.fetch_add(1, std::memory_order_relaxed);
      closed = true;
      break;
    }
    auto w = std::make_shared<TCPWriter>(shared_from_this(), AddrPort(), c);
    if (!takeSlot()) {
      // TCP has no loss to fall back on: the client learns at once.
      if (auto r = w->WriteMsg(msg::ReplyWithRcode(*query, msg::RcodeServerFailure)); !r)
        logging::Trace("send DNS reply: {}", r.error().Message());
      continue;
    }
    queries.fetch_add(1, std::memory_order_relaxed);
    dispatch(std::move(w), std::move(*query));
  }
  if (closed) {
    closeConn(c);
    return;
  }
  std::lock_guard l(c->outMu);
  c->watch.Rearm(c->out.empty() ? PollWatch::kReadable : PollWatch::kReadable | PollWatch::kWritable);
}

void Loop::closeConn(const std::shared_ptr<Conn>& c) {
  c->idle.Stop();
  c->watch.Cancel();
  conns.erase(c->sock->fd.Get());
  c->sock->Close();
}

void Loop::flushLocked(Conn& c) {
  std::shared_lock l(c.sock->mu);
  if (!c.sock->fd) return;
  while (!c.out.empty()) {
    uint8_t chunk[8192];
    const size_t n = std::min(c.out.size(), sizeof chunk);
    std::copy_n(c.out.begin(), n, chunk);
    const ssize_t sent = ::send(c.sock->fd.Get(), chunk, n, MSG_NOSIGNAL);
    if (sent <= 0) {
      if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) c.watch.Rearm(PollWatch::kReadable | PollWatch::kWritable);
      else c.out.clear();  // the connection is gone; its reader closes it
      return;
    }
    c.out.erase(c.out.begin(), c.out.begin() + sent);
  }
}

ServiceViaListener::ServiceViaListener(Config config, Options options)
    : config_(std::move(config)), options_(options), mux_(std::make_shared<Mux>()) {}

ServiceViaListener::~ServiceViaListener() { Stop(); }

IPAddr ServiceViaListener::RuntimeIP() const {
  std::lock_guard l(mu_);
  return listenIP_;
}

int ServiceViaListener::RuntimePort() const {
  std::lock_guard l(mu_);
  return listenPort_;
}

Result<void> ServiceViaListener::Listen() {
  std::lock_guard l(mu_);
  if (loop_) return {};
  // The address: the custom one as it is, else the first candidate that binds.
  AddrPort at;
  if (config_.customAddr.Addr().IsValid()) {
    at = config_.customAddr;
  } else {
    std::vector<IPAddr> candidates;
    if (config_.tunnelIP.IsValid()) candidates.push_back(config_.tunnelIP);
    candidates.insert(candidates.end(), config_.fallbackIPs.begin(), config_.fallbackIPs.end());
    for (uint16_t port : config_.ports) {
      for (const auto& ip : candidates) {
        if (canBindUDP(AddrPort(ip, port))) {
          at = AddrPort(ip, port);
          break;
        }
      }
      if (at.Addr().IsValid()) break;
    }
    if (!at.Addr().IsValid()) {
      Error e("no free address and port for the DNS listener");
      logging::Error("resolve listen address: {}", e.Message());
      return Fail(Wrap("resolve listen address", e));
    }
  }
  listenIP_ = at.Addr().Unmap();
  listenPort_ = at.Port();

  auto loop = std::make_shared<Loop>();
  loop->mux = mux_;
  loop->executor = options_.executor;
  loop->clock = options_.clock != nullptr ? options_.clock : &SystemClock::Get();
  loop->tcpIdle = options_.tcpIdle;
  loop->maxInFlight = options_.maxInFlight;
  loop->local = at;
  if (auto tcp = openSocket(at, SOCK_STREAM); !tcp) {
    logging::Warn("DNS answers on {} only over UDP, without truncation: {}", at.String(), tcp.error().Message());
  } else {
    loop->tcp = std::make_shared<Sock>();
    loop->tcp->fd = std::move(*tcp);
    // As the UDP socket below: no events until the watch is stored.
    auto w = Poller::Shared().Watch(
        loop->tcp->fd.Get(), loop->strand,
        [weak = std::weak_ptr<Loop>(loop)](uint32_t) {
          if (auto s = weak.lock()) s->onAccept();
        },
        0);
    if (w) {
      loop->tcpWatch = std::move(*w);
      loop->tcpWatch.Rearm();
    }
  }
  // The service counts as listening from here, even when the UDP socket
  // cannot be had: it stays down until the next Listen after a Stop.
  loop_ = loop;
  auto udp = openSocket(at, SOCK_DGRAM);
  if (!udp) {
    logging::Error("DNS listener on port {} stopped: {}, not restarting", at.Port(), udp.error().Message());
    return {};
  }
  loop->udp->fd = std::move(*udp);
  // Watched with no events until the watch is stored: the handler rearms it.
  auto w = Poller::Shared().Watch(
      loop->udp->fd.Get(), loop->strand,
      [weak = std::weak_ptr<Loop>(loop)](uint32_t) {
        if (auto s = weak.lock()) s->onUDP();
      },
      0);
  if (!w) return Fail(w.error());
  loop->udpWatch = std::move(*w);
  loop->udpWatch.Rearm();
  logging::Debug("DNS listener on {}", at.String());
  return {};
}

void ServiceViaListener::Stop() {
  std::shared_ptr<Loop> loop;
  {
    std::lock_guard l(mu_);
    loop = std::move(loop_);
  }
  if (!loop) return;
  // Wait for a read in progress first: its handler rearms the watches, which
  // must not be cancelled under it. Notifications after this find the
  // strand closed; connections are then the strand's no more.
  loop->strand.Close();
  loop->udpWatch.Cancel();
  loop->tcpWatch.Cancel();
  for (auto& [fd, c] : loop->conns) {
    c->idle.Stop();
    c->watch.Cancel();
    c->sock->Close();
  }
  loop->conns.clear();
  loop->udp->Close();
  if (loop->tcp) loop->tcp->Close();
}

Counters ServiceViaListener::Stats() const {
  std::lock_guard l(mu_);
  if (!loop_) return {};
  return {loop_->queries.load(), loop_->dropped.load(), loop_->undecodable.load(), loop_->replies.load()};
}

bool ServiceViaListener::TCPRunning() const {
  std::lock_guard l(mu_);
  return loop_ && loop_->tcp != nullptr;
}

}  // namespace vl::dns::service
