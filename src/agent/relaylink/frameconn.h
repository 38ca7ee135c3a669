// The seam between the relay link and its transports: a connection that
// carries whole relay frames, one per read and one per write, whatever runs
// underneath (QUIC datagrams or WebSocket binary messages).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/core/executor.h"

namespace vl::relaylink {

// Takes one received frame on a connection's own I/O loop; must not block,
// and copies what it keeps.
using FrameFunc = std::function<void(std::span<const uint8_t> frame)>;
// Takes the error that ended a connection (what Read would have failed with).
using FrameEndFunc = std::function<void(const vl::Error& err)>;

// A connection to a relay (or, in the test relay, to one device) that moves
// whole frames. Shared between threads: Write and Close may be called from
// any thread at once; only one thread reads at a time.
class FrameConn {
 public:
  virtual ~FrameConn() = default;

  // Delivery without a reader, for a connection that runs an I/O loop of its
  // own: from now on each frame (those already received first) goes to
  // `onFrame` on that loop, and `onEnd` runs once when the connection ends,
  // by either side: on the loop, or at the latest before Close returns.
  // Neither runs after Close has returned. Read is not called after. False,
  // and nothing changes, for a connection without a loop.
  virtual bool Deliver(FrameFunc onFrame, FrameEndFunc onEnd) {
    (void)onFrame;
    (void)onEnd;
    return false;
  }

  // Waits, without a time limit, for the next frame and copies as much of it
  // as fits into buf (the rest of a longer frame is lost). Fails once the
  // connection is closed, by either side.
  virtual vl::Result<size_t> Read(std::span<uint8_t> buf) = 0;

  // Sends one frame. Never waits on the network: a frame that cannot be
  // queued fails (and is counted by the transport) instead of blocking the
  // caller, which may be the tunnel's send path.
  virtual vl::Result<void> Write(std::span<const uint8_t> frame) = 0;

  // Closes the connection and wakes a waiting Read. Safe to call twice.
  virtual vl::Result<void> Close() = 0;

  // Whether frames travel encrypted (QUIC; WebSocket over TLS). A
  // connection that cannot say is taken as clear text.
  virtual bool Encrypted() const { return false; }

  // Whether every frame written arrives (WebSocket), or a frame may be lost
  // on the way (QUIC datagrams). A connection that cannot say is taken as
  // reliable.
  virtual bool Reliable() const { return true; }

  // Text forms of the two ends ("unknown" where there is none).
  virtual std::string LocalAddr() const = 0;
  virtual std::string RemoteAddr() const = 0;

  // Nothing sets deadlines on a relay connection; the operations exist and
  // fail with fixed texts so a caller that tries learns why.
  virtual vl::Result<void> SetReadDeadline() = 0;
  virtual vl::Result<void> SetWriteDeadline() = 0;
  virtual vl::Result<void> SetDeadline() = 0;
};

// Where an asynchronous dial ends: the connection or the dial's error.
using DialDone = std::function<void(vl::Result<std::unique_ptr<FrameConn>>)>;

// One transport: dials a relay URL ("rel://host[:port]" or
// "rels://host[:port]") and returns a frame connection.
class Dialer {
 public:
  virtual ~Dialer() = default;
  virtual vl::Result<std::unique_ptr<FrameConn>> Dial(const vl::Context& ctx,
                                                      std::string_view relayURL) = 0;
  // The same without holding the calling thread: `done` is posted to `ex`
  // once, with the connection or the error (the context's once it ended).
  // This form runs Dial on the shared blocking pool (the dialer outlives the
  // dial); the real transports complete on their loops and need not outlive it.
  virtual void DialAsync(const vl::Context& ctx, std::string_view relayURL, vl::Executor& ex, DialDone done) {
    auto job = [this, ctx, url = std::string(relayURL), &ex, done]() mutable {
      auto box = std::make_shared<vl::Result<std::unique_ptr<FrameConn>>>(Dial(ctx, url));
      ex.Post([done = std::move(done), box] { done(std::move(*box)); });
    };
    if (!vl::BlockingPool::Shared().TryPost(job)) {
      ex.Post([done] { done(vl::Fail(vl::ErrPoolFull)); });
    }
  }
  // The transport's name for logs: "quic" or "WS".
  virtual std::string_view Protocol() const = 0;
};

}  // namespace vl::relaylink
