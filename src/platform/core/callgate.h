// Calls into something that may be retired while other threads call it.
#pragma once

#include <condition_variable>
#include <mutex>

namespace vl {

// Counts calls in and out. Close refuses later calls and waits for the
// running ones, so nothing a call uses is let go under it; no lock is held
// while a call runs. Thread-safe.
class CallGate {
 public:
  // False once closed: the call must not run. Otherwise Leave must follow.
  bool Enter() {
    std::lock_guard l(mu_);
    if (closed_) return false;
    ++running_;
    return true;
  }
  void Leave() {
    std::lock_guard l(mu_);
    if (--running_ == 0) idle_.notify_all();
  }
  // Not from inside a call: it would wait for itself.
  void Close() {
    std::unique_lock l(mu_);
    closed_ = true;
    idle_.wait(l, [&] { return running_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable idle_;
  int running_ = 0;
  bool closed_ = false;
};

}  // namespace vl
