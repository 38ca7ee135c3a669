/*
 * Drives StateDump with a fake clock and a hand-run executor, so periods pass without waiting. The
 * fixture sends the log to a file in its own temporary directory and the tests count the counter
 * lines found there. Advancing the clock makes a tick due, and the executor must then be run for
 * it to log and arm the next one.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "agent/peerstatus/peerstatus.h"

namespace vl::peerstatus {
namespace {

namespace fs = std::filesystem;
using std::chrono::minutes;

// Starts with a space because it is appended straight after the status word.
constexpr std::string_view kZeroCounters =
    " offers_sent=0 offers_received=0 answers_received=0 candidates_received=0 ice_connected=0"
    " relay_switches=0 wg_checks_ok=0 relay_connected=0 local_proxies=0";

class StateDumpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, as mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/vl-statedump-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    log_ = dir_ / "agent.log";
    ASSERT_TRUE(logging::InitLog("info", {log_.string()}).has_value());
    ASSERT_TRUE(st.AddPeer("peerKey", "", "100.64.0.2").has_value());
  }
  // The log goes back to the console before the directory holding its file is deleted.
  void TearDown() override {
    (void)logging::InitLog("info", {"console"});
    fs::remove_all(dir_);
  }

  // The counter lines logged so far.
  std::vector<std::string> loggedLines() {
    std::ifstream in(log_);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) {
      if (line.find("peer counters:") != std::string::npos) out.push_back(line);
    }
    return out;
  }

  // The clock and executor come before st, which is given their addresses, so they are built first
  // and destroyed last.
  FakeClock clock;
  ManualExecutor exec;
  Status st{"", Deps{&clock, &exec}};
  fs::path dir_, log_;
};

TEST_F(StateDumpTest, LineShowsTheStatusAndEveryCounter) {
  StateDump d(logging::WithField("device", "peerKey"), st, "peerKey", clock);
  EXPECT_EQ(d.Line(), "peer counters: status=Idle" + std::string(kZeroCounters));

  for (int i = 0; i < 3; ++i) d.SendOffer();
  for (int i = 0; i < 2; ++i) d.RemoteOffer();
  for (int i = 0; i < 3; ++i) d.RemoteAnswer();
  for (int i = 0; i < 11; ++i) d.RemoteCandidate();
  d.P2PConnected();
  for (int i = 0; i < 6; ++i) d.WGcheckSuccess();
  d.RelayConnected();
  d.NewLocalProxy();
  d.NewLocalProxy();
  d.SwitchToRelay();
  State s;
  s.PubKey = "peerKey";
  s.ConnStatus = ConnStatus::Connected;
  ASSERT_TRUE(st.UpdatePeerState(s).has_value());
  EXPECT_EQ(d.Line(),
            "peer counters: status=Connected offers_sent=3 offers_received=2 answers_received=3 "
            "candidates_received=11 ice_connected=1 relay_switches=1 wg_checks_ok=6 relay_connected=1 "
            "local_proxies=2");

  // A value without a name prints as "Unknown" with a capital, which keeps it distinct from the
  // lower-case "unknown" of a peer that has been removed.
  s.ConnStatus = static_cast<ConnStatus>(5);
  ASSERT_TRUE(st.UpdatePeerState(s).has_value());
  EXPECT_TRUE(d.Line().starts_with("peer counters: status=Unknown "));
  ASSERT_TRUE(st.RemovePeer("peerKey").has_value());
  EXPECT_TRUE(d.Line().starts_with("peer counters: status=unknown "));
}

TEST_F(StateDumpTest, LogsEveryPeriodUntilTheContextEnds) {
  StateDump d(logging::WithField("device", "peerKey"), st, "peerKey", clock, Timings{minutes(10)});
  auto c = Context::WithCancel(Context::Background());
  d.Start(c.ctx, exec);
  d.SendOffer();
  // One minute short of the period, so nothing is due yet.
  clock.Advance(minutes(9));
  exec.RunUntilIdle();
  EXPECT_TRUE(loggedLines().empty());

  clock.Advance(minutes(1));
  exec.RunUntilIdle();
  d.SendOffer();
  // A single step of 20 minutes would not do for both lines: the second timer is armed only when
  // the first tick runs on the executor. Here the ticks fall at minutes 10 and 20, with one and
  // two offers counted.
  clock.Advance(minutes(10));
  exec.RunUntilIdle();
  const std::vector<std::string> lines = loggedLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("status=Idle offers_sent=1 "), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("offers_sent=2 "), std::string::npos) << lines[1];  // totals since the start
  EXPECT_NE(lines[1].find("device=peerKey"), std::string::npos) << lines[1];

  // Ending the context stops the ticker without a last line.
  clock.Advance(minutes(5));
  c.cancel();
  // No pending timer right after the cancel shows that the context callback stopped it, rather
  // than a later tick finding the context ended.
  EXPECT_EQ(clock.Pending(), 0u);
  clock.Advance(minutes(30));
  exec.RunUntilIdle();
  EXPECT_EQ(loggedLines().size(), 2u);

  // A new run (the connection opened again) ticks again, with the totals.
  auto again = Context::WithCancel(Context::Background());
  // The same object can start again because the end of a context leaves stopped_ unset.
  d.Start(again.ctx, exec);
  clock.Advance(minutes(10));
  exec.RunUntilIdle();
  ASSERT_EQ(loggedLines().size(), 3u);
  EXPECT_NE(loggedLines()[2].find("offers_sent=2 "), std::string::npos) << loggedLines()[2];
  again.cancel();
}

TEST_F(StateDumpTest, AConnectionShorterThanThePeriodLogsNothing) {
  {
    StateDump d(logging::Entry(), st, "peerKey", clock);
    // The background context is never cancelled, so Stop alone has to end this run.
    d.Start(Context::Background(), exec);
    clock.Advance(minutes(4));
    exec.RunUntilIdle();
    d.Stop();
  }
  // The dump is destroyed by now. A timer left behind would call tick on a dead object, so none
  // may remain.
  clock.Advance(minutes(20));
  exec.RunUntilIdle();
  EXPECT_TRUE(loggedLines().empty());
  EXPECT_EQ(clock.Pending(), 0u);
}

}  // namespace
}  // namespace vl::peerstatus
