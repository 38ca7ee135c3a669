#include "agent/relaylink/transport/datagram_pipe.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <vector>

namespace vl::relaylink::transport::detail {
namespace {

// A frame whose bytes tell its number: the first two bytes, then a filler.
std::vector<uint8_t> frameOf(uint32_t seq, size_t size) {
  std::vector<uint8_t> f(size, static_cast<uint8_t>(seq * 7));
  if (size >= 1) f[0] = static_cast<uint8_t>(seq);
  if (size >= 2) f[1] = static_cast<uint8_t>(seq >> 8);
  return f;
}

// What the I/O thread does when the congestion window lets `room` frames
// out: takes them, oldest first, and frees them.
std::vector<std::vector<uint8_t>> send(DatagramPipe& p, size_t room) {
  std::vector<std::vector<uint8_t>> out;
  DatagramPipe::Batch b = p.Peek();
  uint64_t pos = b.first;
  while (pos != b.end && out.size() < room) {
    auto f = p.SendFrame(pos);
    out.emplace_back(f.begin(), f.end());
  }
  p.Consume(pos);
  return out;
}

TEST(DatagramPipe, HoldsFramesUpToItsByteBoundThenDropsAndCounts) {
  constexpr size_t kBound = 64 * 1024;
  struct Case {
    size_t frameSize;
  };
  // Small frames (acknowledgements in the tunnel) as well as full ones: the
  // bound is in bytes, so many small frames fit where few large ones do.
  for (const Case c : {Case{40}, Case{333}, Case{kMaxDatagram}, Case{0}}) {
    SCOPED_TRACE(c.frameSize);
    auto p = DatagramPipe::New({.sendBytes = kBound, .recvSlots = 4});
    ASSERT_TRUE(p);
    size_t queued = 0;
    while ((*p)->Push(frameOf(static_cast<uint32_t>(queued), c.frameSize)) == DatagramPipe::PushResult::Queued) {
      ++queued;
      ASSERT_LE((*p)->SendQueued(), kBound);
    }
    // Every frame takes its bytes and a 2-byte length; nothing was refused
    // while one more fitted.
    EXPECT_EQ(queued, kBound / (c.frameSize + 2));
    EXPECT_EQ((*p)->SendDropped(), 1u);
    for (int i = 0; i < 10; ++i) EXPECT_EQ((*p)->Push(frameOf(0, c.frameSize)), DatagramPipe::PushResult::Full);
    EXPECT_EQ((*p)->SendDropped(), 11u);
    EXPECT_LE((*p)->SendQueued(), kBound);

    // Once the window lets one frame out, one more is taken.
    ASSERT_EQ(send(**p, 1).size(), 1u);
    EXPECT_EQ((*p)->Push(frameOf(0, c.frameSize)), DatagramPipe::PushResult::Queued);
  }
}

TEST(DatagramPipe, DrainsInOrderAsTheWindowOpensAcrossTheWrap) {
  // A small bound and mixed sizes, so that frames wrap around the buffer at
  // every offset (one byte left before the end included).
  constexpr size_t kBound = 3 * (kMaxDatagram + 2) + 5;
  auto p = DatagramPipe::New({.sendBytes = kBound, .recvSlots = 4});
  ASSERT_TRUE(p);
  const size_t sizes[] = {1, kMaxDatagram, 17, 600, 0, 1203, 2, 999, kMaxDatagram - 1, 64};
  std::deque<std::vector<uint8_t>> expected;
  uint32_t seq = 0;
  uint64_t dropped = 0;
  for (int round = 0; round < 400; ++round) {
    // Writers fill until the queue refuses.
    for (;;) {
      auto f = frameOf(seq, sizes[(seq * 3 + static_cast<uint32_t>(round)) % std::size(sizes)]);
      if ((*p)->Push(f) != DatagramPipe::PushResult::Queued) {
        ++dropped;
        break;
      }
      expected.push_back(std::move(f));
      ++seq;
      ASSERT_LE((*p)->SendQueued(), kBound);
    }
    // The window opens by one to three frames.
    for (auto& got : send(**p, 1 + static_cast<size_t>(round) % 3)) {
      ASSERT_FALSE(expected.empty());
      ASSERT_EQ(got, expected.front()) << "frame " << seq - expected.size();
      expected.pop_front();
    }
  }
  for (auto& got : send(**p, SIZE_MAX)) {
    ASSERT_FALSE(expected.empty());
    ASSERT_EQ(got, expected.front());
    expected.pop_front();
  }
  EXPECT_TRUE(expected.empty());
  EXPECT_EQ((*p)->SendQueued(), 0u);
  EXPECT_EQ((*p)->SendDropped(), dropped);
  EXPECT_GT(seq, 500u);  // the buffer wrapped many times over
}

}  // namespace
}  // namespace vl::relaylink::transport::detail
