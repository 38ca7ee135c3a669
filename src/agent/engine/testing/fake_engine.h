// An Engine that brings nothing up: it records what the loop built it with,
// how often it was started and stopped, and fails Start on demand. With
// `holdStarts`, StartAsync keeps its completion (a start waiting for the
// rendezvous stream) until ReleaseStart; with `holdStops`, StopAsync keeps
// its completion (a stop pause in flight) until ReleaseStop. AnnounceLeaving keeps its completion (notices in flight)
// until ReleaseLeaving.
// Thread-safe.
#pragma once

#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

#include "agent/engine/connect.h"
#include "control.pb.h"

namespace vl::engine::testing {

class FakeEngine final : public Engine {
 public:
  FakeEngine(EngineParams p, std::optional<Error> startErr, bool holdStops = false, bool holdStarts = false)
      : params_(std::move(p)), startErr_(startErr), holdStops_(holdStops), holdStarts_(holdStarts) {}
  Result<void> Start() override {
    std::lock_guard l(mu_);
    ++starts_;
    if (startErr_) return Fail(*startErr_);
    up_ = true;
    return {};
  }
  void StartAsync(std::function<void(Result<void>)> done) override {
    if (!holdStarts_) return done(Start());
    std::lock_guard l(mu_);
    heldStart_ = std::move(done);
  }
  bool StartHeld() {
    std::lock_guard l(mu_);
    return heldStart_ != nullptr;
  }
  // Ends a held start as Start would.
  void ReleaseStart() {
    std::function<void(Result<void>)> done;
    {
      std::lock_guard l(mu_);
      done = std::exchange(heldStart_, nullptr);
    }
    if (done) done(Start());
  }
  Result<void> Stop() override {
    std::lock_guard l(mu_);
    ++stops_;
    up_ = false;
    return {};
  }
  void StopAsync(std::function<void(Result<void>)> done) override {
    if (!holdStops_) return done(Stop());
    std::lock_guard l(mu_);
    ++stops_;
    held_ = std::move(done);
  }
  bool StopHeld() {
    std::lock_guard l(mu_);
    return held_ != nullptr;
  }
  // Ends a held stop: the interface goes, then the completion runs.
  void ReleaseStop() {
    std::function<void(Result<void>)> done;
    {
      std::lock_guard l(mu_);
      up_ = false;
      done = std::move(held_);
      held_ = nullptr;
    }
    if (done) done({});
  }
  bool HasInterface() override {
    std::lock_guard l(mu_);
    return up_;
  }
  std::string InterfaceName() override { return params_.config.WgIfaceName; }
  void SetNetworkMapPersistence(bool on) override {
    std::lock_guard l(mu_);
    persist_ = on;
  }
  Result<std::optional<pb::NetworkSnapshot>> GetLatestNetworkMap() override {
    std::lock_guard l(mu_);
    if (!persist_) return std::optional<pb::NetworkSnapshot>();
    pb::NetworkSnapshot s;
    s.set_revision(7);
    return std::optional<pb::NetworkSnapshot>(s);
  }
  void SendFlowRecordsOnStop(WallTime) override {}
  void AnnounceLeaving(std::function<void()> done) override {
    std::lock_guard l(mu_);
    leaving_.push_back(std::move(done));
  }
  // Completes the announcements made so far; returns how many.
  size_t ReleaseLeaving() {
    std::vector<std::function<void()>> held;
    {
      std::lock_guard l(mu_);
      held.swap(leaving_);
    }
    for (auto& done : held) done();
    return held.size();
  }

  const EngineParams& Params() const { return params_; }
  int Stops() {
    std::lock_guard l(mu_);
    return stops_;
  }

 private:
  EngineParams params_;
  std::optional<Error> startErr_;
  const bool holdStops_;
  const bool holdStarts_;
  std::mutex mu_;
  std::function<void(Result<void>)> heldStart_;
  std::function<void(Result<void>)> held_;
  std::vector<std::function<void()>> leaving_;
  int starts_ = 0;
  int stops_ = 0;
  bool up_ = false;
  bool persist_ = false;
};

// Makes FakeEngines; the first `failures` fail to start.
class FakeEngineFactory {
 public:
  EngineFactory Factory() {
    return [this](EngineParams p) {
      std::lock_guard l(mu_);
      std::optional<Error> err;
      if (failures_ > 0) {
        --failures_;
        err = Error("tunnel device busy");
      }
      auto e = std::make_shared<FakeEngine>(std::move(p), err, holdStops_, holdStarts_);
      engines_.push_back(e);
      cv_.notify_all();
      return e;
    };
  }
  // Engines made from now on hold their asynchronous stops.
  void HoldStops() {
    std::lock_guard l(mu_);
    holdStops_ = true;
  }
  // Engines made from now on hold their asynchronous starts.
  void HoldStarts() {
    std::lock_guard l(mu_);
    holdStarts_ = true;
  }
  void FailStarts(int n) {
    std::lock_guard l(mu_);
    failures_ = n;
  }
  std::vector<std::shared_ptr<FakeEngine>> Engines() {
    std::lock_guard l(mu_);
    return engines_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int failures_ = 0;
  bool holdStops_ = false;
  bool holdStarts_ = false;
  std::vector<std::shared_ptr<FakeEngine>> engines_;
};

}  // namespace vl::engine::testing
