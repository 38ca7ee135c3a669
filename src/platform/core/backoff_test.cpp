#include "platform/core/backoff.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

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

}  // namespace
}  // namespace vl
