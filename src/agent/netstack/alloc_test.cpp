// Packets handed to the stack's device go in without one heap allocation
// on WireGuard's side once the device is warm: each is copied into a
// buffer the stack has freed before.
#include <gtest/gtest.h>

#include <vector>

#include "agent/netstack/netstack.h"
#include "agent/pktfilter/packet/packet.h"
#include "testing/alloccount/alloccount.h"

namespace vl::netstack {
namespace {

TEST(AllocationTest, WarmDeviceTakesPacketsWithoutAllocating) {
  StackOptions so;
  so.defaultRoute = false;
  so.output = [](const OutboundPacket&) { return true; };
  auto stack = Stack::Create(*Prefix::Parse("10.95.0.1/32"), 1280, so);
  ASSERT_TRUE(stack.has_value()) << stack.error().Message();
  // Datagrams to a closed port: the stack takes each in and answers it.
  const std::vector<uint8_t> payload(1200, 7);
  std::vector<std::vector<uint8_t>> store;
  for (uint16_t i = 0; i < 32; ++i) {
    store.push_back(pktfilter::packet::BuildUDP({.Src = {10, 95, 0, 2}, .Dst = {10, 95, 0, 1}},
                                                {.SrcPort = static_cast<uint16_t>(4000 + i), .DstPort = 9}, payload));
  }
  std::vector<std::span<uint8_t>> bufs(store.begin(), store.end());
  auto turn = [] {
    // The loop takes the batch in at the latest in the turn of the first
    // task, and its buffers back at the latest in the next, done before the
    // third task runs.
    for (int i = 0; i < 3; ++i) Loop::Get().RunSync([] {});
  };
  for (int warm = 0; warm < 2; ++warm) {
    ASSERT_EQ((*stack)->Device().Write(bufs, 0).written, bufs.size());
    turn();
  }
  turn();

  size_t written = 0;
  for (int round = 0; round < 10; ++round) {
    alloccount::StartThisThread();
    written += (*stack)->Device().Write(bufs, 0).written;
    EXPECT_EQ(alloccount::StopThisThread(), 0u) << "round " << round;
    turn();
  }
  EXPECT_EQ(written, 10 * bufs.size());
  EXPECT_EQ((*stack)->Counters().inPackets, 12 * bufs.size());
  stack->reset();
}

}  // namespace
}  // namespace vl::netstack
