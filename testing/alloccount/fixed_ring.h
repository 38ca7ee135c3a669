// A packet queue with fixed storage, for the transports and connections that
// tests counting allocations put at the ends of a path: Push copies a packet
// in, Pop waits for one and copies it out, neither allocates. Thread-safe.
#pragma once

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <span>

namespace vl::alloccount {

template <size_t kSlotSize, size_t kSlots>
class FixedRing {
 public:
  // False (the packet is dropped) when the ring is full or the packet too long.
  bool Push(std::span<const uint8_t> p) {
    std::lock_guard l(mu_);
    if (count_ == slots_.size() || p.size() > kSlotSize) return false;
    auto& s = slots_[(head_ + count_) % slots_.size()];
    std::memcpy(s.data.data(), p.data(), p.size());
    s.len = p.size();
    ++count_;
    cv_.notify_one();
    return true;
  }
  // The next packet's length (cut to `buf`); none once closed and drained.
  std::optional<size_t> Pop(std::span<uint8_t> buf) {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return count_ > 0 || closed_; });
    if (count_ == 0) return std::nullopt;
    auto& s = slots_[head_];
    const size_t n = std::min(buf.size(), s.len);
    std::memcpy(buf.data(), s.data.data(), n);
    head_ = (head_ + 1) % slots_.size();
    --count_;
    return n;
  }
  // Wakes every Pop; true the first time.
  bool Close() {
    std::lock_guard l(mu_);
    if (closed_) return false;
    closed_ = true;
    cv_.notify_all();
    return true;
  }

 private:
  struct Slot {
    std::array<uint8_t, kSlotSize> data;
    size_t len = 0;
  };
  std::mutex mu_;
  std::condition_variable cv_;
  std::array<Slot, kSlots> slots_;
  size_t head_ = 0;
  size_t count_ = 0;
  bool closed_ = false;
};

}  // namespace vl::alloccount
