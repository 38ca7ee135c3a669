#include "wireguard/buffer_pool.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

namespace vl::wireguard {
namespace {

// Whether the page holding `p` is mapped in this process.
bool mapped(const void* p) {
  const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  unsigned char vec = 0;
  void* start = reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(p) & ~(page - 1));
  if (mincore(start, page, &vec) == 0) return true;
  EXPECT_EQ(errno, ENOMEM);
  return false;
}

// Buffers of every size in use (a tunnel's, a relay link's, a relayed
// packet's, and one of more than a slab) are apart, whole, and reused.
TEST(BufferPool, BuffersApartWholeAndReused) {
  for (size_t size : {size_t{1}, size_t{1500}, size_t{8820}, size_t{65631}, BufferPool::kSlabBytes + 100}) {
    SCOPED_TRACE(size);
    BufferPool pool(size);
    const size_t n = 40;
    std::vector<PooledBuffer> held;
    for (size_t i = 0; i < n; ++i) {
      held.push_back(pool.Get());
      ASSERT_TRUE(held.back());
      ASSERT_EQ(held.back().span().size(), size);
      std::memset(held.back().data(), static_cast<int>(i), size);
    }
    for (size_t i = 0; i < n; ++i) {
      const auto s = held[i].span();
      ASSERT_TRUE(std::all_of(s.begin(), s.end(), [&](uint8_t b) { return b == static_cast<uint8_t>(i); })) << i;
    }
    std::vector<uint8_t*> ptrs;
    for (auto& b : held) ptrs.push_back(b.data());
    std::sort(ptrs.begin(), ptrs.end());
    for (size_t i = 1; i < n; ++i) ASSERT_GE(static_cast<size_t>(ptrs[i] - ptrs[i - 1]), size);
    const size_t made = pool.Made();
    EXPECT_GE(made, n);
    // Given back and taken again: no new buffers.
    held.clear();
    for (size_t i = 0; i < n; ++i) held.push_back(pool.Get());
    EXPECT_EQ(pool.Made(), made);
    std::vector<uint8_t*> again;
    for (auto& b : held) again.push_back(b.data());
    std::sort(again.begin(), again.end());
    EXPECT_EQ(again, ptrs);
  }
}

// The memory of a pool that goes is the system's again at once, wherever
// its buffers were written: a tunnel's stop must not leave its tens of
// megabytes with the process.
TEST(BufferPool, MemoryGoesBackWhenThePoolGoes) {
  std::vector<const void*> seen;
  {
    BufferPool pool(65631);
    std::vector<PooledBuffer> held;
    for (int i = 0; i < 64; ++i) {
      held.push_back(pool.Get());
      std::memset(held.back().data(), 0x5a, held.back().span().size());
      seen.push_back(held.back().data());
      seen.push_back(held.back().data() + held.back().span().size() - 1);
    }
    for (const void* p : seen) ASSERT_TRUE(mapped(p));
  }
  for (const void* p : seen) EXPECT_FALSE(mapped(p)) << p;
}

// Threads taking and giving back buffers at once each hold their own.
TEST(BufferPool, ThreadsHoldTheirOwn) {
  BufferPool pool(2048);
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 200; ++round) {
        std::vector<PooledBuffer> held;
        for (int i = 0; i < 1 + (round % 50); ++i) {
          held.push_back(pool.Get());
          std::memset(held.back().data(), t, 2048);
        }
        for (auto& b : held)
          if (b.data()[0] != t || b.data()[2047] != t) bad++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_LE(pool.Made(), size_t{4 * 50 + BufferPool::kSlabBytes / 2048});
}

#if defined(__SANITIZE_ADDRESS__)
// The slabs are not the sanitizer's heap: a write past a buffer, and a
// write to a buffer given back, are still caught.
TEST(BufferPoolDeathTest, SanitizerSeesOverrunsAndUseAfterRelease) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        BufferPool pool(1500);
        PooledBuffer b = pool.Get();
        volatile uint8_t* p = b.data();
        p[1500] = 1;
      },
      "use-after-poison");
  EXPECT_DEATH(
      {
        BufferPool pool(1500);
        uint8_t* raw;
        {
          PooledBuffer b = pool.Get();
          raw = b.data();
        }
        volatile uint8_t* p = raw;
        p[0] = 1;
      },
      "use-after-poison");
}
#endif

}  // namespace
}  // namespace vl::wireguard
