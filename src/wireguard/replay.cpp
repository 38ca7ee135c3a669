/*
 * Moves the window forward by clearing the ring blocks it enters, then tests and marks the
 * counter's bit in one step.
 */
#include "wireguard/replay.h"

namespace vl::wireguard {

void ReplayFilter::Reset() {
  last_ = 0;
  ring_.fill(0);
}

bool ReplayFilter::ValidateCounter(uint64_t counter, uint64_t limit) {
  if (counter >= limit) return false;
  uint64_t indexBlock = counter / kBlockBits;
  if (counter > last_) {
    uint64_t current = last_ / kBlockBits;
    uint64_t diff = indexBlock - current;
    // A jump over the whole ring clears each block once; stale bits would make new counters look
    // seen.
    if (diff > kRingBlocks) diff = kRingBlocks;
    for (uint64_t i = current + 1; i <= current + diff; ++i) ring_[i % kRingBlocks] = 0;
    last_ = counter;
  } else if (last_ - counter > kWindowSize) {
    return false;
  }
  indexBlock %= kRingBlocks;
  uint64_t bit = uint64_t{1} << (counter % kBlockBits);
  uint64_t old = ring_[indexBlock];
  ring_[indexBlock] = old | bit;
  return (old & bit) == 0;
}

}  // namespace vl::wireguard
