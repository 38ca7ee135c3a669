#include "platform/sysutil/sysutil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace vl::sysutil {
namespace {

using namespace std::chrono_literals;

// A clock whose wall time can be set independently of its monotonic time,
// standing in for an administrator changing the system clock.
class SettableClock final : public Clock {
 public:
  MonoTime mono{std::chrono::seconds(1000)};
  WallTime wall{std::chrono::seconds(1767225600)};
  MonoTime Now() override { return mono; }
  WallTime WallNow() override { return wall; }
  Timer AfterFunc(Duration, std::function<void()>) override { return Timer(); }
};

TEST(ProcessClock, IgnoresWallClockChangesAfterStart) {
  SettableClock clock;
  ProcessClock pc(clock);
  const Time start = pc.Now();
  EXPECT_EQ(start, 1767225600LL * 1'000'000'000);

  clock.mono += 5s;
  clock.wall += 5s - 1h;  // the wall clock is set back an hour
  EXPECT_EQ(pc.Since(start), Duration(5s));
  EXPECT_EQ(pc.Now() - std::chrono::duration_cast<Duration>(clock.wall.time_since_epoch()).count(),
            Duration(1h).count());
}

TEST(ProcessClock, ProcessWideClockMovesForward) {
  const Time a = Now();
  EXPECT_GE(Since(a).count(), 0);
  EXPECT_GE(Now(), a);
}

TEST(SliceDiff, KeepsOrderAndRepeats) {
  struct Case {
    std::vector<std::string> x, y, want;
  };
  const Case cases[] = {
      {{"a", "b", "a"}, {"b"}, {"a", "a"}},
      {{"a", "b"}, {}, {"a", "b"}},
      {{}, {"a"}, {}},
      {{"c", "b", "a"}, {"a", "b", "c"}, {}},
      {{"c", "d", "b"}, {"x", "b"}, {"c", "d"}},
  };
  for (const auto& c : cases) EXPECT_EQ(SliceDiff(c.x, c.y), c.want);
}

TEST(Switches, DefaultTrue) {
  EXPECT_TRUE(ReturnBoolWithDefaultTrue(std::nullopt));
  EXPECT_FALSE(ReturnBoolWithDefaultTrue(False()));
  EXPECT_TRUE(ReturnBoolWithDefaultTrue(True()));
}

// Runs group.Add(ctx) on its own thread.
struct PendingAdd {
  PendingAdd(SemaphoreGroup& g, const Context& ctx)
      : thread([&g, ctx, this] {
          acquired = g.Add(ctx);
          returned = true;
        }) {}
  // Gives a wrong Add the chance to return early; a correct one never
  // depends on this wait.
  bool StillWaiting() {
    std::this_thread::sleep_for(20ms);
    return !returned;
  }
  bool Result() {
    thread.join();
    return acquired;
  }
  std::atomic<bool> acquired{false};
  std::atomic<bool> returned{false};
  std::thread thread;
};

TEST(SemaphoreGroup, ThirdAddWaitsForADone) {
  SemaphoreGroup g(2);
  const Context bg = Context::Background();
  ASSERT_TRUE(g.Add(bg));
  ASSERT_TRUE(g.Add(bg));

  PendingAdd third(g, bg);
  EXPECT_TRUE(third.StillWaiting());
  g.Done(true);
  EXPECT_TRUE(third.Result());

  g.Done(true);
  g.Done(true);
  g.Wait();
}

TEST(SemaphoreGroup, CancelledAddReturnsWithoutASlot) {
  SemaphoreGroup g(2);
  const Context bg = Context::Background();
  ASSERT_TRUE(g.Add(bg));
  ASSERT_TRUE(g.Add(bg));

  auto [ctx, cancel] = Context::WithCancel(bg);
  PendingAdd third(g, ctx);
  EXPECT_TRUE(third.StillWaiting());
  cancel();
  EXPECT_FALSE(third.Result());

  // Already ended: returns at once, even with a slot free.
  g.Done(true);
  EXPECT_FALSE(g.Add(ctx));
  g.Done(false);
  g.Done(false);  // the third member
  g.Done(true);
  g.Wait();
}

TEST(SemaphoreGroup, DoneAfterAGaveUpAddFreesNoOtherSlot) {
  SemaphoreGroup g(2);
  const Context bg = Context::Background();
  ASSERT_TRUE(g.Add(bg));
  ASSERT_TRUE(g.Add(bg));

  auto [ended, cancel] = Context::WithCancel(bg);
  cancel();
  const bool gaveUp = g.Add(ended);
  EXPECT_FALSE(gaveUp);
  // The member that gave up is still counted until its Done.
  EXPECT_FALSE(g.Wait(ended).has_value());
  g.Done(gaveUp);

  // Both slots are still held by the first two members.
  PendingAdd fourth(g, bg);
  EXPECT_TRUE(fourth.StillWaiting());
  g.Done(true);
  EXPECT_TRUE(fourth.Result());

  g.Done(true);
  g.Done(true);
  EXPECT_TRUE(g.Wait(ended).has_value());
}

}  // namespace
}  // namespace vl::sysutil
