// The agent server against a scripted connection engine: Boot, the answers
// of Start for each way a connection attempt can go, Stop, and Info.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <latch>
#include <thread>

#include "agent/daemon/server.h"
#include "agent/daemon/testing/fake_connect.h"
#include "agent/peerstatus/peerstatus.h"
#include "google/rpc/error_details.pb.h"
#include "google/rpc/status.pb.h"

namespace vl::daemon {
namespace {

using namespace std::chrono_literals;
using testing::FakeEngineWorld;
using testing::Script;

class ServerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vl-daemon-XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
  }
  void TearDown() override {
    server_.reset();
    std::filesystem::remove_all(dir_);
  }

  Server& Make(Clock* clock = nullptr, BlockingPool* blocking = nullptr) {
    ServerDeps d = testing::FakeWorldDeps(state_, recorder_, world_, dir_);
    d.clock = clock;
    d.blocking = blocking;
    d.timings.startWait = 400ms;
    d.timings.startPoll = 20ms;
    server_ = std::make_unique<Server>(std::move(d));
    return *server_;
  }

  bool WaitForProbes(int n) {
    for (int i = 0; i < 15000 && world_.probes.load() < n; ++i) std::this_thread::sleep_for(2ms);
    return world_.probes.load() >= n;
  }
  void WaitForRuns(int n) {
    for (int i = 0; i < 30000 && world_.runs.load() < n; ++i) std::this_thread::sleep_for(2ms);
    ASSERT_GE(world_.runs.load(), n);
  }
  // A run counts as begun before its script sets the state.
  void WaitForStatus(std::string_view want) {
    for (int i = 0; i < 30000 && state_->Status().value_or("") != want; ++i) std::this_thread::sleep_for(2ms);
    ASSERT_EQ(state_->Status().value_or(""), want);
  }

  std::string dir_;
  std::shared_ptr<ConnectionState> state_ = std::make_shared<ConnectionState>();
  peerstatus::Status recorder_{""};
  FakeEngineWorld world_;
  FakeClock fakeClock_;
  std::unique_ptr<Server> server_;
};

TEST_F(ServerFixture, BootWritesDefaultsAndConnects) {
  Server& s = Make();
  ASSERT_TRUE(s.Boot());
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/default.json"));
  WaitForRuns(1);
  EXPECT_FALSE(recorder_.GetManagementState().URL.empty());
  // Two stops in a row both succeed and leave the state idle.
  ASSERT_TRUE(s.DoStop(Context::Background(), {}));
  ASSERT_TRUE(s.DoStop(Context::Background(), {}));
  EXPECT_EQ(state_->Status().value(), "Idle");
  // The first stop told the peers while the run (and its rendezvous client)
  // still lasted.
  EXPECT_EQ(world_.leavings.load(), 2);
  EXPECT_EQ(world_.leavingsWhileRunning.load(), 1);
}

TEST_F(ServerFixture, BootFallsBackToDefaultWhenActiveFileIsBroken) {
  {
    profiles::Config def;
    def.ManagementURL = profiles::ParseURL("Management URL", "https://a.example.com").value();
    std::ofstream(dir_ + "/default.json") << profiles::EncodeConfig(def);
    std::ofstream(dir_ + "/active_profile.json") << R"({"Name":"work","Username":"bob"})";
    std::filesystem::create_directories(dir_ + "/bob");
    std::ofstream(dir_ + "/bob/work.json") << "{broken";
  }
  world_.script = Script::Silent;
  Server& s = Make();
  ASSERT_TRUE(s.Boot());
  std::ifstream active(dir_ + "/active_profile.json");
  std::string text((std::istreambuf_iterator<char>(active)), {});
  EXPECT_NE(text.find("\"default\""), std::string::npos) << text;
  EXPECT_EQ(recorder_.GetManagementState().URL, "https://a.example.com:443");
}

TEST_F(ServerFixture, StopBeforeAnyConnection) {
  state_->Set("Connecting");  // Boot makes no connect context unless idle
  Server& s = Make();
  ASSERT_TRUE(s.Boot());
  auto r = s.DoStop(Context::Background(), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "service is not started");
}

std::string reasonOf(const Error& err) {
  auto st = FindRpcStatus(err);
  if (!st || st->details.empty()) return "";
  google::rpc::Status full;
  google::rpc::ErrorInfo info;
  if (!full.ParseFromString(st->details) || full.details_size() == 0 || !full.details(0).UnpackTo(&info)) return "?";
  return info.reason();
}

TEST_F(ServerFixture, StartAnswersByHowTheAttemptGoes) {
  struct Case {
    Script script;
    RpcCode code;  // OK: success
    std::string reason;
    std::string messagePart;
  };
  const std::vector<Case> cases = {
      {Script::Ready, RpcCode::OK, "", ""},
      {Script::AwaitApproval, RpcCode::OK, "", ""},
      {Script::Block, RpcCode::FailedPrecondition, "LOCAL_NETWORK_CONFLICT", "inside the tunnel range"},
      {Script::StartFail, RpcCode::FailedPrecondition, "",
       "the tunnel could not be started: create firewall: no kernel packet filter available\n\n"
       "Install nftables or iptables on this device."},
      {Script::Reject, RpcCode::Unknown, "", "device rejected"},
      {Script::NeedsLogin, RpcCode::Unknown, "", "context deadline exceeded"},
      {Script::Silent, RpcCode::Unknown, "", "context deadline exceeded"},
  };
  world_.script = Script::Silent;
  Server& s = Make();
  ASSERT_TRUE(s.Boot());
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.script));
    ASSERT_TRUE(s.DoStop(Context::Background(), {}));
    world_.script = c.script;
    auto r = s.DoStart(Context::Background(), {}, {});
    if (c.code == RpcCode::OK) {
      EXPECT_TRUE(r.has_value()) << r.error().Message();
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(RpcCodeOf(r.error()), c.code) << r.error().Message();
    EXPECT_EQ(reasonOf(r.error()), c.reason);
    EXPECT_NE(r.error().Message().find(c.messagePart), std::string::npos) << r.error().Message();
  }
}

TEST_F(ServerFixture, StartRefusalsBeforeTheAttempt) {
  world_.script = Script::Ready;
  Server& s = Make();
  auto none = s.DoStart(Context::Background(), {}, {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "this device has no saved settings yet, enroll it first");

  ASSERT_TRUE(s.Boot());
  WaitForStatus("Connected");
  auto busy = s.DoStart(Context::Background(), {}, {});
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().Message(), "already connecting or connected (status Connected)");

  pb::StartRequest bad;
  bad.set_identity_name("bad name");
  bad.set_os_user("bob");
  auto badName = s.DoStart(Context::Background(), bad, {});
  ASSERT_FALSE(badName);
  EXPECT_EQ(RpcCodeOf(badName.error()), RpcCode::InvalidArgument);
}

TEST_F(ServerFixture, InfoReportsSessionExpiryOnceAndResetAsConnecting) {
  world_.script = Script::Silent;
  Server& s = Make();
  ASSERT_TRUE(s.Boot());
  ASSERT_TRUE(s.DoStop(Context::Background(), {}));
  world_.script = Script::Ready;
  ASSERT_TRUE(s.DoStart(Context::Background(), {}, {}));

  auto info = s.DoInfo(Context::Background(), {});
  ASSERT_TRUE(info);
  EXPECT_EQ(info->state(), "Connected");
  EXPECT_FALSE(info->agent_release().empty());
  EXPECT_FALSE(info->has_detail());

  state_->Set("NeedsLogin");
  EXPECT_EQ(s.DoInfo(Context::Background(), {})->state(), "SessionExpired");
  EXPECT_EQ(s.DoInfo(Context::Background(), {})->state(), "NeedsLogin");

  state_->Wrap(Wrap("restart", ErrResetRequested));
  auto reset = s.DoInfo(Context::Background(), {});
  ASSERT_TRUE(reset);
  EXPECT_EQ(reset->state(), "Connecting");
  EXPECT_EQ(reset->last_error(), "");

  // A failed attempt is reported as data beside the state it left, never as
  // the call's own failure; the next state clears it.
  state_->Set("Connecting");
  state_->Wrap(Error::Rpc(
      {RpcCode::FailedPrecondition, "cannot reach the control plane: dial tcp api.veltrana.example:443", ""}));
  auto failed = s.DoInfo(Context::Background(), {});
  ASSERT_TRUE(failed) << failed.error().Message();
  EXPECT_EQ(failed->state(), "Connecting");
  EXPECT_EQ(failed->last_error(),
            "rpc error: code = FailedPrecondition desc = cannot reach the control plane: dial tcp api.veltrana.example:443");
  state_->Set("Connected");
  EXPECT_EQ(s.DoInfo(Context::Background(), {})->last_error(), "");
}

TEST_F(ServerFixture, InfoRefreshesAndReprobesAtMostEvery30s) {
  Server& s = Make(&fakeClock_);
  FakeClock& clock = fakeClock_;
  ASSERT_TRUE(s.Boot());
  WaitForRuns(1);
  pb::InfoRequest probeOnly;
  probeOnly.set_reprobe_relays(true);
  ASSERT_TRUE(s.DoInfo(Context::Background(), probeOnly));
  EXPECT_EQ(world_.probes.load(), 0);
  EXPECT_EQ(world_.refreshes.load(), 0);

  pb::InfoRequest both;
  both.set_include_detail(true);
  both.set_reprobe_relays(true);
  auto first = s.DoInfo(Context::Background(), both);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->has_detail());
  EXPECT_EQ(first->detail().control().url(), recorder_.GetManagementState().URL);
  ASSERT_TRUE(s.DoInfo(Context::Background(), both));
  // The probes run after the answer, on the blocking pool.
  ASSERT_TRUE(WaitForProbes(1));
  EXPECT_EQ(world_.refreshes.load(), 2);
  clock.Advance(30s);
  ASSERT_TRUE(s.DoInfo(Context::Background(), both));
  clock.Advance(1ms);
  ASSERT_TRUE(s.DoInfo(Context::Background(), both));
  ASSERT_TRUE(WaitForProbes(2));
  server_.reset();  // waits for the probes in flight
  EXPECT_EQ(world_.probes.load(), 2);
}

// Info answers at once while a Start waits for an engine that never says
// it is ready, and a Stop then ends that Start at once, long before its
// time limit.
TEST_F(ServerFixture, InfoAndStopDoNotWaitBehindAPendingStart) {
  world_.script = Script::Silent;
  Server& s = Make(&fakeClock_);
  ASSERT_TRUE(s.Boot());
  ASSERT_TRUE(s.DoStop(Context::Background(), {}));
  const int runsBefore = world_.runs.load();
  auto start = std::async(std::launch::async, [&] { return s.DoStart(Context::Background(), {}, {}); });
  WaitForRuns(runsBefore + 1);

  auto info = std::async(std::launch::async, [&] { return s.DoInfo(Context::Background(), {}); });
  ASSERT_EQ(info.wait_for(60s), std::future_status::ready) << "Info waited behind the Start";
  ASSERT_TRUE(info.get());
  EXPECT_EQ(start.wait_for(0s), std::future_status::timeout) << "the Start should still be waiting";

  // The fake clock never reaches the start's time limit: only Stop ends it.
  auto stop = std::async(std::launch::async, [&] { return s.DoStop(Context::Background(), {}); });
  ASSERT_EQ(start.wait_for(60s), std::future_status::ready) << "Stop did not end the pending Start";
  auto r = start.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrCanceled)) << r.error().Message();
  ASSERT_EQ(stop.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(stop.get());
  EXPECT_EQ(state_->Status().value(), "Idle");
}

// A Stop goes on from the engine's stop as a completion: with every thread
// of the server's blocking pool busy it still stops, Info answers while the
// engine goes down, and the service turns idle only once it is down.
TEST_F(ServerFixture, StopCompletesFromTheEnginesStopWithoutAThread) {
  BlockingPool pool({.maxThreads = 1, .maxQueued = 1});
  Server& s = Make(nullptr, &pool);
  ASSERT_NO_FATAL_FAILURE(testing::BootConnected(s, world_));
  WaitForStatus("Connected");
  auto release = std::make_shared<std::latch>(1);
  struct Release {
    std::shared_ptr<std::latch> l;
    ~Release() { l->count_down(); }
  } releaseAtEnd{release};
  while (pool.TryPost([release] { release->wait(); })) {
  }
  {
    std::lock_guard l(world_.stopsMu);
    world_.holdStops = true;
  }
  const int stopsBefore = world_.stops.load();
  std::promise<Result<void>> answered;
  s.StopAsync({}, [&](Result<void> r) { answered.set_value(std::move(r)); });
  for (int i = 0; i < 30000 && world_.HeldStops() == 0; ++i) std::this_thread::sleep_for(2ms);
  ASSERT_EQ(world_.HeldStops(), 1u) << "the engine's stop was asked for";
  auto stopped = answered.get_future();
  EXPECT_EQ(stopped.wait_for(0s), std::future_status::timeout) << "the Stop ended before the engine";
  EXPECT_TRUE(s.DoInfo(Context::Background(), {}));
  EXPECT_EQ(state_->Status().value(), "Connected");

  world_.ReleaseStops();
  auto r = stopped.get();
  EXPECT_TRUE(r) << r.error().Message();
  EXPECT_EQ(world_.stops.load(), stopsBefore + 1);
  EXPECT_EQ(state_->Status().value(), "Idle");
}

// The caller hanging up ends its pending Start; a Start queued behind it
// then runs.
TEST_F(ServerFixture, CallerLeavingEndsThePendingStart) {
  world_.script = Script::Silent;
  Server& s = Make(&fakeClock_);
  ASSERT_TRUE(s.Boot());
  ASSERT_TRUE(s.DoStop(Context::Background(), {}));
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  const int runsBefore = world_.runs.load();
  auto start = std::async(std::launch::async, [&, c = ctx] { return s.DoStart(c, {}, {}); });
  WaitForRuns(runsBefore + 1);
  cancel();
  auto r = start.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrCanceled)) << r.error().Message();
}

TEST_F(ServerFixture, RejectedDeviceShowsItsOrganization) {
  world_.script = Script::Silent;
  Server& s = Make();
  ASSERT_TRUE(s.Boot());
  google::rpc::Status full;
  full.set_code(static_cast<int>(RpcCode::PermissionDenied));
  full.set_message("device rejected");
  google::rpc::ErrorInfo info;
  info.set_reason("DEVICE_REJECTED");
  info.set_domain("control.veltrana.dev");
  (*info.mutable_metadata())["organization_name"] = "Acme";
  full.add_details()->PackFrom(info);
  state_->SetRefused("DeviceRejected",
                     Error::Rpc({RpcCode::PermissionDenied, "device rejected", full.SerializeAsString()}));
  auto r = s.DoInfo(Context::Background(), {});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->state(), "DeviceRejected");
  EXPECT_EQ(r->removed_from_organization(), "Acme");
  EXPECT_EQ(r->rejection_reason(), "");
}

}  // namespace
}  // namespace vl::daemon

namespace vl::daemon {
namespace {

TEST(ConnectBackoff, EnvironmentDurations) {
  struct Case {
    std::optional<std::string> value;
    Duration want;
  };
  const std::vector<Case> cases = {
      {std::nullopt, 30min}, {"", 30min}, {"abc", 30min}, {"1h30m", 90min}, {"250ms", 250ms},
  };
  for (const auto& c : cases) {
    if (c.value) {
      setenv("VL_RETRY_FIRST_WAIT", c.value->c_str(), 1);
    } else {
      unsetenv("VL_RETRY_FIRST_WAIT");
    }
    EXPECT_EQ(ParseEnvDuration("VL_RETRY_FIRST_WAIT", 30min), c.want) << c.value.value_or("(unset)");
  }
  unsetenv("VL_RETRY_FIRST_WAIT");
}

// With short retry waits, a run that ends is retried, unless auto-connect is
// off: then one Start makes exactly one run.
TEST_F(ServerFixture, RunsRetryUnlessAutoConnectIsOff) {
  setenv("VL_RETRY_FIRST_WAIT", "1ms", 1);
  setenv("VL_RETRY_MAX_WAIT", "2ms", 1);
  for (bool autoConnectOff : {false, true}) {
    SCOPED_TRACE(autoConnectOff);
    world_.runs = 0;
    world_.script = Script::NeedsLogin;
    profiles::Config cfg;
    cfg.ManagementURL = profiles::ParseURL("Management URL", "https://a.example.com").value();
    cfg.DisableAutoConnect = autoConnectOff;
    std::ofstream(dir_ + "/default.json") << profiles::EncodeConfig(cfg);
    state_->Set("Idle");  // Boot connects only from an idle state
    Server& s = Make();
    ASSERT_TRUE(s.Boot());
    if (autoConnectOff) {
      std::this_thread::sleep_for(50ms);
      EXPECT_EQ(world_.runs.load(), 0) << "Boot starts no loop when auto-connect is off";
    }
    state_->Set("Idle");
    auto r = s.DoStart(Context::Background(), {}, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(RpcCodeOf(r.error()), RpcCode::Unknown);
    EXPECT_TRUE(Is(r.error(), ErrDeadlineExceeded)) << r.error().Message();
    if (autoConnectOff) {
      EXPECT_EQ(world_.runs.load(), 1);
    } else {
      EXPECT_GT(world_.runs.load(), 2);
    }
    server_.reset();
  }
  unsetenv("VL_RETRY_FIRST_WAIT");
  unsetenv("VL_RETRY_MAX_WAIT");
}

// A connect loop is a state machine on the server's strand: its runs and
// the back-offs between them hold no thread, and shutting down ends a run
// in progress, whose end arrives once.
TEST_F(ServerFixture, RunsAndBackoffsHoldNoThread) {
  setenv("VL_RETRY_FIRST_WAIT", "1h", 1);
  setenv("VL_RETRY_MAX_WAIT", "2h", 1);
  world_.script = Script::NeedsLogin;
  Server& s = Make(&fakeClock_);
  ASSERT_TRUE(s.Boot());
  WaitForRuns(1);
  ASSERT_TRUE(fakeClock_.AwaitPending(2, 30s));  // the retry and the status re-arm
  const size_t baseline = testing::OwnThreadsBesidesThePools();
  // Runs that end at once, each followed by its back-off (several may fit in
  // one step of simulated time).
  for (int step = 0; step < 3; ++step) {
    fakeClock_.Advance(4h);  // the longest randomised wait
    ASSERT_TRUE(fakeClock_.AwaitPending(2, 30s));
  }
  const int before = world_.runs.load();
  ASSERT_GE(before, 4);
  world_.script = Script::Silent;  // the next run lasts
  fakeClock_.Advance(4h);
  WaitForRuns(before + 1);
  EXPECT_LE(testing::OwnThreadsBesidesThePools(), baseline) << "a run in progress holds a thread";
  EXPECT_EQ(world_.ended.load(), 0);

  s.Shutdown();
  EXPECT_EQ(world_.ended.load(), 1) << "shutting down ended the run and waited for its end";
  fakeClock_.Advance(4h);
  server_.reset();
  EXPECT_EQ(world_.runs.load(), before + 1) << "no run after the shutdown";
  EXPECT_EQ(world_.ended.load(), 1);
  unsetenv("VL_RETRY_FIRST_WAIT");
  unsetenv("VL_RETRY_MAX_WAIT");
}

}  // namespace
}  // namespace vl::daemon
