/*
 * Builds the engine that serves one connection attempt. Factory fills a core::Parts with
 * constructors and shared objects and hands it to core::Engine; most classes here are adapters
 * between the interfaces that the core calls and the managers and clients behind them. Pieces made
 * at different times meet in shared holders: one for the tunnel interface, one for the
 * post-quantum manager, one for the flow logger and one for the route manager. Readers look into a
 * holder when they are called and cope with it being empty. The services get their engine pointer
 * after the engine is built, which has to happen before receiving starts.
 */
#include "agent/engine/run/run.h"
#include "agent/shell/shell.h"

#include "agent/engine/run/internal.h"

#include "agent/access/access.h"
#include "agent/dns/forwarder/forwarder.h"
#include "agent/engine/hostaddr/hostaddr.h"
#include "agent/engine/languard/languard.h"
#include "agent/engine/peers/peers.h"
#include "agent/engine/wgtunnel/wgtunnel.h"
#include "agent/hostfwd/hostfwd.h"
#include "agent/peerstatus/peerstatus.h"
#include "agent/pqpsk/pqpsk.h"
#include "agent/pktfilter/userspace/userspace.h"
#include "agent/netchange/netchange.h"
#include "agent/relaylink/relaylink.h"
#include "agent/routing/routing.h"
#include "platform/buildinfo/buildinfo.h"
#include "control.pb.h"
#include "platform/logging/logging.h"

namespace vl::engine::run {
namespace {

// `p` sharing the ownership of `keep` as well: whoever holds it keeps the
// attempt's clients alive.
template <typename T>
std::shared_ptr<T> Holding(std::shared_ptr<T> p, std::shared_ptr<const void> keep) {
  // With either side missing there is nothing to tie together, so `p` comes back as it is, null
  // included.
  if (!p || !keep) return p;
  // Read before the move below, which leaves `p` empty.
  T* raw = p.get();
  auto both = std::make_shared<std::pair<std::shared_ptr<T>, std::shared_ptr<const void>>>(std::move(p), std::move(keep));
  // The aliasing constructor: the result points at the object of `p`, but its reference count
  // belongs to the pair. Both owners are let go when the last copy of the result is gone.
  return std::shared_ptr<T>(std::move(both), raw);
}

// A link is two callables rather than one object, so `keep` is copied into both. Whichever of them
// lives longer still holds the attempt's clients.
peerconn::UpstreamLink Holding(peerconn::UpstreamLink link, const std::shared_ptr<const void>& keep) {
  return {[keep, f = std::move(link.ready)] { return f(); },
          [keep, f = std::move(link.setOnReconnected)](std::function<void()> fn) { f(std::move(fn)); }};
}

// The domain forwarder of a routing peer, driven by the engine.
class DomainForwarder final : public mapconv::DomainForwarder {
 public:
  // `listenAddress` is empty when Factory could not parse the tunnel address; it is passed on
  // without a check here.
  DomainForwarder(pktfilter::rules::Manager* filter, peerstatus::Status* recorder, std::string listenAddress)
      : manager_(filter, recorder, std::move(listenAddress)) {}
  Result<void> Start(const std::vector<mapconv::ForwarderEntry>& entries) override {
    return manager_.Start(convert(entries));
  }
  void UpdateDomains(const std::vector<mapconv::ForwarderEntry>& entries) override {
    manager_.UpdateDomains(convert(entries));
  }
  Result<void> Stop(const Context& ctx) override { return manager_.Stop(ctx); }

 private:
  // Gives one output entry per input entry, in the same order and with duplicates kept. The domain
  // goes over in its punycode form, so the forwarder works with ASCII names.
  static std::vector<dns::forwarder::ForwarderEntry> convert(const std::vector<mapconv::ForwarderEntry>& entries) {
    std::vector<dns::forwarder::ForwarderEntry> out;
    for (const auto& e : entries) out.push_back({e.Domain.PunycodeString(), e.ResID, e.Set});
    return out;
  }
  dns::forwarder::Manager manager_;
};

// The core's way to the attempt's clients. The signal, control and relay pointers may each be
// null, and the methods then stand in for the client: streams stay pending until their context
// ends, updates report success without doing anything, and health is false. The engine can thus
// run without telling the cases apart.
class AttemptServices final : public core::Services {
 public:
  // A null `facts` selects the default gatherer, so facts_ is not null afterwards and hostInfo
  // uses it unchecked.
  AttemptServices(const EngineParams& p, hostfacts::Gatherer* facts)
      : keep_(p.keep), ctx_(p.ctx), signal_(p.signal), control_(p.control), relays_(p.relays), config_(p.config),
        checks_(p.checks), facts_(facts ? facts : &hostfacts::Default()) {}

  // Parts must hold the services before the engine can be built, so the engine cannot be a
  // constructor argument. Call this before StartReceive, whose handler uses the pointer.
  void SetEngine(core::Engine* e) { engine_ = e; }

  void StartReceive(const Context& ctx, Executor& owner, std::function<void(Result<void>)> done) override {
    if (!signal_) {
      idleUntilDone(ctx, owner, std::move(done));
      return;
    }
    // The handler gets a copy of the pointer as it is now; a later SetEngine would not reach a
    // stream that is already receiving.
    core::Engine* e = engine_;
    signal_->StartReceive(
        ctx, owner, [e](const rendezvouslink::pb::PlainEnvelope& m) { return e->HandleSignal(m); }, std::move(done));
  }
  void AwaitStreamConnected(const Context& ctx, std::shared_ptr<Executor> caller, std::function<void()> done) override {
    // There is no stream to wait for, so the waiter is released at once. It still goes through the
    // caller's executor, as a plain call would run it inside this method.
    if (!signal_) return caller->Post(std::move(done));
    signal_->AwaitStreamConnected(ctx, std::move(caller), std::move(done));
  }
  void SetAuthToken(const std::string& token) override {
    if (signal_) signal_->SetAuthToken(token);
  }
  void StartSync(const Context& ctx, Executor& owner, std::function<Result<void>(const pb::DeviceStateUpdate&)> handler,
                 std::function<void(Result<void>)> done) override {
    if (!control_) {
      idleUntilDone(ctx, owner, std::move(done));
      return;
    }
    // Facts are collected before the stream is opened, with the requirements the attempt began
    // with. The shared pointer lets the client hold the view after this call has returned.
    auto info = std::make_shared<const hostfacts::InfoView>(hostInfo(ctx, checks_));
    control_->StartSync(ctx, std::move(info), owner, std::move(handler), std::move(done));
  }
  Result<void> SyncMeta(const std::vector<pb::DeviceRequirement>& checks) override {
    if (!control_) return {};
    // No context is passed in, so collecting runs under the attempt's own one. The requirements
    // are the ones just given, not checks_. The view lives on this stack frame, so its address is
    // good for the length of the call.
    hostfacts::InfoView info(hostInfo(ctx_, checks));
    return control_->SyncMeta(&info);
  }
  Result<void> UpdateRelayToken(const std::string& payload, const std::string& signature) override {
    // Without relays the token has no user, and reporting an error would fail an update for
    // nothing.
    if (!relays_) return {};
    return relays_->UpdateToken(payload, signature);
  }
  void SetRelayServers(const std::vector<std::string>& urls) override {
    if (!relays_) return;
    // A relay manager can exist without links. The new list is then dropped here rather than kept
    // for later.
    if (relaylink::Manager* links = relays_->Links()) links->UpdateServerURLs(urls);
  }
  void ServeRelays() override {
    // The interface returns nothing, so a failure of Serve is not passed to the engine.
    if (relays_) (void)relays_->Serve();
  }
  bool RendezvousHealthy() override { return signal_ && signal_->IsHealthy(); }
  bool ControlHealthy() override { return control_ && control_->IsHealthy(); }
  void StoreReset(bool connecting) override {
    // The state travels in the attempt's context. A context that carries none makes the reset a
    // no-op.
    auto state = StateOf(ctx_);
    if (!state) return;
    // Set ahead of the Wrap below, which runs in both cases. Without `connecting` the status is
    // left alone and just the reset error is recorded.
    if (connecting) state->SetRefused(StatusConnecting, std::nullopt);
    state->Wrap(ErrResetConnection);
  }

 private:
  // No client: the stream ends with the context.
  void idleUntilDone(const Context& ctx, Executor& owner, std::function<void(Result<void>)> done) {
    std::lock_guard l(mu_);
    // The end of the context is reported as success, since no stream existed that could fail. The
    // callback merely posts, so `done` runs on the owner's executor and not on the thread that
    // ended the context. `owner` is captured by reference and must still exist at that time.
    idleStreams_.push_back(ctx.OnDone([&owner, done] { owner.Post([done] { done({}); }); }));
  }

  // Tries for the facts including the device requirements and falls back to the plain facts, with
  // a warning, when that fails. A requirement that cannot be evaluated therefore does not stop the
  // device from reporting itself.
  hostfacts::Info hostInfo(const Context& ctx, const std::vector<pb::DeviceRequirement>& checks) {
    hostfacts::Info info;
    if (auto withChecks = facts_->GetInfoWithChecks(ctx, checks)) {
      info = std::move(*withChecks);
    } else {
      logging::Warn("cannot collect host info with device requirements: {}", withChecks.error().Message());
      info = facts_->GetInfo(ctx);
    }
    // Comes after both branches because each of them replaces `info` as a whole and would wipe
    // flags set earlier. The values go by position, so a new or moved one has to match the
    // parameter order of SetFlags.
    info.SetFlags(config_.RosenpassEnabled, config_.RosenpassPermissive, config_.ServerSSHAllowed,
                  config_.DisableClientRoutes, config_.DisableServerRoutes, config_.DisableDNS, config_.DisableFirewall,
                  config_.BlockLANAccess, config_.BlockInbound, config_.LazyConnectionEnabled);
    return info;
  }

  std::shared_ptr<const void> keep_;  // owns what the pointers below point to
  Context ctx_;
  rendezvouslink::Client* signal_;
  controllink::Client* control_;
  RelayManager* relays_;
  EngineConfig config_;
  std::vector<pb::DeviceRequirement> checks_;
  hostfacts::Gatherer* facts_;
  // Not owned, and null until SetEngine.
  core::Engine* engine_ = nullptr;
  std::mutex mu_;
  std::vector<DoneRegistration> idleStreams_;  // under mu_
};

// The route manager of the engine's current start, for the agent service.
struct RoutesSlot {
  // Guards `m`: the engine's route manager constructor writes it while the agent service may be
  // reading it.
  std::mutex mu;
  // Weak, so the slot does not prolong a manager's life. Once the engine lets go of it lock()
  // gives null, and the next start overwrites the entry.
  std::weak_ptr<routing::Manager> m;
};

// Owns what one attempt needs and passes the calls on to core::Engine. The route manager is the
// exception: it is read from the slot that addRouting's constructor fills.
class AttemptEngine final : public Engine {
 public:
  AttemptEngine(std::unique_ptr<AttemptServices> services, std::shared_ptr<peerconn::SRWatcher> watcher,
                std::unique_ptr<core::Engine> engine, std::shared_ptr<RoutesSlot> routes)
      : services_(std::move(services)), watcher_(std::move(watcher)), engine_(std::move(engine)), routes_(std::move(routes)) {}
  Result<void> Start() override { return engine_->Start(); }
  void StartAsync(std::function<void(Result<void>)> done) override { engine_->Start(std::move(done)); }
  Result<void> Stop() override { return engine_->Stop(); }
  void StopAsync(std::function<void(Result<void>)> done) override { engine_->Stop(std::move(done)); }
  void AnnounceLeaving(std::function<void()> done) override { engine_->AnnounceLeaving(std::move(done)); }
  bool HasInterface() override { return engine_->HasInterface(); }
  std::string InterfaceName() override { return engine_->InterfaceName(); }
  void SetNetworkMapPersistence(bool on) override { engine_->SetNetworkMapPersistence(on); }
  Result<std::optional<pb::NetworkSnapshot>> GetLatestNetworkMap() override { return engine_->GetLatestNetworkMap(); }
  void SendFlowRecordsOnStop(WallTime t) override { engine_->SendFlowRecordsOnStop(t); }
  Result<void> RefreshWGStats() override { return engine_->RefreshWGStats(); }
  void RunHealthProbes(std::function<void(bool)> done) override { engine_->RunHealthProbes(std::move(done)); }
  std::shared_ptr<pktfilter::rules::Manager> GetFirewallManager() override { return engine_->GetFirewallManager(); }
  IPAddr GetWgAddr() override { return engine_->GetWgAddr().IP; }
  // Null before the route manager is made, when routing is off because no route table could be
  // had, and after the manager is gone. The returned pointer keeps the manager alive while the
  // caller holds it, so don't store it for long.
  std::shared_ptr<routing::Manager> GetRouteManager() override {
    std::lock_guard l(routes_->mu);
    return routes_->m.lock();
  }
  void SelectRoutes(netmap::SelectionChange change, std::function<void(Result<void>)> done) override {
    engine_->SelectRoutes(std::move(change), std::move(done));
  }

 private:
  // The services and the watcher outlive the engine and the connections
  // that call them.
  std::unique_ptr<AttemptServices> services_;
  std::shared_ptr<peerconn::SRWatcher> watcher_;
  // Members are destroyed in reverse order of declaration, so the engine goes before watcher_ and
  // services_. Moving it above them would leave it with dangling pointers while it is torn down.
  std::unique_ptr<core::Engine> engine_;
  std::shared_ptr<RoutesSlot> routes_;
};

// The engine's reconnect watcher: the peer connections that are not up
// offer again when the rendezvous stream or the home relay comes back, or
// when this device's ICE candidates change.
class Watcher final : public core::LinkWatcher {
 public:
  // A thin handle: the core may ask for a new one at a start, but they all drive the same
  // SRWatcher, the one the peer connections were given a pointer to.
  explicit Watcher(std::shared_ptr<peerconn::SRWatcher> w) : w_(std::move(w)) {}
  void Start() override { w_->Start(); }
  void Close() override { w_->Close(); }

 private:
  std::shared_ptr<peerconn::SRWatcher> w_;
};

// Made on the rendezvous client, the relay links and the connections' ICE
// settings. Its candidate probe gathers on sockets of its own rather than the
// tunnel's shared one: it compares candidate addresses only, which are the
// same either way.
std::shared_ptr<peerconn::SRWatcher> newWatcher(const Options& options, const EngineParams& params,
                                                const std::shared_ptr<traversal::iceagent::StunTurn>& stunTurn) {
  // Null tells Factory to leave the watcher part unset. newPeers makes no connections in this case
  // either, so there would be nobody to wake.
  if (!params.signal) return nullptr;
  const EngineConfig& c = params.config;
  peerconn::SRWatcher::Deps d;
  d.rendezvous = Holding(peerconn::LinkOf(*params.signal), params.keep);
  // The relay link is optional; without it the watcher reacts to the rendezvous stream and to
  // candidate changes.
  if (params.relays && params.relays->Links()) d.relays = Holding(peerconn::LinkOf(*params.relays->Links()), params.keep);
  d.agents = options.iceAgents ? options.iceAgents : peerconn::DefaultIceAgents();
  d.iceCfg.StunTurn = stunTurn;
  d.iceCfg.InterfaceBlackList = c.IFaceBlackList;
  d.iceCfg.DisableIPv6Discovery = c.DisableIPv6Discovery;
  // Worked out once, from the host's interfaces at this moment. The peer connections instead get a
  // function that reads the interfaces again when it is called.
  d.iceCfg.NATExternalIPs = hostaddr::ParseNATExternalIPMappings(c.NATExternalIPs, c.IFaceBlackList,
                                                                 hostaddr::HostInterfaces());
  return std::make_shared<peerconn::SRWatcher>(std::move(d));
}

// The attempt's post-quantum key manager while it runs (set at the engine's
// post-quantum step, cleared when it closes), for the peer connections.
using PQHolder = std::atomic<std::shared_ptr<pqpsk::Manager>>;

// Keys go into the WireGuard peers through the tunnel interface.
class TunnelKeys final : public pqpsk::KeyWriter {
 public:
  explicit TunnelKeys(std::shared_ptr<wgtunnel::Attached> attached) : attached_(std::move(attached)) {}
  Result<void> SetPresharedKey(const std::string& peerKey, const pqpsk::Key& key, bool restartSession) override {
    // Looked up per call because this object is made from a holder that may still be empty. The
    // local copy is used for both the check and the call, so the two see the same interface.
    auto v = attached_->Get();
    if (!v || !v->iface) return Fail("the tunnel interface is not up");
    return v->iface->SetPresharedKey(peerKey, key, restartSession);
  }

 private:
  std::shared_ptr<wgtunnel::Attached> attached_;
};

// Ties the key manager's run to the holder that peer connections read: published after a
// successful Run, withdrawn on Close.
class PQManager final : public core::PQManager {
 public:
  PQManager(std::shared_ptr<pqpsk::Manager> m, std::shared_ptr<PQHolder> holder)
      : m_(std::move(m)), holder_(std::move(holder)) {}
  Result<void> Run() override {
    if (auto r = m_->Run(); !r) return r;
    // Stored after Run has succeeded, so a manager that failed to start is not offered to peers.
    holder_->store(m_);
    return {};
  }
  void Close() override {
    // Cleared before the manager closes, so a connection that asks from now on gets no
    // post-quantum settings instead of those of a closing manager.
    holder_->store(nullptr);
    m_->Close();
  }
  int Port() const override { return m_->Port(); }

 private:
  std::shared_ptr<pqpsk::Manager> m_;
  std::shared_ptr<PQHolder> holder_;
};

// Takes a snapshot for a peer connection: key and port are copied now, while the callbacks reach
// the manager later. Nothing in the holder means that no post-quantum exchange is offered.
std::optional<peers::PostQuantum> postQuantumOf(const PQHolder& holder) {
  auto m = holder.load();
  if (!m) return std::nullopt;
  std::weak_ptr<pqpsk::Manager> weak = m;
  peers::PostQuantum pq;
  pq.pubKey = m->GetPubKey();
  pq.port = m->Port();
  // The callbacks hold the manager weakly. A connection that outlives it neither keeps it alive
  // nor fails: the notification is simply dropped.
  pq.onConnected = [weak](const std::string& key, const std::vector<uint8_t>& pqKey, const std::string& overlayIP,
                          const std::string& pqAddr) {
    if (auto m = weak.lock()) m->OnConnected(key, pqKey, overlayIP, pqAddr);
  };
  pq.onDisconnected = [weak](const std::string& key) {
    if (auto m = weak.lock()) m->OnDisconnected(key);
  };
  return pq;
}

// The attempt's peer connections: none without a rendezvous client, since no
// peer could be reached.
std::shared_ptr<peers::PeerConns> newPeers(const Options& options, const EngineParams& params,
                                          const std::shared_ptr<wgtunnel::Attached>& attached,
                                          const std::shared_ptr<traversal::iceagent::StunTurn>& stunTurn,
                                          peerconn::SRWatcher* watcher, const std::shared_ptr<PQHolder>& pq) {
  if (!params.signal) return nullptr;
  const EngineConfig& c = params.config;
  peers::Options o;
  // Asked for at call time, since the connections are built before the engine reaches its
  // post-quantum step. A value taken here would still be empty.
  o.postQuantum = [pq] { return postQuantumOf(*pq); };
  o.onDemand = c.LazyConnectionEnabled;
  o.rosenpass = c.RosenpassEnabled;
  o.onDemandTimings = options.onDemand;
  o.idleThreshold = options.idleThreshold;
  o.blocking = options.blocking;
  // Without an interface the answer is an empty map, which means no activity is known, not that
  // the peers are idle.
  o.lastActivities = [attached]() -> std::map<std::string, MonoTime> {
    auto v = attached->Get();
    if (!v || !v->iface) return {};
    return v->iface->LastActivities();
  };
  o.localKey = DevicePublicKey(cryptobox::KeyToBase64(c.WgPrivateKey));
  o.wgPort = c.WgPort;
  o.preSharedKey = c.PreSharedKey;
  o.rosenpassPermissive = c.RosenpassPermissive;
  o.ifaceBlackList = c.IFaceBlackList;
  o.disableIPv6Discovery = c.DisableIPv6Discovery;
  o.stunTurn = stunTurn;
  o.natMappings = [nat = c.NATExternalIPs, deny = c.IFaceBlackList] {
    return hostaddr::ParseNATExternalIPMappings(nat, deny, hostaddr::HostInterfaces());
  };
  // The connections are made before the tunnel, so they ask for it when they need it; nullopt says
  // that it is not ready yet. The mux is checked because Inner() is called on it.
  o.tunnel = [attached]() -> std::optional<peers::Tunnel> {
    auto v = attached->Get();
    if (!v || !v->mux) return std::nullopt;
    // The connections hold the interface object itself, alive while they do.
    return peers::Tunnel{v->iface, v->mux->Inner(), v->mux};
  };
  o.deps.recorder = params.recorder;
  // The signaler is built on a reference to the attempt's client, which it does not own. Holding
  // adds that ownership, so a connection that lingers cannot outlive the client.
  o.deps.signaler = Holding(std::make_shared<peerconn::Signaler>(*params.signal, c.WgPrivateKey), params.keep);
  if (params.relays && params.relays->Links()) {
    o.deps.relays = Holding(peerconn::RelayManagerView(*params.relays->Links()), params.keep);
  }
  o.deps.agents = options.iceAgents ? options.iceAgents : peerconn::DefaultIceAgents();
  o.deps.blocking = options.blocking;
  // A plain pointer: AttemptEngine shares ownership of the watcher and releases it after the
  // engine.
  o.deps.watcher = watcher;
  return std::make_shared<peers::PeerConns>(std::move(o));
}

// What the flow logger reads of the status recorder.
class RecorderLookups final : public flowlog::PeerRecorder {
 public:
  // The recorder is not owned and must outlive the flow manager that holds these lookups.
  explicit RecorderLookups(peerstatus::Status* s) : s_(s) {}
  RouteMatch LookupRoute(const IPAddr& addr) override {
    auto m = s_->LookupRouteID(addr);
    return {std::move(m.ID), m.DefaultRoute};
  }
  PeerAnswer IsPeerAddr(const IPAddr& addr) override {
    auto a = s_->IsPeerAddr(addr);
    return {a.IsPeer, a.Known};
  }

 private:
  peerstatus::Status* s_;
};

// The flow manager as the engine drives it.
class FlowLogs final : public core::FlowManager {
 public:
  // Without a recorder the manager gets a null lookup object instead of a wrapper around a null
  // pointer, which would be dereferenced at the first lookup.
  FlowLogs(std::optional<Prefix> overlay, std::array<uint8_t, 32> publicKey, peerstatus::Status* recorder)
      : m_(std::move(overlay), publicKey, recorder ? std::make_shared<RecorderLookups>(recorder) : nullptr) {}
  Result<void> Update(const pb::FlowLogEndpoint& settings) override { return m_.Update(FlowConfigOf(settings)); }
  void SendUnsentOnClose(WallTime deadline) override { m_.SendUnsentOnClose(deadline); }
  void Close(std::function<void()> done) override { m_.Close(std::move(done)); }
  std::shared_ptr<flowlog::FlowLogger> Logger() const { return m_.GetLogger(); }

 private:
  flowlog::Manager m_;
};
// The tunnel interface as the packet filter sees it. The interface holds the
// filter it is given, so this view holds the interface weakly; once the
// interface is gone it reports no address and no user-space bind.
class FilterTunnelView final : public pktfilter::userspace::IFaceMapper {
 public:
  explicit FilterTunnelView(std::weak_ptr<tunnel::iface::WGIface> iface) : iface_(std::move(iface)) {}
  // As in the other methods, the interface is locked for the length of the call, so it cannot
  // disappear between the check and its use.
  tunnel::device::Address Address() const override {
    auto i = iface_.lock();
    return i ? i->GetAddress() : tunnel::device::Address{};
  }
  bool HasWGDevice() const override {
    auto i = iface_.lock();
    return i && i->GetWGDevice() != nullptr;
  }
  Result<void> SetFilter(std::shared_ptr<tunnel::device::PacketFilter> filter) override {
    auto i = iface_.lock();
    if (!i) return Fail("this tunnel device has no userspace packet filter");
    return i->SetFilter(std::move(filter));
  }
  bool IsUserspaceBind() const override {
    auto i = iface_.lock();
    return i && i->IsUserspaceBind();
  }

 private:
  std::weak_ptr<tunnel::iface::WGIface> iface_;
};

// The user-space packet filter over the engine's tunnel, installed there and
// reporting flows to `flows` (none: a do-nothing logger); each network map
// has it read this host's addresses again.
fwsetup::MadeFilter newPacketFilter(core::TunnelIface& tunnel, bool serverRoutesOff,
                                    std::shared_ptr<flowlog::FlowLogger> flows) {
  // Both directions between the interface and the filter have to avoid an ownership cycle: the
  // interface owns the filter, so the view, the forwarder's link and its packet writer refer back
  // weakly.
  pktfilter::userspace::Options o;
  o.serverRoutesOff = serverRoutesOff;
  o.flowLogger = std::move(flows);
  std::weak_ptr<tunnel::iface::WGIface> wg = wgtunnel::WGIfaceOf(tunnel);
  o.forwarders = hostfwd::Factory([wg]() -> Result<hostfwd::TunnelLink> {
    auto i = wg.lock();
    // Both devices are needed: the first gives the MTU here, the second carries the packets below.
    // Either may be missing although the interface object still exists.
    if (!i || i->GetDevice() == nullptr || i->GetWGDevice() == nullptr) return Fail("the tunnel device is gone");
    auto mtu = i->GetDevice()->MTU();
    if (!mtu) return Fail(mtu.error());
    hostfwd::TunnelLink link;
    // A copy taken when the link is made; the forwarder does not see later changes of the device's
    // MTU through it.
    link.mtu = *mtu;
    // The filter, and with it the forwarder, is held by the interface: the
    // interface is reached weakly, per packet.
    link.createOutboundPacket = [wg](size_t size, const IPAddr& dst, hostfwd::PacketWrite write) -> Result<void> {
      auto i = wg.lock();
      wireguard::Device* d = i ? i->GetWGDevice() : nullptr;
      if (d == nullptr) return Fail("peer not running");
      return d->CreateOutboundPacket(size, dst, write);
    };
    return link;
  });
  auto made = pktfilter::userspace::NewFirewall(std::make_shared<FilterTunnelView>(wg),
                                                std::move(o));
  // On failure there is no filter and no refresh function, just the error for the engine to judge.
  if (!made) return {nullptr, made.error(), {}};
  // The refresh function does not own the filter. Once the filter is gone there are no addresses
  // to update, and the call counts as a success.
  std::weak_ptr<pktfilter::userspace::Manager> filter = *made;
  return {*made, std::nullopt, [filter]() -> Result<void> {
            auto f = filter.lock();
            return f ? f->UpdateLocalIPs() : Result<void>{};
          }};
}

// ---- routing ----

// The tunnel as routing sees it: addresses and name from the settings until
// the interface is up, allowed addresses through the interface once it is.
class RoutingTunnel final : public routing::TunnelIface {
 public:
  RoutingTunnel(std::shared_ptr<wgtunnel::Attached> attached, std::string name, std::string addr)
      : attached_(std::move(attached)), name_(std::move(name)) {
    if (auto p = Prefix::Parse(addr)) {
      ip_ = p->Addr();
      network_ = p->Masked();
    }
  }
  IPAddr IP() const override {
    if (auto v = attached_->Get(); v && v->iface) return v->iface->GetAddress().IP;
    return ip_;
  }
  Prefix Network() const override {
    if (auto v = attached_->Get(); v && v->iface) return v->iface->GetAddress().Network;
    return network_;
  }
  // Taken from the settings even when the interface is up, unlike the address. ToInterface reports
  // the name the link itself has.
  std::string Name() const override { return name_; }
  Result<void> AddAllowedIP(const std::string& peerKey, const Prefix& prefix) override {
    auto v = attached_->Get();
    if (!v || !v->iface) return Fail("the tunnel interface is not up");
    return v->iface->AddAllowedIP(peerKey, prefix);
  }
  Result<void> RemoveAllowedIP(const std::string& peerKey, const Prefix& prefix) override {
    auto v = attached_->Get();
    if (!v || !v->iface) return Fail("the tunnel interface is not up");
    return v->iface->RemoveAllowedIP(peerKey, prefix);
  }
  routing::routetable::Interface ToInterface() override {
    auto v = attached_->Get();
    // Before the interface is up just its name is known. Index, MTU and flags are 0 and the
    // hardware address is empty.
    if (!v || !v->iface) return routing::routetable::Interface{0, 0, name_, {}, 0};
    netlink::Link l = v->iface->ToInterface();
    return routing::routetable::Interface{l.Index, l.MTU, l.Name, l.HardwareAddr, l.Flags};
  }

 private:
  std::shared_ptr<wgtunnel::Attached> attached_;
  std::string name_;
  IPAddr ip_;
  Prefix network_;
};

// The route manager as the engine drives it.
class EngineRoutes final : public mapconv::RouteManager {
 public:
  EngineRoutes(std::shared_ptr<routing::Manager> m, cleanupstate::Manager* store) : m_(std::move(m)), store_(store) {}
  Result<void> Init() override { return m_->Init(); }
  Result<void> SetFirewall(pktfilter::rules::Manager* filter) override { return m_->SetFirewall(filter); }
  Classified ClassifyRoutes(const std::vector<netmap::Route>& routes) override {
    auto c = m_->ClassifyRoutes(routes);
    return Classified{std::move(c.served), std::move(c.client)};
  }
  // The work finishes later, so the success returned here means that the update was handed over,
  // not that the routes are in place. A later failure can only be logged; cancellation is left
  // out, as it is an expected end and not a fault of the routes.
  Result<void> UpdateRoutes(uint64_t serial, const Classified& routes, bool routerResolvesDNS) override {
    m_->UpdateRoutes(serial, routing::Classified{routes.served, routes.client}, routerResolvesDNS, [](Result<void> r) {
      if (!r && !Is(r.error(), ErrCanceled)) logging::Error("cannot apply routes: {}", r.error().Message());
    });
    return {};
  }
  void ApplySelection(netmap::SelectionChange change, std::function<void(Result<void>)> done) override {
    m_->ApplySelection(std::move(change), std::move(done));
  }
  netmap::HAMap GetClientRoutes() override { return m_->GetClientRoutes(); }
  // The store is handed over at the stop too, so it has to be alive until then.
  void Stop() override { m_->Stop(store_); }

 private:
  std::shared_ptr<routing::Manager> m_;
  cleanupstate::Manager* store_;
};

class Monitor final : public core::NetworkMonitor {
 public:
  explicit Monitor(std::shared_ptr<routing::routetable::Table> table) : m_(std::move(table)) {}
  Result<void> Start(const Context& ctx, std::function<void(Result<void>)> done) override {
    return m_.Start(ctx, std::move(done));
  }
  void Stop() override { m_.Stop(); }

 private:
  netchange::NetworkMonitor m_;
};

// Routing and the network monitor of one engine; routes are recorded in the
// engine's crash-recovery store.
void addRouting(core::Parts& parts, const Options& options, const EngineParams& params,
                const std::shared_ptr<wgtunnel::Attached>& attached, std::shared_ptr<cleanupstate::Manager> store,
                std::shared_ptr<routing::dnsroute::DnsRegistry> dns, std::shared_ptr<peers::PeerConns> peerConns,
                const std::shared_ptr<RoutesSlot>& slot) {
  std::shared_ptr<routing::routetable::Table> table = options.routeTable ? options.routeTable : routing::sysops::HostTable();
  // Returning here leaves the route manager, the routed-address check and the network monitor
  // unset. The engine is still built, without those parts.
  if (!table) {
    logging::Error("routing is off: the host route table cannot be opened");
    return;
  }
  const EngineConfig& c = params.config;
  // Runs when the engine asks for a route manager, long after this function has returned, so
  // everything is captured by value. `relays` is a bare pointer and stays valid through the
  // captured `keep`.
  parts.newRouteManager = [slot, table, store, attached, c, recorder = params.recorder, relays = params.relays,
                           keep = params.keep, ctx = params.ctx, dns,
                           peerConns]() -> std::shared_ptr<mapconv::RouteManager> {
    routing::ManagerSettings s;
    s.PublicKey = DevicePublicKey(cryptobox::KeyToBase64(c.WgPrivateKey));
    s.Release = std::string(buildinfo::AgentRelease());
    s.Tunnel = std::make_shared<RoutingTunnel>(attached, c.WgIfaceName, c.WgAddr);
    s.Table = table;
    s.Recorder = recorder;
    s.Store = store.get();
    if (relays != nullptr && relays->Links() != nullptr) {
      // `links` is a bare pointer as well. The manager may hold this function longer than the
      // constructor lives, so the function carries its own `keep`.
      s.RelayURLs = [keep, links = relays->Links()] { return links->ServerURLs(); };
    }
    s.DisableClientRoutes = c.DisableClientRoutes;
    s.DisableServerRoutes = c.DisableServerRoutes;
    // Zero or a negative value means not configured and leaves the default of ManagerSettings in
    // place.
    if (c.DNSRouteInterval.count() > 0) s.DNSRouteInterval = c.DNSRouteInterval;
    s.DNS = dns;
    if (peerConns) {
      // A peer's overlay address: the first of its allowed addresses.
      std::weak_ptr<peers::PeerConns> weak = peerConns;
      s.PeerAddress = [weak](const std::string& key) -> std::optional<IPAddr> {
        auto conns = weak.lock();
        if (!conns) return std::nullopt;
        auto allowed = conns->AllowedIPs(key);
        if (!allowed || allowed->empty()) return std::nullopt;
        return allowed->front().Addr();
      };
    }
    // The store outlives the manager: the engine holds both.
    auto m = std::make_shared<routing::Manager>(ctx, std::move(s));
    {
      // Published before `m` is moved into the adapter below, which would leave nothing to store.
      std::lock_guard l(slot->mu);
      slot->m = m;
    }
    return std::make_shared<EngineRoutes>(std::move(m), store.get());
  };
  // Turns the table's pair of a flag and a prefix into an optional, so the prefix cannot be read
  // when the address is not routed.
  parts.isAddrRouted = [table](const IPAddr& addr, const std::vector<Prefix>& networks) -> std::optional<Prefix> {
    auto c = table->IsAddrRouted(addr, networks);
    if (!c.routed) return std::nullopt;
    return c.prefix;
  };
  // Watches the same table object that the route manager writes to.
  parts.newNetworkMonitor = [table] { return std::make_shared<Monitor>(table); };
}

// Copies the settings the core itself needs. The WireGuard private key is not among them: the core
// gets the public key derived from it.
core::Settings settingsOf(const EngineConfig& c) {
  core::Settings s;
  s.WgIfaceName = c.WgIfaceName;
  s.WgAddr = c.WgAddr;
  s.WgPort = c.WgPort;
  s.PublicKey = DevicePublicKey(cryptobox::KeyToBase64(c.WgPrivateKey));
  s.NetworkMonitor = c.NetworkMonitor;
  s.RosenpassEnabled = c.RosenpassEnabled;
  s.RosenpassPermissive = c.RosenpassPermissive;
  s.ServerSSHAllowed = c.ServerSSHAllowed;
  s.SSHKey = c.SSHKey;
  s.DisableServerRoutes = c.DisableServerRoutes;
  s.DisableFirewall = c.DisableFirewall;
  s.BlockLANAccess = c.BlockLANAccess;
  s.BlockInbound = c.BlockInbound;
  s.NATExternalIPs = c.NATExternalIPs;
  s.IFaceBlackList = c.IFaceBlackList;
  return s;
}

}  // namespace

std::unique_ptr<core::Services> NewServices(const EngineParams& params, hostfacts::Gatherer* facts) {
  return std::make_unique<AttemptServices>(params, facts);
}

// The options are copied into the returned function, and each call of it builds a separate set of
// services, holders and parts, so two attempts share no state made here.
EngineFactory Factory(Options options) {
  return [options](EngineParams params) -> std::shared_ptr<Engine> {
    auto services = std::make_unique<AttemptServices>(params, options.facts);
    core::Parts parts;
    wgtunnel::Options t;
    t.privateKey = cryptobox::KeyToBase64(params.config.WgPrivateKey);
    t.links = options.links;
    t.configSocketDir = options.configSocketDir;
    // Set before `t` is passed to the tunnel factory, so the tunnel fills the same holder that the
    // peers, routing, DNS and post-quantum keys read.
    t.attached = std::make_shared<wgtunnel::Attached>();
    parts.newTunnel = wgtunnel::Factory(t);
    // The core gets a bare pointer; ownership moves to AttemptEngine at the end, which does not
    // change the object's address.
    parts.services = services.get();
    auto stunTurn = std::make_shared<traversal::iceagent::StunTurn>();
    // One shared list of servers: the engine stores a new one here, and the watcher and the peer
    // connections hold the same object, so neither has to be rebuilt.
    parts.stunTurnChanged = [stunTurn](const std::vector<ice::URL>& urls) { stunTurn->Store(urls); };
    auto watcher = newWatcher(options, params, stunTurn);
    if (watcher) parts.newWatcher = [watcher] { return std::make_shared<Watcher>(watcher); };
    auto pq = std::make_shared<PQHolder>();
    auto peerConns = newPeers(options, params, t.attached, stunTurn, watcher.get(), pq);
    parts.peers = peerConns;
    // The on-demand bridge over the same peers.
    if (peerConns) {
      // The argument is ignored: the bridge comes from the connections themselves, which already
      // have their settings from newPeers.
      parts.newConnManager = [peerConns](const std::vector<std::string>&) { return peerConns->OnDemand(); };
    }
    parts.newPQManager = [pq, attached = t.attached, psk = params.config.PreSharedKey,
                          iface = params.config.WgIfaceName, addr = params.config.WgAddr,
                          timings = options.postQuantum]() -> Result<std::shared_ptr<core::PQManager>> {
      // The server listens on the tunnel address alone: peers reach it
      // through the tunnel, which vouches for their addresses.
      auto tunnelAddr = Prefix::Parse(addr);
      // Parsed when the engine makes the manager, so a bad address surfaces as an error of that
      // step and not while the attempt is being assembled.
      if (!tunnelAddr) return Fail(Wrap("tunnel address", tunnelAddr.error()));
      pqpsk::Manager::Deps deps;
      deps.timings = timings;
      auto m = pqpsk::Manager::New(psk, iface, tunnelAddr->Addr(), std::make_shared<TunnelKeys>(attached), deps);
      if (!m) return Fail(m.error());
      return std::make_shared<PQManager>(std::shared_ptr<pqpsk::Manager>(std::move(*m)), pq);
    };
    // The attempt's flow logs; the packet filter reports to their logger.
    auto flowLogger = std::make_shared<std::shared_ptr<flowlog::FlowLogger>>();
    // flowLogger is a shared slot holding a pointer that starts out null. This function fills it
    // and newFirewall reads it, so the flow manager has to be made first for the filter to report
    // to its logger.
    parts.newFlowManager = [flowLogger, recorder = params.recorder, addr = params.config.WgAddr,
                            key = params.config.WgPrivateKey](core::TunnelIface&) {
      std::optional<Prefix> overlay;
      if (auto p = Prefix::Parse(addr)) overlay = p->Masked();
      auto flows = std::make_shared<FlowLogs>(overlay, cryptobox::PublicKey(key), recorder);
      *flowLogger = flows->Logger();
      return flows;
    };
    // The slot is read when the filter is made, not captured by value now, when it is still null.
    parts.newFirewall = [flowLogger, serverRoutesOff = params.config.DisableServerRoutes](core::TunnelIface& tunnel) {
      return newPacketFilter(tunnel, serverRoutesOff, *flowLogger);
    };
    parts.newAccessRules = [](fwsetup::FilterPtr firewall) {
      return std::make_shared<access::DefaultManager>(std::move(firewall));
    };
    // The forwarder answers peers only: on the tunnel address.
    parts.newForwarder = [recorder = params.recorder, addr = params.config.WgAddr](pktfilter::rules::Manager* filter) {
      std::string listen;
      // Joins the bare address, without its prefix length, to the forwarder's port. If the address
      // does not parse, `listen` stays empty.
      if (auto p = Prefix::Parse(addr)) listen = AddrPort(p->Addr(), dns::forwarder::kPort).String();
      return std::make_shared<DomainForwarder>(filter, recorder, std::move(listen));
    };
    // Sessions log in only as the account that runs the agent.
    parts.newSSHServer = [](const std::string& hostKey, const std::string& listen) {
      return shell::DefaultSSHServer(hostKey, listen);
    };
    // One store for the saver, DNS and routing, so what they record ends up in the same recovery
    // state.
    auto store = NewStateStore();
    parts.saver = NewStateSaver(store);
    std::shared_ptr<routing::dnsroute::DnsRegistry> dnsRegistry;
    // Has to come before addRouting, which copies the registry pointer. The factory can fill it
    // during this call alone, because it is given the address of a local variable.
    parts.newDNSServer = NewDNSServerFactory(params, t.attached, store, &dnsRegistry);
    auto routes = std::make_shared<RoutesSlot>();
    addRouting(parts, options, params, t.attached, store, dnsRegistry, peerConns, routes);
    // Runs after the parts above are set and before they are moved into the engine, so it can
    // replace or add parts.
    if (options.complete) options.complete(parts, params);
    auto engine = std::make_unique<core::Engine>(params.ctx, params.cancel, settingsOf(params.config),
                                                 params.recorder, std::move(parts), params.checks, options.timings);
    // The engine is held by a unique_ptr, so this pointer stays right when ownership moves in the
    // next statement. Nothing has been started yet, so no message can arrive before it is set.
    services->SetEngine(engine.get());
    return std::make_shared<AttemptEngine>(std::move(services), std::move(watcher), std::move(engine), std::move(routes));
  };
}

flowlog::FlowConfig FlowConfigOf(const core::pb::FlowLogEndpoint& f) {
  flowlog::FlowConfig c;
  c.URL = f.url();
  c.TokenPayload = f.auth_payload();
  c.TokenSignature = f.auth_signature();
  // Seconds and nanoseconds are parts of one duration and are added: 90 s and 500000000 ns give
  // 90.5 s. A message without an interval gives 0.
  c.Interval = std::chrono::seconds(f.report_interval().seconds()) + std::chrono::nanoseconds(f.report_interval().nanos());
  c.Enabled = f.enabled();
  c.Counters = f.include_counters();
  c.DNSCollection = f.collect_dns_events();
  c.ExitNodeCollection = f.collect_on_exit_nodes();
  return c;
}

// The returned check keeps the bare recorder pointer and dereferences it, so the recorder must not
// be null and must outlive the check. The context and the reader it is called with are not used.
LocalNetworkCheck LocalNetworkChecks(peerstatus::Status* recorder) {
  return [recorder](const Context&, std::string_view iface, std::string_view tunnelAddress,
                    const LocalNetworkReader&) -> std::optional<Error> {
    auto block = languard::CheckLocalNetworks(*recorder, iface, tunnelAddress, {});
    // No block found means no error, and the connection may go on.
    if (!block) return std::nullopt;
    return block->AsError();
  };
}

ConnectDeps AgentConnectDeps(ApprovalStore* approvals, peerstatus::Status* recorder, Options options) {
  ConnectDeps deps;
  // Read before `options` is moved into Factory below; afterwards its contents can no longer be
  // relied on.
  deps.facts = options.facts;
  deps.approvals = approvals;
  deps.newEngine = Factory(std::move(options));
  deps.newRelayManager = RelayLinkManagers({});
  deps.checkLocalNetwork = LocalNetworkChecks(recorder);
  return deps;
}

}  // namespace vl::engine::run
