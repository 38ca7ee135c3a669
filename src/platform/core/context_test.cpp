/*
 * Exercises cancellation, deadlines, callbacks and waiting on Context, along with the timers of
 * FakeClock and SystemClock. Tests on the fake clock move time by hand with Advance, so a duration
 * such as an hour costs no real time. Tests that need real threads or SystemClock wait on futures,
 * joins or a destructor instead of sleeping.
 */
#include "platform/core/context.h"

#include <gtest/gtest.h>

#include <future>

#include <atomic>
#include <thread>

#include "platform/core/thread.h"

namespace vl {
namespace {

using namespace std::chrono_literals;

TEST(Context, ParentCancelReachesGrandchild) {
  auto parent = Context::WithCancel(Context::Background());
  auto child = Context::WithCancel(parent.ctx);
  // The value node cannot be cancelled itself, so grandchild registers with child, the nearest
  // ancestor that can, and the cancel travels parent, child, grandchild.
  Context valued = Context::WithValue(child.ctx, "k", std::string("v"));
  auto grandchild = Context::WithCancel(valued);
  EXPECT_FALSE(grandchild.ctx.Done());
  parent.cancel();
  EXPECT_TRUE(child.ctx.Done());
  EXPECT_TRUE(grandchild.ctx.Done());
  ASSERT_TRUE(grandchild.ctx.Err());
  EXPECT_TRUE(Is(*grandchild.ctx.Err(), ErrCanceled));
  EXPECT_EQ(*grandchild.ctx.ValueAs<std::string>("k"), "v");
}

TEST(Context, ChildCancelLeavesParentRunning) {
  auto parent = Context::WithCancel(Context::Background());
  auto child = Context::WithCancel(parent.ctx);
  child.cancel();
  EXPECT_TRUE(child.ctx.Done());
  EXPECT_FALSE(parent.ctx.Done());
}

TEST(Context, DeadlineFiresOnFakeClock) {
  FakeClock clock;
  auto d = Context::WithTimeout(Context::Background(), clock, 5s);
  auto child = Context::WithCancel(d.ctx);
  clock.Advance(4s);
  EXPECT_FALSE(child.ctx.Done());
  // 4s plus 1s reaches the 5s deadline exactly, which already counts as passed.
  clock.Advance(1s);
  ASSERT_TRUE(child.ctx.Err());
  EXPECT_TRUE(Is(*child.ctx.Err(), ErrDeadlineExceeded));
  // child has no deadline of its own; Deadline finds d's by walking up.
  EXPECT_EQ(*child.ctx.Deadline(), *d.ctx.Deadline());
}

TEST(Context, OnDoneOnEndedContextRunsOnceAtOnce) {
  auto c = Context::WithCancel(Context::Background());
  c.cancel();
  int runs = 0;
  auto reg = c.ctx.OnDone([&] { ++runs; });
  EXPECT_EQ(runs, 1);
  c.cancel();
  EXPECT_EQ(runs, 1);
}

TEST(Context, ReleasedRegistrationNeverRuns) {
  auto c = Context::WithCancel(Context::Background());
  int runs = 0;
  {
    auto reg = c.ctx.OnDone([&] { ++runs; });
  }
  auto kept = c.ctx.OnDone([&] { runs += 10; });
  c.cancel();
  // Only the kept callback adds its 10; had the released one run too, the sum would be 11.
  EXPECT_EQ(runs, 10);
}

TEST(Context, WaitForReturnsContextErrorWhenCancelled) {
  FakeClock clock;
  auto c = Context::WithCancel(Context::Background());
  std::thread t([&] {
    clock.AwaitPending(1);
    c.cancel();
  });
  // Nothing advances this clock, so the hour cannot run out and only the cancel can end the wait.
  auto r = c.ctx.WaitFor(clock, 1h);
  t.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrCanceled));
}

TEST(Context, WaitForEndsWhenClockAdvances) {
  FakeClock clock;
  std::thread t([&] {
    clock.AwaitPending(1);
    clock.Advance(10s);
  });
  EXPECT_TRUE(Context::Background().WaitFor(clock, 10s));
  t.join();
}

TEST(Context, ThreadStopsWithItsContext) {
  std::atomic<bool> ended{false};
  {
    Thread th("vl-test", Context::Background(), [&](const Context& ctx) {
      ctx.Wait();
      ended = true;
    });
  }
  // Nothing cancels the thread explicitly: leaving the scope above must end its context and let it
  // finish before this check.
  EXPECT_TRUE(ended);
}

TEST(Clock, FakeTimersRunInDeadlineOrder) {
  FakeClock clock;
  std::vector<int> order;
  Timer a = clock.AfterFunc(3s, [&] { order.push_back(3); });
  Timer b = clock.AfterFunc(1s, [&] { order.push_back(1); });
  Timer c = clock.AfterFunc(2s, [&] { order.push_back(2); });
  EXPECT_TRUE(c.Stop());
  clock.Advance(5s);
  // The 3s timer was made first but runs last, and the stopped 2s timer leaves no entry.
  EXPECT_EQ(order, (std::vector<int>{1, 3}));
}

TEST(Clock, SystemTimerRuns) {
  std::promise<void> fired;
  Timer t = SystemClock::Get().AfterFunc(1ms, [&] { fired.set_value(); });
  EXPECT_EQ(fired.get_future().wait_for(10s), std::future_status::ready);
}

// The timer thread only hands callbacks on: one that blocks holds back
// neither later timers nor a Stop of a timer that is due but not yet run.
TEST(Clock, BlockingCallbackHoldsNoOtherTimerBack) {
  std::promise<void> release, entered, later;
  std::shared_future<void> released = release.get_future().share();
  Timer slow = SystemClock::Get().AfterFunc(1ms, [&, released] {
    entered.set_value();
    released.wait();
  });
  ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready);
  Timer next = SystemClock::Get().AfterFunc(1ms, [&] { later.set_value(); });
  // Kept in a variable rather than asserted, since an early return here would skip the set_value
  // that the slow callback waits for.
  const bool ranMeanwhile = later.get_future().wait_for(10s) == std::future_status::ready;
  release.set_value();
  EXPECT_TRUE(ranMeanwhile) << "a later timer waited behind a blocked callback";
  slow.Stop();
}

}  // namespace
}  // namespace vl
