#include "platform/heap/heap.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <stdio.h>
#include <unistd.h>

#include <fstream>
#include <latch>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

namespace vl::heap {
namespace {

using namespace std::chrono_literals;

// The allocator's arenas now: malloc_info writes one <heap nr="..."> element per arena.
size_t arenas() {
  char* buf = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&buf, &len);
  if (f == nullptr) return 0;
  const bool ok = malloc_info(0, f) == 0;
  fclose(f);
  size_t n = 0;
  const std::string_view xml(buf, len);
  for (size_t at = xml.find("<heap nr="); ok && at != std::string_view::npos; at = xml.find("<heap nr=", at + 1)) ++n;
  free(buf);
  return n;
}

size_t residentBytes() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// A large block freed leaves the next one of its size in a mapping of its
// own, not in an arena; left to itself the allocator would raise its
// threshold to the freed block's size. An arena with room enough serves
// any block: so this runs first, while the main arena holds little.
TEST(HeapTest, LargeBlocksStayInTheirOwnMappings) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator stands in for the C library's";
#endif
  ASSERT_TRUE(KeepLargeBlocksMapped());
  for (const size_t size : {size_t{512} << 10, size_t{512} << 10, size_t{4} << 20, size_t{512} << 10}) {
    const size_t before = mallinfo2().hblks;
    auto* p = static_cast<volatile char*>(malloc(size));
    ASSERT_NE(p, nullptr);
    p[0] = 1;
    EXPECT_EQ(mallinfo2().hblks, before + 1) << size << " bytes";
    free(const_cast<char*>(p));
  }
  EXPECT_FALSE(KeepLargeBlocksMapped(0));
}

// Threads that allocate at once, as the agent's do, and free all but one
// block in 64: the live blocks keep each arena from shrinking at its top, so
// what was freed stays resident until a trim. Runs before any test that makes
// a thread, so that no thread made an arena before the cap.
TEST(HeapTest, CappedArenasGiveFreedMemoryBackOnATrim) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator stands in for the C library's";
#endif
  constexpr int kCap = 2;
  constexpr int kThreads = 8;
  constexpr size_t kBlock = 1024;
  constexpr size_t kBlocks = 8192;  // 8 MB a thread
  ASSERT_TRUE(CapArenas(kCap));
  std::vector<std::vector<std::unique_ptr<char[]>>> kept(kThreads);
  std::latch allocating(kThreads), allocated(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      allocating.arrive_and_wait();
      std::vector<std::unique_ptr<char[]>> blocks;
      for (size_t b = 0; b < kBlocks; ++b) {
        blocks.emplace_back(new char[kBlock]);
        blocks.back()[0] = 1;  // touched, so resident
      }
      // All held at once, so that none reuses what another freed.
      allocated.arrive_and_wait();
      for (size_t b = 0; b < kBlocks; b += 64) kept[i].push_back(std::move(blocks[b]));
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_LE(arenas(), static_cast<size_t>(kCap));

  const size_t freed = kThreads * kBlocks * kBlock * 63 / 64;
  const size_t before = residentBytes();
  Trim();
  const size_t after = residentBytes();
  EXPECT_LT(after + freed / 2, before) << "resident " << before << " -> " << after << " bytes";
}

// The trimmer trims once a period, on its strand, and never after it is
// gone, even when a trim was due and posted.
TEST(TrimmerTest, TrimsEachPeriodUntilDestroyed) {
  FakeClock clock;
  ManualExecutor ex;
  int trims = 0;
  {
    Trimmer trimmer(clock, ex, 60s, [&] { ++trims; });
    for (int i = 1; i <= 3; ++i) {
      clock.Advance(59s);
      ex.RunUntilIdle();
      EXPECT_EQ(trims, i - 1);
      clock.Advance(1s);
      ex.RunUntilIdle();
      EXPECT_EQ(trims, i);
    }
    clock.Advance(60s);
  }
  ex.RunUntilIdle();
  clock.Advance(120s);
  ex.RunUntilIdle();
  EXPECT_EQ(trims, 3);
}

}  // namespace
}  // namespace vl::heap
