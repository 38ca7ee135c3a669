// The service host on a local socket with a scripted engine: it serves the
// agent API once started, and its stop ends the calls in flight, returns
// once they have ended and removes the socket.
#include "agent/daemon/host/host.h"

#include <grpcpp/create_channel.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "agent/daemon/testing/fake_connect.h"
#include "api/agentd/agentd.h"
#include "platform/core/testing/threads.h"

namespace vl::daemon::host {
namespace {

namespace fs = std::filesystem;
namespace pb = agentd::pb;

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

  auto channel = grpc::CreateChannel("unix://" + sock, grpc::InsecureChannelCredentials());
  auto stub = agentd::NewAgentServiceClient(channel);
  // The agent server boots on the host's own task: a call waits for it.
  {
    grpc::ClientContext cc;
    cc.set_wait_for_ready(true);
    cc.set_deadline(std::chrono::system_clock::now() + std::chrono::minutes(2));
    pb::GetSettingsResponse resp;
    const grpc::Status st = stub->GetSettings(&cc, pb::GetSettingsRequest{}, &resp);
    ASSERT_NE(st.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED) << st.error_message();
  }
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

}  // namespace
}  // namespace vl::daemon::host
