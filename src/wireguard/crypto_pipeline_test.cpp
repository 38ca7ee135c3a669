// The in-order ring and its workers against the obvious model: whatever
// order the workers finish in, and whoever delivers, every element comes
// out once, in publication order.
#include "wireguard/crypto_pipeline.h"

#include <gtest/gtest.h>

#include <random>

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
          bool alone;
          {
            std::lock_guard l(pushMu);
            BatchPublisher pub(ring, pool);
            for (uint32_t n = 1 + rng() % 5; n > 0; --n) {
              Item* it = pub.Reserve();
              ASSERT_NE(it, nullptr);
              it->seq = next++;
              it->work = rng() % 3000;
              pub.Publish();
            }
            pub.End();
            alone = !pub.Signalled();
          }
          // The producer's own part: what is unclaimed, and when no worker
          // was woken the delivery too if nobody is at it.
          while (auto pos = ring.Claim()) {
            process(ring.At(*pos));
            ring.Finish(*pos, false);
          }
          if (alone && drainMu.try_lock()) {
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
