#include "platform/heap/heap.h"

#include <malloc.h>

namespace vl::heap {

Result<void> CapArenas(int arenas) {
  if (arenas < 1) return Fail(fmt::format("arena cap {}: at least 1", arenas));
  if (mallopt(M_ARENA_MAX, arenas) != 1) return Fail(fmt::format("the allocator refused an arena cap of {}", arenas));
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
