/*
 * Adapts the WireGuard interface to the tunnel interface that the engine drives. The factory turns
 * the engine's settings and the caller's options into interface parameters and wraps the object
 * built from them; the engine then calls Create, Up and Close on the wrapper. Up also publishes
 * the interface and its UDP mux through the shared Attached, and Close withdraws them.
 */
#include "agent/engine/wgtunnel/wgtunnel.h"

#include "agent/traversal/ifdiscovery/ifdiscovery.h"
#include "platform/logging/logging.h"

namespace vl::engine::wgtunnel {
namespace {

class WGTunnel final : public core::TunnelIface {
 public:
  WGTunnel(std::unique_ptr<tunnel::iface::WGIface> iface, std::shared_ptr<Attached> attached)
      : iface_(std::move(iface)), attached_(std::move(attached)) {}
  Result<void> Create() override { return iface_->Create(); }
  Result<void> Up() override {
    auto mux = iface_->Up();
    if (!mux) return Fail(mux.error());
    mux_ = *mux;
    // Reached only when Up succeeded, so a failed Up publishes nothing.
    if (attached_) attached_->Set(Attached::View{iface_, mux_});
    return {};
  }
  Result<void> Close() override {
    // Withdrawn before the interface closes, so a later Get cannot hand out a closed one. A View
    // taken earlier still shares ownership of both objects.
    if (attached_) attached_->Set(std::nullopt);
    return iface_->Close();
  }
  Result<void> UpdateAddr(const std::string& cidr) override { return iface_->UpdateAddr(cidr); }
  Result<peerstatus::WGStats> PeerStats(const std::string& peerKey) override { return iface_->PeerStats(peerKey); }
  Result<peerstatus::WGFullStats> FullStats() override { return iface_->FullStats(); }
  const std::shared_ptr<tunnel::iface::WGIface>& Iface() const { return iface_; }

 private:
  std::shared_ptr<tunnel::iface::WGIface> iface_;
  std::shared_ptr<Attached> attached_;
  std::shared_ptr<tunnel::wgbind::UniversalUDPMuxDefault> mux_;
};

}  // namespace

std::shared_ptr<tunnel::iface::WGIface> WGIfaceOf(core::TunnelIface& tunnel) {
  // The pointer form of the cast gives null for another kind of tunnel, where the reference form
  // would throw.
  auto* t = dynamic_cast<WGTunnel*>(&tunnel);
  return t != nullptr ? t->Iface() : nullptr;
}

core::TunnelFactory Factory(Options options) {
  return [options](const core::Settings& s, core::RouteCheck check) -> Result<std::shared_ptr<core::TunnelIface>> {
    // A view built here stays local to this call: the captured options are const, so the next call
    // builds its own from its own deny list.
    std::shared_ptr<ice::Net> view = options.netView;
    if (!view) {
      auto made = traversal::ifdiscovery::Net::New(s.IFaceBlackList);
      if (made.err) logging::Error("cannot build ICE network view: {}", made.err->Message());
      view = made.net;
    }
    tunnel::iface::WGIfaceParams p;
    p.IfaceName = s.WgIfaceName;
    p.AddressCIDR = s.WgAddr;
    p.ListenPort = s.WgPort;
    p.PrivateKey = options.privateKey;
    p.MTU = 1280;
    p.NetView = view;
    p.RouteCheck = [check = std::move(check)](const IPAddr& addr) -> Result<tunnel::wgbind::RouteVerdict> {
      // An empty check gives the default verdict; calling it would throw.
      if (!check) return tunnel::wgbind::RouteVerdict{};
      const auto r = check(addr);
      return tunnel::wgbind::RouteVerdict{r.routed, r.prefix};
    };
    p.Links = options.links;
    p.ConfigSocketDir = options.configSocketDir;
    auto iface = tunnel::iface::WGIface::New(std::move(p));
    if (!iface) return Fail(iface.error());
    return std::shared_ptr<core::TunnelIface>(std::make_shared<WGTunnel>(std::move(*iface), options.attached));
  };
}

}  // namespace vl::engine::wgtunnel
