// The engine's tunnel interface on the real WireGuard interface (a TUN device
// with our user-space WireGuard and its configuration socket).
//
// Thread-safety: as the interface it wraps; the engine calls it under its
// lock.
#pragma once

#include <memory>
#include <string>

#include "agent/engine/core/core.h"
#include "agent/tunnel/iface/iface.h"

namespace vl::engine::wgtunnel {

struct Options {
  std::string privateKey;  // standard Base64
  // The ICE network view; made from the host's interfaces with the settings'
  // deny list when none.
  std::shared_ptr<ice::Net> netView;
  std::shared_ptr<netlink::Links> links;  // opened in the caller's namespace when none
  std::string configSocketDir = tunnel::peercfg::WGUSPConfigurer::kDefaultSocketDir;
};

// Makes the interface object at the engine's first step; nothing exists on
// the host until Create.
core::TunnelFactory Factory(Options options);

}  // namespace vl::engine::wgtunnel
