// The service host on a local socket with a scripted engine: it serves the
// agent API once started, and its stop ends the calls in flight, returns
// once they have ended and removes the socket.
#include "agent/daemon/host/host.h"

#include <grpcpp/create_channel.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <thread>

#include "agent/daemon/testing/fake_connect.h"
#include "api/agentd/agentd.h"
#include "platform/core/testing/threads.h"

namespace vl::daemon::host {
namespace {

namespace fs = std::filesystem;
namespace pb = agentd::pb;

// The agent server boots on the host's own task: a call waits for it.
void WaitServing(agentd::AgentServiceClient& stub) {
  grpc::ClientContext cc;
  cc.set_wait_for_ready(true);
  cc.set_deadline(std::chrono::system_clock::now() + std::chrono::minutes(2));
  pb::GetSettingsResponse resp;
  const grpc::Status st = stub.GetSettings(&cc, pb::GetSettingsRequest{}, &resp);
  ASSERT_NE(st.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED) << st.error_message();
}

TEST(Host, StopEndsTheCallsInFlightAndRemovesTheSocket) {
  const fs::path dir = fs::temp_directory_path() / ("vl-host-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string sock = (dir / "agent.sock").string();

  testing::FakeEngineWorld world;
  world.script = testing::Script::Silent;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  Options o;
  o.daemonAddr = "unix://" + sock;
  o.stateRoot = (dir / "state").string();
  o.newConnectClient = testing::FakeFactory(world);
  o.stderrToStateFolder = false;
  auto host = std::make_unique<Host>(WithConnectionState(ctx, std::make_shared<ConnectionState>()), cancel, o);
  ASSERT_TRUE(host->Start());

  auto stub = agentd::NewAgentServiceClient(grpc::CreateChannel("unix://" + sock, grpc::InsecureChannelCredentials()));
  ASSERT_NO_FATAL_FAILURE(WaitServing(*stub));
  // Serving holds no thread of the host's: the boot's task ends once the
  // server is up, and no task waits for the stop.
  const auto hostThreads = [] {
    const auto names = ProcessThreadNames();
    return names.count("vl-boot") + names.count("vl-serve");
  };
  for (int i = 0; i < 6000 && hostThreads() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(hostThreads(), 0u);

  // An event watch is in flight once its headers arrived.
  grpc::ClientContext watchCtx;
  auto watch = stub->WatchEvents(&watchCtx, pb::WatchEventsRequest{});
  watch->WaitForInitialMetadata();

  ASSERT_TRUE(host->Stop());
  pb::AgentEvent ev;
  EXPECT_FALSE(watch->Read(&ev));
  EXPECT_FALSE(watch->Finish().ok());
  EXPECT_FALSE(fs::exists(sock));
  host.reset();
  cancel();
  fs::remove_all(dir);
}

// A stop signal ends the context Serve runs under. The agent then stops as
// on a stop request: its connected peers are told it is leaving while the
// connection still lasts, not after it ended with the signal.
TEST(Host, AStopSignalTellsThePeersBeforeTheConnectionEnds) {
  const fs::path dir = fs::temp_directory_path() / ("vl-host-signal-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);

  testing::FakeEngineWorld world;
  world.script = testing::Script::Ready;
  auto [signalCtx, signal] = Context::WithCancel(Context::Background());
  const std::string addr = "unix://" + (dir / "agent.sock").string();
  Options o;
  o.daemonAddr = addr;
  o.stateRoot = (dir / "state").string();
  o.newConnectClient = testing::FakeFactory(world);
  o.stderrToStateFolder = false;
  std::optional<Result<void>> served;
  std::thread serving([&] { served = Serve(signalCtx, signal, o); });
  {
    auto stub = agentd::NewAgentServiceClient(grpc::CreateChannel(addr, grpc::InsecureChannelCredentials()));
    WaitServing(*stub);
  }
  // The boot connects with the default settings.
  for (int i = 0; i < 60000 && world.runs.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(world.runs.load(), 1);

  signal();
  serving.join();
  ASSERT_TRUE(served.has_value());
  EXPECT_TRUE(*served) << served->error().Message();
  EXPECT_EQ(world.leavings.load(), 1);
  EXPECT_EQ(world.leavingsWhileRunning.load(), 1);
  EXPECT_EQ(world.ended.load(), 1) << "the run ends with the stop";
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vl::daemon::host
