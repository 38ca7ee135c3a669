/*
 * Checks the replay filter against a fixed table of window edges and against a model that
 * remembers each accepted counter.
 */
#include "wireguard/replay.h"

#include <gtest/gtest.h>

#include <random>
#include <set>

namespace vl::wireguard {
namespace {

// Stays far enough below the maximum that kLimit + 1 in the table does not wrap.
constexpr uint64_t kLimit = UINT64_MAX - (1ull << 13) - 1;
constexpr uint64_t W = ReplayFilter::kWindowSize;

TEST(ReplayFilterTest, Table) {
  // Sequence from the classic window cases: each step is (counter, accepted).
  struct Step {
    uint64_t counter;
    bool ok;
  } steps[] = {
      {0, true},          {1, true},          {1, false},         {9, true},
      {8, true},          {7, true},          {7, false},         {W, true},
      {W - 1, true},      {W - 1, false},     {W + 1, true},      {1, false},
      {2, true},          {W + 2, true},      {2, false},         {W + 3, true},
      {3, true},          {2, false},         {2 * W, true},      {W, false},         {W + 1, false},
      {3 * W + 1, true},  {2 * W + 1, true},  {2 * W + 1, false}, {2 * W, false},
      {kLimit - 1, true}, {kLimit, false},    {kLimit + 1, false}, {kLimit - 1 - W, true},
      {kLimit - 2 - W, false},
  };
  // One filter takes all steps, so order matters: after 2 * W, W is still inside the window but
  // was marked earlier.
  ReplayFilter f;
  for (const auto& s : steps) EXPECT_EQ(f.ValidateCounter(s.counter, kLimit), s.ok) << s.counter;
}

TEST(ReplayFilterTest, RandomAgainstModel) {
  std::mt19937_64 rng(7);
  ReplayFilter f;
  std::set<uint64_t> seen;
  uint64_t highest = 0;
  bool any = false;
  uint64_t base = 0;
  for (int i = 0; i < 200000; ++i) {
    // Rare jumps of up to nearly four windows also exercise the clearing of the whole ring. The
    // counters stay far below kLimit, so the model leaves the limit out.
    if (rng() % 1000 == 0) base += rng() % (4 * W);
    uint64_t c = base + rng() % (W + 300);
    bool want = !seen.count(c) && (!any || c > highest || highest - c <= W);
    EXPECT_EQ(f.ValidateCounter(c, kLimit), want) << c;
    if (want) {
      seen.insert(c);
      if (!any || c > highest) highest = c;
      any = true;
    }
  }
}

}  // namespace
}  // namespace vl::wireguard
