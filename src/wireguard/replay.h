// Sliding-window replay filter for transport counters: a ring of 128 64-bit
// blocks; a counter more than 8128 behind the highest seen is refused and
// each counter is accepted at most once. Not thread-safe.
#pragma once

#include <array>
#include <cstdint>

namespace vl::wireguard {

class ReplayFilter {
 public:
  static constexpr uint64_t kBlockBits = 64;
  static constexpr uint64_t kRingBlocks = 128;
  static constexpr uint64_t kWindowSize = (kRingBlocks - 1) * kBlockBits;

  void Reset();
  // Accepts `counter` (marking it seen) when it is below `limit`, within the
  // window and not seen before.
  bool ValidateCounter(uint64_t counter, uint64_t limit);

 private:
  uint64_t last_ = 0;
  std::array<uint64_t, kRingBlocks> ring_{};
};

}  // namespace vl::wireguard
