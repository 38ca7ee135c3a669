// A packet of a known flow allocates nothing, trace logging on included.
#include <cstdlib>
#include <new>

#include "agent/pktfilter/conntrack/testutil.h"

namespace {
thread_local bool counting = false;
thread_local size_t allocations = 0;
}  // namespace

void* operator new(size_t n) {
  if (counting) ++allocations;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace vl::conntrack {
namespace {

using namespace testing;

TEST(TrackerAllocationTest, KnownFlowsAllocateNothing) {
  Env env;
  auto log = std::make_shared<logqueue::Logger>([](std::string_view) {}, logqueue::Level::Trace, env.clock);
  UDPTracker udp(30s, log, env.events, env.clock);
  TCPTracker tcp(3h, log, env.events, env.clock);
  ICMPTracker icmp(30s, log, env.events, env.clock);
  udp.TrackOutbound(kLocal, kPeer, 5000, 53, 60);
  tcp.TrackOutbound(kLocal, kPeer, 5000, 443, kTCPSyn, 60);
  ASSERT_TRUE(tcp.IsValidInbound(kPeer, kLocal, 443, 5000, kTCPSyn | kTCPAck, 60));
  icmp.TrackOutbound(kLocal, kPeer, 7, 8 << 8, {}, 84);

  counting = true;
  for (int i = 0; i < 100; ++i) {
    udp.TrackOutbound(kLocal, kPeer, 5000, 53, 60);
    EXPECT_TRUE(udp.IsValidInbound(kPeer, kLocal, 53, 5000, 60));
    tcp.TrackOutbound(kLocal, kPeer, 5000, 443, kTCPAck, 60);
    EXPECT_TRUE(tcp.IsValidInbound(kPeer, kLocal, 443, 5000, kTCPAck | kTCPPsh, 60));
    EXPECT_TRUE(tcp.IsValidInbound(kPeer, kLocal, 443, 5000, kTCPPsh, 60));  // logs a warning
    icmp.TrackOutbound(kLocal, kPeer, 7, 8 << 8, {}, 84);
    EXPECT_TRUE(icmp.IsValidInbound(kPeer, kLocal, 7, 0, 84));
  }
  counting = false;
  EXPECT_EQ(allocations, 0u);
}

}  // namespace
}  // namespace vl::conntrack
