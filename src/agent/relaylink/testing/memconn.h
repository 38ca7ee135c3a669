// In-memory frame connections and an in-memory "network" of relays for
// tests: a pair of FrameConn ends joined by two bounded frame queues, and a
// dial function that hands the far end of a fresh pair to whatever accepts
// connections under a relay URL (usually the test relay's Accept).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent/relaylink/frameconn.h"
#include "platform/core/context.h"
#include "platform/core/error.h"

namespace vl::relaylink::testing {

// One direction of a pair: frames in order, bounded, dropping (and
// counting) when full. Thread-safe.
class FrameChannel {
 public:
  explicit FrameChannel(size_t capacity) : capacity_(capacity) {}
  bool Push(std::span<const uint8_t> frame);
  // The next frame; none once closed and drained (or at once when `discard`).
  bool Pop(std::vector<uint8_t>& out);
  // Pop, waiting at most `limit`; false on time-out too (`timedOut` set).
  bool PopFor(std::vector<uint8_t>& out, std::chrono::milliseconds limit, bool& timedOut);
  // Closed: Pop drains what is queued, then fails.
  void Close(bool discard);
  uint64_t Dropped() const { return dropped_.load(); }

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<uint8_t>> frames_;
  bool closed_ = false;
  std::atomic<uint64_t> dropped_{0};
};

// One end of an in-memory pair. Close on either end: this end's reads fail
// at once, the other end reads what was already sent and then fails.
// Deliver gives the end a loop of its own (one thread, named "vl-mem-loop",
// as a real transport has its I/O thread), joined by Close.
// Thread-safe as FrameConn says.
class MemConn final : public FrameConn {
 public:
  MemConn(std::shared_ptr<FrameChannel> in, std::shared_ptr<FrameChannel> out, std::string local, std::string remote)
      : in_(std::move(in)), out_(std::move(out)), local_(std::move(local)), remote_(std::move(remote)) {}
  ~MemConn() override;

  bool Deliver(FrameFunc onFrame, FrameEndFunc onEnd) override;
  vl::Result<size_t> Read(std::span<uint8_t> buf) override;
  vl::Result<void> Write(std::span<const uint8_t> frame) override;
  // For tests that must not hang: the next frame within `limit` (real time),
  // or an error saying none came.
  vl::Result<std::vector<uint8_t>> ReadFor(std::chrono::milliseconds limit = std::chrono::seconds(10));
  vl::Result<void> Close() override;
  bool Encrypted() const override { return encrypted_; }
  std::string LocalAddr() const override { return local_; }
  std::string RemoteAddr() const override { return remote_; }
  vl::Result<void> SetReadDeadline() override { return Fail("relay conns do not support SetReadDeadline"); }
  vl::Result<void> SetWriteDeadline() override { return Fail("relay conns do not support SetWriteDeadline"); }
  vl::Result<void> SetDeadline() override { return Fail("relay conns do not support SetDeadline"); }

  // Writes after this fail (the far end keeps running).
  void FailWrites(bool on) { failWrites_ = on; }
  void SetEncrypted(bool on) { encrypted_ = on; }
  uint64_t Dropped() const { return out_->Dropped(); }

 private:
  std::shared_ptr<FrameChannel> in_;
  std::shared_ptr<FrameChannel> out_;
  const std::string local_;
  const std::string remote_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> failWrites_{false};
  std::atomic<bool> encrypted_{false};
  // loop_'s start and end; a Close from another thread waits for loopEnded_
  // (the loop itself may be closing the conn meanwhile).
  std::mutex loopMu_;
  std::condition_variable loopCv_;
  bool loopEnded_ = false;
  std::thread loop_;
};

// A connected pair; `capacity` frames may wait in each direction.
std::pair<std::unique_ptr<MemConn>, std::unique_ptr<MemConn>> MemPipe(const std::string& aName,
                                                                      const std::string& bName, size_t capacity = 4096);

using DialFunc = std::function<vl::Result<std::unique_ptr<FrameConn>>(const vl::Context&, const std::string&)>;
using AcceptFunc = std::function<void(std::unique_ptr<FrameConn>)>;

// Relay URLs to acceptors. Dial makes a pair, hands the far end to the
// acceptor of the URL and returns the near end (encrypted for "rels://"
// URLs, as the real transports are); an unknown URL fails like an
// unreachable relay, and a URL marked hanging waits for the dial's context.
// A dialer may outlive its network (a dial still queued on the blocking pool
// when a test ends): once the network is gone every dial fails, and the
// destructor waits for acceptors already called. Thread-safe.
class MemNetwork {
 public:
  MemNetwork() = default;
  ~MemNetwork();
  MemNetwork(const MemNetwork&) = delete;
  MemNetwork& operator=(const MemNetwork&) = delete;

  void Listen(const std::string& url, AcceptFunc accept);
  void Unlisten(const std::string& url);
  void SetHanging(const std::string& url, bool hang);
  vl::Result<std::unique_ptr<FrameConn>> Dial(const vl::Context& ctx, const std::string& url) {
    return Dial(st_, ctx, url);
  }
  DialFunc Dialer() {
    return [st = st_](const vl::Context& ctx, const std::string& url) { return Dial(st, ctx, url); };
  }
  // Dials made to `url` so far.
  int Dials(const std::string& url) const;

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::map<std::string, std::shared_ptr<AcceptFunc>> listeners;
    std::map<std::string, bool> hanging;
    std::map<std::string, int> dials;
    int accepting = 0;
    bool closed = false;
  };
  static vl::Result<std::unique_ptr<FrameConn>> Dial(const std::shared_ptr<State>& st, const vl::Context& ctx,
                                                     const std::string& url);

  std::shared_ptr<State> st_ = std::make_shared<State>();
};

}  // namespace vl::relaylink::testing
