// A ManualExecutor whose posts a test can wait for: for handlers posted by
// other threads (the library's callbacks, a strand of the worker pool) that
// the test then runs one by one on its own thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/core/executor.h"

namespace vl {

class AwaitedExecutor final : public Executor {
 public:
  // A handler posted from another thread may run, and its test end, while
  // its poster is still in Post: Post holds the lock throughout, and the
  // executor goes only once no poster is in it.
  ~AwaitedExecutor() override { std::lock_guard l(mu_); }
  void Post(std::function<void()> fn) override {
    std::lock_guard l(mu_);
    inner_.Post(std::move(fn));
    posted_.notify_all();
  }
  bool RunOne() { return inner_.RunOne(); }
  size_t RunUntilIdle() { return inner_.RunUntilIdle(); }
  size_t Pending() const { return inner_.Pending(); }
  // Blocks (in real time, up to `limit`) until at least `n` handlers are queued.
  bool AwaitPending(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock l(mu_);
    return posted_.wait_for(l, limit, [&] { return inner_.Pending() >= n; });
  }

 private:
  ManualExecutor inner_;
  std::mutex mu_;
  std::condition_variable posted_;
};

}  // namespace vl
