// Test doubles for the control client's neighbours: a connection-state
// listener that records what it is told, and canned host facts.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "agent/controllink/controllink.h"

namespace vl::controllink::testing {

// Records "connected" and "disconnected: <error>" in order. Thread-safe.
class RecordingNotifier final : public ConnStateNotifier {
 public:
  void MarkManagementConnected() override { add("connected"); }
  void MarkManagementDisconnected(const std::optional<Error>& err) override {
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

// Fixed host facts until the host-facts module gathers real ones.
class CannedSystemInfo final : public SystemInfo {
 public:
  pb::DeviceInfo PeerSystemMeta() const override {
    pb::DeviceInfo d;
    d.set_device_name("vl-test-device");
    d.set_os_family("linux");
    d.set_kernel_name("linux");
    d.set_os_release("6.1");
    d.set_os_release_fallback("6.1");
    d.set_architecture("amd64");
    d.set_os_name("Debian GNU/Linux");
    d.set_agent_release("development");
    d.set_kernel_release("6.1.0");
    d.set_serial_number("unknown");
    d.set_product_name("unknown");
    d.set_manufacturer("unknown");
    return d;
  }
};

}  // namespace vl::controllink::testing
