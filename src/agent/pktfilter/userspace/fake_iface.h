// A tunnel interface view for the filter's tests and benchmarks: the
// tunnel address 100.64.0.1 in 100.64.0.0/16, a WireGuard device on a
// userspace bind, and the filter it was handed (held weakly, since the
// filter owns this view).
#pragma once

#include <memory>

#include "agent/pktfilter/userspace/userspace.h"

namespace vl::pktfilter::userspace::testing {

inline const IPAddr kTunnelIP = IPAddr::V4(100, 64, 0, 1);
inline const IPAddr kPeerIP = IPAddr::V4(100, 64, 0, 2);
inline const IPAddr kOtherPeerIP = IPAddr::V4(100, 64, 0, 3);
inline const IPAddr kLanIP = IPAddr::V4(192, 168, 1, 10);  // an address of a host interface

class FakeIFace final : public IFaceMapper {
 public:
  tunnel::device::Address Address() const override {
    return tunnel::device::Address{kTunnelIP, Prefix(IPAddr::V4(100, 64, 0, 0), 16)};
  }
  bool HasWGDevice() const override { return hasWG; }
  Result<void> SetFilter(std::shared_ptr<tunnel::device::PacketFilter> f) override {
    if (failSetFilter) return Fail("this tunnel device has no userspace packet filter");
    filter = std::move(f);
    return {};
  }
  bool IsUserspaceBind() const override { return userspaceBind; }

  bool hasWG = true;
  bool failSetFilter = false;
  bool userspaceBind = true;
  std::weak_ptr<tunnel::device::PacketFilter> filter;  // the filter owns this interface view
};

}  // namespace vl::pktfilter::userspace::testing
