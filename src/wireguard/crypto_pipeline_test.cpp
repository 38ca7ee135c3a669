// The in-order ring and its workers against the obvious model: whatever
// order the workers finish in, and whoever delivers, every element comes
// out once, in publication order.
#include "wireguard/crypto_pipeline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>

namespace vl::wireguard {
namespace {

struct Item {
  uint64_t seq = 0;
  uint32_t work = 0;
  uint64_t result = 0;
};

// Busy work of a chosen length, so that finishing order varies.
void process(Item& it) {
  uint64_t x = it.seq;
  for (uint32_t i = 0; i < it.work; ++i) x = x * 6364136223846793005ull + 1442695040888963407ull;
  it.result = x;
}

TEST(InOrderRing, DeliversInPublicationOrderWhateverTheFinishOrder) {
  struct Case {
    size_t workers, capacity, producers;
  };
  for (const Case& c : {Case{1, 1, 1}, Case{2, 2, 2}, Case{4, 16, 1}, Case{4, 4, 3}, Case{8, 8, 4}}) {
    SCOPED_TRACE(testing::Message() << c.workers << " workers, capacity " << c.capacity << ", " << c.producers
                                    << " producers");
    constexpr int kBatchesEach = 400;
    InOrderRing<Item> ring(c.capacity);
    CryptoWorkers pool;
    pool.Start(c.workers, [&](unsigned) {
      auto pos = ring.Claim();
      if (!pos) return false;
      process(ring.At(*pos));
      ring.Finish(*pos);
      return true;
    });
    std::mutex drainMu;  // whoever delivers holds it, as in the device
    std::vector<uint64_t> got;
    auto drain = [&] {
      while (Item* it = ring.PeekFinished(0)) {
        got.push_back(it->seq);
        ring.Pop(1);
      }
    };
    std::thread consumer([&] {
      while (ring.WaitFinished()) {
        std::lock_guard l(drainMu);
        drain();
      }
    });

    std::mutex pushMu;
    uint64_t next = 0;
    std::vector<std::thread> producers;
    for (size_t p = 0; p < c.producers; ++p) {
      producers.emplace_back([&, p] {
        std::mt19937 rng(static_cast<unsigned>(p + 1));
        for (int b = 0; b < kBatchesEach; ++b) {
          {
            std::lock_guard l(pushMu);
            BatchPublisher pub(ring, pool);
            // Batches on either side of the size that wakes workers.
            for (size_t n = 1 + rng() % (BatchPublisher<Item>::kInline + 2); n > 0; --n) {
              Item* it = pub.Reserve();
              ASSERT_NE(it, nullptr);
              it->seq = next++;
              it->work = rng() % 3000;
              pub.Publish();
            }
            pub.End();
          }
          // The producer's own part: what is unclaimed, and the delivery too
          // if nobody is at it.
          while (auto pos = ring.Claim()) {
            process(ring.At(*pos));
            ring.Finish(*pos, false);
          }
          if (drainMu.try_lock()) {
            drain();
            drainMu.unlock();
          }
          ring.WakeConsumerIfFinished();
        }
      });
    }
    for (auto& t : producers) t.join();
    pool.Stop();
    ring.Stop();
    consumer.join();
    ASSERT_EQ(got.size(), next);
    for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], i);
    EXPECT_TRUE(ring.Empty());
  }
}

// Threads start with the signals that find none asleep, never more than
// asked for, and end once idle; a signal racing with the last one's end
// still gets its work done.
TEST(CryptoWorkers, StartOnDemandAndEndWhenIdle) {
  using namespace std::chrono_literals;
  constexpr size_t kMax = 3;
  std::atomic<int> queued{0};
  std::atomic<uint64_t> done{0};
  CryptoWorkers pool;
  pool.Start(
      kMax,
      [&](unsigned) {
        int q = queued.load();
        while (q > 0 && !queued.compare_exchange_weak(q, q - 1)) {
        }
        if (q <= 0) return false;
        done.fetch_add(1);
        return true;
      },
      1ms);
  EXPECT_EQ(pool.Threads(), 0u);

  // Work for one or two at a time, around the moment the idle ones leave:
  // every item is taken, with no other signal to rescue a lost one.
  auto waitFor = [](auto cond) {
    const auto limit = std::chrono::steady_clock::now() + 60s;  // generous: a loaded machine
    while (!cond() && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
    return cond();
  };
  for (uint64_t i = 1; i <= 300; ++i) {
    queued.fetch_add(1);
    pool.Signal();
    ASSERT_TRUE(waitFor([&] { return done.load() == i; })) << "item " << i << " was never taken";
    EXPECT_LE(pool.Threads(), kMax);
    if (i % 50 == 0) {
      ASSERT_TRUE(waitFor([&] { return pool.Threads() == 0; })) << "idle threads stayed";
    }
  }

  // Signals in a burst start no more than asked for.
  queued.fetch_add(100000);
  for (int i = 0; i < 50; ++i) pool.Signal();
  EXPECT_LE(pool.Threads(), kMax);
  ASSERT_TRUE(waitFor([&] { return queued.load() == 0; }));
  pool.Stop();
  EXPECT_EQ(pool.Threads(), 0u);
}

TEST(InOrderRing, StopReleasesAProducerWaitingOnAFullRing) {
  InOrderRing<Item> ring(1);
  ASSERT_NE(ring.Reserve(), nullptr);
  ring.Publish();
  std::atomic<bool> released{false};
  std::thread producer([&] {
    EXPECT_EQ(ring.Reserve(), nullptr);
    released = true;
  });
  ring.Stop();
  producer.join();
  EXPECT_TRUE(released);
  // Nothing finished: the consumer is told to end rather than wait.
  EXPECT_FALSE(ring.WaitFinished());
}

}  // namespace
}  // namespace vl::wireguard
