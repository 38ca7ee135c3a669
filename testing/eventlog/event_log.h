// A thread-safe list of the connection events a test double was told, for
// the recording listeners of the control and rendezvous clients.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/error.h"

namespace vl::testing {

// Records "connected" and "disconnected" or "disconnected: <error>" in order.
class LinkEventLog {
 public:
  std::vector<std::string> Events() const {
    std::lock_guard l(mu_);
    return events_;
  }
  // Waits (real time, up to `limit`) until `n` events were recorded.
  bool AwaitEvents(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, limit, [&] { return events_.size() >= n; });
  }

 protected:
  void connected() { add("connected"); }
  void disconnected(const std::optional<Error>& err) {
    add(err ? "disconnected: " + err->Message() : std::string("disconnected"));
  }

 private:
  void add(std::string e) {
    std::lock_guard l(mu_);
    events_.push_back(std::move(e));
    cv_.notify_all();
  }
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> events_;
};

}  // namespace vl::testing
