#include "platform/core/executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <thread>
#include <vector>

#include "platform/core/clock.h"
#include "platform/core/context.h"

namespace vl {
namespace {

using namespace std::chrono_literals;

TEST(StrandTest, HandlersRunOneAtATimeInPostOrderFromManyPosters) {
  WorkerPool pool(4);
  Strand strand(pool);
  constexpr int kPosters = 4, kEach = 2000;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::vector<int> last(kPosters, -1);  // touched only by the strand's handlers
  std::atomic<bool> outOfOrder{false};
  std::atomic<int> done{0};
  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p) {
    posters.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i) {
        strand.Post([&, p, i] {
          if (inside.fetch_add(1) != 0) overlapped = true;
          if (last[p] != i - 1) outOfOrder = true;
          last[p] = i;
          inside.fetch_sub(1);
          done.fetch_add(1);
        });
      }
    });
  }
  for (auto& t : posters) t.join();
  std::promise<void> flushed;
  strand.Post([&] { flushed.set_value(); });
  flushed.get_future().wait();
  EXPECT_EQ(done.load(), kPosters * kEach);
  EXPECT_FALSE(overlapped.load());
  EXPECT_FALSE(outOfOrder.load());
}

TEST(StrandTest, BusyStrandDoesNotStarveAnotherOnOneWorker) {
  WorkerPool pool(1);
  Strand busy(pool), other(pool);
  std::atomic<bool> stop{false};
  std::function<void()> spin = [&] {
    if (!stop) busy.Post(spin);
  };
  busy.Post(spin);
  std::promise<void> ran;
  other.Post([&] {
    stop = true;
    ran.set_value();
  });
  EXPECT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);
  busy.Close();
}

TEST(StrandTest, CloseWaitsForTheRunningHandlerAndDropsTheRest) {
  WorkerPool pool(2);
  auto strand = std::make_unique<Strand>(pool);
  std::latch entered(1);
  std::atomic<bool> release{false}, finished{false}, laterRan{false};
  strand->Post([&] {
    entered.count_down();
    while (!release) std::this_thread::yield();
    finished = true;
  });
  strand->Post([&] { laterRan = true; });
  entered.wait();
  std::thread closer([&] { strand->Close(); });
  // Close cannot return while the first handler runs.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(finished.load());
  release = true;
  closer.join();
  EXPECT_TRUE(finished.load());
  strand->Post([&] { laterRan = true; });
  strand.reset();
  pool.Stop();
  EXPECT_FALSE(laterRan.load());
}

TEST(StrandTest, CloseFromItsOwnHandlerDoesNotWait) {
  ManualExecutor ex;
  Strand strand(ex);
  bool second = false;
  strand.Post([&] { strand.Close(); });
  strand.Post([&] { second = true; });
  ex.RunUntilIdle();
  EXPECT_FALSE(second);
}

TEST(ManualExecutorTest, StrandTimersRunOnlyWhenTimeAndTheTestSaySo) {
  FakeClock clock;
  ManualExecutor ex;
  Strand strand(ex);
  std::vector<std::string> log;
  Timer a = clock.PostAfter(2s, strand, [&] { log.push_back("a"); });
  Timer b = clock.PostAfter(1s, strand, [&] {
    log.push_back("b");
    strand.Post([&] { log.push_back("b-follow-up"); });
  });
  clock.Advance(1500ms);
  EXPECT_TRUE(log.empty()) << "a due timer posts; it never runs on the clock's thread";
  ex.RunUntilIdle();
  EXPECT_EQ(log, (std::vector<std::string>{"b", "b-follow-up"}));

  // Due and already posted, then stopped on the strand: it never runs.
  clock.Advance(1s);
  EXPECT_TRUE(a.Stop());
  ex.RunUntilIdle();
  EXPECT_EQ(log.size(), 2u);
  EXPECT_FALSE(b.Stop()) << "b ran";
}

TEST(BlockingPoolTest, GrowsToItsLimitQueuesThenRefusesAndCounts) {
  BlockingPool pool({.maxThreads = 2, .maxQueued = 1});
  std::latch gate(1);
  std::atomic<int> ran{0};
  auto job = [&] {
    gate.wait();
    ran.fetch_add(1);
  };
  EXPECT_TRUE(pool.TryPost(job));
  EXPECT_TRUE(pool.TryPost(job));
  EXPECT_TRUE(pool.TryPost(job));  // waits in the queue
  EXPECT_FALSE(pool.TryPost(job));
  EXPECT_EQ(pool.Threads(), 2u);
  EXPECT_EQ(pool.Refused(), 1u);
  gate.count_down();
  pool.Stop();
  EXPECT_EQ(ran.load(), 3);
  EXPECT_FALSE(pool.TryPost(job));
}

TEST(BlockingPoolTest, IdleThreadsEndAndStartAgainOnDemand) {
  BlockingPool pool({.maxThreads = 3, .maxQueued = 4, .idleExit = 20ms});
  std::latch started(3), gate(1);
  std::atomic<int> ran{0};
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(pool.TryPost([&] {
      started.count_down();
      gate.wait();
      ran.fetch_add(1);
    }));
  }
  started.wait();
  EXPECT_EQ(pool.Threads(), 3u);
  gate.count_down();
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (pool.Threads() > 0 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  EXPECT_EQ(pool.Threads(), 0u) << "idle threads end";
  EXPECT_EQ(ran.load(), 3);

  std::promise<void> again;
  ASSERT_TRUE(pool.TryPost([&] { again.set_value(); }));
  EXPECT_EQ(again.get_future().wait_for(10s), std::future_status::ready);
  pool.Stop();
  EXPECT_EQ(pool.Threads(), 0u);
}

// The worker pool starts a thread only when no idle one can take a
// handler, never more than its bound, and lets idle ones end.
TEST(WorkerPoolTest, StartsThreadsOnDemandUpToItsBoundAndIdleOnesEnd) {
  {
    WorkerPool one(20, 20ms);
    EXPECT_EQ(one.Threads(), 0u) << "a pool nobody posted to holds no thread";
    for (int i = 0; i < 20; ++i) {
      std::promise<void> ran;
      one.Post([&] { ran.set_value(); });
      ran.get_future().wait();
    }
    // (A post may come while the thread that ran the last handler has not
    // yet gone back to waiting, so another one may start; on a loaded
    // machine the threads before it may be late too. Twenty handlers, one
    // at a time, still never need half the bound.)
    EXPECT_LE(one.Threads(), 10u) << "a thread per handler";
  }

  WorkerPool pool(4, 20ms);

  std::latch started(4), gate(1);
  std::atomic<int> ran{0};
  for (int i = 0; i < 8; ++i) {
    pool.Post([&, i] {
      if (i < 4) started.count_down();
      gate.wait();
      ran.fetch_add(1);
    });
  }
  started.wait();
  EXPECT_EQ(pool.Threads(), 4u) << "handlers that wait for a thread queue beyond the bound";
  gate.count_down();
  const auto until = std::chrono::steady_clock::now() + 10s;
  while ((pool.Threads() > 0 || ran.load() < 8) && std::chrono::steady_clock::now() < until) {
    std::this_thread::yield();
  }
  EXPECT_EQ(ran.load(), 8);
  EXPECT_EQ(pool.Threads(), 0u) << "idle threads end";

  std::promise<void> again;
  pool.Post([&] { again.set_value(); });
  EXPECT_EQ(again.get_future().wait_for(10s), std::future_status::ready);
  pool.Stop();
  EXPECT_EQ(pool.Threads(), 0u);
}

// Work that trickles in, slower than the threads could take it, wakes the
// thread that went idle last: the rest reach their idle limit and end,
// where waking the longest idle one would keep every thread alive.
TEST(WorkerPoolTest, ATrickleOfWorkKeepsOneThreadAndLetsTheOthersEnd) {
  WorkerPool pool(4, 300ms);
  std::latch started(4), gate(1);
  for (int i = 0; i < 4; ++i) {
    pool.Post([&] {
      started.count_down();
      gate.wait();
    });
  }
  started.wait();
  ASSERT_EQ(pool.Threads(), 4u);
  gate.count_down();
  // A handler every 20 ms: each of the four would be woken well within its
  // idle limit if the wakes went round.
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (pool.Threads() > 1 && std::chrono::steady_clock::now() < until) {
    std::promise<void> ran;
    pool.Post([&] { ran.set_value(); });
    ran.get_future().wait();
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_LE(pool.Threads(), 1u) << "idle threads kept alive by a trickle of work";
  pool.Stop();
}

TEST(BlockingPoolTest, RunBlockingReturnsTheResultOrTheContextErrorAtOnce) {
  BlockingPool roomy;
  auto ok = RunBlocking<int>(Context::Background(), roomy, [] { return Result<int>(7); });
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, 7);

  // A job that blocks past its caller's context: the caller gets the
  // context's error while the job goes on, and the full pool refuses more.
  BlockingPool pool({.maxThreads = 1, .maxQueued = 0});
  std::latch release(1);
  auto c = Context::WithCancel(Context::Background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(10ms);
    c.cancel();
  });
  auto r = RunBlocking<int>(c.ctx, pool, [&]() -> Result<int> {
    release.wait();
    return 1;
  });
  canceller.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrCanceled));
  auto full = RunBlocking<int>(Context::Background(), pool, [] { return Result<int>(2); });
  ASSERT_FALSE(full.has_value());
  EXPECT_TRUE(Is(full.error(), ErrPoolFull));
  release.count_down();
  pool.Stop();
}

}  // namespace
}  // namespace vl
