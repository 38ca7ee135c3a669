/*
 * Puts packet sockets behind wrappers that pass each write and the close to the notification
 * helpers in detail, along with the connection's id and its record of seen addresses.
 * ListenerConfig::ListenPacket opens a system socket and wraps it as a PacketConn; ListenUDP goes
 * a step further, taking that wrapper apart and rebuilding it as a UDPConn under the same id. When
 * CustomRoutingDisabled() holds, both return the bare system socket instead. A wrapper owns its
 * socket until it is destroyed or, for a PacketConn, until TakeWrapped moves the socket out.
 */
#include "platform/directnet/internal.h"
#include "platform/logging/logging.h"

namespace vl::directnet {

// --- PacketConn -------------------------------------------------------------------

PacketConn::PacketConn(std::unique_ptr<PacketSocket> sock, ConnectionID id)
    : sock_(std::move(sock)), id_(std::move(id)), seen_(std::make_unique<detail::SeenAddrs>()) {}

PacketConn::~PacketConn() {
  // A wrapper that was closed already, or emptied by TakeWrapped, must not go through
  // closeAndNotify a second time.
  if (!closed_.load() && sock_) (void)Close();
}

std::unique_ptr<PacketSocket> PacketConn::TakeWrapped() {
  // Marked closed before the socket leaves, so the destructor does not try to close what it no
  // longer owns.
  closed_.store(true);
  seen_->Clear();
  return std::move(sock_);
}

Result<size_t> PacketConn::WriteTo(std::span<const uint8_t> buf, const AddrPort& to) {
  detail::notifyFirstWrite(id_, *seen_, buf, to);
  return sock_->WriteTo(buf, to);
}

Result<void> PacketConn::Close() {
  closed_.store(true);
  return detail::closeAndNotify(id_, *seen_, *sock_);
}

void PacketConn::RemoveAddress(std::string_view dest) {
  detail::removeAddress(id_, *seen_, dest);
}

std::unique_ptr<PacketConn> WrapPacketConn(std::unique_ptr<PacketSocket> sock) {
  return std::make_unique<PacketConn>(std::move(sock), GenerateConnID());
}

// --- UDPConn ----------------------------------------------------------------------

UDPConn::UDPConn(std::unique_ptr<UDPSocket> sock, ConnectionID id)
    : sock_(std::move(sock)), id_(std::move(id)), seen_(std::make_unique<detail::SeenAddrs>()) {}

UDPConn::~UDPConn() {
  if (!closed_.load() && sock_) (void)Close();
}

Result<size_t> UDPConn::WriteTo(std::span<const uint8_t> buf, const AddrPort& to) {
  detail::notifyFirstWrite(id_, *seen_, buf, to);
  return sock_->WriteTo(buf, to);
}

Result<void> UDPConn::Close() {
  closed_.store(true);
  return detail::closeAndNotify(id_, *seen_, *sock_);
}

// --- listening --------------------------------------------------------------------

ListenerConfig NewListener() {
  return ListenerConfig{};
}

Result<std::unique_ptr<PacketSocket>> ListenerConfig::ListenPacket(const Context& ctx, std::string_view network,
                                                                   std::string_view address) const {
  if (CustomRoutingDisabled()) return SysListenConfig::ListenPacket(ctx, network, address);
  auto s = SysListenConfig::ListenPacket(ctx, network, address);
  if (!s) return Fail(Wrap("listen packet", s.error()));
  return std::unique_ptr<PacketSocket>(WrapPacketConn(std::move(*s)));
}

Result<std::unique_ptr<PacketSocket>> ListenUDP(std::string_view network, const std::optional<AddrPort>& local) {
  // With no local address the empty string stands for any address and port 0, which lets the
  // system pick the port.
  const std::string address = local ? local->String() : std::string();
  if (CustomRoutingDisabled()) return SysListenConfig{}.ListenPacket(Context::Background(), network, address);
  auto s = NewListener().ListenPacket(Context::Background(), network, address);
  if (!s) return Fail(Wrap("listen UDP", s.error()));
  auto* pc = dynamic_cast<PacketConn*>(s->get());
  if (pc != nullptr) {
    if (dynamic_cast<UDPSocket*>(&pc->Wrapped()) != nullptr) {
      ConnectionID id = pc->ID();
      std::unique_ptr<PacketSocket> inner = pc->TakeWrapped();
      // The dynamic_cast above has proved the type, so the static_cast is valid; release() hands
      // ownership straight to the new pointer.
      std::unique_ptr<UDPSocket> udp(static_cast<UDPSocket*>(inner.release()));
      return std::unique_ptr<PacketSocket>(std::make_unique<UDPConn>(std::move(udp), std::move(id)));
    }
  }
  std::string type = detail::TypeName(typeid(pc != nullptr ? pc->Wrapped() : **s));
  if (auto r = (*s)->Close(); !r) logging::Error("close UDP conn of unexpected type: {}", r.error());
  return Fail(fmt::format("the listener returned {} where a UDP socket was needed", type));
}

}  // namespace vl::directnet
