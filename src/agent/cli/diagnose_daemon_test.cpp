// `diagnose collect|verbosity|keep-map|capture` end to end: the command line
// in this process against a real agent server on a local socket, whose
// connect loop is scripted. Archives are listed with the system's unzip.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "agent/cli/internal.h"
#include "agent/cli/testing/run_cli.h"
#include "agent/cli/testing/serve_agent.h"
#include "agent/daemon/server.h"
#include "agent/daemon/testing/fake_connect.h"
#include "agent/diagnose/diagnose.h"
#include "agent/peerstatus/peerstatus.h"
#include "agent/pktfilter/rules/testing/fake_firewall.h"
#include "os/localapi/localapi.h"
#include "platform/core/clock.h"
#include "platform/logging/logging.h"

namespace vl::cli {
namespace {

using namespace std::chrono_literals;
using clitest::Ran;

// stderr is merged into the listing, so when unzip fails its message shows up in the output of the
// failed expectation. The result is empty if the process can't be started.
std::string listArchive(const std::string& path) {
  std::string out;
  FILE* p = popen(("unzip -l '" + path + "' 2>&1").c_str(), "r");
  if (!p) return out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  pclose(p);
  return out;
}

// Agent and command line run in the same process and talk over a socket in a private directory.
// They therefore share the global log level, which SetUp saves and TearDown puts back.
class DiagnoseCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = logging::GetLevel();
    dir_ = (std::filesystem::temp_directory_path() / ("vl-diagd-" + std::to_string(getpid()))).string();
    // The name contains the process id, so test processes running side by side don't collide.
    // Anything left by an earlier process with the same id is removed first.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ + "/tmp");
    // Cleared before any command runs, so that settings in the caller's environment can't change
    // the address, log file or level under test.
    for (const char* v : {"VL_DAEMON_ADDR", "VELTRANA_DAEMON_ADDR", "VL_LOG_FILE", "VL_LOG_LEVEL"}) unsetenv(v);
    world_.firewall = firewall_;
    daemon::ServerDeps d = daemon::testing::FakeWorldDeps(state_, recorder_, world_, dir_ + "/state");
    d.timings.startWait = 5s;
    d.timings.startPoll = 20ms;
    // Drops the wait for profiles and puts archives under the test directory, where the tests
    // expect them and TearDown removes them. The lambda reads dir_ through this, so the fixture
    // must outlive the server.
    d.diagnostics = [this](diagnose::BundleInputs& in) {
      in.ProfileWait = 0s;
      in.TempDir = dir_ + "/tmp";
    };
    agent_ = std::make_unique<daemon::Server>(std::move(d));
    // A fatal assertion inside a helper only leaves that helper. The wrapper makes SetUp stop as
    // well, instead of serving an agent that never connected.
    ASSERT_NO_FATAL_FAILURE(daemon::testing::BootConnected(*agent_, world_));

    ASSERT_NO_FATAL_FAILURE(served_.Serve(agent_.get(), dir_ + "/agent.sock"));
    addr_ = served_.Addr();
  }
  void TearDown() override {
    // The served socket was given a raw pointer to the agent, so serving has to end before the
    // agent is destroyed.
    served_.Stop();
    agent_.reset();
    std::filesystem::remove_all(dir_);
    logging::SetLevel(saved_);
  }

  // Callers pass only what follows "diagnose"; the address of the served agent is appended to each
  // command line.
  Ran Run(std::vector<std::string> args) {
    args.insert(args.begin(), "diagnose");
    args.push_back("--daemon-addr");
    args.push_back(addr_);
    return clitest::RunCLI(std::move(args), deps_, dir_);
  }
  // Takes the text after the last heading, since capture prints other lines first, and drops the
  // final newline. For "Bundle saved to:\n/tmp/a.zip\n" that is 28 - 0 - 17 - 1 = 10 characters,
  // "/tmp/a.zip". Output without the heading or the final newline gives an empty string.
  static std::string savedPath(const Ran& r) {
    const std::string head = "Bundle saved to:\n";
    const auto at = r.out.rfind(head);
    if (at == std::string::npos || !r.out.ends_with("\n")) return "";
    return r.out.substr(at + head.size(), r.out.size() - at - head.size() - 1);
  }

  logging::Level saved_{};
  std::string dir_, addr_;
  // This and the other parts the server is built from are declared ahead of agent_, so they are
  // destroyed after it.
  std::shared_ptr<daemon::ConnectionState> state_ = std::make_shared<daemon::ConnectionState>();
  peerstatus::Status recorder_{""};
  daemon::testing::FakeEngineWorld world_;
  std::shared_ptr<pktfilter::rules::testing::FakeFirewall> firewall_ =
      std::make_shared<pktfilter::rules::testing::FakeFirewall>();
  std::unique_ptr<daemon::Server> agent_;
  Deps deps_;
  clitest::ServedAgent served_;
};

TEST_F(DiagnoseCommandTest, CollectVerbosityAndKeepMap) {
  Ran c = Run({"collect", "--system-info=false"});
  ASSERT_EQ(c.status, 0) << c.err;
  const std::string path = savedPath(c);
  ASSERT_TRUE(path.starts_with(dir_ + "/tmp/veltrana-support-")) << c.out;
  const std::string listing = listArchive(path);
  // The status summary the command made, then the profiles; no host routes.
  const auto summary = listing.find("state/summary.txt");
  EXPECT_NE(listing.find("about.txt"), std::string::npos) << listing;
  EXPECT_NE(summary, std::string::npos) << listing;
  EXPECT_LT(summary, listing.find("prof/threads.prof")) << listing;
  EXPECT_NE(listing.find("prof/threadcreate.prof"), std::string::npos) << listing;
  EXPECT_EQ(listing.find("net/routes.txt"), std::string::npos) << listing;

  // Standard output must match exactly, while err only has to occur somewhere in stderr; an empty
  // err is not checked. The rows run in order against the same agent.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  } cases[] = {
      {{"verbosity", "WARNING"}, 0, "Log level is now WARNING\n", ""},
      {{"verbosity", "verbose"},
       1,
       "",
       "verbose is not a log level. Use one of: panic, fatal, error, warn, info, debug, trace\n"},
      {{"keep-map", "ON"}, 0, "Keep network map in memory: on\n", ""},
      {{"keep-map", "yes"}, 1, "", "\"yes\" is not on or off"},
      {{"capture", "5x"}, 1, "", "invalid duration format: time: unknown unit \"x\" in duration \"5x\""},
  };
  for (const auto& k : cases) {
    Ran r = Run(k.args);
    EXPECT_EQ(r.status, k.status) << k.args[0] << " " << k.args[1] << ": " << r.err;
    EXPECT_EQ(r.out, k.out) << k.args[1];
    if (!k.err.empty()) {
      EXPECT_NE(r.err.find(k.err), std::string::npos) << r.err;
    }
  }
}

TEST_F(DiagnoseCommandTest, CaptureReconnectsAtTraceAndRestoresTheLevel) {
  // Starts below trace, so that the capture has a level to raise and one to restore.
  logging::SetLevel(logging::Level::Info);
  const int runsBefore = world_.runs.load();
  // The pauses and the capture time run on the command line's clock: a
  // driver moves it a second whenever something waits on it.
  FakeClock clock;
  // runCapture picks this clock up from the dependencies in place of the system clock.
  deps_.clock = &clock;
  std::atomic<bool> done{false};
  // Needs no lock: only the driver thread writes it, and the test reads it after the join.
  Duration advanced{};
  std::thread driver([&] {
    while (!done)
      if (clock.AwaitPending(1, 20ms)) {
        clock.Advance(1s);
        advanced += 1s;
      }
  });
  Ran r = Run({"capture", "2s"});
  done = true;
  driver.join();
  // 1 s after the stop, 3 s after the start, then the 2 s capture.
  EXPECT_EQ(advanced, Duration(6s));
  ASSERT_EQ(r.status, 0) << r.err;
  // The output begins with the level change and not with a start, because the agent was already
  // connected and the ten-second warm-up was skipped.
  EXPECT_TRUE(r.out.starts_with("Log level switched to trace for this capture.\n"
                                "Veltrana stopped\n"
                                "Veltrana started\n"))
      << r.out;
  // After the first of the two seconds one remains; the second tick ends the wait without another
  // countdown line.
  EXPECT_NE(r.out.find("\rTime left: 00:00:01"), std::string::npos) << r.out;
  // No "Veltrana stopped" appears between these lines, since an agent that was up beforehand is
  // left running.
  EXPECT_NE(r.out.find("\nCapture time is over\nBuilding the archive...\nLog level is back to INFO\nBundle saved to:\n"),
            std::string::npos)
      << r.out;
  EXPECT_GT(world_.runs.load(), runsBefore);  // stopped and started once
  EXPECT_NE(listArchive(savedPath(r)).find("state/summary.txt"), std::string::npos);
}

TEST(Countdown, WholeSecondsAsClockText) {
  EXPECT_EQ(FormatCountdown(1h + 2min + 5s), "01:02:05");
  // Half a second rounds up, so 1.5 s shows as two seconds.
  EXPECT_EQ(FormatCountdown(1500ms), "00:00:02");
  EXPECT_EQ(FormatCountdown(100h), "100:00:00");
}

}  // namespace
}  // namespace vl::cli
