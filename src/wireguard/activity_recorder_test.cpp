/*
 * Drives the recorder with a fake clock whose monotonic and calendar times move separately, so
 * every expected time is exact. The first test follows one peer through registration, the 5 s
 * step, an endpoint move, calendar changes and removal, each stage building on the times left by
 * the one before. The second feeds single headers to the packet filter.
 */
#include "wireguard/activity_recorder.h"

#include <gtest/gtest.h>

#include <vector>

namespace vl::wireguard {
namespace {

using namespace std::chrono_literals;

TEST(ActivityRecorderTest, StepsOfFiveSecondsAndEndpointMoves) {
  FakeClock clock;
  std::vector<std::string> warnings;
  ActivityRecorder r(clock, [&](const AddrPort& ep) { warnings.push_back(ActivityRecorder::NoPeerWarning(ep)); });
  AddrPort ep1(*IPAddr::Parse("192.0.2.1"), 51820), ep2(*IPAddr::Parse("192.0.2.2"), 51820);
  const MonoTime start = clock.Now();

  r.UpsertAddress("k1", ep1);
  EXPECT_EQ(r.GetLastActivities().at("k1"), start);
  clock.Advance(4s);
  r.MarkSeen(ep1);  // under 5 s: unchanged
  EXPECT_EQ(r.GetLastActivities().at("k1"), start);
  clock.Advance(1s);
  // Exactly 5 s after the stored time, which is enough because the limit itself counts.
  r.MarkSeen(ep1);
  EXPECT_EQ(r.GetLastActivities().at("k1"), start + 5s);

  // A new endpoint keeps the time; the old one is no longer the peer's.
  clock.Advance(10s);
  r.UpsertAddress("k1", ep2);
  EXPECT_EQ(r.GetLastActivities().at("k1"), start + 5s);
  // The move dropped the old endpoint from the index, so this packet only produces a warning.
  r.MarkSeen(ep1);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], "activity: no peer registered for endpoint 192.0.2.1:51820");

  // A step of the calendar time (a time sync) moves no activity time.
  clock.StepWall(2h);
  // The monotonic clock has advanced 4 + 1 + 10 = 15 s by now, and the two calendar hours add
  // nothing.
  r.MarkSeen(ep2);
  EXPECT_EQ(r.GetLastActivities().at("k1"), start + 15s);
  clock.StepWall(-4h);
  clock.Advance(5s);
  r.MarkSeen(ep2);
  EXPECT_EQ(r.GetLastActivities().at("k1"), start + 20s);

  r.Remove("k1");
  EXPECT_TRUE(r.GetLastActivities().empty());
  // Removal clears the endpoint index as well as the key, hence a second warning.
  r.MarkSeen(ep2);
  EXPECT_EQ(warnings.size(), 2u);
}

TEST(ActivityRecorderTest, OnlyDataCounts) {
  // At 33 bytes the datagram is one byte longer than a keepalive, the shortest that counts.
  std::vector<uint8_t> d(33, 0);
  d[0] = 4;
  EXPECT_TRUE(ActivityRecorder::IsActivity(d.data(), 33));
  EXPECT_FALSE(ActivityRecorder::IsActivity(d.data(), 32));  // keepalive
  d[0] = 1;
  EXPECT_FALSE(ActivityRecorder::IsActivity(d.data(), 148));
  d[0] = 4;
  // A nonzero byte among the three after the type rejects the packet, although type and length
  // fit.
  d[2] = 1;
  EXPECT_FALSE(ActivityRecorder::IsActivity(d.data(), 33));
}

}  // namespace
}  // namespace vl::wireguard
