// The engine's DNS server and crash-recovery store as the agent runs them:
// the in-tunnel service on the attempt's tunnel, upstream groups over the
// upstream resolver, the host resolver of the tunnel's interface, and the
// store at the active identity's state path.
#include "agent/engine/run/internal.h"

#include "agent/dns/hostconfig/hostconfig.h"
#include "agent/dns/server/server.h"
#include "agent/dns/service/service.h"
#include "agent/profiles/profiles.h"
#include "agent/tunnel/iface/iface.h"
#include "platform/envnames/envnames.h"
#include "platform/logging/logging.h"

namespace vl::engine::run {
namespace {

// The tunnel as the in-tunnel DNS service sees it: the settings' address,
// and the filter and device of the interface once it is up.
class DNSTunnelView final : public dns::service::Tunnel {
 public:
  DNSTunnelView(tunnel::device::Address addr, std::shared_ptr<wgtunnel::Attached> attached)
      : addr_(std::move(addr)), attached_(std::move(attached)) {}
  tunnel::device::Address Address() const override { return addr_; }
  std::shared_ptr<tunnel::device::PacketFilter> GetFilter() const override {
    auto v = attached_->Get();
    return v && v->iface ? v->iface->GetFilter() : nullptr;
  }
  wireguard::TunDevice* InnerDevice() const override {
    auto v = attached_->Get();
    tunnel::device::FilteredDevice* d = v && v->iface ? v->iface->GetDevice() : nullptr;
    return d != nullptr ? &d->Inner() : nullptr;
  }

 private:
  tunnel::device::Address addr_;
  std::shared_ptr<wgtunnel::Attached> attached_;
};

// The DNS server as the engine drives it. The service and the tunnel view
// live as long as the server.
class EngineDNS final : public mapconv::DNSServer {
 public:
  EngineDNS(std::unique_ptr<DNSTunnelView> view, std::shared_ptr<dns::server::DefaultServer> srv)
      : view_(std::move(view)), srv_(std::move(srv)) {}
  ~EngineDNS() override { srv_->Stop(); }
  Result<void> Initialize() override { return srv_->Initialize(); }
  Result<void> UpdateDNSServer(uint64_t serial, const netmap::Config& config) override {
    return srv_->UpdateDNSServer(serial, config);
  }
  void ProbeAvailability() override { srv_->ProbeAvailability(); }
  void Stop() override { srv_->Stop(); }

 private:
  std::unique_ptr<DNSTunnelView> view_;
  std::shared_ptr<dns::server::DefaultServer> srv_;
};

// The crash-recovery store's save task for the engine.
class StoreSaver final : public core::StateSaver {
 public:
  explicit StoreSaver(std::shared_ptr<cleanupstate::Manager> store) : store_(std::move(store)) {}
  void Start(const Context&) override { store_->Start(); }
  Result<void> Stop(const Context& ctx) override {
    auto r = store_->Stop(ctx);
    if (auto p = store_->PersistState(ctx); !p) return p;
    return r;
  }
  Result<void> PersistState() override { return store_->PersistState(Context::Background()); }

 private:
  std::shared_ptr<cleanupstate::Manager> store_;
};

// The engine's DNS server as domain-route interceptors see it; holds the
// server weakly (the server holds the interceptors it has registered).
class ServerRegistry final : public routing::dnsroute::DnsRegistry {
 public:
  void Set(const std::shared_ptr<dns::server::DefaultServer>& srv) {
    std::lock_guard lock(mu_);
    srv_ = srv;
  }
  void RegisterHandler(const std::vector<std::string>& domains, std::shared_ptr<dns::chain::Handler> handler,
                       int priority) override {
    if (auto srv = get()) srv->RegisterHandler(domains, std::move(handler), priority);
  }
  void DeregisterHandler(const std::vector<std::string>& domains, int priority) override {
    if (auto srv = get()) srv->DeregisterHandler(domains, priority);
  }

 private:
  std::shared_ptr<dns::server::DefaultServer> get() {
    std::lock_guard lock(mu_);
    return srv_.lock();
  }
  std::mutex mu_;
  std::weak_ptr<dns::server::DefaultServer> srv_;
};

}  // namespace

std::shared_ptr<cleanupstate::Manager> NewStateStore() {
  return std::make_shared<cleanupstate::Manager>(profiles::ServiceManager().GetStatePath());
}

std::shared_ptr<core::StateSaver> NewStateSaver(std::shared_ptr<cleanupstate::Manager> store) {
  return std::make_shared<StoreSaver>(std::move(store));
}

mapconv::DNSServerFactory NewDNSServerFactory(const EngineParams& params, std::shared_ptr<wgtunnel::Attached> attached,
                                              std::shared_ptr<cleanupstate::Manager> store,
                                              std::shared_ptr<routing::dnsroute::DnsRegistry>* registry) {
  auto servers = std::make_shared<ServerRegistry>();
  if (registry != nullptr) *registry = servers;
  return [ctx = params.ctx, config = params.config, recorder = params.recorder, attached = std::move(attached),
          store = std::move(store), servers]() -> Result<std::shared_ptr<mapconv::DNSServer>> {
    auto addr = tunnel::device::ParseWGAddress(config.WgAddr);
    if (!addr) return Fail(addr.error());
    auto view = std::make_unique<DNSTunnelView>(*addr, attached);
    const bool stackMode = envnames::Lookup("VL_USERSPACE_STACK").value_or("") == "true";
    dns::server::Deps d;
    d.service = std::make_shared<dns::service::ServiceViaMemory>(*view);
    d.upstreams = dns::server::NewUpstreamFactory(recorder);
    d.hostManagers = [iface = config.WgIfaceName] { return dns::hostconfig::NewHostManager(iface); };
    d.recorder = recorder;
    d.stateManager = store.get();
    d.disableSys = config.DisableDNS || stackMode;
    auto srv = dns::server::DefaultServer::New(ctx, config.CustomDNSAddress, std::move(d));
    if (!srv) return Fail(srv.error());
    servers->Set(*srv);
    // The store outlives the server: the engine stops DNS before its saver.
    return std::shared_ptr<mapconv::DNSServer>(std::make_shared<EngineDNS>(std::move(view), std::move(*srv)));
  };
}

}  // namespace vl::engine::run
