#include "agent/tunnel/relayproxy/relayproxy.h"

#include <pthread.h>

#include <fmt/format.h>

#include <algorithm>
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

void ProxyBind::Feed::Take(wireguard::PooledBuffer&& buf) {
  std::lock_guard l(mu);
  if (closed) return;
  if (held) {
    drops.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  pass(std::move(buf));
}

void ProxyBind::Feed::Copy(std::span<const uint8_t> packet) {
  // The bind is touched only while the feed is open: it may be gone after.
  std::lock_guard l(mu);
  if (closed) return;
  if (held) {
    drops.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  if (!backlog.empty() && backlogBytes + wgbind::kRelayedPacketSize > kBacklogBytes) {
    drops.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  wireguard::PooledBuffer buf = bind.RelayedBuffer();
  const size_t n = std::min(packet.size(), buf.span().size());  // a longer packet is cut, as Read does
  std::copy_n(packet.data(), n, buf.data());
  buf.set_size(n);
  pass(std::move(buf));
}

void ProxyBind::Feed::pass(wireguard::PooledBuffer&& buf) {
  if (backlog.empty() && !awaitingRoom) {
    wgbind::RecvMessage m{ep, std::move(buf)};
    if (bind.TrySendRelayed(m, onRoom())) {
      return;
    }
    awaitingRoom = true;
    buf = std::move(m.Buffer);
  }
  if (backlogBytes + wgbind::kRelayedPacketSize > kBacklogBytes) {
    drops.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  backlogBytes += wgbind::kRelayedPacketSize;
  backlog.push_back(std::move(buf));
}

const std::function<void()>& ProxyBind::Feed::onRoom() {
  // Made once: the packet path allocates nothing.
  if (!roomFn) {
    roomFn = [weak = weak_from_this()] {
      if (auto f = weak.lock()) f->OnRoom();
    };
  }
  return roomFn;
}

void ProxyBind::Feed::OnRoom() {
  std::lock_guard l(mu);
  awaitingRoom = false;
  if (!closed && !held) flush();
}

void ProxyBind::Feed::flush() {
  while (!backlog.empty()) {
    wgbind::RecvMessage m{ep, std::move(backlog.front())};
    if (!bind.TrySendRelayed(m, onRoom())) {
      awaitingRoom = true;
      backlog.front() = std::move(m.Buffer);
      return;
    }
    backlog.pop_front();
    backlogBytes -= wgbind::kRelayedPacketSize;
  }
}

void ProxyBind::Feed::dropBacklog() {
  drops.fetch_add(backlog.size(), std::memory_order_relaxed);
  backlog.clear();
  backlogBytes = 0;
}

ProxyBind::ProxyBind(wgbind::RelayEndpoints& bind, std::shared_ptr<detail::EndpointRegistry> registry)
    : bind_(bind), registry_(std::move(registry)), feed_(std::make_shared<Feed>(bind)) {}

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
  {
    std::lock_guard fl(feed_->mu);
    feed_->ep = fakeEP_;
  }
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
  feed_->onRemoteGone.SetCloseListener(std::move(onDisconnect));
}

void ProxyBind::Work() {
  std::lock_guard l(shutMu_);
  // Once shut down, a proxy is never started again (its endpoint would point
  // at a closed connection).
  if (!relay_ || shut_) return;
  {
    std::lock_guard fl(feed_->mu);
    feed_->held = false;
  }
  bind_.SetEndpoint(fakeEP_.Addr(), sender_);
  if (running_) return;
  running_ = true;
  // The connection's loop feeds WireGuard itself; the closing notice holds
  // the feed, not the proxy, so it may come after the proxy is gone.
  auto feed = feed_;
  const bool delivers = relay_->Deliver([feed](std::span<const uint8_t> p) { feed->Copy(p); },
                                        [feed, remote = relay_->RemoteAddr()] {
                                          logging::Info("bind proxy: relay {} closed the connection", remote);
                                          feed->onRemoteGone.Notify();
                                        });
  if (!delivers) pump_ = Thread("vl-relay-proxy", runCtx_, [this](const Context& ctx) { pumpToWG(ctx); });
}

void ProxyBind::Pause() {
  {
    std::lock_guard l(shutMu_);
    if (!relay_) return;
  }
  std::lock_guard fl(feed_->mu);
  feed_->held = true;
  // What waited is stale by the time feeding resumes.
  feed_->dropBacklog();
}

void ProxyBind::pumpToWG(const Context& ctx) {
  tlsPump = this;
  std::shared_ptr<RelayConn> relay;
  {
    std::lock_guard l(shutMu_);
    relay = relay_;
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
    feed_->Take(std::move(buf));
  }
  if (!runCtx_.Done()) {
    feed_->onRemoteGone.Notify();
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
  feed_->onRemoteGone.SetCloseListener(nullptr);
  {
    std::lock_guard fl(feed_->mu);
    feed_->closed = true;
    // The relay buffers go back to the bind while it surely lives.
    feed_->backlog.clear();
    feed_->backlogBytes = 0;
  }
  shut_ = true;
  (*stopFn_)();
  // Another proxy of the same peer may hold the address by now (it shares
  // the endpoint): only our own entry goes.
  bind_.RemoveEndpoint(fakeEP_.Addr(), sender_);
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
