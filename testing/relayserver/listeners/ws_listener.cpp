// The test relay's WebSocket side: an acceptor on one io_context run by one
// thread; each connection reads its upgrade request, is refused unless it
// asks for "/relay", and is then handed over as a frame connection through a
// bounded accept queue (64; a full one refuses the connection) to an
// acceptor thread that calls the AcceptFn. A connection hands its frames to
// a receiver on the loop (Deliver), or queues them for Read.
#include <atomic>
#include <condition_variable>
#include <future>
#include <list>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "agent/relaylink/transport/ws_core.h"
// After ws_core.h, which puts <utility> before Asio.
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "platform/core/netaddr.h"
#include "platform/core/thread.h"
#include "platform/logging/logging.h"
#include "testing/relayserver/listeners/handover.h"
#include "testing/relayserver/listeners/listeners.h"

namespace vl::relayserver {
namespace {

using relaylink::transport::detail::PlainStream;
using relaylink::transport::detail::TlsStream;
using relaylink::transport::detail::WSCore;
using relaylink::transport::detail::WSRole;
using relaylink::transport::detail::WSSocket;
namespace beast = relaylink::transport::detail::beast;
namespace net = relaylink::transport::detail::net;
namespace http = beast::http;
namespace websocket = beast::websocket;
using beast::error_code;

// Whether the listener's loop still runs, and on which thread: a
// connection's Close waits for the handler running there now unless the loop
// has ended (then nothing runs there any more).
struct LoopState {
  std::mutex mu;
  std::condition_variable cv;
  bool running = true;
  std::atomic<std::thread::id> id{};

  bool OnLoop() const { return std::this_thread::get_id() == id.load(); }
  // Not from the loop.
  void Sync(net::io_context& ioc) {
    auto passed = std::make_shared<bool>(false);
    std::unique_lock l(mu);
    if (!running) return;
    net::post(ioc, [this, passed] {
      std::lock_guard g(mu);
      *passed = true;
      cv.notify_all();
    });
    cv.wait(l, [&] { return *passed || !running; });
  }
  void Ended() {
    std::lock_guard l(mu);
    running = false;
    cv.notify_all();
  }
};

template <class Stream>
class ServerWSConn final : public detail::ServerConnBase {
 public:
  ServerWSConn(std::shared_ptr<net::io_context> ioc, std::shared_ptr<LoopState> loop,
               std::shared_ptr<WSCore<Stream>> core, std::string local, std::string remote)
      : ServerConnBase(std::move(local), std::move(remote)),
        ioc_(std::move(ioc)),
        loop_(std::move(loop)),
        core_(std::move(core)) {}
  ~ServerWSConn() override { (void)Close(); }
  bool Deliver(relaylink::FrameFunc onFrame, relaylink::FrameEndFunc onEnd) override {
    core_->SetDelivery(std::move(onFrame), std::move(onEnd));
    return true;
  }
  Result<size_t> Read(std::span<uint8_t> buf) override { return core_->Read(buf); }
  Result<void> Write(std::span<const uint8_t> frame) override { return core_->Write(frame); }
  // A receiver may close the connection from its own callbacks (on the
  // loop, or from the end that Close tells it of): that Close returns at
  // once. Any other waits for the first to finish.
  Result<void> Close() override {
    std::unique_lock l(closeMu_);
    if (closing_) {
      if (!loop_->OnLoop() && closer_ != std::this_thread::get_id()) closeCv_.wait(l, [&] { return closed_; });
      return {};
    }
    closing_ = true;
    closer_ = std::this_thread::get_id();
    l.unlock();
    // Nothing is delivered from now on; a delivery running on the loop at
    // this moment is let finish, so none runs once Close has returned.
    core_->Close();
    if (!loop_->OnLoop()) loop_->Sync(*ioc_);
    core_->EndDelivery();
    l.lock();
    closed_ = true;
    closeCv_.notify_all();
    return {};
  }

 private:
  std::shared_ptr<net::io_context> ioc_;  // outlives the core's socket
  std::shared_ptr<LoopState> loop_;
  std::shared_ptr<WSCore<Stream>> core_;
  std::mutex closeMu_;
  std::condition_variable closeCv_;
  bool closing_ = false;
  bool closed_ = false;
  std::thread::id closer_;
};

class WsListenerImpl;

// One connection from accept to hand-over (I/O thread only). The
// WebSocket layer checks the upgrade request and answers it; the stream then
// goes to the core, with any bytes read past the request.
template <class Stream>
class Upgrade : public std::enable_shared_from_this<Upgrade<Stream>> {
 public:
  Upgrade(WsListenerImpl& l, Stream s, std::string local, std::string remote)
      : l_(l), stream_(std::move(s)), local_(std::move(local)), remote_(std::move(remote)) {}
  void Start();
  void CloseSocket() {
    error_code ec;
    WSSocket(stream_).close(ec);
  }

 private:
  void readRequest();
  void accept();

  WsListenerImpl& l_;
  Stream stream_;
  std::optional<websocket::stream<Stream&>> ws_;  // for the answer to the upgrade
  std::string local_, remote_;
  beast::flat_buffer buf_;
  http::request<http::string_body> req_;
  http::response<http::string_body> res_;
};

class WsListenerImpl final : public WsListener {
 public:
  WsListenerImpl(std::shared_ptr<net::io_context> ioc, net::ip::tcp::acceptor acceptor,
                 std::unique_ptr<net::ssl::context> ssl, AcceptFn accept)
      : ioc_(std::move(ioc)),
        acceptor_(std::move(acceptor)),
        ssl_(std::move(ssl)),
        guard_(net::make_work_guard(*ioc_)),
        accepted_(std::move(accept)) {
    port_ = acceptor_.local_endpoint().port();
  }
  ~WsListenerImpl() override { Stop(); }

  void Start() {
    net::post(*ioc_, [this] { doAccept(); });
    io_ = Thread("relaysrv-ws", Context::Background(), [this](const Context&) {
      loop_->id = std::this_thread::get_id();
      ioc_->run();
      loop_->Ended();
      ranOutSet_.set_value();
    });
    accepted_.Start();
  }

  uint16_t Port() const override { return port_; }

  void Stop() override {
    std::lock_guard l(stopMu_);
    if (stopped_) return;
    stopped_ = true;
    // Close the acceptor and every socket on the I/O thread, so devices see
    // the relay go away, then stop the loop.
    std::promise<void> done;
    net::post(*ioc_, [this, &done] {
      error_code ec;
      acceptor_.close(ec);
      for (auto& close : closers_) close();
      closers_.clear();
      done.set_value();
    });
    done.get_future().wait();
    // The loop runs on until the closed connections have written what was
    // queued before the stop (a relay that stops writes each device a close
    // frame first) and their handlers have ended; one that never ends is
    // cut off after the cores' flush limit.
    guard_.reset();
    if (ranOut_.wait_for(relaylink::transport::detail::kFlushLimit + std::chrono::seconds(1)) != std::future_status::ready) ioc_->stop();
    io_.Join();
    accepted_.Stop();
  }

  // I/O thread only.
  net::ssl::context* SSL() { return ssl_.get(); }
  void Track(std::function<void()> close) { closers_.push_back(std::move(close)); }
  template <class Stream>
  void HandOver(std::shared_ptr<WSCore<Stream>> core, std::string local, std::string remote) {
    std::weak_ptr<WSCore<Stream>> weak = core;
    Track([weak] {
      if (auto c = weak.lock()) c->Close();
    });
    core->Start();
    auto conn = std::make_unique<ServerWSConn<Stream>>(ioc_, loop_, std::move(core), std::move(local), std::move(remote));
    accepted_.Offer(std::move(conn), "a WebSocket");
  }

 private:
  void doAccept() {
    acceptor_.async_accept([this](error_code ec, net::ip::tcp::socket sock) {
      if (ec == net::error::operation_aborted || !acceptor_.is_open()) return;
      if (!ec) onSocket(std::move(sock));
      doAccept();
    });
  }

  void onSocket(net::ip::tcp::socket sock) {
    error_code ec;
    sock.set_option(net::ip::tcp::no_delay(true), ec);
    auto le = sock.local_endpoint(ec);
    auto re = sock.remote_endpoint(ec);
    std::string local = fmt::format("{}:{}", le.address().to_string(), le.port());
    std::string remote = fmt::format("{}:{}", re.address().to_string(), re.port());
    if (ssl_) {
      auto u = std::make_shared<Upgrade<TlsStream>>(*this, TlsStream(std::move(sock), *ssl_), local, remote);
      Track([weak = std::weak_ptr(u)] {
        if (auto p = weak.lock()) p->CloseSocket();
      });
      u->Start();
    } else {
      auto u = std::make_shared<Upgrade<PlainStream>>(*this, PlainStream(std::move(sock)), local, remote);
      Track([weak = std::weak_ptr(u)] {
        if (auto p = weak.lock()) p->CloseSocket();
      });
      u->Start();
    }
  }

  std::shared_ptr<net::io_context> ioc_;
  std::shared_ptr<LoopState> loop_ = std::make_shared<LoopState>();
  net::ip::tcp::acceptor acceptor_;
  std::unique_ptr<net::ssl::context> ssl_;
  net::executor_work_guard<net::io_context::executor_type> guard_;
  uint16_t port_ = 0;
  std::vector<std::function<void()>> closers_;  // I/O thread only
  detail::AcceptQueue accepted_;  // fed by the I/O thread
  std::mutex stopMu_;
  bool stopped_ = false;
  std::promise<void> ranOutSet_;  // set by the I/O thread once its loop has run out of work
  std::future<void> ranOut_ = ranOutSet_.get_future();
  Thread io_;
};

template <class Stream>
void Upgrade<Stream>::Start() {
  if constexpr (std::is_same_v<Stream, TlsStream>) {
    stream_.async_handshake(net::ssl::stream_base::server, [self = this->shared_from_this()](error_code ec) {
      if (ec) return self->CloseSocket();
      self->readRequest();
    });
  } else {
    readRequest();
  }
}

template <class Stream>
void Upgrade<Stream>::readRequest() {
  http::async_read(stream_, buf_, req_, [self = this->shared_from_this()](error_code ec, size_t) {
    if (ec) return self->CloseSocket();
    auto t = self->req_.target();
    std::string_view target(t.data(), t.size());
    std::string_view path = target.substr(0, target.find('?'));
    if (path != "/relay" || !websocket::is_upgrade(self->req_)) {
      self->res_ = http::response<http::string_body>(http::status::not_found, self->req_.version());
      self->res_.body() = "not found";
      self->res_.prepare_payload();
      http::async_write(self->stream_, self->res_, [self](error_code, size_t) { self->CloseSocket(); });
      return;
    }
    self->accept();
  });
}

template <class Stream>
void Upgrade<Stream>::accept() {
  ws_.emplace(stream_);
  ws_->async_accept(req_, [self = this->shared_from_this()](error_code ec) {
    if (ec) return self->CloseSocket();
    const auto d = self->buf_.cdata();
    const std::span<const uint8_t> preread(static_cast<const uint8_t*>(d.data()), d.size());
    auto core = std::make_shared<WSCore<Stream>>(std::move(self->stream_), WSRole::Server, preread,
                                                 relaylink::transport::detail::kSendQueueBytes, 256);
    self->l_.HandOver(std::move(core), self->local_, self->remote_);
  });
}

}  // namespace

Result<std::unique_ptr<WsListener>> ListenWebSocket(const std::string& addr, const TlsIdentity* tls,
                                                    AcceptFn accept) {
  auto ap = AddrPort::Parse(addr);
  if (!ap) return Fail(Wrap(fmt::format("listen WebSocket on {}", addr), ap.error()));
  std::unique_ptr<net::ssl::context> ssl;
  if (tls != nullptr) {
    ssl = std::make_unique<net::ssl::context>(net::ssl::context::tls_server);
    error_code ec;
    ssl->use_certificate_chain(net::buffer(tls->certPem), ec);
    if (!ec) ssl->use_private_key(net::buffer(tls->keyPem), net::ssl::context::pem, ec);
    if (ec) return Fail(fmt::format("load TLS certificate and key: {}", ec.message()));
  }
  auto ioc = std::make_shared<net::io_context>(1);
  error_code ec;
  auto ip = net::ip::make_address(ap->Addr().String(), ec);
  if (ec) return Fail(fmt::format("listen WebSocket on {}: {}", addr, ec.message()));
  net::ip::tcp::endpoint ep(ip, ap->Port());
  net::ip::tcp::acceptor acceptor(*ioc);
  acceptor.open(ep.protocol(), ec);
  if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return Fail(fmt::format("listen WebSocket on {}: {}", addr, ec.message()));
  auto l = std::make_unique<WsListenerImpl>(std::move(ioc), std::move(acceptor), std::move(ssl), std::move(accept));
  l->Start();
  return std::unique_ptr<WsListener>(std::move(l));
}

}  // namespace vl::relayserver
