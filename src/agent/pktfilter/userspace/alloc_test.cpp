// Packets of a tracked flow go through the filter without one heap
// allocation, in both directions.
#include <gtest/gtest.h>

#include "agent/pktfilter/userspace/fake_iface.h"
#include "agent/pktfilter/userspace/userspace.h"
#include "testing/alloccount/alloccount.h"

namespace vl::pktfilter::userspace {
namespace {

// Warms the filter up with one packet or exchange per flow, then counts heap allocations over 6000
// further packets of those flows: 1000 rounds of six.
TEST(AllocationTest, TrackedFlowsAllocateNothing) {
  FakeClock clock;
  Options o;
  // An empty environment and an empty interface list keep the machine running the test from
  // influencing the filter.
  o.lookupEnv = [](std::string_view) { return std::optional<std::string>(); };
  o.interfaces = [] { return Result<std::vector<InterfaceAddrs>>{}; };
  o.logger = std::make_shared<logqueue::Logger>([](std::string_view) {}, logqueue::Level::Info, SystemClock::Get());
  // The filter gets a raw pointer, so the clock is declared before the manager and outlives it.
  // The test never advances it.
  o.clock = &clock;
  auto m = Manager::New(std::make_shared<testing::FakeIFace>(), std::move(o));
  ASSERT_TRUE(m);
  Manager& f = **m;
  const packet::IPv4Fields out{.Src = {100, 64, 0, 1}, .Dst = {100, 64, 0, 2}};
  const packet::IPv4Fields in{.Src = {100, 64, 0, 2}, .Dst = {100, 64, 0, 1}};
  const std::vector<uint8_t> payload(64, 1);
  auto tcpOut = packet::BuildTCP(out, {.SrcPort = 50000, .DstPort = 443, .Flags = packet::kTCPSyn}, payload);
  auto tcpIn = packet::BuildTCP(in, {.SrcPort = 443, .DstPort = 50000, .Flags = packet::kTCPSyn | packet::kTCPAck},
                                payload);
  auto tcpAckOut = packet::BuildTCP(out, {.SrcPort = 50000, .DstPort = 443, .Flags = packet::kTCPAck}, payload);
  auto tcpAckIn = packet::BuildTCP(in, {.SrcPort = 443, .DstPort = 50000, .Flags = packet::kTCPAck}, payload);
  auto udpOut = packet::BuildUDP(out, {.SrcPort = 5000, .DstPort = 53}, payload);
  auto udpIn = packet::BuildUDP(in, {.SrcPort = 53, .DstPort = 5000}, payload);
  auto pingOut = packet::BuildICMPv4(out, {.Type = 8, .ID = 7, .Seq = 1}, payload);
  auto pingIn = packet::BuildICMPv4(in, {.Type = 0, .ID = 7, .Seq = 1}, payload);

  // Open the flows (this may allocate: new records, their ids).
  ASSERT_FALSE(f.FilterOutbound(tcpOut, tcpOut.size()));
  // The reply has the ports swapped and carries SYN and ACK, the second step of the TCP handshake.
  // The third, the bare ACK, is first sent inside the counted loop.
  ASSERT_FALSE(f.FilterInbound(tcpIn, tcpIn.size()));
  ASSERT_FALSE(f.FilterOutbound(udpOut, udpOut.size()));
  // No UDP or ping reply is sent during the warm-up, so the first replies of those flows are
  // counted too.
  ASSERT_FALSE(f.FilterOutbound(pingOut, pingOut.size()));

  alloccount::Start();
  // Verdicts are gathered in a flag and checked after the count stops, which keeps the test
  // framework's own work out of it. The |= operator does not short-circuit, so every call runs.
  bool dropped = false;
  for (int i = 0; i < 1000; ++i) {
    dropped |= f.FilterOutbound(tcpAckOut, tcpAckOut.size());
    dropped |= f.FilterInbound(tcpAckIn, tcpAckIn.size());
    dropped |= f.FilterOutbound(udpOut, udpOut.size());
    dropped |= f.FilterInbound(udpIn, udpIn.size());
    dropped |= f.FilterOutbound(pingOut, pingOut.size());
    dropped |= f.FilterInbound(pingIn, pingIn.size());
  }
  const uint64_t allocations = alloccount::Stop();
  // Without this check a zero count could come from packets that were dropped early instead of
  // passing as tracked traffic.
  EXPECT_FALSE(dropped);
  EXPECT_EQ(allocations, 0u);
  (void)f.Close(nullptr);
}

}  // namespace
}  // namespace vl::pktfilter::userspace
