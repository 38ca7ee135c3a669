// Test doubles for the control client's neighbours: a connection-state
// listener that records what it is told, and canned host facts.
#pragma once

#include "control.pb.h"
#include "testing/eventlog/event_log.h"

#include "agent/controllink/controllink.h"

namespace vl::controllink::testing {

// Records "connected" and "disconnected: <error>" in order. Thread-safe.
class RecordingNotifier final : public ConnStateNotifier, public vl::testing::LinkEventLog {
 public:
  void MarkManagementConnected() override { connected(); }
  void MarkManagementDisconnected(const std::optional<Error>& err) override { disconnected(err); }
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
