// Time sources.
//
// Every component that waits or stamps time takes a Clock so tests can run
// on simulated time. `Now()` is monotonic; `WallNow()` is the calendar time.
// Timers are RAII handles: a timer is pending as long as its handle lives.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/core/error.h"

namespace vl {

class Context;
class Executor;

using Duration = std::chrono::nanoseconds;
using MonoTime = std::chrono::time_point<std::chrono::steady_clock, Duration>;
using WallTime = std::chrono::time_point<std::chrono::system_clock, Duration>;

namespace detail {
struct TimerState;
class TimerQueue;
}  // namespace detail

// A pending callback. Stop() (or destruction) cancels it; when the callback
// is running on another thread at that moment, Stop waits for it to finish,
// so the callback never outlives its handle. Calling Stop from inside the
// callback itself is allowed and does not wait.
//
// A timer made by Clock::PostAfter posts its callback to an executor when
// due. Stopped on that executor (the owner's strand), it guarantees the
// callback does not run afterwards, even when it was already posted.
class Timer {
 public:
  Timer() = default;
  ~Timer();
  Timer(Timer&&) noexcept;
  Timer& operator=(Timer&&) noexcept;
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // Returns true when the timer was still pending (its callback will not run).
  bool Stop();

 private:
  friend class detail::TimerQueue;
  friend class Clock;
  explicit Timer(std::shared_ptr<detail::TimerState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::TimerState> state_;
  // For posted timers: 0 pending, 1 ran, 2 stopped.
  std::shared_ptr<std::atomic<int>> gate_;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual MonoTime Now() = 0;
  virtual WallTime WallNow() = 0;
  // Runs `fn` once after `d` (at once for d <= 0): the system clock posts it
  // to the shared worker pool (its timer thread runs no callback), a fake
  // clock runs it in Advance. `fn` must not block; a state machine uses
  // PostAfter to its strand instead.
  [[nodiscard]] virtual Timer AfterFunc(Duration d, std::function<void()> fn) = 0;
  // Posts `fn` to `ex` (a state machine's strand) after `d`. The executor
  // must outlive the timer.
  [[nodiscard]] Timer PostAfter(Duration d, Executor& ex, std::function<void()> fn);

  // Blocks until the clock reaches `t` or `ctx` ends; returns the context's
  // error in the latter case.
  Result<void> WaitUntil(const Context& ctx, MonoTime t);
  Result<void> WaitFor(const Context& ctx, Duration d) { return WaitUntil(ctx, Now() + d); }
};

// The real clock; one timer thread serves every SystemClock and only hands
// due callbacks to the shared worker pool. It starts on first use and is
// joined at exit; timers still pending then never run.
class SystemClock final : public Clock {
 public:
  MonoTime Now() override;
  WallTime WallNow() override;
  Timer AfterFunc(Duration d, std::function<void()> fn) override;

  // The process-wide instance.
  static SystemClock& Get();
};

// Simulated time for tests. Time moves only through Advance/Set, which run
// the due callbacks on the caller's thread in deadline order, setting Now()
// to each one's deadline while it runs. Thread-safe.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(WallTime wallStart = WallTime(std::chrono::seconds(1767225600)));
  ~FakeClock() override;

  MonoTime Now() override;
  WallTime WallNow() override;
  Timer AfterFunc(Duration d, std::function<void()> fn) override;

  void Advance(Duration d);
  // Steps the calendar time alone, as a time sync does: Now() and the
  // timers stay where they are.
  void StepWall(Duration d);
  // Pending timers (waiters included).
  size_t Pending() const;
  // Blocks (in real time, up to `limit`) until at least `n` timers are
  // pending; for tests that advance time while another thread waits.
  bool AwaitPending(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  std::shared_ptr<detail::TimerQueue> queue_;
  MonoTime nowLocked() const;
  mutable std::mutex mu_;
  Duration elapsed_{0};
  WallTime wallStart_;
};

}  // namespace vl
