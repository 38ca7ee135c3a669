// The diagnostics operations against an agent server with a scripted connect
// loop.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <future>
#include <mutex>

#include "agent/daemon/server.h"
#include "agent/daemon/testing/fake_connect.h"
#include "agent/diagnose/diagnose.h"
#include "agent/peerstatus/peerstatus.h"
#include "agent/pktfilter/rules/testing/fake_firewall.h"
#include "platform/logging/logging.h"

namespace vl::daemon {
namespace {

using namespace std::chrono_literals;
using testing::FakeEngineWorld;
using testing::Script;

// Checks both directions of the mapping: names are matched without regard to case and unknown ones
// give 0, while a number outside the range gives an empty name. DoSetVerbosity relies on that
// empty name to refuse a bad level.
TEST(ParseLogLevel, NamesInAnyCase) {
  const std::pair<const char*, int> cases[] = {{"WARNING", 4}, {"Warning", 4}, {"warn", 4}, {"Trace", 7},
                                               {"panic", 1},   {"info", 5},    {"verbose", 0}, {"", 0}};
  for (const auto& [name, want] : cases) EXPECT_EQ(ParseLogLevel(name), want) << name;
  EXPECT_EQ(VerbosityName(6), "debug");
  EXPECT_EQ(VerbosityName(9), "");
}

class DiagnosticsOps : public ::testing::Test {
 protected:
  void SetUp() override {
    // The log level belongs to the whole process, so it is saved here and put back in TearDown;
    // otherwise one test's change would leak into the next.
    saved_ = logging::GetLevel();
    logging::SetLevel(logging::Level::Info);
    // mkdtemp replaces the X characters in place, so it needs a writable string that ends in them.
    std::string tmpl = (std::filesystem::temp_directory_path() / "vl-daemon-diag-XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
    ServerDeps d = testing::FakeWorldDeps(state_, recorder_, world_, dir_);
    d.timings.startWait = 5s;
    d.timings.startPoll = 20ms;
    // Runs at the end of input gathering in each build: no profile wait, and archives land in the
    // directory TearDown removes. hold_ is looked up at that moment, so a test can set it after
    // the server exists.
    d.diagnostics = [this](diagnose::BundleInputs& in) {
      in.ProfileWait = 0s;
      in.TempDir = dir_;
      if (hold_) hold_(in);
    };
    server_ = std::make_unique<Server>(std::move(d));
    world_.firewall = firewall_;
  }
  void TearDown() override {
    // The server goes first, while the directory, the world and the hook's fixture pointer are
    // still valid.
    server_.reset();
    std::filesystem::remove_all(dir_);
    logging::SetLevel(saved_);
  }

  logging::Level saved_{};
  std::string dir_;
  // Runs inside each archive build, where the profile wait would be.
  std::function<void(diagnose::BundleInputs&)> hold_;
  std::shared_ptr<ConnectionState> state_ = std::make_shared<ConnectionState>();
  peerstatus::Status recorder_{""};
  FakeEngineWorld world_;
  std::shared_ptr<pktfilter::rules::testing::FakeFirewall> firewall_ =
      std::make_shared<pktfilter::rules::testing::FakeFirewall>();
  std::unique_ptr<Server> server_;
};

// Without a connection a bad level changes nothing, while a good one takes effect although the
// call reports failure.
TEST_F(DiagnosticsOps, VerbosityWhileIdle) {
  EXPECT_EQ(server_->DoGetVerbosity().verbosity(), 5);
  for (int bad : {0, 9}) {
    pb::SetVerbosityRequest req;
    req.set_verbosity(static_cast<pb::Verbosity>(bad));
    auto r = server_->DoSetVerbosity(req);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "invalid log level: not a valid log level: \"\"");
    EXPECT_EQ(server_->DoGetVerbosity().verbosity(), 5);
  }
  pb::SetVerbosityRequest debug;
  debug.set_verbosity(pb::VERBOSITY_DEBUG);
  auto r = server_->DoSetVerbosity(debug);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "the agent is not connected yet");
  EXPECT_EQ(server_->DoGetVerbosity().verbosity(), 6);  // changed all the same
}

// An idle agent has neither client nor map, and the archive must be made all the same.
TEST_F(DiagnosticsOps, CollectWhileIdleBuildsAnArchiveWithoutTheMap) {
  pb::CollectDiagnosticsRequest req;
  req.set_status_text("status\n");
  auto r = server_->DoCollectDiagnostics(req);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->archive_path().starts_with(dir_ + "/veltrana-support-")) << r->archive_path();
  EXPECT_TRUE(std::filesystem::exists(r->archive_path()));
  EXPECT_TRUE(r->upload_ref().empty());
  server_->DoSetKeepMap({});  // never fails, connected or not
}

// An archive build (its profile wait stood in for by a hold the test
// releases) keeps neither Stop nor the other operations waiting, and a second
// build meanwhile is turned away at once.
TEST_F(DiagnosticsOps, CollectHoldsNoLockAndRunsOneAtATime) {
  // entered tells the test that the build has reached the hold; release lets it go on. The future
  // is shared so that more than one build could wait on it.
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  // Setting a promise twice throws, so the flag guards against a second build getting this far. It
  // sits behind a shared_ptr because std::function needs a copyable callable and once_flag is not
  // copyable.
  hold_ = [&, once = std::make_shared<std::once_flag>()](diagnose::BundleInputs&) {
    std::call_once(*once, [&] { entered.set_value(); });
    released.wait();
  };
  // launch::async forces a thread of its own; a deferred task would not start before get(), and
  // entered would stay unset.
  auto first = std::async(std::launch::async, [&] { return server_->DoCollectDiagnostics({}); });
  ASSERT_EQ(entered.get_future().wait_for(60s), std::future_status::ready);

  // These calls get their own thread too, so one that blocks shows up as a timeout below instead
  // of hanging the test.
  auto others = std::async(std::launch::async, [&] {
    auto stop = server_->DoStop(Context::Background(), {});
    EXPECT_FALSE(stop);
    EXPECT_EQ(stop.error().Message(), "service is not started");
    EXPECT_EQ(server_->DoGetVerbosity().verbosity(), 5);
    auto second = server_->DoCollectDiagnostics({});
    ASSERT_FALSE(second);
    auto status = FindRpcStatus(second.error());
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, RpcCode::Unavailable);
    EXPECT_EQ(status->message, "a diagnostics archive is already being made, try again when it is done");
  });
  // The outcome is kept and checked after the release: returning early would leave the build in
  // its hold, and the destructor of its future would wait for it without end.
  const bool answered = others.wait_for(60s) == std::future_status::ready;
  release.set_value();
  EXPECT_TRUE(answered) << "the other operations waited for the archive";
  others.get();
  auto r = first.get();
  ASSERT_TRUE(r) << r.error().Message();

  // Once the build is done the next one goes ahead.
  hold_ = nullptr;
  // Succeeds only if the first build cleared the in-progress flag on its way out.
  EXPECT_TRUE(server_->DoCollectDiagnostics({}));
}

}  // namespace
}  // namespace vl::daemon
