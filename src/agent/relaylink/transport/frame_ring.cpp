/*
 * Stores frames in a circular buffer addressed by byte positions that only grow, so the fill is
 * tail minus head. Push and Frame must agree on where a frame wraps to the beginning.
 */
#include "agent/relaylink/transport/frame_ring.h"

#include <algorithm>
#include <cstring>

namespace vl::relaylink::transport::detail {

// Skipped bytes are always fewer than the frame needs, so twice the largest entry lets an empty
// ring take any allowed frame at any offset.
FrameRing::FrameRing(size_t bytes, size_t maxFrame)
    : cap_(std::max(bytes, 2 * (2 + std::min(maxFrame, kMaxFrameLimit)))),
      maxFrame_(std::min(maxFrame, kMaxFrameLimit)),
      buf_(new uint8_t[cap_]) {}

FrameRing::PushResult FrameRing::Push(std::span<const uint8_t> frame) {
  if (frame.size() > maxFrame_) return PushResult::TooBig;
  const size_t at = tail_ % cap_;
  const size_t need = 2 + frame.size();
  // Bytes left before the end that this frame cannot use.
  const size_t skip = cap_ - at < need ? cap_ - at : 0;
  // With 100 bytes of capacity, offset 90 and a 20-byte frame, need is 22 and skip 10, so 32 bytes
  // must be free.
  if (tail_ - head_ + skip + need > cap_) return PushResult::Full;
  if (skip >= 2) std::memcpy(buf_.get() + at, &kWrapMark, 2);
  tail_ += skip;
  uint8_t* p = buf_.get() + tail_ % cap_;
  const auto len = static_cast<uint16_t>(frame.size());
  std::memcpy(p, &len, 2);
  if (!frame.empty()) std::memcpy(p + 2, frame.data(), frame.size());
  tail_ += need;
  return PushResult::Queued;
}

std::span<const uint8_t> FrameRing::Frame(uint64_t& pos) const {
  size_t at = pos % cap_;
  uint16_t len;
  // A single byte left cannot hold a mark, so the position alone tells of the wrap.
  if (cap_ - at >= 2) std::memcpy(&len, buf_.get() + at, 2);
  if (cap_ - at < 2 || len == kWrapMark) {
    // The frame was put at the beginning.
    pos += cap_ - at;
    at = 0;
    std::memcpy(&len, buf_.get(), 2);
  }
  pos += 2 + size_t{len};
  return {buf_.get() + at + 2, len};
}

void FrameRing::Consume(uint64_t pos) { head_ = std::clamp(pos, head_, tail_); }

}  // namespace vl::relaylink::transport::detail
