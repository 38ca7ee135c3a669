// A connection-state listener that records what the rendezvous client tells
// it, for tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "agent/rendezvouslink/rendezvouslink.h"

namespace vl::rendezvouslink::testing {

// Records "connected" and "disconnected: <error>" in order. Thread-safe.
class RecordingNotifier final : public ConnStateNotifier {
 public:
  void MarkSignalConnected() override { add("connected"); }
  void MarkSignalDisconnected(const std::optional<Error>& err) override {
    add(err ? "disconnected: " + err->Message() : std::string("disconnected"));
  }

  std::vector<std::string> Events() const {
    std::lock_guard l(mu_);
    return events_;
  }
  // Waits (real time, up to `limit`) until `n` events were recorded.
  bool AwaitEvents(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, limit, [&] { return events_.size() >= n; });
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

}  // namespace vl::rendezvouslink::testing
