// The WebSocket client transport: one frame per binary message on "/relay".
// The TCP connection is made by the tunnel-bypass dialer; the WebSocket runs
// on a duplicate of its descriptor inside an io_context of this connection's
// own, which one I/O thread runs from the end of the handshake to Close; a
// receiver set with Deliver takes the messages on that thread.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <pthread.h>
#include <unistd.h>

#include <fmt/format.h>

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
namespace ws = beast::websocket;

template <class WS>
class WSConn final : public FrameConn {
 public:
  WSConn(std::unique_ptr<net::io_context> ioc, std::unique_ptr<net::ssl::context> ssl,
         std::unique_ptr<directnet::NetConn> tcp, std::shared_ptr<detail::WSCore<WS>> core, std::string url)
      : ioc_(std::move(ioc)),
        ssl_(std::move(ssl)),
        tcp_(std::move(tcp)),
        core_(std::move(core)),
        url_(std::move(url)),
        guard_(net::make_work_guard(*ioc_)) {
    core_->Start();
    thread_ = Thread("vl-relay-ws", Context::Background(), [io = ioc_.get()](const Context&) { io->run(); });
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
    core_->Close();
    guard_.reset();
    // The read chain ends once the socket is closed, and with it the run.
    thread_.Join();
    core_->EndDelivery();  // when the run ended before the chain could tell
    return tcp_->Close();
  }
  bool Encrypted() const override { return std::is_same_v<WS, detail::TlsWS>; }
  std::string LocalAddr() const override { return "unknown"; }
  std::string RemoteAddr() const override { return url_; }
  Result<void> SetReadDeadline() override { return Fail(std::string(kDeadlineRead)); }
  Result<void> SetWriteDeadline() override { return Fail(std::string(kDeadlineWrite)); }
  Result<void> SetDeadline() override { return Fail(std::string(kDeadlineBoth)); }

 private:
  std::unique_ptr<net::io_context> ioc_;
  std::unique_ptr<net::ssl::context> ssl_;
  std::unique_ptr<directnet::NetConn> tcp_;
  std::shared_ptr<detail::WSCore<WS>> core_;
  std::string url_;
  net::executor_work_guard<net::io_context::executor_type> guard_;
  std::mutex closeMu_;
  bool closed_ = false;
  Thread thread_;
};

std::string trustedRoots() {
  auto system = rootca::SystemRoots();
  if (system) return std::move(*system);
  logging::Debug("system cert pool unavailable, using embedded roots: {}", system.error());
  return rootca::Get();
}

// Runs the handshake's asynchronous steps on the caller's thread until they
// finish or the context ends (which closes the socket and so ends them).
template <class WS>
Result<void> runHandshake(const Context& ctx, net::io_context& ioc, WS& stream,
                          std::function<void(std::function<void(error_code)>)> start) {
  std::optional<error_code> result;
  DoneRegistration reg = ctx.OnDone([&ioc, &stream] {
    net::post(ioc, [&stream] {
      error_code ec;
      beast::get_lowest_layer(stream).socket().close(ec);
    });
  });
  ERR_clear_error();  // what an earlier call left on this thread is not ours
  start([&](error_code ec) { result = ec; });
  ioc.run();
  reg.Release();
  ioc.restart();
  if (auto e = ctx.Err()) return Fail(*e);
  if (!result) return Fail(Error("WebSocket handshake did not finish"));
  if (*result) return Fail(Error(result->message()));
  return {};
}

}  // namespace

Result<std::unique_ptr<FrameConn>> WSDialer::Dial(const Context& ctx, std::string_view relayURL) {
  auto target = WSURLFor(relayURL);
  if (!target) return Fail(target.error());
  auto failDial = [&](const Error& err) -> Result<std::unique_ptr<FrameConn>> {
    if (auto e = ctx.Err()) return Fail(*e);
    logging::Error("relay WebSocket dial to '{}' failed: {}", target->url, err);
    return Fail(err);
  };
  std::unique_ptr<net::ssl::context> ssl;
  if (target->tls) {
    ssl = std::make_unique<net::ssl::context>(net::ssl::context::tls_client);
    std::string roots = trustedRoots();
    error_code ec;
    ssl->add_certificate_authority(net::buffer(roots), ec);
    if (ec) return failDial(Error(fmt::format("load trusted roots: {}", ec.message())));
    ssl->set_verify_mode(net::ssl::verify_peer);
  }

  auto tcp = directnet::NewDialer().DialContext(ctx, "tcp", target->hostPort);
  if (!tcp) return failDial(tcp.error());
  int fd = ::dup((*tcp)->NativeHandle());
  if (fd < 0) {
    (void)(*tcp)->Close();
    return failDial(Error::FromErrno(errno, "dup"));
  }
  auto ioc = std::make_unique<net::io_context>(1);
  net::ip::tcp::socket sock(*ioc);
  error_code ec;
  sock.assign((*tcp)->RemoteAddr().Addr().Is4() ? net::ip::tcp::v4() : net::ip::tcp::v6(), fd, ec);
  if (ec) {
    ::close(fd);
    (void)(*tcp)->Close();
    return failDial(Error(ec.message()));
  }
  // Frames are messages, not a byte stream: each goes out at once.
  sock.set_option(net::ip::tcp::no_delay(true), ec);
  std::string wsTarget = target->url.substr(target->url.find("/relay", target->url.find("://") + 3));
  bool isIP = IPAddr::Parse(target->host).has_value();

  auto finish = [&]<class WS>(WS stream) -> Result<std::unique_ptr<FrameConn>> {
    stream.set_option(ws::stream_base::decorator([](ws::request_type& req) {
      req.set(beast::http::field::user_agent, "veltrana");
    }));
    auto r = runHandshake(ctx, *ioc, stream, [&](std::function<void(error_code)> done) {
      if constexpr (std::is_same_v<WS, detail::TlsWS>) {
        stream.next_layer().async_handshake(net::ssl::stream_base::client, [&stream, &target, wsTarget, done](error_code e) {
          if (e) return done(e);
          stream.async_handshake(target->hostField, wsTarget, done);
        });
      } else {
        stream.async_handshake(target->hostField, wsTarget, done);
      }
    });
    if (!r) {
      if constexpr (std::is_same_v<WS, detail::TlsWS>) {
        long v = SSL_get_verify_result(stream.next_layer().native_handle());
        if (v != X509_V_OK && !ctx.Done()) {
          r = Fail(Error(fmt::format("tls: certificate verify failed: {}", X509_verify_cert_error_string(v))));
        }
      }
      (void)(*tcp)->Close();
      return failDial(r.error());
    }
    auto core = std::make_shared<detail::WSCore<WS>>(std::move(stream), opts_.sendQueue, opts_.recvQueue);
    return std::unique_ptr<FrameConn>(std::make_unique<WSConn<WS>>(std::move(ioc), std::move(ssl), std::move(*tcp),
                                                                   std::move(core), std::string(relayURL)));
  };

  if (!target->tls) return finish(detail::PlainWS(std::move(sock)));

  detail::TlsWS stream(std::move(sock), *ssl);
  SSL* s = stream.next_layer().native_handle();
  X509_VERIFY_PARAM* param = SSL_get0_param(s);
  if (isIP) {
    X509_VERIFY_PARAM_set1_ip_asc(param, target->host.c_str());
  } else {
    SSL_set_tlsext_host_name(s, target->host.c_str());
    X509_VERIFY_PARAM_set1_host(param, target->host.c_str(), 0);
  }
  return finish(std::move(stream));
}

}  // namespace vl::relaylink::transport
