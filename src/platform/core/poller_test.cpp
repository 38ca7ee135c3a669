#include "platform/core/poller.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>
#include <vector>

namespace vl {
namespace {

// Waits (bounded, in real time) for the poller thread to post something.
bool awaitPosted(const ManualExecutor& ex, size_t n) {
  for (int i = 0; i < 2000000 && ex.Pending() < n; ++i) std::this_thread::yield();
  return ex.Pending() >= n;
}

struct SocketPair {
  Fd a, b;
  SocketPair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
    a = Fd(fds[0]);
    b = Fd(fds[1]);
  }
  void Send() { ASSERT_EQ(::write(a.Get(), "x", 1), 1); }
  int Drain() {
    int n = 0;
    char c;
    while (::read(b.Get(), &c, 1) == 1) ++n;
    return n;
  }
};

TEST(PollerTest, ReadinessIsPostedOncePerArmAndNotAfterCancel) {
  Poller poller;
  ManualExecutor ex;
  SocketPair s;
  std::vector<int> read;
  PollWatch* self = nullptr;
  auto w = poller.Watch(s.b.Get(), ex, [&](uint32_t events) {
    EXPECT_TRUE(events & PollWatch::kReadable);
    read.push_back(s.Drain());
    self->Rearm();
  });
  ASSERT_TRUE(w) << w.error().Message();
  self = &*w;

  s.Send();
  s.Send();
  ASSERT_TRUE(awaitPosted(ex, 1));
  // One-shot: nothing more is posted while the first notification waits.
  s.Send();
  EXPECT_EQ(ex.RunUntilIdle(), 1u);
  EXPECT_EQ(read, std::vector<int>{3});

  // Re-armed by the handler: the next datagram is reported again.
  s.Send();
  ASSERT_TRUE(awaitPosted(ex, 1));
  // A notification already queued when the watch is cancelled does not run.
  w->Cancel();
  EXPECT_EQ(ex.RunUntilIdle(), 1u);
  EXPECT_EQ(read, std::vector<int>{3});
  s.Send();
  EXPECT_EQ(ex.Pending(), 0u);
}

TEST(PollerTest, ManyWatchesShareOneThreadAndEachReachesItsOwnExecutor) {
  Poller poller;
  constexpr int kWatches = 50;
  std::vector<SocketPair> pairs(kWatches);
  std::vector<ManualExecutor> execs(kWatches);
  std::vector<int> hits(kWatches, 0);
  std::vector<PollWatch> watches;
  for (int i = 0; i < kWatches; ++i) {
    auto w = poller.Watch(pairs[i].b.Get(), execs[i], [&, i](uint32_t) {
      pairs[i].Drain();
      ++hits[i];
    });
    ASSERT_TRUE(w);
    watches.push_back(std::move(*w));
  }
  for (int i = 0; i < kWatches; i += 2) pairs[i].Send();
  for (int i = 0; i < kWatches; i += 2) ASSERT_TRUE(awaitPosted(execs[i], 1));
  for (auto& e : execs) e.RunUntilIdle();
  for (int i = 0; i < kWatches; ++i) EXPECT_EQ(hits[i], i % 2 == 0 ? 1 : 0) << i;
}

}  // namespace
}  // namespace vl
