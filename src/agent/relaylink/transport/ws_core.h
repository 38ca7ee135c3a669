// One WebSocket carrying relay frames as binary messages, driven by the
// asynchronous operations of an io_context that one I/O thread runs (the
// client's own thread, or the test relay's listener thread shared by its
// connections). Internal to the transport and the test relay's listener; it
// pulls in Asio and Beast's HTTP, so nothing widely included may include it.
//
//   Write (any thread) ──lock, FrameRing──▶ post ──▶ frames encoded into one buffer ──▶ one write (I/O thread)
//   large reads (I/O thread) ──WSFrameReader──▶ messages ──▶ receiver, or bounded queue ──▶ Read (one reader thread)
//
// The framing is ours (ws_frame.h) over the socket or TLS stream: a read
// takes what the stream has (a TLS record or more) and yields every whole
// message in it, and a write carries every message queued when it starts (up
// to kBatchBytes), so neither costs a handler per message. Beast's HTTP
// parser does the opening handshake (AsyncWSClientUpgrade here, the test
// relay's listener for the server side); bytes read past it go to the reader.
//
// What the socket cannot take yet waits in a queue bounded in bytes (about
// a bandwidth-delay product, as on the QUIC path); only a message beyond the
// bound fails its write, and is counted. A message queued while nothing is
// being written goes out at once, alone; messages queued meanwhile form the
// next batch. Order is the order of Write. Pongs answering the peer's pings
// go out at the front of the next batch; pings beyond kWSControlBytes of
// pongs waiting go unanswered (the protocol asks for an answer to the latest
// ping only).
//
// The read chain pauses while the receive queue is full (the reader resumes
// it), so a slow reader holds the relay back through TCP rather than growing
// memory. Once a receiver is set (SetDelivery), the chain hands each message
// to it on the I/O thread instead, and tells it once when the socket ends.
// A close frame from the peer ends the connection at once (no answering
// close frame), as a protocol violation does.
// Shared between threads: Write, Read, Close and the I/O thread's handlers;
// one lock (mu_) guards the queues and the state.
#pragma once

#include <utility>  // before Asio's headers

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "agent/relaylink/frameconn.h"
#include "agent/relaylink/transport/frame_ring.h"
#include "agent/relaylink/transport/ws_frame.h"
#include "platform/core/error.h"
#include "platform/core/rand.h"

namespace vl::relaylink::transport::detail {

namespace beast = boost::beast;
namespace net = boost::asio;

using PlainStream = net::ip::tcp::socket;
using TlsStream = net::ssl::stream<net::ip::tcp::socket>;

inline constexpr size_t kMaxWSMessage = 64 * 1024;
// The bytes of frames one write carries at most, their headers included
// (a larger message goes alone): four TLS records.
inline constexpr size_t kBatchBytes = 64 * 1024;
// The bytes of pongs waiting for the next write at most.
inline constexpr size_t kWSControlBytes = 1024;
inline constexpr char kNonBinary[] = "relay sent a non binary WebSocket message";
inline constexpr char kNetClosed[] = "use of closed network connection";
inline constexpr char kWSPeerClosed[] = "WebSocket closed by the peer";
inline constexpr std::chrono::seconds kFlushLimit{1};

// The TCP socket under a stream.
inline net::ip::tcp::socket& WSSocket(PlainStream& s) { return s; }
inline net::ip::tcp::socket& WSSocket(TlsStream& s) { return s.next_layer(); }

// `bytes` in base64 (at most EVP_MAX_MD_SIZE of them: a key or a digest).
inline std::string WSBase64(std::span<const uint8_t> bytes) {
  unsigned char out[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
  const int n = EVP_EncodeBlock(out, bytes.data(), static_cast<int>(std::min<size_t>(bytes.size(), EVP_MAX_MD_SIZE)));
  return std::string(reinterpret_cast<const char*>(out), static_cast<size_t>(n));
}

// The Sec-WebSocket-Accept value that answers `key`.
inline std::string WSAcceptFor(std::string_view key) {
  static constexpr std::string_view kGUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::string in(key);
  in += kGUID;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int mdLen = 0;
  EVP_Digest(in.data(), in.size(), md, &mdLen, EVP_sha1(), nullptr);
  return WSBase64({md, mdLen});
}

// The client's opening handshake on `s` (connected, TLS done): a GET of
// `target` on `host` asking for the upgrade, and the server's answer checked.
// Calls done(error or nothing, bytes read past the answer) on the stream's
// executor; `s` outlives the call.
template <class Stream, class Done>
void AsyncWSClientUpgrade(Stream& s, const std::string& host, const std::string& target, Done done) {
  namespace http = beast::http;
  struct State {
    http::request<http::empty_body> req;
    http::response_parser<http::empty_body> res;
    beast::flat_buffer buf{8 * 1024};
    std::string accept;
  };
  auto st = std::make_shared<State>();
  std::array<uint8_t, 16> nonce;
  CryptoRand::Fill(nonce);
  const std::string keyText = WSBase64(nonce);
  st->accept = WSAcceptFor(keyText);
  st->req = http::request<http::empty_body>(http::verb::get, target, 11);
  st->req.set(http::field::host, host);
  st->req.set(http::field::upgrade, "websocket");
  st->req.set(http::field::connection, "Upgrade");
  st->req.set(http::field::sec_websocket_key, keyText);
  st->req.set(http::field::sec_websocket_version, "13");
  st->req.set(http::field::user_agent, "veltrana");
  http::async_write(s, st->req, [&s, st, done = std::move(done)](beast::error_code ec, size_t) mutable {
    if (ec) return done(std::optional<Error>(Error(ec.message())), std::vector<uint8_t>{});
    http::async_read_header(s, st->buf, st->res, [st, done = std::move(done)](beast::error_code ec, size_t) mutable {
      if (ec) return done(std::optional<Error>(Error(ec.message())), std::vector<uint8_t>{});
      const auto& res = st->res.get();
      std::optional<Error> err;
      if (res.result() != http::status::switching_protocols) {
        err = Error(fmt::format("WebSocket upgrade refused: HTTP status {}", res.result_int()));
      } else if (!beast::iequals(res[http::field::upgrade], "websocket") ||
                 !http::token_list(res[http::field::connection]).exists("upgrade")) {
        err = Error("WebSocket upgrade answered without the upgrade");
      } else if (const auto a = res[http::field::sec_websocket_accept]; std::string_view(a.data(), a.size()) != st->accept) {
        err = Error("WebSocket upgrade answered with the wrong key");
      }
      const auto d = st->buf.cdata();
      const auto* p = static_cast<const uint8_t*>(d.data());
      done(std::move(err), err ? std::vector<uint8_t>{} : std::vector<uint8_t>(p, p + d.size()));
    });
  });
}

template <class Stream>
class WSCore : public std::enable_shared_from_this<WSCore<Stream>> {
 public:
  // Over `s`, once its opening handshake is done; `preread` are the bytes
  // read past the handshake. Holds up to `sendBytes` of messages waiting for
  // the socket (2 bytes each included), and reads up to `recvCap` messages
  // ahead.
  WSCore(Stream s, WSRole role, std::span<const uint8_t> preread, size_t sendBytes, size_t recvCap)
      : stream_(std::move(s)),
        role_(role),
        reader_(role, kMaxWSMessage),
        out_(new uint8_t[kOutBytes]),
        recvCap_(recvCap == 0 ? 1 : recvCap),
        sendQ_(sendBytes, FrameRing::kMaxFrameLimit) {
    reader_.Preload(preread);
  }

  // Starts the read chain. From any thread.
  void Start() {
    net::post(stream_.get_executor(), [self = this->shared_from_this()] { self->readNext(); });
  }

  Result<void> Write(std::span<const uint8_t> frame) {
    std::lock_guard l(mu_);
    if (closing_) return Fail(Error(kNetClosed));
    if (err_) return Fail(*err_);
    switch (sendQ_.Push(frame)) {
      case FrameRing::PushResult::Queued:
        break;
      case FrameRing::PushResult::Full:
        ++sendDropped_;
        return Fail(Error("relay WebSocket send queue is full, message dropped"));
      case FrameRing::PushResult::TooBig:
        ++sendDropped_;
        return Fail(Error(fmt::format("relay frame of {} bytes is too large for a WebSocket message", frame.size())));
    }
    if (!writing_) {
      writing_ = true;
      net::post(stream_.get_executor(), [self = this->shared_from_this()] { self->writeNext(); });
    }
    return {};
  }

  Result<size_t> Read(std::span<uint8_t> buf) {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return !recvQ_.empty() || err_ || closing_; });
    if (closing_) return Fail(Error(kNetClosed));
    if (recvQ_.empty()) return Fail(*err_);
    Msg m = std::move(recvQ_.front());
    recvQ_.pop_front();
    if (paused_ && !err_) {
      paused_ = false;
      net::post(stream_.get_executor(), [self = this->shared_from_this()] { self->readNext(); });
    }
    if (!m.binary) return Fail(Error(kNonBinary));
    size_t n = std::min(buf.size(), m.data.size());
    std::copy_n(m.data.begin(), n, buf.begin());
    return n;
  }

  // Closes the socket without the WebSocket closing handshake, once the
  // messages already queued are written (as a writer that waited for each
  // write would have had them sent), or after kFlushLimit at the latest.
  // Reads and writes fail from now on.
  void Close() {
    bool idle;
    {
      std::lock_guard l(mu_);
      if (closing_) return;
      closing_ = true;
      recvQ_.clear();
      cv_.notify_all();
      idle = !writing_;
    }
    net::post(stream_.get_executor(), [self = this->shared_from_this(), idle] {
      if (idle) return self->closeSocket();
      self->flushTimer_.expires_after(kFlushLimit);
      self->flushTimer_.async_wait([self](beast::error_code ec) {
        if (!ec) self->closeSocket();
      });
    });
  }

  // From now on messages go to `onFrame` on the I/O thread (those queued
  // first) and the end of the socket to `onEnd`, once. From any thread.
  void SetDelivery(FrameFunc onFrame, FrameEndFunc onEnd) {
    {
      std::lock_guard l(mu_);
      onFrame_ = std::move(onFrame);
      onEnd_ = std::move(onEnd);
      delivering_ = true;
    }
    net::post(stream_.get_executor(), [self = this->shared_from_this()] {
      bool resume;
      {
        std::lock_guard l(self->mu_);
        resume = self->paused_;
        self->paused_ = false;
      }
      if (!self->drainQueued()) return self->EndDelivery();
      bool over;
      {
        std::lock_guard l(self->mu_);
        over = self->err_ || self->closing_;
      }
      // A paused chain goes on; an ended one tells the receiver (a running
      // chain does either itself).
      if (resume || over) self->readNext();
    });
  }

  // Tells the receiver of the end, if it has not heard yet: for the owner
  // once the I/O thread is over. From any thread.
  void EndDelivery() {
    FrameEndFunc end;
    Error err(kNetClosed);
    {
      std::lock_guard l(mu_);
      if (!delivering_ || endTold_) return;
      endTold_ = true;
      end = std::move(onEnd_);
      if (!closing_ && err_) err = *err_;
    }
    if (end) end(err);
  }

  // Messages refused by Write (a full queue, or too large).
  uint64_t SendDropped() {
    std::lock_guard l(mu_);
    return sendDropped_;
  }
  // Bytes of messages waiting for the socket, or being written.
  size_t SendQueued() {
    std::lock_guard l(mu_);
    return sendQ_.Queued();
  }

 private:
  // The write buffer: a batch (pongs included), or the largest message alone.
  static constexpr size_t kOutBytes = std::max(kBatchBytes, WSFrameSize(FrameRing::kMaxFrameLimit, WSRole::Client));
  static_assert(kWSControlBytes < kBatchBytes);

  struct Msg {
    std::vector<uint8_t> data;
    bool binary = true;
  };

  void closeSocket() {
    flushTimer_.cancel();
    beast::error_code ec;
    WSSocket(stream_).shutdown(net::ip::tcp::socket::shutdown_both, ec);
    WSSocket(stream_).close(ec);
  }

  void fail(const Error& err) {
    {
      std::lock_guard l(mu_);
      if (!err_) err_ = err;
      cv_.notify_all();
    }
    closeSocket();
    EndDelivery();
  }
  void fail(const beast::error_code& ec) { fail(Error(ec.message())); }

  // Hands the queued messages to the receiver, in order (I/O thread). False
  // when one of them ended the socket.
  bool drainQueued() {
    for (;;) {
      Msg m;
      {
        std::lock_guard l(mu_);
        if (closing_) return false;  // nothing goes to the receiver after Close
        if (recvQ_.empty()) return true;
        m = std::move(recvQ_.front());
        recvQ_.pop_front();
      }
      if (!deliverOne(m.binary, m.data)) return false;
    }
  }

  // A receiver takes binary messages only; anything else ends the socket, as
  // it fails a Read.
  bool deliverOne(bool binary, std::span<const uint8_t> data) {
    if (!binary) {
      fail(Error(kNonBinary));
      return false;
    }
    onFrame_(data);
    return true;
  }

  // Takes the whole frames read so far (I/O thread). False when the chain
  // stops here: the socket ended (the receiver is told), or the receive
  // queue is full (paused until Read takes one).
  bool takeFrames() {
    for (;;) {
      {
        std::unique_lock l(mu_);
        if (err_ || closing_) {
          l.unlock();
          EndDelivery();
          return false;
        }
        if (!delivering_ && recvQ_.size() >= recvCap_) {
          paused_ = true;
          return false;
        }
      }
      const auto ev = reader_.Next();
      using Kind = WSFrameReader::Event::Kind;
      switch (ev.kind) {
        case Kind::NeedMore:
          return true;
        case Kind::Error:
          fail(Error(std::string(ev.error)));
          return false;
        case Kind::Close:
          fail(Error(kWSPeerClosed));
          return false;
        case Kind::Pong:
          continue;
        case Kind::Ping:
          answerPing(ev.data);
          continue;
        case Kind::Message:
          break;
      }
      bool deliver;
      {
        std::unique_lock l(mu_);
        if (err_ || closing_) {
          l.unlock();
          EndDelivery();
          return false;
        }
        deliver = delivering_;
        if (!deliver) {
          Msg m;
          m.binary = ev.binary;
          if (ev.binary) m.data.assign(ev.data.begin(), ev.data.end());
          recvQ_.push_back(std::move(m));
          cv_.notify_all();
        }
      }
      // A receiver takes the message straight from the read buffer.
      if (deliver && !(drainQueued() && deliverOne(ev.binary, ev.data))) {
        EndDelivery();  // ended while draining (once only)
        return false;
      }
    }
  }

  void readNext() {
    if (!takeFrames()) return;
    const auto room = reader_.Space();
    stream_.async_read_some(net::buffer(room.data(), room.size()),
                            [self = this->shared_from_this()](beast::error_code ec, size_t n) {
                              if (ec) return self->fail(ec);
                              self->reader_.Commit(n);
                              self->readNext();
                            });
  }

  // Queues the pong for the next write, and starts one if none is under way.
  void answerPing(std::span<const uint8_t> payload) {
    if (ctrlLen_ + WSFrameSize(payload.size(), role_) > kWSControlBytes) return;  // a flood of pings: some go unanswered
    std::array<uint8_t, 4> mask{};
    if (role_ == WSRole::Client) CryptoRand::FillBuffered(mask);
    ctrlLen_ += EncodeWSFrame(ctrl_.data() + ctrlLen_, kWSPong, payload, role_, mask.data());
    bool start = false;
    {
      std::lock_guard l(mu_);
      if (!writing_ && !err_) start = writing_ = true;
    }
    if (start) writeNext();
  }

  void writeNext() {
    FrameRing::Batch queued;
    {
      std::unique_lock l(mu_);
      if ((sendQ_.Empty() && ctrlLen_ == 0) || err_) {
        writing_ = false;
        bool closing = closing_;
        l.unlock();
        if (closing) closeSocket();
        return;
      }
      queued = sendQ_.Peek();
    }
    // The queued messages stay where they are until the batch is written;
    // writers only add past them.
    size_t len = ctrlLen_;
    std::memcpy(out_.get(), ctrl_.data(), ctrlLen_);
    ctrlLen_ = 0;
    // Fresh mask keys for a client's frames, drawn for a batch at a time.
    std::array<uint8_t, 4 * 64> masks;
    size_t maskAt = masks.size();
    uint64_t pos = queued.first;
    while (pos != queued.end && len < kBatchBytes) {
      uint64_t next = pos;
      const auto m = sendQ_.Frame(next);
      if (len > 0 && len + WSFrameSize(m.size(), role_) > kBatchBytes) break;
      if (role_ == WSRole::Client && maskAt == masks.size()) {
        CryptoRand::FillBuffered(masks);
        maskAt = 0;
      }
      len += EncodeWSFrame(out_.get() + len, kWSBinary, m, role_, masks.data() + maskAt);
      maskAt += 4;
      pos = next;
    }
    batchEnd_ = pos;
    net::async_write(stream_, net::buffer(out_.get(), len),
                     [self = this->shared_from_this()](beast::error_code ec, size_t) { self->batchDone(ec); });
  }

  void batchDone(const beast::error_code& ec) {
    {
      std::lock_guard l(mu_);
      sendQ_.Consume(batchEnd_);
      if (ec) writing_ = false;
    }
    if (ec) return fail(ec);
    writeNext();
  }

  Stream stream_;
  const WSRole role_;
  WSFrameReader reader_;                               // I/O thread only
  std::unique_ptr<uint8_t[]> out_;                     // being written (I/O thread)
  std::array<uint8_t, kWSControlBytes> ctrl_;          // pongs for the next write (I/O thread)
  size_t ctrlLen_ = 0;
  const size_t recvCap_;
  net::steady_timer flushTimer_{stream_.get_executor()};  // I/O thread only
  uint64_t batchEnd_ = 0;  // the messages in the send queue before it are being written (I/O thread)
  // Set once under mu_ before delivering_, then read by the I/O thread.
  FrameFunc onFrame_;
  FrameEndFunc onEnd_;

  std::mutex mu_;
  std::condition_variable cv_;
  FrameRing sendQ_;  // full: Write fails and counts
  std::deque<Msg> recvQ_;
  bool writing_ = false;
  bool paused_ = false;
  bool closing_ = false;
  bool delivering_ = false;
  bool endTold_ = false;
  std::optional<Error> err_;
  uint64_t sendDropped_ = 0;
};

}  // namespace vl::relaylink::transport::detail
