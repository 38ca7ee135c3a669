#include "platform/core/backoff.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/testing/awaited_executor.h"

namespace vl {
namespace {

using namespace std::chrono_literals;

class FixedRand : public Rand {
 public:
  explicit FixedRand(double v) : Rand(1), v_(v) {}
  double Float64() override { return v_; }

 private:
  double v_;
};

TEST(Backoff, WaitsFollowTheRandomDrawExactly) {
  const double justBelowOne = std::nextafter(1.0, 0.0);
  struct Case {
    double draw;
    double scale;  // wait = scale * interval
  };
  for (const BackoffProfile& p : {backoff::kDial, backoff::kStream, backoff::kOuterConnectLoop}) {
    for (Case c : {Case{0.0, 1 - p.randomization}, Case{0.5, 1.0}, Case{justBelowOne, 1 + p.randomization}}) {
      FakeClock clock;
      FixedRand rand(c.draw);
      ExponentialBackoff b(p, clock, rand);
      Duration interval = p.firstWait;
      for (int i = 0; i < 12; ++i) {
        auto w = b.NextWait();
        if (!w) break;  // the give-up rule is tested below
        EXPECT_EQ(w->count(), static_cast<int64_t>(c.scale * static_cast<double>(interval.count())))
            << "draw " << c.draw << " step " << i;
        const double grown = static_cast<double>(interval.count()) * p.factor;
        interval = grown >= static_cast<double>(p.largestWait.count()) ? p.largestWait
                                                                       : Duration(static_cast<int64_t>(grown));
      }
    }
  }
}

TEST(Backoff, CapWithFullRandomizationReachesTwiceTheLargestWait) {
  FakeClock clock;
  FixedRand rand(std::nextafter(1.0, 0.0));
  ExponentialBackoff b(backoff::kInnerConnectLoop, clock, rand);
  Duration last{};
  for (int i = 0; i < 20; ++i) last = *b.NextWait();
  EXPECT_EQ(last, 30s);
}

TEST(Backoff, GivesUpWhenElapsedPlusNextWaitPassesTheLimit) {
  FakeClock clock;
  FixedRand rand(0.5);
  ExponentialBackoff b(backoff::kDial, clock, rand);  // 500ms * 1.5^n, give up after 10s
  Duration spent{};
  int tries = 0;
  while (auto w = b.NextWait()) {
    spent += *w;
    clock.Advance(*w);
    ++tries;
  }
  // 0.5 + 0.75 + 1.125 + 1.6875 + 2.53125 = 6.59375s; the next 3.796875s would pass 10s.
  EXPECT_EQ(tries, 5);
  EXPECT_LE(spent, 10s);
}

TEST(Backoff, RetryStopsAtOnceOnPermanentErrorAndStripsTheMark) {
  FakeClock clock;
  ExponentialBackoff b(backoff::kDial, clock);
  const Error cause = Error::Sentinel("rejected");
  int calls = 0;
  auto r = Retry(Context::Background(), b, [&]() -> Result<void> {
    ++calls;
    return Fail(Wrap("login", Permanent(cause)));
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(r.error().Message(), "rejected");
  EXPECT_TRUE(Is(r.error(), cause));
  EXPECT_FALSE(IsPermanent(r.error()));
}

TEST(Backoff, RetryRetriesUntilSuccessOnTheClock) {
  FakeClock clock;
  FixedRand rand(0.5);
  ExponentialBackoff b(backoff::kDial, clock, rand);
  int calls = 0;
  std::vector<Duration> waits;
  std::thread driver([&] {
    for (Duration d : {Duration(500ms), Duration(750ms)}) {
      clock.AwaitPending(1);
      clock.Advance(d);
    }
  });
  auto r = RetryValue<int>(
      Context::Background(), b,
      [&]() -> Result<int> {
        if (++calls < 3) return Fail("not yet");
        return 42;
      },
      [&](const Error&, Duration d) { waits.push_back(d); });
  driver.join();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 42);
  EXPECT_EQ(waits, (std::vector<Duration>{500ms, 750ms}));
}

TEST(Backoff, RetryEndsWithTheContextError) {
  FakeClock clock;
  ExponentialBackoff b(backoff::kStream, clock);
  auto c = Context::WithCancel(Context::Background());
  std::thread t([&] {
    clock.AwaitPending(1);
    c.cancel();
  });
  auto r = Retry(c.ctx, b, []() -> Result<void> { return Fail("down"); });
  t.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrCanceled));
}

// The loop holds no thread between tries: each wait is a timer of the
// clock, the outcome comes to the owner, and the end of the context during
// a wait ends the loop at once, with the clock standing still. A loop its
// starter let go lives on through its waits the same, until it ends.
TEST(Backoff, RetryLoopWaitsOnTimersAndEndsAtOnceWhenCancelled) {
  for (const bool letGo : {false, true}) {
    SCOPED_TRACE(letGo ? "let go" : "held");
    FakeClock clock;
    AwaitedExecutor owner;
    std::atomic<int> tries{0};
    auto c = Context::WithCancel(Context::Background());
    std::optional<Result<void>> outcome;
    auto loop = RetryLoop::Start(
        c.ctx, {1s, 2.0, 10s, std::nullopt, 0.0}, clock,
        [&](const Context&, ExponentialBackoff&, RetryLoop::Finished finished) {
          ++tries;
          finished(Fail("down"));
        },
        owner, [&](Result<void> r) { outcome = r; });
    const std::weak_ptr<RetryLoop> weak = loop;
    if (letGo) loop.reset();
    ASSERT_TRUE(clock.AwaitPending(1));
    EXPECT_EQ(tries.load(), 1);
    clock.Advance(999ms);
    EXPECT_EQ(tries.load(), 1) << "tried before the wait was over";
    clock.Advance(1ms);
    ASSERT_TRUE(clock.AwaitPending(1));  // the second wait, 2 s
    EXPECT_EQ(tries.load(), 2);

    c.cancel();
    if (loop) loop->AwaitEnd();
    ASSERT_TRUE(owner.AwaitPending(1));
    owner.RunUntilIdle();
    ASSERT_TRUE(outcome.has_value());
    ASSERT_FALSE(*outcome);
    EXPECT_TRUE(Is(outcome->error(), ErrCanceled));
    EXPECT_EQ(clock.Pending(), 0u);
    EXPECT_EQ(tries.load(), 2);
    loop.reset();
    for (int i = 0; i < 1000 && !weak.expired(); ++i) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(weak.expired()) << "the loop still holds itself after its end";
  }
}

// Retry's rules: success ends the loop, a permanent error ends it unmarked,
// a back-off that gives up ends it with the last error.
TEST(Backoff, RetryLoopEndsAsRetryDoes) {
  struct Case {
    const char* name;
    std::vector<Result<void>> results;  // one per try
    std::optional<Duration> giveUpAfter;
    const char* wantErr;  // none: success
    int wantTries;
  };
  const std::vector<Case> cases = {
      {"success on the second try", {Fail("down"), Result<void>()}, std::nullopt, nullptr, 2},
      {"permanent", {Fail(Permanent(Error("refused")))}, std::nullopt, "refused", 1},
      {"gives up", {Fail("down"), Fail("still down")}, 1s, "still down", 2},
  };
  for (const auto& tc : cases) {
    FakeClock clock;
    AwaitedExecutor owner;
    std::atomic<int> tries{0};
    std::optional<Result<void>> outcome;
    auto loop = RetryLoop::Start(
        Context::Background(), {1s, 1.0, 1s, tc.giveUpAfter, 0.0}, clock,
        [&](const Context&, ExponentialBackoff&, RetryLoop::Finished finished) {
          finished(tc.results.at(static_cast<size_t>(tries++)));
        },
        owner, [&](Result<void> r) { outcome = r; });
    for (int wait = 1; wait < tc.wantTries; ++wait) {
      ASSERT_TRUE(clock.AwaitPending(1)) << tc.name;
      clock.Advance(1s);
    }
    loop->AwaitEnd();
    ASSERT_TRUE(owner.AwaitPending(1)) << tc.name;
    owner.RunUntilIdle();
    ASSERT_TRUE(outcome.has_value()) << tc.name;
    EXPECT_EQ(tries.load(), tc.wantTries) << tc.name;
    if (tc.wantErr == nullptr) {
      EXPECT_TRUE(*outcome) << tc.name;
    } else {
      ASSERT_FALSE(*outcome) << tc.name;
      EXPECT_EQ(outcome->error().Message(), tc.wantErr) << tc.name;
      EXPECT_FALSE(IsPermanent(outcome->error())) << tc.name;
    }
  }
}

// The registry ends every loop it started, waiting or trying, and returns
// only once each has posted its outcome; a loop that ended by itself is let
// go when the next one starts.
TEST(Backoff, RetryLoopsStopAllEndsEveryLoopAndPrunesEndedOnes) {
  FakeClock clock;
  AwaitedExecutor owner;
  RetryLoops loops;
  std::vector<std::string> outcomes;  // the owner's handlers run on this thread
  auto record = [&](std::string name) {
    return [&, name](Result<void> r) {
      outcomes.push_back(name + (r ? ": ok" : Is(r.error(), ErrCanceled) ? ": canceled" : ": " + r.error().Message()));
    };
  };
  const BackoffProfile profile{1s, 1.0, 1s, std::nullopt, 0.0};
  auto failing = [](const Context&, ExponentialBackoff&, RetryLoop::Finished finished) { finished(Fail("down")); };
  // A try that stays in flight until its context ends, as a stream does.
  std::vector<DoneRegistration> inFlight;
  std::mutex inFlightMu;
  auto hanging = [&](const Context& ctx, ExponentialBackoff&, RetryLoop::Finished finished) {
    std::lock_guard l(inFlightMu);
    inFlight.push_back(ctx.OnDone([finished, ctx] { finished(Fail(*ctx.Err())); }));
  };

  loops.Start(
      Context::Background(), profile, clock,
      [](const Context&, ExponentialBackoff&, RetryLoop::Finished finished) {
        finished(Fail(Permanent(Error("refused"))));
      },
      owner, record("permanent"));
  ASSERT_TRUE(owner.AwaitPending(1));
  loops.Start(Context::Background(), profile, clock, failing, owner, record("waiting"));
  ASSERT_TRUE(clock.AwaitPending(1));  // the waiting loop is in its wait
  // The first loop posted its outcome, so it has ended: this start lets it
  // go.
  loops.Start(Context::Background(), profile, clock, hanging, owner, record("trying"));
  EXPECT_EQ(loops.Held(), 2u) << "the loop that ended was kept";

  loops.StopAll();
  EXPECT_EQ(loops.Held(), 0u);
  EXPECT_EQ(owner.Pending(), 3u) << "StopAll returned before every loop posted its outcome";
  owner.RunUntilIdle();
  std::sort(outcomes.begin(), outcomes.end());
  EXPECT_EQ(outcomes, (std::vector<std::string>{"permanent: refused", "trying: canceled", "waiting: canceled"}));
  EXPECT_EQ(clock.Pending(), 0u);
}

}  // namespace
}  // namespace vl
