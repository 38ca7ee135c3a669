// The wait notice on a pseudo terminal and on a pipe, in simulated time.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <chrono>

#include "agent/cli/internal.h"

namespace vl::cli {
namespace {

using namespace std::chrono_literals;

// Reads from `fd` until what was read ends with `tail` (up to 10 s).
std::string readUntil(int fd, std::string_view tail) {
  std::string got;
  // 100 polls of 100 ms make the 10 s. On a timeout the text so far is returned, so the caller's
  // comparison shows what is missing.
  for (int i = 0; i < 100 && !got.ends_with(tail); ++i) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) != 1) continue;
    char buf[256];
    const ssize_t n = read(fd, buf, sizeof(buf));
    if (n > 0) got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

TEST(WaitNotice, ShownOnATerminalOnlyAfterItsDelay) {
  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  FakeClock clock;
  {
    WaitNotice notice("Signing in", clock, slave, 3s);
    // Waits until the notice's thread is waiting on the clock. If the time were advanced earlier,
    // the thread could take its start too late and show nothing.
    ASSERT_TRUE(clock.AwaitPending(1));
    clock.Advance(2s);
    pollfd p{master, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0) << "nothing before the delay";
    clock.Advance(1s);
    EXPECT_EQ(readUntil(master, "\x1b[K"), "\rSigning in... 3s\x1b[K");
    ASSERT_TRUE(clock.AwaitPending(1));
    clock.Advance(1s);
    EXPECT_EQ(readUntil(master, "\x1b[K"), "\rSigning in... 4s\x1b[K");
  }
  // Leaving the block destroyed the notice, which ends its thread and has the line erased.
  EXPECT_EQ(readUntil(master, "\r\x1b[K"), "\r\x1b[K") << "the line is erased at the end";
  close(master);
  close(slave);
}

TEST(WaitNotice, NothingWhenNoTerminal) {
  int fds[2];
  // Non-blocking, so that the read from the empty pipe below returns -1 at once instead of
  // hanging.
  ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);
  FakeClock clock;
  {
    WaitNotice notice("Signing in", clock, fds[1], 3s);
    EXPECT_EQ(clock.Pending(), 0u) << "no timer, no thread";
    clock.Advance(10s);
  }
  char c;
  EXPECT_EQ(read(fds[0], &c, 1), -1);
  close(fds[0]);
  close(fds[1]);
}

}  // namespace
}  // namespace vl::cli
