/*
 * Checks that thread names fit the kernel's limit and that the platform's threads carry their role
 * names. The second test starts each kind of thread, waits for proof that it is running, and only
 * then reads the names from /proc, because a thread that has not named itself yet would be missed.
 */
#include "platform/core/thread.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <latch>
#include <set>

#include "platform/core/clock.h"
#include "platform/core/executor.h"
#include "platform/core/poller.h"
#include "platform/core/testing/threads.h"

namespace vl {
namespace {

// Spins with a bounded number of yields, so a post that never arrives gives false instead of a
// hang. The count is read again at the end to decide the result.
bool awaitPending(const ManualExecutor& ex, size_t n) {
  for (int i = 0; i < 2000000 && ex.Pending() < n; ++i) std::this_thread::yield();
  return ex.Pending() >= n;
}

TEST(ThreadNameTest, NamesFitTheKernelsLimit) {
  struct Case {
    std::string_view base;
    size_t index;
    std::string want;
  };
  for (const auto& c : {Case{"vl-worker", 3, "vl-worker-3"}, Case{"wg-handshake", 12, "wg-handshake-12"},
                        Case{"a-very-long-role-name", 7, "a-very-long-r-7"}, Case{"wg-crypto", 123, "wg-crypto-123"}}) {
    EXPECT_EQ(IndexedThreadName(c.base, c.index), c.want);
  }
  // The promise is declared before the thread that refers to it, so it is destroyed only after the
  // thread's destructor has joined. The name is set before the function runs, so the function
  // already sees the cut form.
  std::promise<std::string> seen;
  Thread t("a-role-longer-than-fifteen", Context::Background(),
           [&](const Context&) { seen.set_value(CurrentThreadName()); });
  EXPECT_EQ(seen.get_future().get(), "a-role-longer-t");
}

// Every thread the platform starts says its role.
TEST(ThreadNameTest, PlatformThreadsAreNamed) {
  // Two handlers that run together: the pool starts a thread for each.
  WorkerPool workers(2);
  // Neither handler gets past the latch before the other arrives, so a single thread cannot serve
  // both and "vl-worker-1" has to exist.
  std::latch both(2);
  for (int i = 0; i < 2; ++i) workers.Post([&] { both.arrive_and_wait(); });
  both.wait();
  BlockingPool blocking;
  std::promise<void> blocked;
  ASSERT_TRUE(blocking.TryPost([&] { blocked.set_value(); }));
  blocked.get_future().wait();

  // The shared timer thread and the poller have posted once they run.
  ManualExecutor ex;
  Timer timer = SystemClock::Get().PostAfter(Duration(0), ex, [] {});
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
  Fd a(fds[0]), b(fds[1]);
  Poller poller;
  auto watch = poller.Watch(b.Get(), ex, [](uint32_t) {});
  ASSERT_TRUE(watch);
  ASSERT_EQ(::write(a.Get(), "x", 1), 1);
  // One post comes from the timer, due at once, and the other from the poller, once the byte
  // written to a makes b readable. The executor runs nothing until told to, so both stay
  // countable.
  ASSERT_TRUE(awaitPending(ex, 2));

  std::promise<void> started;
  // Waiting on its context keeps this thread alive while the names are read; its destructor
  // cancels the context and joins.
  Thread named("vl-test-loop", Context::Background(), [&](const Context& ctx) {
    started.set_value();
    ctx.Wait();
  });
  started.get_future().wait();

  const auto names = ProcessThreadNames();
  for (const char* want : {"vl-worker-0", "vl-worker-1", "vl-blocking-0", "vl-timer", "vl-poller", "vl-test-loop"}) {
    EXPECT_TRUE(names.contains(want)) << want;
  }
  watch->Cancel();
  ex.RunUntilIdle();
}

}  // namespace
}  // namespace vl
