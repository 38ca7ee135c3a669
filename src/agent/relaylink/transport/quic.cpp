// The QUIC client transport: one frame per DATAGRAM frame.
//
//   writers ──Push──▶ DatagramPipe ──▶ relay loop: QuicSession.Write ──sendmmsg──▶ UDP socket
//   reader  ◀──Pop── DatagramPipe ◀── relay loop: recvmmsg ──▶ QuicSession.Read
//   (or, once a receiver is set with Deliver, relay loop ──▶ the receiver)
//
// Each connection is a set of handlers on the relay loop (relay_loop.h): the
// socket and the pipe's wake eventfd are watched there, and a timer stands
// for the session's next expiry, so keep-alives, losses and the idle
// timeout are handled there too.
#include <netinet/in.h>
#include <sys/socket.h>

#include <utility>  // before Asio's headers

#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "agent/relaylink/transport/datagram_pipe.h"
#include "agent/relaylink/transport/quic_session.h"
#include "agent/relaylink/transport/relay_loop.h"
#include "agent/relaylink/transport/transport.h"
#include "platform/core/text.h"
#include "platform/core/thread.h"
#include "platform/directnet/directnet.h"
#include "platform/logging/logging.h"
#include "platform/tlsconf/tlsconf.h"

namespace vl::relaylink::transport {
namespace {

namespace net = boost::asio;
using boost::system::error_code;
using detail::DatagramPipe;
using detail::PacketOut;
using detail::QuicNow;
using detail::QuicSession;
using detail::RelayLoop;

constexpr int kSocketBuffer = 4 << 20;

// Rate limit for the log line of failed writes (the send path of a busy
// tunnel must not log per packet, be the queue full or the session gone).
class LogEvery {
 public:
  bool Allow() {
    uint64_t now = QuicNow();
    uint64_t last = last_.load(std::memory_order_relaxed);
    if (last != 0 && now - last < NGTCP2_SECONDS) return false;
    return last_.compare_exchange_strong(last, now, std::memory_order_relaxed);
  }

 private:
  std::atomic<uint64_t> last_{0};
};

// One connection's session and socket, driven by handlers on the relay
// loop; every handler holds it. Everything here is the loop's.
class QUICIO : public std::enable_shared_from_this<QUICIO> {
 public:
  QUICIO(std::unique_ptr<directnet::PacketSocket> sock, std::unique_ptr<QuicSession> session,
         std::shared_ptr<DatagramPipe> pipe, const AddrPort& remote)
      : sock_(std::move(sock)),
        session_(std::move(session)),
        pipe_(std::move(pipe)),
        remote_(remote),
        timer_(RelayLoop::Get().Io()) {
    ToSockaddr(remote_, remoteSa_, remote_.Addr().Is4() ? AF_INET : AF_INET6);
    // The relay's runs of packets arrive as one read each where the system
    // can, instead of being cut into datagrams on the way in.
    (void)detail::EnableCoalescing(sock_->NativeHandle(), *in_);
  }
  ~QUICIO() { unwatch(); }

  // Any thread: the watches start on the loop.
  void Start() {
    net::post(RelayLoop::Get().Io(), [self = shared_from_this()] { self->begin(); });
  }
  // On the loop, once: stops watching (the relay hears of a close asked
  // for), ends the pipe and closes the socket.
  Result<void> Stop();

 private:
  void begin();
  void watchSocket();
  void watchWake();
  // The write rounds, then the timer for the session's next expiry; stops
  // watching once the session ended.
  void turn();
  void expire();
  void unwatch();
  void flush();
  bool receive();

  std::unique_ptr<directnet::PacketSocket> sock_;
  std::unique_ptr<QuicSession> session_;
  std::shared_ptr<DatagramPipe> pipe_;
  AddrPort remote_;
  sockaddr_storage remoteSa_{};
  std::unique_ptr<PacketOut> out_ = std::make_unique<PacketOut>();
  std::unique_ptr<detail::PacketIn> in_ = std::make_unique<detail::PacketIn>();
  bool firstSent_ = false;
  // Watches of descriptors the socket and the pipe own: released, never
  // closed, when they end.
  std::optional<net::posix::stream_descriptor> sockWatch_;
  std::optional<net::posix::stream_descriptor> wakeWatch_;
  net::steady_timer timer_;
  uint64_t armed_ = UINT64_MAX;  // the expiry the timer waits for
  bool watching_ = false;
  bool stopped_ = false;
};

void QUICIO::begin() {
  if (stopped_) return;
  auto& io = RelayLoop::Get().Io();
  sockWatch_.emplace(io);
  wakeWatch_.emplace(io);
  error_code ec;
  sockWatch_->assign(sock_->NativeHandle(), ec);
  if (!ec) wakeWatch_->assign(pipe_->WakeFd(), ec);
  watching_ = true;
  if (ec) {
    unwatch();
    pipe_->MarkClosed(Error(fmt::format("watch relay QUIC socket: {}", ec.message())));
    return;
  }
  watchSocket();
  watchWake();
  turn();
}

void QUICIO::watchSocket() {
  sockWatch_->async_wait(net::posix::stream_descriptor::wait_read, [self = shared_from_this()](error_code ec) {
    if (!self->watching_ || ec == net::error::operation_aborted) return;
    if (self->receive()) {
      // Not drained: the rest after the handlers waiting now.
      net::post(RelayLoop::Get().Io(), [self] {
        if (!self->watching_) return;
        self->expire();
        self->turn();
        if (self->watching_) self->watchSocket();
      });
      return;
    }
    self->expire();
    self->turn();
    if (self->watching_) self->watchSocket();
  });
}

void QUICIO::watchWake() {
  wakeWatch_->async_wait(net::posix::stream_descriptor::wait_read, [self = shared_from_this()](error_code ec) {
    if (!self->watching_ || ec == net::error::operation_aborted) return;
    self->pipe_->DrainWake();
    self->pipe_->DeliverQueued();  // what came before a receiver was set
    self->expire();
    self->turn();
    if (self->watching_) self->watchWake();
  });
}

void QUICIO::expire() {
  uint64_t now = QuicNow();
  if (now >= session_->Expiry()) session_->OnExpiry(now);
}

void QUICIO::turn() {
  uint64_t now = QuicNow();
  bool more;
  do {
    more = session_->Write(*out_, now);
    flush();
  } while (more && !session_->Ended());
  if (session_->Ended()) return unwatch();

  uint64_t expiry = session_->Expiry();
  if (expiry == armed_) return;
  armed_ = expiry;
  if (expiry == UINT64_MAX) {
    timer_.cancel();
    return;
  }
  now = QuicNow();
  timer_.expires_after(std::chrono::nanoseconds(expiry > now ? expiry - now : 0));
  timer_.async_wait([self = shared_from_this()](error_code ec) {
    if (!self->watching_ || ec == net::error::operation_aborted) return;
    self->armed_ = UINT64_MAX;
    self->expire();
    self->turn();
  });
}

void QUICIO::unwatch() {
  if (!watching_) return;
  watching_ = false;
  timer_.cancel();
  for (auto* w : {&sockWatch_, &wakeWatch_}) {
    if (!*w) continue;
    if ((*w)->is_open()) (void)(*w)->release();
    w->reset();
  }
}

Result<void> QUICIO::Stop() {
  if (stopped_) return {};
  if (watching_ && !session_->Ended() && pipe_->CloseRequested()) {
    // Stopped between a send round and the close request: the relay still
    // hears of the close.
    session_->Write(*out_, QuicNow());
    flush();
  }
  unwatch();
  stopped_ = true;
  if (!pipe_->Closed()) pipe_->MarkClosed(Error(std::string(kQUICSessionClosed)));
  session_.reset();
  return sock_->Close();
}

void QUICIO::flush() {
  PacketOut& out = *out_;
  size_t i = 0;
  if (out.n != 0 && !firstSent_) {
    // The first datagram to the relay goes through the socket's own write so
    // the bypass hooks see the destination before any traffic leaves.
    firstSent_ = true;
    (void)sock_->WriteTo({out.buf[0].data(), out.len[0]}, remote_);
    i = 1;
  }
  detail::SendPackets(sock_->NativeHandle(), remoteSa_, out, i);
}

bool QUICIO::receive() {
  return detail::ReceivePackets(
      sock_->NativeHandle(), *in_, [this](std::span<const uint8_t> p, const sockaddr_storage& from, socklen_t, uint64_t now) {
        // Only the relay's address speaks on this socket.
        if (detail::SameAddr(from, remoteSa_)) session_->Read(p.data(), p.size(), from, now);
      });
}

class QUICConn final : public FrameConn {
 public:
  QUICConn(std::unique_ptr<directnet::PacketSocket> sock, std::unique_ptr<QuicSession> session,
           std::shared_ptr<DatagramPipe> pipe)
      : pipe_(pipe),
        local_(sock->LocalAddr().String()),
        remote_(session->Remote()),
        io_(std::make_shared<QUICIO>(std::move(sock), std::move(session), std::move(pipe), remote_)) {}
  ~QUICConn() override { (void)Close(); }

  void Start() { io_->Start(); }
  DatagramPipe& Pipe() { return *pipe_; }

  bool Deliver(FrameFunc onFrame, FrameEndFunc onEnd) override {
    pipe_->SetReceiver(std::move(onFrame), std::move(onEnd));
    return true;
  }
  Result<size_t> Read(std::span<uint8_t> buf) override { return pipe_->Pop(buf); }

  Result<void> Write(std::span<const uint8_t> frame) override {
    switch (pipe_->Push(frame)) {
      case DatagramPipe::PushResult::Queued:
        return {};
      case DatagramPipe::PushResult::Full: {
        Error err("relay QUIC send queue is full, frame dropped");
        if (writeLog_.Allow()) {
          logging::Error("relay QUIC stream write failed: {} ({} frames dropped so far)", err, pipe_->SendDropped());
        }
        return Fail(err);
      }
      case DatagramPipe::PushResult::TooBig: {
        Error err(fmt::format("relay frame of {} bytes does not fit in a QUIC datagram", frame.size()));
        if (writeLog_.Allow()) logging::Error("relay QUIC stream write failed: {}", err);
        return Fail(err);
      }
      case DatagramPipe::PushResult::Closed:
        break;
    }
    Error err = pipe_->ClosedError().value_or(Error(std::string(kQUICSessionClosed)));
    if (writeLog_.Allow()) logging::Error("relay QUIC stream write failed: {}", err);
    return Fail(err);
  }

  // Off the loop, returns once the connection's handlers are over; on the
  // loop (a receiver closing it), the loop stops it after the handler
  // running now, and nothing more is delivered meanwhile.
  Result<void> Close() override {
    if (closed_.exchange(true, std::memory_order_acq_rel)) return {};
    pipe_->RequestClose();
    RelayLoop& loop = RelayLoop::Get();
    if (loop.OnLoop()) {
      net::post(loop.Io(), [io = io_] { (void)io->Stop(); });
      return {};
    }
    std::promise<Result<void>> stopped;
    net::post(loop.Io(), [io = io_, &stopped] { stopped.set_value(io->Stop()); });
    return stopped.get_future().get();
  }

  bool Encrypted() const override { return true; }  // QUIC always runs over TLS
  bool Reliable() const override { return false; }  // one frame per datagram
  std::string LocalAddr() const override { return local_.empty() ? "unknown" : local_; }
  std::string RemoteAddr() const override { return remote_.String(); }
  Result<void> SetReadDeadline() override { return Fail(std::string(kDeadlineRead)); }
  Result<void> SetWriteDeadline() override { return Fail(std::string(kDeadlineWrite)); }
  Result<void> SetDeadline() override { return Fail(std::string(kDeadlineBoth)); }

 private:
  std::shared_ptr<DatagramPipe> pipe_;
  std::string local_;
  AddrPort remote_;
  std::shared_ptr<QUICIO> io_;
  LogEvery writeLog_;
  std::atomic<bool> closed_{false};
};

AddrPort unspecified(bool v4) {
  return AddrPort(v4 ? IPAddr::V4(0, 0, 0, 0) : IPAddr::V6({}), 0);
}


// Everything before the session starts: the relay's address (a name lookup
// when the URL names a host), the socket and the session.
Result<std::unique_ptr<QUICConn>> prepareQUIC(const Context& ctx, std::string_view relayURL, const QUICOptions& opts) {
  auto target = QUICHostPort(relayURL);
  if (!target) return Fail(target.error());
  tlsconf::Config tls = tlsconf::ClientQUICTLSConfig();

  // Resolved before the socket opens so the socket's family can reach the
  // relay (an IPv6 relay needs an IPv6 socket).
  auto resolved = [&]() -> Result<AddrPort> {
    auto hp = SplitHostPort(target->hostPort);
    if (!hp) return Fail(hp.error());
    unsigned port = 0;
    for (char c : hp->port) {
      if (c < '0' || c > '9' || port > 65535) return Fail(fmt::format("invalid port {}", Quote(hp->port)));
      port = port * 10 + static_cast<unsigned>(c - '0');
    }
    if (hp->port.empty() || port > 65535) return Fail(fmt::format("invalid port {}", Quote(hp->port)));
    auto ips = directnet::LookupIP(ctx, hp->host);
    if (!ips) return Fail(ips.error());
    if (ips->empty()) return Fail(fmt::format("no addresses for {}", hp->host));
    IPAddr pick = ips->front();
    for (const IPAddr& ip : *ips) {
      if (ip.Is4()) {
        pick = ip;
        break;
      }
    }
    return AddrPort(pick.Unmap(), static_cast<uint16_t>(port));
  }();
  if (!resolved) {
    if (auto e = ctx.Err()) return Fail(*e);
    logging::Error("could not resolve relay UDP address: {}", resolved.error());
    return Fail(resolved.error());
  }
  bool v4 = resolved->Addr().Is4();
  auto sock = directnet::ListenUDP(v4 ? "udp4" : "udp6", unspecified(v4));
  if (!sock) {
    logging::Error("could not open UDP socket for relay: {}", sock.error());
    return Fail(sock.error());
  }

  // Room for the bursts a busy tunnel sends and receives between two turns
  // of the loop (the system caps it at its own maximum).
  for (int opt : {SO_RCVBUF, SO_SNDBUF}) {
    int bytes = kSocketBuffer;
    (void)::setsockopt((*sock)->NativeHandle(), SOL_SOCKET, opt, &bytes, sizeof bytes);
  }
  detail::AllowFragments((*sock)->NativeHandle(), v4);

  auto failDial = [&](const Error& err) -> Result<std::unique_ptr<QUICConn>> {
    if (auto e = ctx.Err()) return Fail(*e);
    logging::Error("relay QUIC dial to '{}' failed: {}", target->hostPort, err);
    return Fail(err);
  };
  auto pipe = DatagramPipe::New({.sendBytes = opts.sendQueueBytes, .recvSlots = opts.recvQueue});
  if (!pipe) {
    (void)(*sock)->Close();
    return failDial(pipe.error());
  }
  QuicSession::ClientConfig cfg;
  cfg.local = (*sock)->LocalAddr();
  cfg.remote = *resolved;
  cfg.serverName = target->serverName;
  cfg.verifyHost = target->host;
  cfg.rootsPem = std::move(tls.RootCAs);
  cfg.timings = {.keepAlive = opts.keepAlive,
                 .idleTimeout = opts.idleTimeout,
                 .pathCheck = opts.pathCheck,
                 .pathSilence = opts.pathSilence};
  auto session = QuicSession::NewClient(cfg, *pipe);
  if (!session) {
    (void)(*sock)->Close();
    return failDial(session.error());
  }
  return std::make_unique<QUICConn>(std::move(*sock), std::move(*session), *pipe);
}

// One asynchronous dial after its session started: ends once, on the
// caller's executor, when the session opens or closes or the context ends.
struct QUICDialOp {
  Context ctx = Context::Background();
  Executor* ex = nullptr;
  DialDone done;
  std::mutex mu;  // the fields below
  std::unique_ptr<QUICConn> conn;
  DoneRegistration ctxDone;
  bool finished = false;

  static void Finish(const std::shared_ptr<QUICDialOp>& op, std::optional<Error> err) {
    std::unique_ptr<QUICConn> conn;
    DoneRegistration reg;
    {
      std::lock_guard l(op->mu);
      if (op->finished) return;
      op->finished = true;
      conn = std::move(op->conn);
      reg = std::move(op->ctxDone);
    }
    reg.Release();
    if (err || op->ctx.Done()) {
      (void)conn->Close();
      if (auto e = op->ctx.Err()) return op->done(Fail(*e));
      logging::Error("relay QUIC dial to '{}' failed: {}", conn->RemoteAddr(), *err);
      return op->done(Fail(*err));
    }
    op->done(std::unique_ptr<FrameConn>(std::move(conn)));
  }
};

void startQUIC(const Context& ctx, std::string_view relayURL, const QUICOptions& opts, Executor& ex, DialDone done) {
  auto conn = prepareQUIC(ctx, relayURL, opts);
  if (!conn) {
    ex.Post([done = std::move(done), err = conn.error()] { done(Fail(err)); });
    return;
  }
  auto op = std::make_shared<QUICDialOp>();
  op->ctx = ctx;
  op->ex = &ex;
  op->done = std::move(done);
  QUICConn* raw = conn->get();
  {
    std::lock_guard l(op->mu);
    op->conn = std::move(*conn);
    raw->Start();
    // The loop and the canceller only post: closing the connection waits
    // for the loop.
    raw->Pipe().OnOpenOrClosed([op](std::optional<Error> err) {
      op->ex->Post([op, err] { QUICDialOp::Finish(op, err); });
    });
    op->ctxDone = ctx.OnDone([op] {
      op->ex->Post([op] { QUICDialOp::Finish(op, op->ctx.Err()); });
    });
  }
}

}  // namespace

void QUICDialer::DialAsync(const Context& ctx, std::string_view relayURL, Executor& ex, DialDone done) {
  auto target = QUICHostPort(relayURL);
  if (target && IPAddr::Parse(target->host)) {
    // No name to look up: nothing here blocks.
    return startQUIC(ctx, relayURL, opts_, ex, std::move(done));
  }
  // The name lookup blocks briefly: on the blocking pool.
  auto job = [ctx, url = std::string(relayURL), opts = opts_, &ex, done]() mutable {
    startQUIC(ctx, url, opts, ex, std::move(done));
  };
  if (!BlockingPool::Shared().TryPost(job)) ex.Post([done] { done(Fail(ErrPoolFull)); });
}

Result<std::unique_ptr<FrameConn>> QUICDialer::Dial(const Context& ctx, std::string_view relayURL) {
  return AwaitCompletion<Result<std::unique_ptr<FrameConn>>>([&](DialDone done) {
    DialAsync(ctx, relayURL, WorkerPool::Shared(), std::move(done));
  });
}

}  // namespace vl::relaylink::transport
