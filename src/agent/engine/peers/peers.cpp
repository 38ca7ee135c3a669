#include "agent/engine/peers/peers.h"

#include <chrono>

#include "platform/logging/logging.h"

namespace vl::engine::peers {
namespace {

peerconn::OfferAnswer toConn(const core::OfferAnswer& o) {
  peerconn::OfferAnswer oa;
  oa.IceCredentials = {o.UFrag, o.Pwd};
  oa.WgListenPort = static_cast<int>(o.WgListenPort);
  oa.Version = o.Version;
  oa.RosenpassPubKey.assign(o.RosenpassPubKey.begin(), o.RosenpassPubKey.end());
  oa.RosenpassAddr = o.RosenpassAddr;
  oa.RelaySrvAddress = o.RelaySrvAddress;
  return oa;
}

}  // namespace

PeerConns::PeerConns(Options options) : opts_(std::move(options)), limiter_(opts_.startSlots) {
  if (!opts_.deps.limiter) opts_.deps.limiter = &limiter_;
  if (!opts_.stunTurn) opts_.stunTurn = std::make_shared<traversal::iceagent::StunTurn>();
}

PeerConns::~PeerConns() {
  for (const auto& key : store_.PeersPubKey()) Remove(key);
}

std::vector<std::string> PeerConns::Keys() { return store_.PeersPubKey(); }

bool PeerConns::Has(const std::string& key) { return store_.PeerConn(key) != nullptr; }

std::optional<std::string> PeerConns::AgentVersion(const std::string& key) {
  auto c = store_.PeerConn(key);
  if (!c) return std::nullopt;
  return c->AgentVersionString();
}

std::optional<std::vector<Prefix>> PeerConns::AllowedIPs(const std::string& key) { return store_.AllowedIPs(key); }

void PeerConns::Remove(const std::string& key) {
  if (auto c = store_.Remove(key)) c->Close(false);
}

Result<peerconn::ConnConfig> PeerConns::ConfigFor(const std::string& key, const std::vector<Prefix>& allowed,
                                                  const std::string& release) {
  std::optional<Tunnel> t = opts_.tunnel ? opts_.tunnel() : std::nullopt;
  if (!t || !t->iface) return Fail("the tunnel interface is not up");
  Rand& rand = opts_.deps.rand ? *opts_.deps.rand : Rand::Global();
  peerconn::ConnConfig c;
  c.Key = key;
  c.LocalKey = opts_.localKey;
  c.AgentVersion = release;
  c.Timeout = std::chrono::seconds(30) + std::chrono::milliseconds(rand.Int63n(15000));
  c.WgConfig.WgListenPort = opts_.wgPort;
  c.WgConfig.RemoteKey = key;
  c.WgConfig.WgInterface = t->iface;
  c.WgConfig.AllowedIps = allowed;
  c.WgConfig.PreSharedKey = opts_.preSharedKey;
  c.LocalWgPort = opts_.wgPort;
  // No post-quantum manager runs in this agent: key and address stay empty.
  c.RosenpassConfig.PermissiveMode = opts_.rosenpassPermissive;
  c.ICEConfig.StunTurn = opts_.stunTurn;
  c.ICEConfig.InterfaceBlackList = opts_.ifaceBlackList;
  c.ICEConfig.DisableIPv6Discovery = opts_.disableIPv6Discovery;
  c.ICEConfig.UDPMux = t->mux;
  c.ICEConfig.UDPMuxSrflx = t->muxSrflx;
  if (opts_.natMappings) c.ICEConfig.NATExternalIPs = opts_.natMappings();
  return c;
}

Result<void> PeerConns::Add(const Context& ctx, const std::string& key, const std::vector<Prefix>& allowed,
                            const std::string& release) {
  auto config = ConfigFor(key, allowed, release);
  if (!config) return Fail(Wrap("build connection for peer", config.error()));
  auto conn = peerconn::Conn::New(opts_.deps, std::move(*config));
  if (!conn) return Fail(Wrap("build connection for peer", conn.error()));
  if (!store_.AddPeerConn(key, *conn)) return {};
  store_.PeerConnOpen(ctx, key);
  return {};
}

// Every connection opens when it is added; there is no on-demand manager to
// wake or to put to sleep.
void PeerConns::Activate(const Context&, const std::string&) {}
void PeerConns::Deactivate(const std::string& key) { logging::Debug("peer {} went idle", key); }

void PeerConns::OnRemoteOffer(const std::string& key, const core::OfferAnswer& o) {
  if (auto c = store_.PeerConn(key)) c->OnRemoteOffer(toConn(o));
}

void PeerConns::OnRemoteAnswer(const std::string& key, const core::OfferAnswer& a) {
  if (auto c = store_.PeerConn(key)) c->OnRemoteAnswer(toConn(a));
}

void PeerConns::OnRemoteCandidate(const std::string& key, const ice::Candidate& c, const netmap::HAMap& routes) {
  if (auto conn = store_.PeerConn(key)) conn->OnRemoteCandidate(c, routes);
}

}  // namespace vl::engine::peers
