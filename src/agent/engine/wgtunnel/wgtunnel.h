// The engine's tunnel interface on the real WireGuard interface (a TUN device
// with our user-space WireGuard and its configuration socket).
//
// Thread-safety: as the interface it wraps; the engine calls it under its
// lock.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "agent/engine/core/core.h"
#include "agent/tunnel/iface/iface.h"

namespace vl::engine::wgtunnel {

// The interface and its shared UDP socket while the interface is up, for
// the peer connections. Set by Up, cleared by Close. Thread-safe.
class Attached {
 public:
  struct View {
    std::shared_ptr<tunnel::iface::WGIface> iface;
    std::shared_ptr<tunnel::wgbind::UniversalUDPMuxDefault> mux;
  };
  std::optional<View> Get() const {
    std::lock_guard l(mu_);
    return view_;
  }
  void Set(std::optional<View> v) {
    std::lock_guard l(mu_);
    view_ = std::move(v);
  }

 private:
  mutable std::mutex mu_;
  std::optional<View> view_;
};

struct Options {
  std::string privateKey;  // standard Base64
  // The ICE network view; made from the host's interfaces with the settings'
  // deny list when none.
  std::shared_ptr<ice::Net> netView;
  std::shared_ptr<netlink::Links> links;  // opened in the caller's namespace when none
  std::string configSocketDir = tunnel::peercfg::WGUSPConfigurer::kDefaultSocketDir;
  std::shared_ptr<Attached> attached;  // none: nobody is told
};

// Makes the interface object at the engine's first step; nothing exists on
// the host until Create.
core::TunnelFactory Factory(Options options);

// The WireGuard interface of a tunnel that Factory made; none for any other
// tunnel.
std::shared_ptr<tunnel::iface::WGIface> WGIfaceOf(core::TunnelIface& tunnel);

}  // namespace vl::engine::wgtunnel
