// The stop signals are read from the process poller, not on a thread of
// their own. Each case runs in a fresh child process (death-test style
// "threadsafe" starts the binary again), where the signals can be blocked
// before any thread starts, as the program does.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "agent/cli/internal.h"
#include "platform/core/executor.h"
#include "platform/core/poller.h"
#include "platform/core/testing/threads.h"

namespace vl::cli {
namespace {

using namespace std::chrono_literals;

// In the child: false, with the reason on stderr, when `ok` does not hold.
bool expect(bool ok, const char* what) {
  if (!ok) std::fprintf(stderr, "failed: %s\n", what);
  return ok;
}

// SIGTERM and SIGINT end the context; the watch adds no thread to those the
// process already runs (the shared poller and worker pool), and a trigger
// that nobody asked for (SIGUSR1) ends nothing.
bool stopsOn(int sig) {
  BlockStopSignals();
  (void)Poller::Shared();
  (void)WorkerPool::Shared();
  // Counted, not named: the shared threads may not have named themselves yet.
  const size_t before = ThreadNamesBesidesThePools().size();
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  StopSignals signals(ctx, cancel, false, "");
  if (!expect(ThreadNamesBesidesThePools().size() == before, "the watch runs no thread of its own")) return false;
  kill(getpid(), SIGUSR1);
  kill(getpid(), sig);
  auto [limit, stopLimit] = Context::WithTimeout(ctx, SystemClock::Get(), 60s);
  limit.Wait();
  stopLimit();
  return expect(ctx.Done(), "the signal ended the context");
}

TEST(StopSignals, EndTheContextWithoutAThreadOfTheirOwn) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    EXPECT_EXIT(std::exit(stopsOn(sig) ? 0 : 1), ::testing::ExitedWithCode(0), "got a stop signal, shutting down");
  }
}

}  // namespace
}  // namespace vl::cli
