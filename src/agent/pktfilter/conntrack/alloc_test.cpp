// A packet of a known flow allocates nothing, trace logging on included.
#include <condition_variable>
#include <mutex>

#include "agent/pktfilter/conntrack/testutil.h"
#include "testing/alloccount/alloccount.h"

namespace vl::conntrack {
namespace {

using namespace testing;

TEST(TrackerAllocationTest, KnownFlowsAllocateNothing) {
  Env env;
  // The log's writer formats (and allocates) on a pool thread; it is held
  // inside a write while the packets are counted.
  std::mutex mu;
  std::condition_variable cv;
  bool writing = false;
  bool release = false;
  auto log = std::make_shared<logqueue::Logger>(
      [&](std::string_view) {
        std::unique_lock l(mu);
        writing = true;
        cv.notify_all();
        cv.wait(l, [&] { return release; });
      },
      logqueue::Level::Trace, env.clock);
  UDPTracker udp(30s, log, env.events, env.clock);
  TCPTracker tcp(3h, log, env.events, env.clock);
  ICMPTracker icmp(30s, log, env.events, env.clock);
  udp.TrackOutbound(kLocal, kPeer, 5000, 53, 60);
  tcp.TrackOutbound(kLocal, kPeer, 5000, 443, kTCPSyn, 60);
  ASSERT_TRUE(tcp.IsValidInbound(kPeer, kLocal, 443, 5000, kTCPSyn | kTCPAck, 60));
  icmp.TrackOutbound(kLocal, kPeer, 7, 8 << 8, {}, 84);

  env.clock.Advance(logqueue::kFlushInterval);
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, 10s, [&] { return writing; }));
  }
  alloccount::Start();
  for (int i = 0; i < 100; ++i) {
    udp.TrackOutbound(kLocal, kPeer, 5000, 53, 60);
    EXPECT_TRUE(udp.IsValidInbound(kPeer, kLocal, 53, 5000, 60));
    tcp.TrackOutbound(kLocal, kPeer, 5000, 443, kTCPAck, 60);
    EXPECT_TRUE(tcp.IsValidInbound(kPeer, kLocal, 443, 5000, kTCPAck | kTCPPsh, 60));
    EXPECT_TRUE(tcp.IsValidInbound(kPeer, kLocal, 443, 5000, kTCPPsh, 60));  // logs a warning
    icmp.TrackOutbound(kLocal, kPeer, 7, 8 << 8, {}, 84);
    EXPECT_TRUE(icmp.IsValidInbound(kPeer, kLocal, 7, 0, 84));
  }
  EXPECT_EQ(alloccount::Stop(), 0u);
  {
    std::lock_guard l(mu);
    release = true;
  }
  cv.notify_all();
}

}  // namespace
}  // namespace vl::conntrack
