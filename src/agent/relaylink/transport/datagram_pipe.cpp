/*
 * Passes datagrams between application threads and one I/O thread through two queues, each under
 * its own mutex. Outgoing frames are pushed, then peeked, read and consumed in batches; incoming
 * ones go to a receiver callback or wait in a slot ring until popped. An eventfd wakes the I/O
 * side, a condition variable the blocked callers. Callbacks run with no lock held, so a receiver
 * can call RequestClose from inside one. Unless a close was requested here, queued datagrams are
 * handed over before the end is told.
 */
#include "agent/relaylink/transport/datagram_pipe.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vl::relaylink::transport::detail {

DatagramPipe::Ring::Ring(size_t n) : storage(n * kMaxDatagram), len(n), slots(n) {}

Result<std::shared_ptr<DatagramPipe>> DatagramPipe::New(Options o, int wakeFd) {
  Fd own;
  if (wakeFd < 0) {
    own = Fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!own) return Fail(Error::FromErrno(errno, "eventfd"));
    wakeFd = own.Get();
  }
  return std::shared_ptr<DatagramPipe>(new DatagramPipe(o, std::move(own), wakeFd));
}

// At least one receive slot is kept, because ring positions are taken modulo the slot count and
// zero would divide by zero.
DatagramPipe::DatagramPipe(Options o, Fd ownWake, int wakeFd)
    : ownWake_(std::move(ownWake)), wakeFd_(wakeFd), send_(o.sendBytes, kMaxDatagram), recv_(std::max<size_t>(o.recvSlots, 1)) {}

void DatagramPipe::Wake() {
  uint64_t one = 1;
  // A full counter (never in practice) still leaves the descriptor readable.
  [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
}

void DatagramPipe::DrainWake() {
  uint64_t v;
  [[maybe_unused]] ssize_t n = ::read(wakeFd_, &v, sizeof v);
}

DatagramPipe::PushResult DatagramPipe::Push(std::span<const uint8_t> frame) {
  if (!accepting_.load(std::memory_order_acquire)) return PushResult::Closed;
  bool wasEmpty;
  FrameRing::PushResult r;
  {
    std::lock_guard l(sendMu_);
    // Read under the same lock as the push, so of several writers racing on an empty queue just
    // one sees it empty and wakes the I/O thread.
    wasEmpty = send_.Empty();
    r = send_.Push(frame);
  }
  if (r != FrameRing::PushResult::Queued) {
    sendDropped_.fetch_add(1, std::memory_order_relaxed);
    return r == FrameRing::PushResult::Full ? PushResult::Full : PushResult::TooBig;
  }
  // The I/O thread drains until the ring is empty or the congestion window
  // is: in both cases it wakes on its own for what came in meanwhile, so
  // only the first frame into an empty ring needs to wake it.
  if (wasEmpty) Wake();
  return PushResult::Queued;
}

DatagramPipe::Batch DatagramPipe::Peek() {
  std::lock_guard l(sendMu_);
  return send_.Peek();
}

std::span<const uint8_t> DatagramPipe::SendFrame(uint64_t& pos) const { return send_.Frame(pos); }

void DatagramPipe::Consume(uint64_t pos) {
  std::lock_guard l(sendMu_);
  send_.Consume(pos);
}

size_t DatagramPipe::SendQueued() const {
  std::lock_guard l(sendMu_);
  return send_.Queued();
}

void DatagramPipe::SetReceiver(FrameFunc onFrame, FrameEndFunc onEnd) {
  {
    std::lock_guard l(mu_);
    onFrame_ = std::move(onFrame);
    onEnd_ = std::move(onEnd);
    receiving_ = true;
    // MarkClosed sets closed_ under this same lock before it looks for a receiver, so whichever
    // side comes second sees the other and the end is not missed.
    if (!closed_) {
      Wake();  // the I/O thread hands over what is queued
      return;
    }
  }
  tellEnd();  // the session ended before: no I/O thread will
}

void DatagramPipe::DeliverQueued() {
  for (;;) {
    {
      std::lock_guard l(mu_);
      // Checked again for each datagram, so a receiver that requests a close from its callback
      // gets nothing more out of the ring.
      if (!receiving_ || endTold_ || recv_.tail == recv_.head || closeRequested_.load()) return;
      const size_t len = recv_.len[recv_.head % recv_.slots];
      // Copied out because the slot may be refilled once head moves on and the lock is dropped for
      // the callback.
      scratch_.assign(recv_.Slot(recv_.head), recv_.Slot(recv_.head) + len);
      ++recv_.head;
    }
    onFrame_(scratch_);
  }
}

bool DatagramPipe::Deliver(std::span<const uint8_t> data) {
  // Closed here: neither the receiver nor the reader takes anything more.
  if (closeRequested_.load(std::memory_order_acquire)) return true;
  bool direct;
  {
    std::lock_guard l(mu_);
    direct = receiving_ && !endTold_;
  }
  if (direct) {
    // Older datagrams still in the ring go first, which keeps the order of arrival.
    DeliverQueued();
    onFrame_(data.first(std::min(data.size(), kMaxDatagram)));
    return true;
  }
  std::lock_guard l(mu_);
  // Head and tail only grow and are reduced modulo the slot count on access: with 4 slots, head 3
  // and tail 7 mean full, and the oldest datagram sits in slot 3.
  if (recv_.tail - recv_.head >= recv_.slots) {
    recvDropped_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  size_t n = std::min(data.size(), kMaxDatagram);
  if (n != 0) std::memcpy(recv_.Slot(recv_.tail), data.data(), n);
  recv_.len[recv_.tail % recv_.slots] = static_cast<uint16_t>(n);
  ++recv_.tail;
  if (readerWaiting_) cv_.notify_all();
  return true;
}

Result<size_t> DatagramPipe::Pop(std::span<uint8_t> buf) {
  std::unique_lock l(mu_);
  readerWaiting_ = true;
  cv_.wait(l, [&] { return recv_.tail != recv_.head || closed_ || closeRequested_.load(); });
  readerWaiting_ = false;
  // Closed here: the reader fails at once. Closed by the peer: what it sent
  // before closing (a close frame, say) is read first.
  if (closeRequested_.load()) return Fail(closed_.value_or(Error("relay closed the QUIC session")));
  // The ring is empty and no close was requested, so the wait can only have ended because closed_
  // is set.
  if (recv_.tail == recv_.head) return Fail(*closed_);
  size_t len = recv_.len[recv_.head % recv_.slots];
  // A buffer shorter than the datagram gets its beginning; the rest is lost, since head moves on
  // regardless.
  size_t n = std::min(len, buf.size());
  if (n != 0) std::memcpy(buf.data(), recv_.Slot(recv_.head), n);
  ++recv_.head;
  return n;
}

void DatagramPipe::MarkOpen() {
  std::function<void(std::optional<Error>)> settled;
  {
    std::lock_guard l(mu_);
    open_ = true;
    cv_.notify_all();
    settled = std::move(onSettled_);
    onSettled_ = nullptr;
  }
  if (settled) settled(std::nullopt);
}

void DatagramPipe::MarkClosed(Error err) {
  accepting_.store(false, std::memory_order_release);
  std::function<void(std::optional<Error>)> settled;
  std::optional<Error> why;
  {
    std::lock_guard l(mu_);
    // The first error stays; a later call cannot replace it.
    if (!closed_) closed_ = std::move(err);
    cv_.notify_all();
    settled = std::move(onSettled_);
    onSettled_ = nullptr;
    why = closed_;
  }
  if (settled) settled(why);
  tellEnd();
}

void DatagramPipe::OnOpenOrClosed(std::function<void(std::optional<Error>)> fn) {
  std::optional<Error> why;
  {
    // Testing the state and storing the callback under one lock leaves no gap in which MarkOpen or
    // MarkClosed could miss it.
    std::lock_guard l(mu_);
    if (!open_ && !closed_) {
      onSettled_ = std::move(fn);
      return;
    }
    why = closed_;
  }
  fn(why);
}

void DatagramPipe::tellEnd() {
  {
    std::lock_guard l(mu_);
    if (!receiving_ || endTold_) return;
  }
  // Has to come before endTold_ is set, since DeliverQueued returns at once after that.
  DeliverQueued();
  FrameEndFunc end;
  std::optional<Error> why;
  {
    std::lock_guard l(mu_);
    if (endTold_) return;
    endTold_ = true;
    end = std::move(onEnd_);
    why = closed_;
  }
  if (end) end(why.value_or(Error("relay closed the QUIC session")));
}

void DatagramPipe::RequestClose() {
  accepting_.store(false, std::memory_order_release);
  closeRequested_.store(true, std::memory_order_release);
  Wake();
  WakeWaiters();
}

// Takes the lock although it changes nothing: a waiter that has just found its condition false is
// then already asleep when the notify comes.
void DatagramPipe::WakeWaiters() {
  std::lock_guard l(mu_);
  cv_.notify_all();
}

std::optional<Error> DatagramPipe::WaitOpenOrClosed(const std::atomic<bool>& stop) {
  std::unique_lock l(mu_);
  // Setting `stop` does not end the wait by itself; the condition is looked at again after a
  // notify, such as the one from WakeWaiters.
  cv_.wait(l, [&] { return open_ || closed_ || stop.load(); });
  return closed_;
}

bool DatagramPipe::Closed() const {
  std::lock_guard l(mu_);
  return closed_.has_value();
}

std::optional<Error> DatagramPipe::ClosedError() const {
  std::lock_guard l(mu_);
  return closed_;
}

}  // namespace vl::relaylink::transport::detail
