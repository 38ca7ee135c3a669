#include "platform/core/poller.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/thread.h"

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

// The loop runs what is posted to it on the poller's own thread, in order:
// from other threads, from its own handlers (before it waits again, though
// nothing else wakes it), and readiness that a watch posts to a strand over
// it.
TEST(PollerTest, LoopRunsItsHandlersOnThePollerThreadInOrder) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> ran;
  auto note = [&](std::string what) {
    std::lock_guard l(mu);
    ran.push_back(what + "@" + CurrentThreadName());
    cv.notify_all();
  };
  auto await = [&](size_t n) {
    std::unique_lock l(mu);
    return cv.wait_for(l, std::chrono::seconds(30), [&] { return ran.size() >= n; });
  };
  auto unrun = std::make_shared<int>(0);
  {
    Poller poller;
    Strand strand(poller.Loop());
    SocketPair s;
    auto w = poller.Watch(s.b.Get(), strand, [&](uint32_t) {
      s.Drain();
      note("ready");
    });
    ASSERT_TRUE(w);
    // Held until both are queued, so that "c" comes after them.
    std::promise<void> queued;
    poller.Loop().Post([f = queued.get_future().share()] { f.wait(); });
    poller.Loop().Post([&] {
      note("a");
      poller.Loop().Post([&] { note("c"); });
    });
    poller.Loop().Post([&] { note("b"); });
    queued.set_value();
    ASSERT_TRUE(await(3));
    s.Send();
    ASSERT_TRUE(await(4));
    {
      std::lock_guard l(mu);
      EXPECT_EQ(ran, (std::vector<std::string>{"a@vl-poller", "b@vl-poller", "c@vl-poller", "ready@vl-poller"}));
    }
    // Run or not, a handler still queued when the poller stops is let go,
    // and so is one posted after it stopped.
    poller.Loop().Post([unrun] { ++*unrun; });
    w->Cancel();
    poller.Stop();
    poller.Loop().Post([unrun] { ++*unrun; });
  }
  EXPECT_EQ(unrun.use_count(), 1);
}

}  // namespace
}  // namespace vl
