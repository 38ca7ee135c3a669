// A queue of frames bounded in bytes, for a send path whose link takes
// frames more slowly than its writers at times: what cannot go out yet waits
// here, and only a frame beyond the bound is refused.
//
//   writers ──Push──▶ [len|frame][len|frame]... (one circular buffer) ──Peek/Frame/Consume──▶ the I/O thread
//
// Frames lie back to back as a 2-byte length and the bytes. A frame that
// would cross the end of the buffer starts again at its beginning; the bytes
// skipped count as used until the frame before them is consumed. Nothing is
// allocated per frame, and the buffer is not zeroed: a page is touched only
// once the queue reaches it.
//
// Not thread-safe: the owner's lock guards every call, except that the
// consumer may read the frames between a Peek's positions (Frame) without
// it, since Push only fills bytes past the tail and only the consumer frees.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace vl::relaylink::transport::detail {

// The bytes of frames a relay transport's send queue holds while the path
// takes none (QUIC's congestion window is closed, the WebSocket's TCP socket
// is full): about one bandwidth-delay product of a busy relayed path (2
// Gbit/s over a 16 ms round trip is 4 MB). A TCP stream in the tunnel keeps
// up to its window in flight; with room for that window here, the stream
// finds the path's rate by the delay it sees rather than by losing frames at
// this queue. Memory is touched only as far as the queue ever fills.
inline constexpr size_t kSendQueueBytes = 4 << 20;

class FrameRing {
 public:
  // The largest frame a 2-byte length can tell (one value marks a wrap).
  static constexpr size_t kMaxFrameLimit = 0xfffe;

  // Holds up to `bytes` of frames, 2 bytes each included; frames up to
  // `maxFrame` bytes (at most kMaxFrameLimit). The buffer has room for two
  // of the largest frames at least, so one always fits after a wrap.
  FrameRing(size_t bytes, size_t maxFrame);

  enum class PushResult { Queued, Full, TooBig };
  // Copies `frame` in after the others; Full when it would pass the bound.
  PushResult Push(std::span<const uint8_t> frame);

  // The frames queued now, oldest first, as positions: from `first` up to
  // `end`. Valid until Consume.
  struct Batch {
    uint64_t first = 0;
    uint64_t end = 0;
    bool Empty() const { return first == end; }
  };
  Batch Peek() const { return Batch{head_, tail_}; }
  // The frame at `pos` (a position of the last Peek before its end); `pos`
  // moves on to the next frame.
  std::span<const uint8_t> Frame(uint64_t& pos) const;
  // Frees the frames before `pos`.
  void Consume(uint64_t pos);
  // Bytes held now, lengths and skipped bytes included.
  size_t Queued() const { return static_cast<size_t>(tail_ - head_); }
  bool Empty() const { return tail_ == head_; }

 private:
  static constexpr uint16_t kWrapMark = 0xffff;

  size_t cap_;
  size_t maxFrame_;
  std::unique_ptr<uint8_t[]> buf_;
  uint64_t head_ = 0;  // next byte to take
  uint64_t tail_ = 0;  // next byte to fill
};

}  // namespace vl::relaylink::transport::detail
