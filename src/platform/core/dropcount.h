// A count of things refused or evicted (flows over a cap, datagrams a full
// table turned away) that tells its owner when to log: at the 1st, 2nd, 4th,
// 8th, ... so a flood leaves a handful of lines, not one per packet.
// Thread-safe (one atomic).
#pragma once

#include <atomic>
#include <bit>
#include <cstdint>

namespace vl {

class DropCount {
 public:
  // Counts one; true when the count is now a power of two.
  bool Add() { return std::has_single_bit(n_.fetch_add(1, std::memory_order_relaxed) + 1); }
  uint64_t Load() const { return n_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> n_{0};
};

}  // namespace vl
