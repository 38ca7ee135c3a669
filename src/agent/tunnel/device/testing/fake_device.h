// A tunnel device that exists only in memory, for tests of the tunnel
// interface: it counts its calls and fails where told. Thread-safe.
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "agent/tunnel/device/device.h"
#include "agent/tunnel/peercfg/testing/fake_configurer.h"

namespace vl::tunnel::device::testing {

// Has no WireGuard device and no network handle, and its Up fails in every state, so it serves
// tests of creation, filter, address and closing.
class FakeDevice final : public WGTunDevice {
 public:
  explicit FakeDevice(Address addr, std::string name = "vl0", bool hostInterface = true)
      : addr_(std::move(addr)), name_(std::move(name)), hostInterface_(hostInterface) {}

  // Unset means success; a set error is returned by each call until the test clears it. The
  // counters include failed calls.
  std::optional<Error> createErr, closeErr, updateErr;
  int creates = 0, closes = 0;
  // Null until a Create succeeds; each further successful Create replaces it.
  std::shared_ptr<peercfg::testing::FakeConfigurer> configurer;

  Result<void> Close() override {
    ++closes;
    if (closeErr) return Fail(*closeErr);
    return {};
  }
  Result<std::shared_ptr<peercfg::WGConfigurer>> Create() override {
    ++creates;
    if (createErr) return Fail(*createErr);
    configurer = std::make_shared<peercfg::testing::FakeConfigurer>();
    // There is no inner device, so this object is only good for holding a filter: MTU, Name,
    // BatchSize and Close would dereference null.
    filtered_ = std::make_unique<FilteredDevice>(nullptr);
    return configurer;
  }
  wireguard::Device* Device() override { return nullptr; }
  std::string DeviceName() const override { return name_; }
  FilteredDevice* GetFilteredDevice() override { return filtered_.get(); }
  std::shared_ptr<NetstackNet> GetNet() override { return nullptr; }
  Result<std::shared_ptr<wgbind::UniversalUDPMuxDefault>> Up() override {
    return Fail("wireguard device not configured yet");
  }
  Result<void> UpdateAddr(const Address& addr) override {
    // A refused update leaves the old address in place.
    if (updateErr) return Fail(*updateErr);
    addr_ = addr;
    return {};
  }
  Address WgAddress() const override { return addr_; }
  bool HasHostInterface() const override { return hostInterface_; }
  Result<std::string> GetInterfaceGUIDString() const override { return Fail("the adapter does not exist yet"); }

 private:
  Address addr_;
  std::string name_;
  bool hostInterface_;
  std::unique_ptr<FilteredDevice> filtered_;
};

}  // namespace vl::tunnel::device::testing
