#include "platform/heap/heap.h"

#include <malloc.h>

#include <cstdint>

namespace vl::heap {

Result<void> CapArenas(int arenas) {
  if (arenas < 1) return Fail(fmt::format("arena cap {}: at least 1", arenas));
  if (mallopt(M_ARENA_MAX, arenas) != 1) return Fail(fmt::format("the allocator refused an arena cap of {}", arenas));
  return {};
}

Result<void> KeepLargeBlocksMapped(size_t threshold) {
  if (threshold == 0 || threshold > static_cast<size_t>(INT32_MAX)) {
    return Fail(fmt::format("large-block threshold {}: out of range", threshold));
  }
  if (mallopt(M_MMAP_THRESHOLD, static_cast<int>(threshold)) != 1) {
    return Fail(fmt::format("the allocator refused a large-block threshold of {}", threshold));
  }
  return {};
}

void Trim() {
  malloc_trim(0);
}

Trimmer::Trimmer(Clock& clock, Executor& executor, Duration period, std::function<void()> trim)
    : clock_(clock), period_(period), trim_(std::move(trim)), strand_(executor) {
  // Armed here, before any handler of the strand can run, so no lock.
  arm();
}

Trimmer::~Trimmer() {
  // After Close no handler runs, so the timer is this thread's alone.
  strand_.Close();
  timer_.Stop();
}

void Trimmer::arm() {
  timer_ = clock_.PostAfter(period_, strand_, [this] {
    trim_();
    arm();
  });
}

}  // namespace vl::heap
