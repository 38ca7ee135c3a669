// Small shared utilities: the process clock, a wait group that bounds how
// many members run at once, list and switch helpers, and the administrator
// test.
//
// Gathered errors ("1 step failed:") are vl::FormatErrorOrNil in
// platform/core/error.h.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/clock.h"
#include "platform/core/context.h"
#include "platform/core/error.h"

namespace vl::sysutil {

// Nanoseconds since 1970-01-01 UTC, counted as the wall-clock time at which
// the process started plus the monotonic time elapsed since then. It never
// jumps when the wall clock is set; it drifts from the wall clock by exactly
// the amount the wall clock was changed after start.
using Time = int64_t;

// The clock behind Now/Since, fixed to the moment it is made. Thread-safe;
// reads only its start values and the clock's monotonic reading.
class ProcessClock {
 public:
  // Takes the start from `clock` now; `clock` must outlive this object.
  explicit ProcessClock(Clock& clock);

  Time Now() const;
  // Now() - t.
  Duration Since(Time t) const;
  Time Start() const { return startNanos_; }

 private:
  Clock& clock_;
  MonoTime startMono_;
  Time startNanos_;
};

// The process-wide clock, started when the program starts (before main).
Time Now();
Duration Since(Time t);

// A wait group whose members also take one of a fixed number of slots, so
// that at most `slots` members run at once. Thread-safe.
//
//   bool acquired = group.Add(ctx);
//   ... (start the member's work only when acquired) ...
//   group.Done(acquired);
//
// The member count changes on every Add and Done, whatever the context.
class SemaphoreGroup {
 public:
  explicit SemaphoreGroup(int slots);
  SemaphoreGroup(const SemaphoreGroup&) = delete;
  SemaphoreGroup& operator=(const SemaphoreGroup&) = delete;

  // Counts one more member, then waits until a slot is free and takes it.
  // Returns false, without a slot, when `ctx` has ended or ends first (an
  // ended context wins over a free slot). Blocks: not for event handlers.
  [[nodiscard]] bool Add(const Context& ctx);

  // Counts one member as finished and gives back its slot when `acquired`
  // (the answer of its Add) is true. Never blocks.
  void Done(bool acquired);

  // Waits until every member counted by Add has been counted by Done.
  void Wait();
  // As Wait, but returns the context's error when `ctx` ends first.
  Result<void> Wait(const Context& ctx);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int freeSlots_;
  int64_t members_ = 0;
};

// The entries of x that are not in y, in the order of x (repeats kept).
std::vector<std::string> SliceDiff(const std::vector<std::string>& x, const std::vector<std::string>& y);

// Set values for optional switches.
inline std::optional<bool> True() {
  return true;
}
inline std::optional<bool> False() {
  return false;
}
// The switch's value, or true when it is absent.
inline bool ReturnBoolWithDefaultTrue(const std::optional<bool>& b) {
  return !b.has_value() || *b;
}

// Whether the process runs with administrator rights: its effective user is
// root. Capabilities alone do not count.
Result<bool> IsAdmin();

}  // namespace vl::sysutil
