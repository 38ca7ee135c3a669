#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "agent/engine/engine.h"
#include "platform/core/text.h"
#include "platform/logging/logging.h"

namespace vl::engine {

namespace {
const std::string kStateKey = "vl.engine.contextState";
}

void ContextState::SetRefused(const StatusType& status, std::optional<Error> refusal) {
  std::lock_guard l(mutex_);
  status_ = status;
  err_.reset();
  refusal_ = std::move(refusal);
}

std::optional<Error> ContextState::Refusal() const {
  std::lock_guard l(mutex_);
  return refusal_;
}

Result<StatusType> ContextState::Status() const {
  std::lock_guard l(mutex_);
  if (err_) return Fail(*err_);
  return status_;
}

std::optional<Error> ContextState::Wrap(std::optional<Error> err) {
  std::lock_guard l(mutex_);
  err_ = err;
  return err;
}

Context WithState(const Context& parent, std::shared_ptr<ContextState> state) {
  return Context::WithValue(parent, kStateKey, std::move(state));
}

std::shared_ptr<ContextState> StateOf(const Context& ctx) {
  const auto* s = ctx.ValueAs<std::shared_ptr<ContextState>>(kStateKey);
  return s == nullptr ? nullptr : *s;
}

namespace {

// Closes a probe socket, saying so when that fails or takes long.
void closeConnWithLog(int fd, int port) {
  const auto began = std::chrono::steady_clock::now();
  if (::close(fd) != 0) {
    logging::Warn("could not release probe port {} ({}); it is used for the connection anyway", port,
                  Error::FromErrno(errno));
  }
  const auto took = std::chrono::steady_clock::now() - began;
  if (took > std::chrono::seconds(1)) {
    logging::Warn("port probe on {} took {} to close; harmless once, worth a look if it keeps happening", port,
                  FormatDuration(took));
  }
}

// Binds a UDP socket on all local addresses; the bound port or -1.
int bindUDP(int port, int& fdOut) {
  const int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int off = 0;
  ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_any;
  a.sin6_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    const int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  socklen_t len = sizeof a;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.sin6_family != AF_INET6) {
    ::close(fd);
    errno = EAFNOSUPPORT;
    return -2;
  }
  fdOut = fd;
  return ntohs(a.sin6_port);
}

}  // namespace

Result<int> FreePort(int port) {
  int fd = -1;
  if (port >= 0 && port <= 65535) {
    const int got = bindUDP(port, fd);
    if (got >= 0) {
      closeConnWithLog(fd, got);
      return got;
    }
  }
  const int got = bindUDP(0, fd);
  if (got == -2) return Fail("free port lookup returned a non UDP address");
  if (got < 0) return Fail(fmt::format("pick free UDP port: {}", Error::FromErrno(errno)));
  closeConnWithLog(fd, got);
  return got;
}

Result<EngineConfig> CreateEngineConfig(const ConnectSettings& config, const pb::DeviceConfig& deviceConfig,
                                        const cryptobox::Key& privateKey) {
  EngineConfig c;
  c.WgIfaceName = config.WgIface;
  c.WgAddr = deviceConfig.tunnel_address();
  c.WgPrivateKey = privateKey;
  c.NetworkMonitor = config.NetworkMonitor.value_or(false);
  c.IFaceBlackList = config.IFaceBlackList.value_or(std::vector<std::string>{});
  c.DisableIPv6Discovery = config.DisableIPv6Discovery;
  if (!config.PreSharedKey.empty()) {
    auto psk = cryptobox::ParseKey(config.PreSharedKey);
    if (!psk) return Fail(psk.error());
    c.PreSharedKey = *psk;
  }
  c.SSHKey = config.SSHKey;
  c.NATExternalIPs = config.NATExternalIPs.value_or(std::vector<std::string>{});
  c.CustomDNSAddress = config.CustomDNSAddress;
  c.RosenpassEnabled = config.RosenpassEnabled;
  c.RosenpassPermissive = config.RosenpassPermissive;
  c.ServerSSHAllowed = config.ServerSSHAllowed.value_or(true);
  c.DNSRouteInterval = config.DNSRouteInterval;
  c.DisableClientRoutes = config.DisableClientRoutes;
  c.DisableServerRoutes = config.DisableServerRoutes || config.BlockInbound;
  c.DisableDNS = config.DisableDNS;
  c.DisableFirewall = config.DisableFirewall;
  c.BlockLANAccess = config.BlockLANAccess;
  c.BlockInbound = config.BlockInbound;
  c.LazyConnectionEnabled = config.LazyConnectionEnabled;
  auto port = FreePort(config.WgPort);
  if (!port) return Fail(port.error());
  if (*port != config.WgPort) logging::Info("tunnel port {1} is busy, using {0}", *port, config.WgPort);
  c.WgPort = *port;
  return c;
}

std::string TransportScheme(int transport) {
  switch (transport) {
    case pb::Endpoint::TRANSPORT_UDP: return "udp";
    case pb::Endpoint::TRANSPORT_TCP: return "tcp";
    case pb::Endpoint::TRANSPORT_HTTP: return "http";
    case pb::Endpoint::TRANSPORT_HTTPS: return "https";
    case pb::Endpoint::TRANSPORT_DTLS: return "dtls";
    default: return std::to_string(transport);
  }
}

hostfacts::Info DeviceInfo(hostfacts::Gatherer& facts, const Context& ctx, const ConnectSettings& c) {
  hostfacts::Info i = facts.GetInfo(ctx);
  i.SetFlags(c.RosenpassEnabled, c.RosenpassPermissive, c.ServerSSHAllowed, c.DisableClientRoutes,
             c.DisableServerRoutes, c.DisableDNS, c.DisableFirewall, c.BlockLANAccess, c.BlockInbound,
             c.LazyConnectionEnabled);
  return i;
}

Result<ControlTarget> ControlTargetOf(const std::optional<profiles::URL>& url) {
  if (!url || url->Host.empty()) return Fail("the settings name no control plane address");
  ControlTarget t;
  t.tls = url->Scheme == "https";
  t.hostPort = url->Host;
  if (url->Host.find(':', url->Host.rfind(']') == std::string::npos ? 0 : url->Host.rfind(']')) == std::string::npos) {
    t.hostPort += t.tls ? ":443" : ":80";
  }
  return t;
}

}  // namespace vl::engine
