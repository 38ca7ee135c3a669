#include "agent/tunnel/relayproxy/relayproxy.h"

#include <fmt/format.h>

#include <vector>

#include "platform/logging/logging.h"

namespace vl::tunnel::relayproxy {

namespace {
// Set on a pump thread to its proxy, so CloseConn called from the disconnect
// callback does not join its own thread.
thread_local const ProxyBind* tlsPump = nullptr;

// The bind's side of a relayed connection: WireGuard's sends go to Write.
class ConnSender final : public wgbind::RelayedConn {
 public:
  explicit ConnSender(std::shared_ptr<RelayConn> conn) : conn_(std::move(conn)) {}
  Result<void> Write(std::span<const uint8_t> packet) override { return conn_->Write(packet); }

 private:
  std::shared_ptr<RelayConn> conn_;
};
}  // namespace

void CloseListener::SetCloseListener(std::function<void()> onClose) {
  std::lock_guard l(lock_);
  onClose_ = std::move(onClose);
}

void CloseListener::Notify() {
  std::function<void()> cb;
  {
    std::lock_guard l(lock_);
    cb = onClose_;
  }
  if (cb) cb();
}

Result<AddrPort> RelayEndpointFor(const AddrPort& peerAddr) {
  const std::string text = peerAddr.Addr().String();
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    const size_t dot = text.find('.', start);
    parts.push_back(std::string_view(text).substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  if (parts.size() != 4) return Fail("peer address is not IPv4");
  auto ip = IPAddr::Parse(fmt::format("127.1.{}.{}", parts[2], parts[3]));
  if (!ip) return Fail(Wrap("build fake endpoint", ip.error()));
  return AddrPort(*ip, peerAddr.Port());
}

namespace detail {

Result<IPAddr> EndpointRegistry::Acquire(const IPAddr& peer, const IPAddr& preferred) {
  std::lock_guard l(mu_);
  if (auto it = byPeer_.find(peer); it != byPeer_.end()) {
    ++it->second.refs;
    return it->second.endpoint;
  }
  IPAddr ep = preferred;
  if (ownerByEndpoint_.contains(ep)) {
    // Outside 127.1.0.0/16, so a later peer's own address is never taken.
    bool found = false;
    for (uint32_t n = (127u << 24) | (2u << 16) | 1u; n < 0x7fffffffu; ++n) {
      ep = IPAddr::V4(uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n));
      if (!ownerByEndpoint_.contains(ep)) {
        found = true;
        break;
      }
    }
    if (!found) return Fail("no free relay endpoint address");
  }
  byPeer_[peer] = Lease{ep, 1};
  ownerByEndpoint_[ep] = peer;
  return ep;
}

void EndpointRegistry::Release(const IPAddr& peer) {
  std::lock_guard l(mu_);
  auto it = byPeer_.find(peer);
  if (it == byPeer_.end()) return;
  if (--it->second.refs > 0) return;
  ownerByEndpoint_.erase(it->second.endpoint);
  byPeer_.erase(it);
}

}  // namespace detail

ProxyBind::ProxyBind(wgbind::RelayEndpoints& bind, std::shared_ptr<detail::EndpointRegistry> registry)
    : bind_(bind), registry_(std::move(registry)) {}

ProxyBind::~ProxyBind() {
  bool prepared;
  {
    std::lock_guard l(shutMu_);
    prepared = stopFn_.has_value();
  }
  if (prepared) {
    if (auto r = shutdown(); !r) logging::Warn("bind proxy: close relay conn: {}", r.error());
  }
  pump_.Stop();
}

Result<void> ProxyBind::AddTurnConn(const Context& ctx, const AddrPort& peerAddr, std::shared_ptr<RelayConn> conn) {
  auto derived = RelayEndpointFor(peerAddr);
  if (!derived) return Fail(derived.error());
  std::lock_guard l(shutMu_);
  if (stopFn_) return Fail("relay proxy already has a relay conn");
  const IPAddr peerIP = peerAddr.Addr().Unmap();
  auto ep = registry_->Acquire(peerIP, derived->Addr());
  if (!ep) return Fail(ep.error());
  fakeEP_ = AddrPort(*ep, derived->Port());
  peerIP_ = peerIP;
  sender_ = std::make_shared<ConnSender>(conn);
  relay_ = std::move(conn);
  auto c = Context::WithCancel(ctx);
  runCtx_ = c.ctx;
  stopFn_ = c.cancel;
  return {};
}

AddrPort ProxyBind::EndpointAddr() const {
  std::lock_guard l(shutMu_);
  return fakeEP_;
}

void ProxyBind::SetDisconnectListener(std::function<void()> onDisconnect) {
  onRemoteGone_.SetCloseListener(std::move(onDisconnect));
}

void ProxyBind::Work() {
  {
    std::lock_guard l(shutMu_);
    if (!relay_) return;
  }
  {
    // Waits for a hand-over in progress, holding no other lock.
    std::lock_guard h(holdMu_);
    held_ = false;
  }
  std::lock_guard l(shutMu_);
  // Once shut down, a proxy is never started again (its endpoint would point
  // at a closed connection).
  if (shut_) return;
  bind_.SetEndpoint(fakeEP_.Addr(), sender_);
  if (!running_) {
    running_ = true;
    pump_ = Thread(runCtx_, [this](const Context& ctx) { pumpToWG(ctx); });
  }
}

void ProxyBind::Pause() {
  {
    std::lock_guard l(shutMu_);
    if (!relay_) return;
  }
  std::lock_guard h(holdMu_);
  held_ = true;
}

void ProxyBind::pumpToWG(const Context& ctx) {
  tlsPump = this;
  std::shared_ptr<RelayConn> relay;
  AddrPort ep;
  {
    std::lock_guard l(shutMu_);
    relay = relay_;
    ep = fakeEP_;
  }
  std::optional<Error> readErr;
  for (;;) {
    // One read is one WireGuard packet as the relay delivers it, into a
    // buffer of the bind's pool that WireGuard's reader hands back.
    wireguard::PooledBuffer buf = bind_.RelayedBuffer();
    auto n = relay->Read(ctx, buf.span());
    if (!n) {
      readErr = n.error();
      break;
    }
    buf.set_size(*n);
    std::lock_guard h(holdMu_);
    if (held_) {
      drops_.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    // Waits for WireGuard to take it, but never past a closed bind or the
    // end of the proxy.
    if (auto r = bind_.SendRelayed(ctx, wgbind::RecvMessage{ep, std::move(buf)}); !r) {
      drops_.fetch_add(1, std::memory_order_relaxed);
    }
  }
  if (!runCtx_.Done()) {
    onRemoteGone_.Notify();
    logging::Error("bind proxy: read from relay {}: {}", relay->RemoteAddr(), *readErr);
  }
  if (auto r = shutdown(); !r) logging::Warn("bind proxy: close relay conn: {}", r.error());
}

Result<void> ProxyBind::CloseConn() {
  {
    std::lock_guard l(shutMu_);
    if (!stopFn_) return Fail("relay proxy has no relay conn yet");
  }
  auto r = shutdown();
  if (tlsPump != this) pump_.Join();
  return r;
}

Result<void> ProxyBind::shutdown() {
  std::lock_guard l(shutMu_);
  if (shut_) return {};
  // First, so that a local close never reports a disconnect.
  onRemoteGone_.SetCloseListener(nullptr);
  shut_ = true;
  (*stopFn_)();
  bind_.RemoveEndpoint(fakeEP_.Addr());
  registry_->Release(peerIP_);
  if (auto r = relay_->Close(); !r && !Is(r.error(), ErrConnClosed)) return r;
  return {};
}

USPFactory::USPFactory(wgbind::RelayEndpoints& bind)
    : bind_(bind), registry_(std::make_shared<detail::EndpointRegistry>()) {}

std::unique_ptr<Proxy> USPFactory::GetProxy() {
  return std::make_unique<ProxyBind>(bind_, registry_);
}

}  // namespace vl::tunnel::relayproxy
