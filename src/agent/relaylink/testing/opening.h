// An asynchronous open as a test drives it: the completion is posted to an
// executor whose handlers run on the test's own thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "agent/relaylink/relaylink.h"
#include "platform/core/executor.h"

namespace vl::relaylink::testing {

class Opening {
 public:
  // Queues handlers until the test runs them, and wakes a waiting Await.
  class Queue final : public Executor {
   public:
    // The whole post happens under mu_, and the test runs handlers under
    // it too, so an opening that has seen its result may go at once: no
    // poster is still inside Post.
    void Post(std::function<void()> fn) override {
      std::lock_guard l(mu_);
      inner_.Post(std::move(fn));
      ++posts_;
      cv_.notify_all();
    }

   private:
    friend class Opening;
    ManualExecutor inner_;
    std::mutex mu_;
    std::condition_variable cv_;
    uint64_t posts_ = 0;
  };

  OpenDone Done() {
    return [this](vl::Result<std::unique_ptr<Conn>> r) { result_ = std::move(r); };
  }
  // Runs what was posted so far; true once the open has ended.
  bool Ended() {
    std::lock_guard l(ex.mu_);
    ex.inner_.RunUntilIdle();
    return result_.has_value();
  }
  // Waits (real time, up to 10 s) for the open to end.
  bool Await() {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!Ended()) {
      std::unique_lock l(ex.mu_);
      if (!ex.cv_.wait_until(l, limit, [&] { return ex.inner_.Pending() > 0; })) return Ended();
    }
    return true;
  }
  vl::Result<std::unique_ptr<Conn>>& Get() { return *result_; }

  Queue ex;

 private:
  std::optional<vl::Result<std::unique_ptr<Conn>>> result_;
};

}  // namespace vl::relaylink::testing
