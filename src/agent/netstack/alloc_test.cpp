// Packets handed to the stack's device go in without one heap allocation
// on WireGuard's side once the device is warm: each is copied into a
// buffer the stack has freed before.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <vector>

#include "agent/netstack/netstack.h"
#include "testing/alloccount/alloccount.h"

namespace vl::netstack {
namespace {

// An IPv4 datagram of `size` payload bytes from 10.95.0.2:`port` to
// 10.95.0.1:9, without a UDP checksum (IPv4 allows none).
std::vector<uint8_t> Datagram(uint16_t port, size_t size) {
  std::vector<uint8_t> p(28 + size, 7);
  const auto total = static_cast<uint16_t>(p.size());
  const auto udpLen = static_cast<uint16_t>(8 + size);
  const uint8_t head[28] = {0x45, 0, uint8_t(total >> 8), uint8_t(total), 0, 0, 0, 0, 64, 17, 0, 0, 10, 95, 0, 2,
                            10, 95, 0, 1, uint8_t(port >> 8), uint8_t(port), 0, 9, uint8_t(udpLen >> 8),
                            uint8_t(udpLen), 0, 0};
  std::copy(std::begin(head), std::end(head), p.begin());
  uint32_t sum = 0;
  for (size_t i = 0; i < 20; i += 2) sum += uint32_t(p[i] << 8 | p[i + 1]);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  p[10] = uint8_t(~sum >> 8);
  p[11] = uint8_t(~sum);
  return p;
}

TEST(AllocationTest, WarmDeviceTakesPacketsWithoutAllocating) {
  StackOptions so;
  so.defaultRoute = false;
  so.output = [](const OutboundPacket&) { return true; };
  auto stack = Stack::Create(*Prefix::Parse("10.95.0.1/32"), 1280, so);
  ASSERT_TRUE(stack.has_value()) << stack.error().Message();
  // Datagrams to a closed port: the stack takes each in and answers it.
  std::vector<std::vector<uint8_t>> store;
  for (uint16_t i = 0; i < 32; ++i) store.push_back(Datagram(static_cast<uint16_t>(4000 + i), 1200));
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
