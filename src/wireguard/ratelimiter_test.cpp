#include "wireguard/ratelimiter.h"

#include <gtest/gtest.h>

namespace vl::wireguard {
namespace {

using namespace std::chrono_literals;

TEST(RateLimiterTest, BurstThenTwentyPerSecondPerAddress) {
  RateLimiter r;
  MonoTime t{};
  const uint8_t a[4] = {192, 0, 2, 1}, b[4] = {192, 0, 2, 2};
  const uint8_t a6[16] = {192, 0, 2, 1};  // same leading bytes, other family
  int allowed = 0;
  for (int i = 0; i < 10; ++i) allowed += r.Allow(a, 4, t);
  EXPECT_EQ(allowed, 4);  // the first packet and three more of the burst
  EXPECT_TRUE(r.Allow(b, 4, t));
  EXPECT_TRUE(r.Allow(a6, 16, t));
  // Over one second, about 20 more for `a`.
  allowed = 0;
  for (int i = 1; i <= 100; ++i) allowed += r.Allow(a, 4, t + i * 10ms);
  EXPECT_GE(allowed, 19);
  EXPECT_LE(allowed, 21);
  // Idle entries are forgotten.
  EXPECT_TRUE(r.Allow(b, 4, t + 5s));
  EXPECT_EQ(r.Size(), 1u);
}

}  // namespace
}  // namespace vl::wireguard
