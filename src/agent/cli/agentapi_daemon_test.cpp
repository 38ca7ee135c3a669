// The store commands and the event stream end to end: the command line and
// a gRPC client in this process against a real agent server on a local
// socket, over a seeded crash-recovery file.
#include <grpcpp/client_context.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "agent/cleanupstate/testing/fake_states.h"
#include "agent/cli/internal.h"
#include "api/agentd/agentd.h"
#include "agent/cli/testing/run_cli.h"
#include "agent/cli/testing/serve_agent.h"
#include "agent/daemon/server.h"
#include "agent/daemon/testing/fake_connect.h"
#include "agent/peerstatus/peerstatus.h"
#include "os/localapi/localapi.h"

namespace vl::cli {
namespace {

using namespace std::chrono_literals;
using clitest::Ran;

class AgentAPITest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps concurrent runs apart, and remove_all clears what an earlier run with
    // the same id may have left.
    dir_ = (std::filesystem::temp_directory_path() / ("vl-agentapi-" + std::to_string(getpid()))).string();
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    // Values inherited from the developer's shell could otherwise feed the flags of the commands
    // under test.
    for (const char* v : {"VL_DAEMON_ADDR", "VELTRANA_DAEMON_ADDR", "VL_LOG_FILE", "VL_LOG_LEVEL"}) unsetenv(v);

    daemon::ServerDeps d = daemon::testing::FakeWorldDeps(state_, recorder_, world_, dir_ + "/state");
    // The path is asked from a settings store over the same directory the server is given, so a
    // test can write the file before any command touches it.
    statePath_ = daemon::NewProfilesSettingsStore(dir_ + "/state")->GetStatePath();
    // Only dns_state is registered, which is what makes other_kind an unknown type later on. This
    // fake holds no script, so its Cleanup succeeds without recording anything.
    d.registerStates = [](cleanupstate::Manager& m) {
      m.RegisterState(std::make_shared<cleanupstate::testing::FakeDNSState>());
    };
    d.timings.startWait = 5s;
    d.timings.startPoll = 20ms;
    agent_ = std::make_unique<daemon::Server>(std::move(d));
    // A fatal assertion inside a helper only leaves the helper; the macro makes SetUp stop as
    // well.
    ASSERT_NO_FATAL_FAILURE(daemon::testing::BootStopped(*agent_, world_));

    ASSERT_NO_FATAL_FAILURE(served_.Serve(agent_.get(), dir_ + "/agent.sock"));
    addr_ = served_.Addr();
  }
  void TearDown() override {
    // Serving ends first because it was given a raw pointer to the agent; the directory goes last,
    // once nobody uses its files.
    served_.Stop();
    agent_.reset();
    std::filesystem::remove_all(dir_);
  }

  Ran Run(std::vector<std::string> args) {
    args.push_back("--daemon-addr");
    args.push_back(addr_);
    return clitest::RunCLI(std::move(args), deps_, dir_);
  }

  std::unique_ptr<agentd::AgentServiceClient> Client() {
    auto ch = localapi::Dial(Context::Background(), addr_, 5s);
    EXPECT_TRUE(ch.has_value());
    return agentd::NewAgentServiceClient(*ch);
  }

  // Returns the id of the newest history entry, which is this event's as long as nothing else
  // publishes between the two calls.
  std::string Publish(const std::string& details) {
    recorder_.PublishEvent(peerstatus::EventLevel::Warning, peerstatus::EventArea::DNS, details, "", {});
    return recorder_.GetEventHistory().back()->id();
  }

  std::string dir_, addr_, statePath_;
  // The state, recorder and world go into the server's dependencies; being declared before agent_,
  // they are destroyed after it.
  std::shared_ptr<daemon::ConnectionState> state_ = std::make_shared<daemon::ConnectionState>();
  peerstatus::Status recorder_{""};
  daemon::testing::FakeEngineWorld world_;
  std::unique_ptr<daemon::Server> agent_;
  Deps deps_;
  clitest::ServedAgent served_;
};

TEST_F(AgentAPITest, StoreCommandsOverASeededFile) {
  // One entry of a kind nobody registered, one of a registered kind and one that is null: the list
  // shows the first two.
  std::ofstream(statePath_) << R"({"other_kind":{"a":1},"dns_state":{"Guid":"g1"},"route_state":null})";

  Ran list = Run({"store", "list"});
  ASSERT_EQ(list.status, 0) << list.err;
  ASSERT_TRUE(list.out.starts_with("\nStates the agent keeps:\n\n")) << list.out;
  EXPECT_NE(list.out.find("\n- other_kind\n"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("\n- dns_state\n"), std::string::npos) << list.out;
  EXPECT_EQ(list.out.find("route_state"), std::string::npos) << list.out;

  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;   // stdout, exactly
    std::string err;   // the error line of stderr
  };
  // The cases run in order over the same file, so each one depends on those before it. Dropping
  // everything is expected to count 3: other_kind, dns_state although it was just reset, and
  // route_state although the list leaves it out. After that, resetting finds nothing and the list
  // is empty.
  const std::vector<Case> cases = {
      {{"store", "reset", "--all", "dns_state"}, 1, "", "Error: give either --all or a state name, not both"},
      {{"store", "drop"}, 1, "", "Error: name a state to act on, or pass --all"},
      {{"store", "reset", "other_kind"}, 1, "",
       "Error: could not undo the recorded changes: could not reset state other_kind: unknown state type other_kind"},
      {{"store", "reset", "dns_state"}, 0, "Successfully reset state \"dns_state\"\n", ""},
      {{"store", "drop", "--all"}, 0, "Successfully dropped 3 states\n", ""},
      {{"store", "reset", "-a"}, 0, "Nothing was undone\n", ""},
      {{"store", "list"}, 0, "\nStates the agent keeps:\n\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    Ran r = Run(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, c.out);
    // Cuts out the text from "Error: " up to the end of that line, so the usage that follows is
    // not compared; with no such text the result is empty.
    const size_t at = r.err.find("Error: ");
    EXPECT_EQ(at == std::string::npos ? "" : r.err.substr(at, r.err.find('\n', at) - at), c.err);
  }

  // Once connected, changes are refused with the agent's reason.
  world_.script = daemon::testing::Script::Ready;
  ASSERT_TRUE(agent_->DoStart(Context::Background(), {}, {}));
  Ran refused = Run({"store", "drop", "--all"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("Error: could not forget the recorded changes: stop the connection before "
                                      "dropping saved state: run 'veltrana stop'\n"),
            std::string::npos)
      << refused.err;
  // Listing changes nothing, so it still works while connected.
  EXPECT_EQ(Run({"store", "list"}).status, 0);
}

TEST_F(AgentAPITest, TwoWatchersOverTheSocketAndOneCancels) {
  // Published before anyone subscribes, so it must show up in the history but in neither stream:
  // the first Read below expects "one".
  Publish("before");
  auto stub = Client();
  grpc::ClientContext a, b;
  auto ra = stub->WatchEvents(&a, agentd::pb::WatchEventsRequest{});
  auto rb = stub->WatchEvents(&b, agentd::pb::WatchEventsRequest{});
  // The stream's headers come once the watcher is subscribed.
  ra->WaitForInitialMetadata();
  rb->WaitForInitialMetadata();

  // Publishing before both waits have returned could let a watcher miss an event, and its Read,
  // having no deadline, would then block.
  std::vector<std::string> sent = {Publish("one"), Publish("two")};
  for (auto* r : {ra.get(), rb.get()}) {
    for (const std::string& id : sent) {
      agentd::pb::AgentEvent ev;
      ASSERT_TRUE(r->Read(&ev));
      EXPECT_EQ(ev.id(), id);
    }
  }

  // Everything sent so far has been read from this stream, so the next Read can only report its
  // end.
  a.TryCancel();
  agentd::pb::AgentEvent ev;
  EXPECT_FALSE(ra->Read(&ev));
  EXPECT_EQ(ra->Finish().error_code(), grpc::StatusCode::CANCELLED);
  // Published after the first stream has finished, so its arrival shows that cancelling one
  // watcher leaves the other subscribed.
  const std::string three = Publish("three");
  ASSERT_TRUE(rb->Read(&ev));
  EXPECT_EQ(ev.id(), three);
  EXPECT_EQ(ev.details(), "three");

  grpc::ClientContext lc;
  agentd::pb::ListEventsResponse history;
  ASSERT_TRUE(stub->ListEvents(&lc, {}, &history).ok());
  // The four are "before", "one", "two" and "three", oldest first, so index 3 is the last one.
  ASSERT_EQ(history.history_size(), 4);
  EXPECT_EQ(history.history(0).details(), "before");
  EXPECT_EQ(history.history(3).id(), three);
  // The stream stays open until someone ends it; without the cancel, Finish would wait on it.
  b.TryCancel();
  (void)rb->Finish();
}

}  // namespace
}  // namespace vl::cli
