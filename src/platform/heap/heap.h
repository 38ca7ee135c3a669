// The process's heap: how many arenas the allocator may make, and freed
// memory given back to the system.
//
// The C library's allocator gives a new thread an arena no other thread
// uses, made for it if need be (up to eight per core), and keeps what is
// freed in an arena for later allocations there; it returns memory to the
// system only from the top of an arena. A long-running process with many
// threads thus holds far more than it uses. The agent service caps the
// arenas before it starts threads and runs a Trimmer for its lifetime.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>

#include "platform/core/clock.h"
#include "platform/core/error.h"
#include "platform/core/executor.h"

namespace vl::heap {

// Caps the allocator's arenas at `arenas` (at least 1). Takes effect for
// arenas made after it: call it before the process starts threads. Fails
// when the allocator refuses (a sanitizer's allocator, which has no arenas).
Result<void> CapArenas(int arenas);

// Keeps blocks of `threshold` bytes or more in mappings of their own. The
// allocator starts so, but raises the threshold to the size of each such
// block freed, so that after a while large blocks come from the arenas,
// among small ones that keep their pages from going back: after an hour of
// redials and restarts an agent's arenas held two and a half times what was
// in use. A fixed threshold stops that. Fails like CapArenas.
inline constexpr size_t kLargeBlock = 128 * 1024;
Result<void> KeepLargeBlocksMapped(size_t threshold = kLargeBlock);

// Gives the free memory of every arena back to the system. Walks the free
// lists of each arena under its lock, so allocations in that arena wait
// meanwhile: 0.1-2 ms in a running agent; 10 ms for a heap of 60 MB in use
// among 90 MB freed in small pieces (70 ms the first time, when it gives
// back all of that).
void Trim();

// Runs Trim every `period` on a strand of `executor` (the shared pool), for
// as long as it lives. Thread-safe to make and destroy from any thread but
// the strand's.
class Trimmer {
 public:
  static constexpr Duration kDefaultPeriod = std::chrono::minutes(1);

  // The first trim comes one period after the start. `trim` is Trim unless
  // a test gives another.
  Trimmer(Clock& clock, Executor& executor, Duration period = kDefaultPeriod, std::function<void()> trim = Trim);
  // Stops the timer and waits for a trim that is running.
  ~Trimmer();
  Trimmer(const Trimmer&) = delete;
  Trimmer& operator=(const Trimmer&) = delete;

 private:
  void arm();  // on the strand, or before the first post

  Clock& clock_;
  const Duration period_;
  const std::function<void()> trim_;
  Strand strand_;
  Timer timer_;  // on the strand
};

}  // namespace vl::heap
