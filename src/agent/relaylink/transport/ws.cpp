// The WebSocket client transport: one frame per binary message on "/relay".
// The TCP connection is made by the tunnel-bypass dialer's asynchronous dial
// (its connect waits on the poller, bounded by the dial's context); the
// WebSocket runs on a duplicate of its descriptor. Every relay WebSocket of
// the process, its TLS and upgrade handshakes included, runs on the relay
// loop (relay_loop.h); a receiver set with Deliver takes the messages on its
// thread.
// A dial waiting for a relay's answer holds no thread.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <fmt/format.h>

#include "agent/relaylink/transport/relay_loop.h"
#include "agent/relaylink/transport/transport.h"
#include "agent/relaylink/transport/ws_core.h"
#include "platform/core/netaddr.h"
#include "platform/core/thread.h"
#include "platform/directnet/directnet.h"
#include "platform/logging/logging.h"
#include "platform/rootca/rootca.h"

namespace vl::relaylink::transport {
namespace {

using detail::beast::error_code;
namespace beast = detail::beast;
namespace net = detail::net;
using detail::RelayLoop;

template <class Stream>
class WSConn final : public FrameConn {
 public:
  WSConn(std::unique_ptr<directnet::NetConn> tcp, std::shared_ptr<detail::WSCore<Stream>> core, std::string url)
      : tcp_(std::move(tcp)), core_(std::move(core)), url_(std::move(url)) {
    core_->Start();
  }
  ~WSConn() override { (void)Close(); }

  bool Deliver(FrameFunc onFrame, FrameEndFunc onEnd) override {
    core_->SetDelivery(std::move(onFrame), std::move(onEnd));
    return true;
  }
  Result<size_t> Read(std::span<uint8_t> buf) override { return core_->Read(buf); }
  Result<void> Write(std::span<const uint8_t> frame) override { return core_->Write(frame); }
  Result<void> Close() override {
    std::lock_guard l(closeMu_);
    if (closed_) return {};
    closed_ = true;
    // From now on the loop delivers nothing (the socket closes there once
    // what is queued is written); a delivery running at this moment is let
    // finish, so none runs once Close has returned.
    core_->Close();
    if (!RelayLoop::Get().OnLoop()) RelayLoop::Get().Sync();
    core_->EndDelivery();
    return tcp_->Close();
  }
  bool Encrypted() const override { return std::is_same_v<Stream, detail::TlsStream>; }
  std::string LocalAddr() const override { return "unknown"; }
  std::string RemoteAddr() const override { return url_; }
  Result<void> SetReadDeadline() override { return Fail(std::string(kDeadlineRead)); }
  Result<void> SetWriteDeadline() override { return Fail(std::string(kDeadlineWrite)); }
  Result<void> SetDeadline() override { return Fail(std::string(kDeadlineBoth)); }

 private:
  std::unique_ptr<directnet::NetConn> tcp_;
  std::shared_ptr<detail::WSCore<Stream>> core_;
  std::string url_;
  std::mutex closeMu_;
  bool closed_ = false;
};

std::string trustedRoots() {
  auto system = rootca::SystemRoots();
  if (system) return std::move(*system);
  logging::Debug("system cert pool unavailable, using embedded roots: {}", system.error());
  return rootca::Get();
}

void postDone(Executor& ex, DialDone done, Result<std::unique_ptr<FrameConn>> r) {
  auto box = std::make_shared<Result<std::unique_ptr<FrameConn>>>(std::move(r));
  ex.Post([done = std::move(done), box] { done(std::move(*box)); });
}

// What a dial has once its TCP connection is up.
struct WSDialState {
  Context ctx = Context::Background();
  Executor* ex = nullptr;
  DialDone done;
  WSTarget target;
  std::string relayURL;
  WSOptions opts;
  std::unique_ptr<net::ssl::context> ssl;  // outlives the TLS stream (it holds its own reference)
  std::unique_ptr<directnet::NetConn> tcp;

  Result<std::unique_ptr<FrameConn>> Fail(const Error& err) {
    if (tcp) (void)tcp->Close();
    if (auto e = ctx.Err()) return vl::Fail(*e);
    logging::Error("relay WebSocket dial to '{}' failed: {}", target.url, err);
    return vl::Fail(err);
  }
};

// The TLS and WebSocket handshakes of one dial, on the loop. Ends once: the
// context's end closes the socket, which ends the handshake.
template <class Stream>
struct WSHandshake : std::enable_shared_from_this<WSHandshake<Stream>> {
  WSDialState st;
  std::optional<Stream> stream;
  DoneRegistration ctxDone;

  void Run() {
    auto self = this->shared_from_this();
    Stream& s = *stream;
    // The canceller only posts; the loop closes the socket.
    ctxDone = st.ctx.OnDone([weak = this->weak_from_this()] {
      net::post(RelayLoop::Get().Io(), [weak] {
        auto h = weak.lock();
        if (!h || !h->stream) return;
        error_code ec;
        detail::WSSocket(*h->stream).close(ec);
      });
    });
    const std::string wsTarget = st.target.url.substr(st.target.url.find("/relay", st.target.url.find("://") + 3));
    // The end is taken on a handler of its own, after the handshake's.
    auto done = [self](std::optional<Error> err, std::vector<uint8_t> preread) {
      net::post(RelayLoop::Get().Io(), [self, err = std::move(err), preread = std::move(preread)]() mutable {
        self->Finish(std::move(err), preread);
      });
    };
    auto upgrade = [self, wsTarget, done]() mutable {
      detail::AsyncWSClientUpgrade(*self->stream, self->st.target.hostField, wsTarget, std::move(done));
    };
    ERR_clear_error();  // what an earlier call left on this thread is not ours
    if constexpr (std::is_same_v<Stream, detail::TlsStream>) {
      s.async_handshake(net::ssl::stream_base::client, [done, upgrade](error_code e) mutable {
        if (e) return done(Error(e.message()), {});
        upgrade();
      });
    } else {
      upgrade();
    }
  }

  void Finish(std::optional<Error> failed, std::span<const uint8_t> preread) {
    ctxDone.Release();
    Executor& ex = *st.ex;
    DialDone done = std::move(st.done);
    if (st.ctx.Done() || failed) {
      Error err = failed ? *failed : Error("WebSocket handshake did not finish");
      if constexpr (std::is_same_v<Stream, detail::TlsStream>) {
        long v = SSL_get_verify_result(stream->native_handle());
        if (v != X509_V_OK && !st.ctx.Done()) {
          err = Error(fmt::format("tls: certificate verify failed: {}", X509_verify_cert_error_string(v)));
        }
      }
      error_code ignored;
      detail::WSSocket(*stream).close(ignored);
      stream.reset();
      return postDone(ex, std::move(done), st.Fail(err));
    }
    auto core = std::make_shared<detail::WSCore<Stream>>(std::move(*stream), detail::WSRole::Client, preread,
                                                         st.opts.sendQueueBytes, st.opts.recvQueue);
    stream.reset();
    postDone(ex, std::move(done),
             std::unique_ptr<FrameConn>(std::make_unique<WSConn<Stream>>(std::move(st.tcp), std::move(core), st.relayURL)));
  }
};

// On the loop: the socket over the TCP connection, then the handshakes.
void startHandshake(std::shared_ptr<WSDialState> st) {
  int fd = ::dup(st->tcp->NativeHandle());
  if (fd < 0) return postDone(*st->ex, std::move(st->done), st->Fail(Error::FromErrno(errno, "dup")));
  net::ip::tcp::socket sock(RelayLoop::Get().Io());
  error_code ec;
  sock.assign(st->tcp->RemoteAddr().Addr().Is4() ? net::ip::tcp::v4() : net::ip::tcp::v6(), fd, ec);
  if (ec) {
    ::close(fd);
    return postDone(*st->ex, std::move(st->done), st->Fail(Error(ec.message())));
  }
  // Frames are messages, not a byte stream: each write goes out at once.
  sock.set_option(net::ip::tcp::no_delay(true), ec);

  if (!st->target.tls) {
    auto h = std::make_shared<WSHandshake<detail::PlainStream>>();
    h->st = std::move(*st);
    h->stream.emplace(std::move(sock));
    return h->Run();
  }
  auto h = std::make_shared<WSHandshake<detail::TlsStream>>();
  h->st = std::move(*st);
  h->stream.emplace(std::move(sock), *h->st.ssl);
  SSL* s = h->stream->native_handle();
  X509_VERIFY_PARAM* param = SSL_get0_param(s);
  const std::string& host = h->st.target.host;
  if (IPAddr::Parse(host).has_value()) {
    X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
  } else {
    SSL_set_tlsext_host_name(s, host.c_str());
    X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
  }
  h->Run();
}

}  // namespace

void WSDialer::DialAsync(const Context& ctx, std::string_view relayURL, Executor& ex, DialDone done) {
  auto st = std::make_shared<WSDialState>();
  st->ctx = ctx;
  st->ex = &ex;
  st->done = std::move(done);
  st->relayURL = std::string(relayURL);
  st->opts = opts_;
  auto target = WSURLFor(relayURL);
  if (!target) return postDone(ex, std::move(st->done), Fail(target.error()));
  st->target = std::move(*target);
  // The TCP connect waits on the poller (a name lookup on the blocking
  // pool), then the handshakes run on the loop.
  auto connect = [st] {
    directnet::NewDialer().DialAsync(st->ctx, "tcp", st->target.hostPort, WorkerPool::Shared(),
                                     [st](Result<std::unique_ptr<directnet::NetConn>> tcp) {
                                       if (!tcp) return postDone(*st->ex, std::move(st->done), st->Fail(tcp.error()));
                                       st->tcp = std::move(*tcp);
                                       net::post(RelayLoop::Get().Io(), [st] { startHandshake(st); });
                                     });
  };
  if (!st->target.tls) return connect();
  // Reading the roots file blocks briefly: on the blocking pool.
  auto job = [st, connect] {
    st->ssl = std::make_unique<net::ssl::context>(net::ssl::context::tls_client);
    std::string roots = trustedRoots();
    error_code ec;
    st->ssl->add_certificate_authority(net::buffer(roots), ec);
    if (ec) {
      return postDone(*st->ex, std::move(st->done),
                      st->Fail(Error(fmt::format("load trusted roots: {}", ec.message()))));
    }
    st->ssl->set_verify_mode(net::ssl::verify_peer);
    connect();
  };
  if (!BlockingPool::Shared().TryPost(job)) postDone(ex, std::move(st->done), Fail(ErrPoolFull));
}

Result<std::unique_ptr<FrameConn>> WSDialer::Dial(const Context& ctx, std::string_view relayURL) {
  return AwaitCompletion<Result<std::unique_ptr<FrameConn>>>([&](DialDone done) {
    DialAsync(ctx, relayURL, WorkerPool::Shared(), std::move(done));
  });
}

}  // namespace vl::relaylink::transport
