/*
 * Turns monotonic readings into wall-style timestamps and limits how many group members run at
 * once. ProcessClock pairs one wall reading with one monotonic reading at construction and
 * afterwards adds only monotonic progress. SemaphoreGroup keeps the member count and the free
 * slots apart under one mutex, and its waiters share one condition variable, so each change that
 * could end a wait notifies them all.
 */
#include "platform/sysutil/sysutil.h"

#include <unistd.h>

#include <unordered_set>

namespace vl::sysutil {

ProcessClock::ProcessClock(Clock& clock)
    : clock_(clock),
      startMono_(clock.Now()),
      startNanos_(std::chrono::duration_cast<Duration>(clock.WallNow().time_since_epoch()).count()) {}

Time ProcessClock::Now() const {
  // With a start at wall time 1000 s and monotonic 50 s, a monotonic reading of 53 s gives 1003 s,
  // wherever the wall clock stands by then.
  return startNanos_ + (clock_.Now() - startMono_).count();
}

Duration ProcessClock::Since(Time t) const {
  return Duration(Now() - t);
}

namespace {

const ProcessClock& processClock() {
  // Being local to the function, the clock is built on first use, so another static initialiser
  // that asks for the time earlier still gets a constructed one.
  static const ProcessClock clock(SystemClock::Get());
  return clock;
}

// Fixes the start during static initialisation, before main runs.
[[maybe_unused]] const bool kStarted = (processClock(), true);

}  // namespace

Time Now() {
  return processClock().Now();
}
Duration Since(Time t) {
  return processClock().Since(t);
}

SemaphoreGroup::SemaphoreGroup(int slots) : freeSlots_(slots) {}

bool SemaphoreGroup::Add(const Context& ctx) {
  {
    std::lock_guard l(mu_);
    // Counted before the wait and not undone on failure, so an Add that returned false still needs
    // its Done(false) or Wait never finishes.
    ++members_;
  }
  // Registered before taking the lock, since on an ended context the callback
  // runs at once on this thread; released after the lock (declared first).
  DoneRegistration reg = ctx.OnDone([this] {
    // Taking the mutex keeps the notification from falling between a waiter's check of ctx.Done()
    // and its sleep, where it would be lost.
    std::lock_guard l(mu_);
    cv_.notify_all();
  });
  std::unique_lock l(mu_);
  cv_.wait(l, [&] { return ctx.Done() || freeSlots_ > 0; });
  if (ctx.Done()) return false;
  --freeSlots_;
  return true;
}

void SemaphoreGroup::Done(bool acquired) {
  std::lock_guard l(mu_);
  --members_;
  if (acquired) ++freeSlots_;
  cv_.notify_all();
}

void SemaphoreGroup::Wait() {
  std::unique_lock l(mu_);
  cv_.wait(l, [&] { return members_ <= 0; });
}

Result<void> SemaphoreGroup::Wait(const Context& ctx) {
  DoneRegistration reg = ctx.OnDone([this] {
    std::lock_guard l(mu_);
    cv_.notify_all();
  });
  std::unique_lock l(mu_);
  cv_.wait(l, [&] { return ctx.Done() || members_ <= 0; });
  // The count is tested first, so a finished group reports success even when the context has ended
  // too.
  if (members_ <= 0) return {};
  return Fail(*ctx.Err());
}

std::vector<std::string> SliceDiff(const std::vector<std::string>& x, const std::vector<std::string>& y) {
  std::unordered_set<std::string> drop(y.begin(), y.end());
  std::vector<std::string> out;
  for (const std::string& s : x) {
    if (!drop.contains(s)) out.push_back(s);
  }
  return out;
}

Result<bool> IsAdmin() {
  return geteuid() == 0;
}

}  // namespace vl::sysutil
