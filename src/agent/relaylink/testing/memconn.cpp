/*
 * Moves whole frames between two connection ends in one process, through a pair of mutex-guarded
 * queues that the ends share crosswise. A write copies the frame into the outgoing queue and wakes
 * a reader, which is either a direct Read or the thread Deliver starts. Dialling looks up an
 * acceptor by URL, builds such a pair and runs the acceptor on the dialling thread before
 * returning the near end.
 */
#include "agent/relaylink/testing/memconn.h"

#include <algorithm>
#include <cstring>

#include "platform/core/thread.h"

namespace vl::relaylink::testing {

bool FrameChannel::Push(std::span<const uint8_t> frame) {
  std::lock_guard l(mu_);
  // A refusal counts as a drop whether the queue is full or closed. With capacity 2, a third push
  // before any pop returns false and the queued two stay.
  if (closed_ || frames_.size() >= capacity_) {
    dropped_++;
    return false;
  }
  frames_.emplace_back(frame.begin(), frame.end());
  cv_.notify_one();
  return true;
}

bool FrameChannel::Pop(std::vector<uint8_t>& out) {
  std::unique_lock l(mu_);
  cv_.wait(l, [&] { return !frames_.empty() || closed_; });
  if (frames_.empty()) return false;
  out = std::move(frames_.front());
  frames_.pop_front();
  return true;
}

bool FrameChannel::PopFor(std::vector<uint8_t>& out, std::chrono::milliseconds limit, bool& timedOut) {
  std::unique_lock l(mu_);
  // The predicate is checked once more at the deadline, so timedOut means no frame and still open;
  // false without it means closed and empty.
  timedOut = !cv_.wait_for(l, limit, [&] { return !frames_.empty() || closed_; });
  if (frames_.empty()) return false;
  out = std::move(frames_.front());
  frames_.pop_front();
  return true;
}

void FrameChannel::Close(bool discard) {
  std::lock_guard l(mu_);
  closed_ = true;
  if (discard) frames_.clear();
  cv_.notify_all();
}

vl::Result<size_t> MemConn::Read(std::span<uint8_t> buf) {
  std::vector<uint8_t> f;
  if (closed_ || !in_->Pop(f)) return Fail("use of closed network connection");
  // One read consumes one whole frame: a 10-byte frame read into 4 bytes returns 4, and the other
  // 6 are lost.
  const size_t n = std::min(buf.size(), f.size());
  if (n > 0) std::memcpy(buf.data(), f.data(), n);
  return n;
}

vl::Result<std::vector<uint8_t>> MemConn::ReadFor(std::chrono::milliseconds limit) {
  std::vector<uint8_t> f;
  bool timedOut = false;
  if (closed_ || !in_->PopFor(f, limit, timedOut)) {
    return Fail(timedOut ? "no frame arrived in time" : "use of closed network connection");
  }
  return f;
}

vl::Result<void> MemConn::Write(std::span<const uint8_t> frame) {
  if (closed_) return Fail("use of closed network connection");
  if (failWrites_) return Fail("write refused by the test");
  if (!out_->Push(frame)) return Fail("in-memory send queue is full or closed");
  return {};
}

bool MemConn::Deliver(FrameFunc onFrame, FrameEndFunc onEnd) {
  // Held until loop_ is assigned, so a Close called from the new thread's callbacks can't look at
  // loop_ too early.
  std::lock_guard l(loopMu_);
  loop_ = std::thread([this, onFrame = std::move(onFrame), onEnd = std::move(onEnd)] {
    SetThreadName("vl-mem-loop");
    std::vector<uint8_t> f;
    while (!closed_ && in_->Pop(f)) onFrame(f);
    // Runs before loopEnded_ is set and without loopMu_, so onEnd may itself call Close, and a
    // Close on another thread returns only after onEnd has.
    onEnd(Error("use of closed network connection"));
    std::lock_guard e(loopMu_);
    loopEnded_ = true;
    loopCv_.notify_all();
  });
  return true;
}

MemConn::~MemConn() {
  (void)Close();
  if (loop_.joinable()) loop_.join();
}

vl::Result<void> MemConn::Close() {
  if (!closed_.exchange(true)) {
    out_->Close(false);
    in_->Close(true);
  }
  std::unique_lock l(loopMu_);
  // Repeated calls wait here too. The loop thread skips the wait, which would otherwise be for
  // itself; the join is left to the destructor.
  if (loop_.joinable() && loop_.get_id() != std::this_thread::get_id()) loopCv_.wait(l, [&] { return loopEnded_; });
  return {};
}

std::pair<std::unique_ptr<MemConn>, std::unique_ptr<MemConn>> MemPipe(const std::string& aName,
                                                                      const std::string& bName, size_t capacity) {
  auto ab = std::make_shared<FrameChannel>(capacity);
  auto ba = std::make_shared<FrameChannel>(capacity);
  return {std::make_unique<MemConn>(ba, ab, aName, bName), std::make_unique<MemConn>(ab, ba, bName, aName)};
}

MemNetwork::~MemNetwork() {
  std::unique_lock l(st_->mu);
  st_->closed = true;
  st_->listeners.clear();
  st_->cv.wait(l, [&] { return st_->accepting == 0; });
}

void MemNetwork::Listen(const std::string& url, AcceptFunc accept) {
  std::lock_guard l(st_->mu);
  st_->listeners[url] = std::make_shared<AcceptFunc>(std::move(accept));
}

void MemNetwork::Unlisten(const std::string& url) {
  std::lock_guard l(st_->mu);
  st_->listeners.erase(url);
}

void MemNetwork::SetHanging(const std::string& url, bool hang) {
  std::lock_guard l(st_->mu);
  st_->hanging[url] = hang;
}

int MemNetwork::Dials(const std::string& url) const {
  std::lock_guard l(st_->mu);
  auto it = st_->dials.find(url);
  return it == st_->dials.end() ? 0 : it->second;
}

vl::Result<std::unique_ptr<FrameConn>> MemNetwork::Dial(const std::shared_ptr<State>& st, const vl::Context& ctx,
                                                        const std::string& url) {
  std::shared_ptr<AcceptFunc> accept;
  bool hang = false;
  {
    std::lock_guard l(st->mu);
    if (st->closed) return Fail("relay unreachable over every transport");
    st->dials[url]++;
    // Copying the pointer keeps the acceptor alive if Unlisten or Listen replaces it during the
    // call.
    if (auto it = st->listeners.find(url); it != st->listeners.end()) accept = it->second;
    hang = st->hanging[url];
  }
  if (hang) {
    ctx.Wait();
    return Fail(*ctx.Err());
  }
  if (auto e = ctx.Err()) return Fail(*e);
  if (!accept) return Fail("relay unreachable over every transport");
  {
    std::lock_guard l(st->mu);
    // The network may have closed since the first check. Testing closed and raising accepting
    // under one lock means the destructor either waits for this dial or makes it fail here.
    if (st->closed) return Fail("relay unreachable over every transport");
    st->accepting++;
  }
  auto [near, far] = MemPipe("mem-device", url);
  near->SetEncrypted(url.starts_with("rels://"));
  (*accept)(std::move(far));
  {
    std::lock_guard l(st->mu);
    st->accepting--;
  }
  st->cv.notify_all();
  return std::unique_ptr<FrameConn>(std::move(near));
}

}  // namespace vl::relaylink::testing
