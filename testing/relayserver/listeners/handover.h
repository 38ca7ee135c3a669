// What both test relay listeners share once a device connection is set up:
// the frame connection's fixed parts, and the hand-over to the caller through
// a bounded accept queue (64; a full one refuses the connection) read by one
// acceptor thread, so a slow AcceptFn never stalls a listener's I/O thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "platform/core/queue.h"
#include "platform/core/thread.h"
#include "platform/logging/logging.h"
#include "testing/relayserver/listeners/listeners.h"

namespace vl::relayserver::detail {

// Addresses and the deadline calls, which relay connections do not support.
class ServerConnBase : public relaylink::FrameConn {
 public:
  ServerConnBase(std::string local, std::string remote) : local_(std::move(local)), remote_(std::move(remote)) {}
  std::string LocalAddr() const override { return local_; }
  std::string RemoteAddr() const override { return remote_; }
  Result<void> SetReadDeadline() override { return Fail("relay conns do not support SetReadDeadline"); }
  Result<void> SetWriteDeadline() override { return Fail("relay conns do not support SetWriteDeadline"); }
  Result<void> SetDeadline() override { return Fail("relay conns do not support SetDeadline"); }

 private:
  std::string local_;
  std::string remote_;
};

// Offer is called from the listener's I/O thread, Start and Stop by its
// owner; the queue itself is thread-safe.
class AcceptQueue {
 public:
  explicit AcceptQueue(AcceptFn accept) : accept_(std::move(accept)) {}
  ~AcceptQueue() { Stop(); }

  void Start() {
    thread_ = Thread("relaysrv-hand", Context::Background(), [this](const Context& ctx) {
      while (true) {
        auto c = queue_.Receive(ctx);
        if (!c) return;
        accept_(std::move(*c));
      }
    });
  }

  // Queues `conn` for the AcceptFn; a full queue refuses (drops) it with a
  // warning naming `kind` ("a QUIC connection").
  void Offer(std::unique_ptr<relaylink::FrameConn> conn, std::string_view kind) {
    if (!queue_.TrySend(std::move(conn))) logging::Warn("test relay: accept queue full, refusing {}", kind);
  }

  // Joins the acceptor thread; connections not yet handed over are closed.
  void Stop() {
    queue_.Close();
    thread_.Stop();
    while (queue_.TryReceive()) {
    }
  }

 private:
  AcceptFn accept_;
  BoundedQueue<std::unique_ptr<relaylink::FrameConn>> queue_{64};
  Thread thread_;  // last: stopped before the queue goes
};

}  // namespace vl::relayserver::detail
