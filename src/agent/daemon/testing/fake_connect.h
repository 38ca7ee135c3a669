// A scripted connection engine for the agent server's tests: each run does
// what the script says, then lasts until its context ends or ends at once.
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
#include "platform/core/testing/threads.h"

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
  // Announcements of leaving, and those made while the run still lasted.
  std::atomic<int> leavings{0};
  std::atomic<int> leavingsWhileRunning{0};
  // While set, a client's Stop keeps its completion until ReleaseStops.
  std::mutex stopsMu;
  bool holdStops = false;
  std::vector<std::function<void()>> heldStops;
  size_t HeldStops() {
    std::lock_guard l(stopsMu);
    return heldStops.size();
  }
  // Completes the held stops (outside the lock) and holds no more.
  void ReleaseStops() {
    std::vector<std::function<void()>> held;
    {
      std::lock_guard l(stopsMu);
      holdStops = false;
      held.swap(heldStops);
    }
    for (auto& f : held) f();
  }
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
  void RunHealthProbes(std::function<void(bool)> done) override {
    ++w_.probes;
    if (done) done(true);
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

  // Holds no thread: a run that lasts ends when its context ends.
  void RunAsync(std::shared_ptr<StartSignals> signals, Executor& doneOn,
                std::function<void(Result<void>)> done) override {
    ++w_.runs;
    auto finish = [&doneOn, done = std::move(done)](Result<void> r) mutable {
      doneOn.Post([done = std::move(done), r = std::move(r)]() mutable { done(std::move(r)); });
    };
    if (auto e = ctx_.Err()) return finish(Fail(*e));  // stopped before it began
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
        return finish(Fail(w_.refusal));
      case Script::NeedsLogin:
        state->Set("NeedsLogin");
        return finish(Fail("login needed"));
      case Script::Silent:
        break;
    }
    auto shared = std::make_shared<decltype(finish)>(std::move(finish));
    std::lock_guard l(mu_);
    ended_ = ctx_.OnDone([this, shared] {
      ++w_.ended;
      (*shared)(Fail(*ctx_.Err()));
    });
  }
  // Completes at once, or when the test releases it while the world holds
  // stops.
  void Stop(std::function<void(Result<void>)> done) override {
    ++w_.stops;
    Result<void> r;
    if (w_.stopFails.load()) r = Fail("engine stop: busy");
    {
      std::lock_guard l(w_.stopsMu);
      if (w_.holdStops) {
        w_.heldStops.push_back([done = std::move(done), r] { done(r); });
        return;
      }
    }
    done(std::move(r));
  }
  void SetNetworkMapPersistence(bool) override {}
  void SendFlowRecordsOnStop(WallTime) override {}
  void AnnounceLeaving(Duration, std::function<void()> done) override {
    ++w_.leavings;
    if (!ctx_.Err()) ++w_.leavingsWhileRunning;
    done();
  }
  std::shared_ptr<Engine> GetEngine() override { return w_.hasEngine.load() ? engine_ : nullptr; }

 private:
  Context ctx_;
  FakeEngineWorld& w_;
  std::shared_ptr<FakeEngine> engine_;
  std::mutex mu_;
  DoneRegistration ended_;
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

// How many of this process's own threads ("vl-" names) are not the shared
// pools' (workers, blocking pool, timer, poller), which grow and shrink with
// the whole process's load.
inline size_t OwnThreadsBesidesThePools() {
  size_t n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "comm");
    std::string comm;
    if (!std::getline(in, comm) || !comm.starts_with("vl-")) continue;
    if (!IsPoolThread(comm) && !comm.starts_with("vl-timer") && !comm.starts_with("vl-poller")) ++n;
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
