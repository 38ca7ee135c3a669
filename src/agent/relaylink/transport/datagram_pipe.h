// The hand-over between the threads that use a QUIC frame connection and the
// one I/O thread that owns the QUIC state.
//
//   writers (any thread) ──Push──▶ send queue ──(I/O thread drains a batch)──▶ QUIC DATAGRAM frames
//   reader (one thread)  ◀──Pop── recv ring ◀──(I/O thread, recv_datagram)── QUIC DATAGRAM frames
//
// Neither ring allocates per frame. The send queue is a FrameRing bounded in
// bytes: what the congestion window cannot take yet waits there, and only a
// frame beyond the bound is dropped (and counted). The receive ring has
// fixed-size slots. A writer takes the send queue's lock once per frame; the
// I/O thread takes it once per batch (it reads the frames between its
// snapshot of the head and tail without the lock, since writers only fill
// bytes past the tail). Shared between
// threads: every operation is thread-safe; the lock order is send queue,
// then state.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "agent/relaylink/frameconn.h"
#include "agent/relaylink/transport/frame_ring.h"
#include "platform/core/error.h"
#include "platform/core/fd.h"

namespace vl::relaylink::transport::detail {

// The largest frame one QUIC datagram carries here: a 1452-byte packet less
// the worst-case packet and frame overhead.
inline constexpr size_t kMaxDatagram = 1452 - 44;

class DatagramPipe : public std::enable_shared_from_this<DatagramPipe> {
 public:
  struct Options {
    size_t sendBytes = kSendQueueBytes;  // frames (and 2 bytes each) waiting for the I/O thread
    size_t recvSlots = 1024;  // frames waiting for the reader
  };
  // The pipe wakes its I/O thread through `wakeFd` (an eventfd the I/O
  // thread owns and polls, shared by the sessions it serves), or through an
  // eventfd of its own when none is given.
  static Result<std::shared_ptr<DatagramPipe>> New(Options o, int wakeFd = -1);
  static Result<std::shared_ptr<DatagramPipe>> New() { return New(Options{}); }

  // ---- writers (any thread)
  enum class PushResult { Queued, Full, TooBig, Closed };
  PushResult Push(std::span<const uint8_t> frame);

  // ---- the I/O thread
  // The frames queued now, oldest first, as positions in the send queue:
  // from `first` up to `end`. Valid until Consume.
  using Batch = FrameRing::Batch;
  Batch Peek();
  // The frame at `pos` (a position of the last Peek before its end); `pos`
  // moves on to the next frame.
  std::span<const uint8_t> SendFrame(uint64_t& pos) const;
  // Frees the frames before `pos`.
  void Consume(uint64_t pos);
  // Bytes the send queue holds now, framing included.
  size_t SendQueued() const;
  // Hands one received datagram to the receiver, or queues it for the
  // reader; false (counted) when the queue is full. Once RequestClose was
  // called, neither takes anything more.
  bool Deliver(std::span<const uint8_t> data);
  // Hands what is queued to the receiver, if one is set.
  void DeliverQueued();
  // Readable when a writer queued work or Close was asked for.
  int WakeFd() const { return wakeFd_; }
  void DrainWake();
  // Wakes the I/O thread (any thread).
  void Wake();
  // The session is up: writes are taken from now on.
  void MarkOpen();
  // The session ended with `err`: the reader and writers fail with it; a
  // receiver takes what is still queued and then hears the end, once. On
  // the I/O thread, or by the owner once that thread is over.
  void MarkClosed(Error err);
  bool CloseRequested() const { return closeRequested_.load(std::memory_order_acquire); }

  // ---- the reader (one thread at a time)
  // Waits for the next datagram (or the end of the session) and copies as
  // much as fits into buf.
  Result<size_t> Pop(std::span<uint8_t> buf);

  // ---- instead of a reader (any thread, once)
  // From now on the I/O thread hands each datagram to `onFrame` (those
  // queued first) and the end of the session to `onEnd`.
  void SetReceiver(FrameFunc onFrame, FrameEndFunc onEnd);

  // ---- anyone
  // Asks the I/O thread to close the session; wakes the reader.
  void RequestClose();
  // Waits until the session is open or closed, or `stop` says to give up.
  // Returns the closing error, if any.
  std::optional<Error> WaitOpenOrClosed(const std::atomic<bool>& stop);
  // The same without waiting: `fn` runs once, with the closing error if
  // any, when the session opens or closes (on the I/O thread, or at once
  // when that happened already). It must not block.
  void OnOpenOrClosed(std::function<void(std::optional<Error>)> fn);
  void WakeWaiters();
  bool Closed() const;
  std::optional<Error> ClosedError() const;

  uint64_t SendDropped() const { return sendDropped_.load(std::memory_order_relaxed); }
  uint64_t RecvDropped() const { return recvDropped_.load(std::memory_order_relaxed); }

 private:
  DatagramPipe(Options o, Fd ownWake, int wakeFd);
  // Hands the receiver what is queued and then the end, once.
  void tellEnd();


  struct Ring {
    explicit Ring(size_t slots);
    std::vector<uint8_t> storage;
    std::vector<uint16_t> len;
    size_t slots;
    size_t head = 0;  // next to take
    size_t tail = 0;  // next to fill
    uint8_t* Slot(size_t i) { return storage.data() + (i % slots) * kMaxDatagram; }
    const uint8_t* Slot(size_t i) const { return storage.data() + (i % slots) * kMaxDatagram; }
  };

  Fd ownWake_;
  int wakeFd_;
  mutable std::mutex sendMu_;
  FrameRing send_;
  std::atomic<bool> closeRequested_{false};

  mutable std::mutex mu_;  // recv ring and the session state
  std::condition_variable cv_;
  Ring recv_;
  bool open_ = false;
  std::optional<Error> closed_;
  bool readerWaiting_ = false;
  // Set once under mu_ (receiving_ last), then called on the I/O thread.
  FrameFunc onFrame_;
  FrameEndFunc onEnd_;
  bool receiving_ = false;
  bool endTold_ = false;
  std::function<void(std::optional<Error>)> onSettled_;  // under mu_, run once outside it
  std::vector<uint8_t> scratch_;  // I/O thread only: a queued datagram on its way out

  std::atomic<bool> accepting_{true};
  std::atomic<uint64_t> sendDropped_{0};
  std::atomic<uint64_t> recvDropped_{0};
};

}  // namespace vl::relaylink::transport::detail
