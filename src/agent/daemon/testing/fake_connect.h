// A scripted connection engine for the agent server's tests: each Run does
// what the script says, then waits for its context to end or returns.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>

#include "agent/daemon/daemon.h"
#include "agent/daemon/server.h"
#include "agent/engine/fwsetup/fwsetup.h"

namespace vl::daemon::testing {

enum class Script {
  Ready,         // signals ready, then runs until cancelled
  AwaitApproval, // sets "AwaitingApproval", signals ready, runs until cancelled
  Block,         // sends a local-network block, runs until cancelled
  StartFail,     // sends an engine start failure, runs until cancelled
  Reject,        // sets "DeviceRejected" with a refusal and returns it
  NeedsLogin,    // sets "NeedsLogin", returns at once without a signal
  Silent,        // runs until cancelled without a signal
};

// Shared by every client the factory made. Thread-safe.
struct FakeEngineWorld {
  std::atomic<Script> script{Script::Ready};
  std::atomic<int> runs{0};
  std::atomic<int> ended{0};  // runs that ended because their context ended
  std::atomic<int> stops{0};
  std::atomic<int> refreshes{0};
  std::atomic<int> probes{0};
  std::atomic<bool> stopFails{false};
  std::atomic<bool> hasEngine{true};
  Error refusal = Error("device rejected");
  // What the engine answers for its packet filter and tunnel address; set
  // before the engine is used.
  std::shared_ptr<pktfilter::rules::Manager> firewall;
  IPAddr wgAddr;
  std::shared_ptr<routing::Manager> routes;
  // What the engine does with a selection change (none: no route manager).
  std::function<void(netmap::SelectionChange, std::function<void(Result<void>)>)> selectRoutes;
};

class FakeEngine final : public Engine {
 public:
  explicit FakeEngine(FakeEngineWorld& w) : w_(w) {}
  Result<void> RefreshWGStats() override {
    ++w_.refreshes;
    return {};
  }
  bool RunHealthProbes() override {
    ++w_.probes;
    return true;
  }
  std::shared_ptr<pktfilter::rules::Manager> GetFirewallManager() override { return w_.firewall; }
  IPAddr GetWgAddr() override { return w_.wgAddr; }
  std::shared_ptr<routing::Manager> GetRouteManager() override { return w_.routes; }
  void SelectRoutes(netmap::SelectionChange change, std::function<void(Result<void>)> done) override {
    if (!w_.selectRoutes) return done(Fail("no route manager"));
    w_.selectRoutes(std::move(change), std::move(done));
  }

 private:
  FakeEngineWorld& w_;
};

class FakeConnectClient final : public ConnectClient {
 public:
  FakeConnectClient(const Context& ctx, FakeEngineWorld& w)
      : ctx_(ctx), w_(w), engine_(std::make_shared<FakeEngine>(w)) {}

  Result<void> Run(std::shared_ptr<StartSignals> signals) override {
    ++w_.runs;
    if (auto e = ctx_.Err()) return Fail(*e);  // stopped before it began
    auto state = ConnectionStateOf(ctx_);
    switch (w_.script.load()) {
      case Script::Ready:
        state->Set("Connected");
        if (signals) signals->ready.TrySend(engine::Signal{});
        break;
      case Script::AwaitApproval:
        state->Set("AwaitingApproval");
        if (signals) signals->ready.TrySend(engine::Signal{});
        break;
      case Script::Block:
        state->Set("Connecting");
        if (signals) signals->blocked.TrySend(Error("gateway 100.64.1.1 on eth0 is inside the tunnel range"));
        break;
      case Script::StartFail:
        if (signals) signals->failed.TrySend(Wrap("create firewall", engine::fwsetup::ErrNoKernelFilter));
        break;
      case Script::Reject:
        state->SetRefused("DeviceRejected", w_.refusal);
        return Fail(w_.refusal);
      case Script::NeedsLogin:
        state->Set("NeedsLogin");
        return Fail("login needed");
      case Script::Silent:
        break;
    }
    ctx_.Wait();
    ++w_.ended;
    return Fail(*ctx_.Err());
  }
  Result<void> Stop() override {
    ++w_.stops;
    if (w_.stopFails.load()) return Fail("engine stop: busy");
    return {};
  }
  void SetNetworkMapPersistence(bool) override {}
  void SendFlowRecordsOnStop(WallTime) override {}
  std::shared_ptr<Engine> GetEngine() override { return w_.hasEngine.load() ? engine_ : nullptr; }

 private:
  Context ctx_;
  FakeEngineWorld& w_;
  std::shared_ptr<FakeEngine> engine_;
};

inline ConnectClientFactory FakeFactory(FakeEngineWorld& w) {
  return [&w](const Context& ctx, const Config&, peerstatus::Status&) {
    return std::make_shared<FakeConnectClient>(ctx, w);
  };
}

// The dependencies every server in a test shares: the connection state and
// status recorder the test holds, settings kept under `settingsRoot`, the
// scripted engine of `w` and this process as the service.
inline ServerDeps FakeWorldDeps(std::shared_ptr<ConnectionState> state, peerstatus::Status& recorder,
                                FakeEngineWorld& w, const std::string& settingsRoot) {
  ServerDeps d;
  d.rootCtx = WithConnectionState(Context::Background(), std::move(state));
  d.statusRecorder = &recorder;
  d.settings = NewProfilesSettingsStore(settingsRoot);
  d.newConnectClient = FakeFactory(w);
  d.self = ServiceSelf::Current();
  return d;
}

// The threads of this process now.
inline size_t ThreadCount() {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                           std::filesystem::directory_iterator{}));
}

// How many of this process's threads bear the name `name`.
inline size_t ThreadsNamed(std::string_view name) {
  size_t n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "comm");
    std::string comm;
    if (std::getline(in, comm) && comm == name) ++n;
  }
  return n;
}

// Boots `s` on a silent engine and stops it, so it rests stopped whatever
// its settings say. Call through ASSERT_NO_FATAL_FAILURE.
inline void BootStopped(Server& s, FakeEngineWorld& w) {
  w.script = Script::Silent;
  ASSERT_TRUE(s.Boot());
  ASSERT_TRUE(s.DoStop(Context::Background(), {}));
}

// As BootStopped, then starts it on an engine that becomes ready.
inline void BootConnected(Server& s, FakeEngineWorld& w) {
  ASSERT_NO_FATAL_FAILURE(BootStopped(s, w));
  w.script = Script::Ready;
  ASSERT_TRUE(s.DoStart(Context::Background(), {}, {}));
}

}  // namespace vl::daemon::testing
