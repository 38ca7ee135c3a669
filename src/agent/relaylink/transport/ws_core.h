// One WebSocket carrying relay frames as binary messages, driven by the
// asynchronous operations of an io_context that one I/O thread runs (the
// client's own thread, or the test relay's listener thread shared by its
// connections). Internal to the transport and the test relay's listener; it
// pulls in Boost.Beast, so nothing widely included may include it.
//
//   Write (any thread) ──lock, FrameRing──▶ post ──▶ batch of messages ──▶ one write (I/O thread)
//   async_read chain (I/O thread) ──▶ bounded queue ──▶ Read (one reader thread)
//
// What the socket cannot take yet waits in a queue bounded in bytes (about
// a bandwidth-delay product, as on the QUIC path); only a message beyond the
// bound fails its write, and is counted. The write chain takes the messages
// queued when it starts (up to kBatchBytes) and writes them as one: the
// WebSocket layer frames each message into a GatherStream below it, which
// hands the frames to the socket (or TLS, as one record) in one write. A message queued while nothing is
// being written goes out at once, alone; messages queued meanwhile form the
// next batch. Order is the order of Write.
//
// The read chain pauses while the receive queue is full (the reader resumes
// it), so a slow reader holds the relay back through TCP rather than growing
// memory. Once a receiver is set (SetDelivery), the chain hands each message
// to it on the I/O thread instead, and tells it once when the socket ends.
// Shared between threads: Write, Read, Close and the I/O thread's handlers;
// one lock (mu_) guards the queues and the state.
#pragma once

#include <utility>  // before Asio's headers

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <chrono>
#include <condition_variable>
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
#include "platform/core/error.h"

namespace vl::relaylink::transport::detail {

namespace beast = boost::beast;
namespace net = boost::asio;

// A stream between the WebSocket layer and the socket (or TLS) that holds
// back what the WebSocket layer writes while a batch is being framed, and
// writes it below in one piece at Flush. Outside a batch a write passes
// straight through, unless a flush is under way: then it joins the flush
// (the WebSocket layer writes control frames of its own, such as the answer
// to a ping, and these must not interleave with a flush). I/O thread only.
template <class Next>
class GatherStream {
 public:
  using executor_type = typename Next::executor_type;
  using next_layer_type = Next;

  template <class... Args>
    requires std::is_constructible_v<Next, Args&&...>
  explicit GatherStream(Args&&... args) : next_(std::forward<Args>(args)...) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() noexcept { return next_; }
  const Next& next_layer() const noexcept { return next_; }

  template <class Buffers, class Handler>
  void async_read_some(const Buffers& b, Handler&& h) {
    next_.async_read_some(b, std::forward<Handler>(h));
  }

  template <class Buffers, class Handler>
  void async_write_some(const Buffers& b, Handler&& h) {
    if (!holding_ && !flushing_) return next_.async_write_some(b, std::forward<Handler>(h));
    const size_t n = net::buffer_size(b);
    const size_t at = pending_.size();
    pending_.resize(at + n);
    net::buffer_copy(net::buffer(pending_.data() + at, n), b);
    // Done at once, but never inside the call (the WebSocket layer's
    // handlers expect that).
    auto ex = net::get_associated_executor(h, get_executor());
    net::post(ex, beast::bind_front_handler(std::forward<Handler>(h), beast::error_code{}, n));
  }

  // From now on writes are held back until Flush.
  void Hold() { holding_ = true; }
  // Writes what was held back in one write (and what joins it meanwhile),
  // then calls `done` with the first error. The caller keeps this stream
  // alive until then.
  template <class Done>
  void Flush(Done done) {
    holding_ = false;
    flushing_ = true;
    writeOut(std::move(done));
  }

 private:
  template <class Done>
  void writeOut(Done done) {
    if (pending_.empty()) {
      flushing_ = false;
      return net::post(get_executor(), [done = std::move(done)]() mutable { done(beast::error_code{}); });
    }
    std::swap(pending_, out_);
    pending_.clear();
    net::async_write(next_, net::buffer(out_), [this, done = std::move(done)](beast::error_code ec, size_t) mutable {
      if (ec) {
        flushing_ = false;
        pending_.clear();
        return done(ec);
      }
      writeOut(std::move(done));
    });
  }

  Next next_;
  std::vector<uint8_t> pending_;  // held back or joined during a flush
  std::vector<uint8_t> out_;      // being written
  bool holding_ = false;
  bool flushing_ = false;
};

// The WebSocket layer closes a stream through these when it ends a
// connection; they close the stream below.
template <class Next>
void teardown(beast::role_type role, GatherStream<Next>& s, beast::error_code& ec) {
  using beast::websocket::teardown;
  teardown(role, s.next_layer(), ec);
}
template <class Next, class Handler>
void async_teardown(beast::role_type role, GatherStream<Next>& s, Handler&& h) {
  using beast::websocket::async_teardown;
  async_teardown(role, s.next_layer(), std::forward<Handler>(h));
}

using PlainWS = beast::websocket::stream<GatherStream<beast::tcp_stream>>;
using TlsWS = beast::websocket::stream<GatherStream<beast::ssl_stream<beast::tcp_stream>>>;

inline constexpr size_t kMaxWSMessage = 64 * 1024;
// The bytes of messages one write carries at most, their framing included:
// one TLS record. A larger message goes alone.
inline constexpr size_t kBatchBytes = 16 * 1024;
// A client frame's header for a message below 64 KiB, its mask included.
inline constexpr size_t kFrameHeader = 8;
inline constexpr char kNonBinary[] = "relay sent a non binary WebSocket message";
inline constexpr char kNetClosed[] = "use of closed network connection";
inline constexpr std::chrono::seconds kFlushLimit{1};

template <class WS>
class WSCore : public std::enable_shared_from_this<WSCore<WS>> {
 public:
  // Holds up to `sendBytes` of messages waiting for the socket (2 bytes
  // each included), and reads up to `recvCap` messages ahead.
  WSCore(WS ws, size_t sendBytes, size_t recvCap)
      : ws_(std::move(ws)), recvCap_(recvCap == 0 ? 1 : recvCap), sendQ_(sendBytes, FrameRing::kMaxFrameLimit) {
    ws_.binary(true);
    ws_.read_message_max(kMaxWSMessage);
  }

  // Starts the read chain. From any thread.
  void Start() {
    net::post(ws_.get_executor(), [self = this->shared_from_this()] { self->readNext(); });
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
      net::post(ws_.get_executor(), [self = this->shared_from_this()] { self->writeNext(); });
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
      net::post(ws_.get_executor(), [self = this->shared_from_this()] { self->readNext(); });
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
    net::post(ws_.get_executor(), [self = this->shared_from_this(), idle] {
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
    net::post(ws_.get_executor(), [self = this->shared_from_this()] {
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

  WS& Stream() { return ws_; }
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
  struct Msg {
    std::vector<uint8_t> data;
    bool binary = true;
  };

  void closeSocket() {
    flushTimer_.cancel();
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().shutdown(net::ip::tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).socket().close(ec);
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

  void readNext() {
    {
      std::unique_lock l(mu_);
      if (err_ || closing_) {
        l.unlock();
        EndDelivery();
        return;
      }
      if (!delivering_ && recvQ_.size() >= recvCap_) {
        paused_ = true;
        return;
      }
    }
    ws_.async_read(rbuf_, [self = this->shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->fail(ec);
      const bool binary = self->ws_.got_binary();
      const auto d = self->rbuf_.cdata();
      const std::span<const uint8_t> data(static_cast<const uint8_t*>(d.data()), d.size());
      bool deliver;
      {
        std::unique_lock l(self->mu_);
        if (self->err_ || self->closing_) {
          l.unlock();
          self->rbuf_.consume(self->rbuf_.size());
          self->EndDelivery();
          return;
        }
        deliver = self->delivering_;
        if (!deliver) {
          Msg m;
          m.binary = binary;
          if (binary) m.data.assign(data.begin(), data.end());
          self->recvQ_.push_back(std::move(m));
          self->cv_.notify_all();
        }
      }
      // A receiver takes the message straight from the read buffer.
      const bool ok = !deliver || (self->drainQueued() && self->deliverOne(binary, data));
      self->rbuf_.consume(self->rbuf_.size());
      if (!ok) {
        self->EndDelivery();  // ended while draining (once only)
        return;
      }
      self->readNext();
    });
  }

  void writeNext() {
    FrameRing::Batch queued;
    {
      std::unique_lock l(mu_);
      if (sendQ_.Empty() || err_) {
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
    size_t bytes = 0;
    uint64_t pos = queued.first;
    while (pos != queued.end) {
      uint64_t next = pos;
      const auto m = sendQ_.Frame(next);
      if (!batch_.empty() && bytes + m.size() + kFrameHeader > kBatchBytes) break;
      bytes += m.size() + kFrameHeader;
      batch_.push_back(m);
      pos = next;
    }
    batchEnd_ = pos;
    ws_.next_layer().Hold();
    frameNext(0);
  }

  // Frames message `i` of the batch into the held-back bytes; after the
  // last, writes them all.
  void frameNext(size_t i) {
    if (i == batch_.size()) {
      return ws_.next_layer().Flush([self = this->shared_from_this()](beast::error_code ec) { self->batchDone(ec); });
    }
    const auto m = batch_[i];
    auto self = this->shared_from_this();
    ws_.async_write(net::buffer(m.data(), m.size()), [self, i](beast::error_code ec, size_t) {
      if (ec) return self->batchDone(ec);
      self->frameNext(i + 1);
    });
  }

  void batchDone(const beast::error_code& ec) {
    {
      std::lock_guard l(mu_);
      sendQ_.Consume(batchEnd_);
      batch_.clear();
      if (ec) writing_ = false;
    }
    if (ec) return fail(ec);
    writeNext();
  }

  WS ws_;
  const size_t recvCap_;
  beast::flat_buffer rbuf_;            // I/O thread only
  net::steady_timer flushTimer_{ws_.get_executor()};  // I/O thread only
  // Being written (I/O thread): the messages in the send queue before batchEnd_.
  std::vector<std::span<const uint8_t>> batch_;
  uint64_t batchEnd_ = 0;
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
