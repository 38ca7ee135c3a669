/*
 * Keeps the connection state that travels with an attempt's context, and turns the saved settings
 * into what an engine needs. The state holds a status, an error and a refusal under one mutex;
 * while an error is stored, Status returns it in place of the status. CreateEngineConfig joins the
 * settings with the server's device configuration and settles the tunnel port through FreePort,
 * which probes by binding a UDP socket. The remaining helpers derive device facts, scheme names
 * and the control server's host and port.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "agent/engine/engine.h"
#include "control.pb.h"
#include "platform/core/netaddr.h"
#include "platform/core/text.h"
#include "platform/logging/logging.h"

namespace vl::engine {

namespace {
const std::string kStateKey = "vl.engine.contextState";
}

// Changes all three fields under one lock, so no reader meets the new status beside an old error.
// Passing no refusal clears an earlier one.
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

// Gives status and error from the same moment, for callers that need the status even while an
// error hides it from Status.
ContextState::Reading ContextState::Read() const {
  std::lock_guard l(mutex_);
  return {status_, err_};
}

// Hands the error back so a caller can store and return it in one expression. Passing none clears
// the stored error and leaves the status untouched.
std::optional<Error> ContextState::Wrap(std::optional<Error> err) {
  std::lock_guard l(mutex_);
  err_ = err;
  return err;
}

Context WithState(const Context& parent, std::shared_ptr<ContextState> state) {
  return Context::WithValue(parent, kStateKey, std::move(state));
}

// Null when the context carries no state. The returned pointer shares ownership, so the state
// stays alive even if the context goes first.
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

// Binds a UDP socket on all local addresses of `family` (AF_INET6 is dual
// stack); the bound port or -1 with errno set.
int bindUDP(int family, int port, int& fdOut) {
  const int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (family == AF_INET6) {
    // The system-wide default for this option can be changed, so it is switched off explicitly;
    // otherwise the probe might cover IPv6 alone and miss a port that is busy on IPv4.
    int off = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  }
  const IPAddr any = family == AF_INET6 ? IPAddr::V6({}) : IPAddr::V4(0, 0, 0, 0);
  sockaddr_storage ss{};
  const socklen_t len = ToSockaddr(AddrPort(any, static_cast<uint16_t>(port)), ss, family);
  if (len == 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    // The errno is saved because close may overwrite it. A zero length means no bind was tried, so
    // there is no errno to read and EINVAL stands in.
    const int e = len == 0 ? EINVAL : errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  // With port 0 the kernel picks the number at bind time, so the port has to be read back from the
  // socket.
  socklen_t got = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &got) != 0 || ss.ss_family != family) {
    const int e = ss.ss_family != family ? EAFNOSUPPORT : errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  fdOut = fd;
  return FromSockaddr(ss, got, ZoneForm::Index).Port();
}

// A host without IPv6 (the kernel built or booted without it) refuses the
// family itself; the probe then uses IPv4 alone.
bool noIPv6(int err) {
  return err == EAFNOSUPPORT || err == EPROTONOSUPPORT || err == EADDRNOTAVAIL;
}

// Binds `port` (0: any) dual stack, or IPv4 alone where IPv6 is missing.
int bindAnyUDP(int port, int& fdOut) {
  const int got = bindUDP(AF_INET6, port, fdOut);
  // Only a missing IPv6 leads to the IPv4 attempt. A busy port is returned as a failure, since
  // retrying on IPv4 alone could succeed while the port is taken on IPv6.
  if (got >= 0 || !noIPv6(errno)) return got;
  return bindUDP(AF_INET, port, fdOut);
}

}  // namespace

// Returns the wanted port if it can be bound, else one the kernel picks. The port is not reserved:
// the probe socket is closed before the return.
Result<int> FreePort(int port) {
  int fd = -1;
  // Out-of-range numbers go straight to the kernel's choice. Without this check the 16-bit cast in
  // bindUDP would wrap them, turning 70000 into 4464.
  if (port >= 0 && port <= 65535) {
    const int got = bindAnyUDP(port, fd);
    if (got >= 0) {
      closeConnWithLog(fd, got);
      return got;
    }
  }
  const int got = bindAnyUDP(0, fd);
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
  // An empty key means none is used, but one that does not parse fails the whole configuration
  // instead of being dropped.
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
  // Allowed when the setting was never made, whereas an unset NetworkMonitor above counts as off.
  c.ServerSSHAllowed = config.ServerSSHAllowed.value_or(true);
  c.DNSRouteInterval = config.DNSRouteInterval;
  c.DisableClientRoutes = config.DisableClientRoutes;
  // Blocking inbound traffic also turns server routes off, whatever their own setting says.
  c.DisableServerRoutes = config.DisableServerRoutes || config.BlockInbound;
  c.DisableDNS = config.DisableDNS;
  c.DisableFirewall = config.DisableFirewall;
  c.BlockLANAccess = config.BlockLANAccess;
  c.BlockInbound = config.BlockInbound;
  c.LazyConnectionEnabled = config.LazyConnectionEnabled;
  auto port = FreePort(config.WgPort);
  if (!port) return Fail(port.error());
  // The arguments are numbered out of order: wanting 51820 and getting 40000 reads "tunnel port
  // 51820 is busy, using 40000".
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
    // An unknown value is no error; it comes out as its number in text.
    default: return std::to_string(transport);
  }
}

hostfacts::Info DeviceInfo(hostfacts::Gatherer& facts, const Context& ctx, const ConnectSettings& c) {
  hostfacts::Info i = facts.GetInfo(ctx);
  // The flags go in as saved, without the defaults and the BlockInbound rule that
  // CreateEngineConfig applies.
  i.SetFlags(c.RosenpassEnabled, c.RosenpassPermissive, c.ServerSSHAllowed, c.DisableClientRoutes,
             c.DisableServerRoutes, c.DisableDNS, c.DisableFirewall, c.BlockLANAccess, c.BlockInbound,
             c.LazyConnectionEnabled);
  return i;
}

Result<ControlTarget> ControlTargetOf(const std::optional<profiles::URL>& url) {
  if (!url || url->Host.empty()) return Fail("the settings name no control plane address");
  ControlTarget t;
  // Only https turns TLS on; any other scheme is taken as plain and gets port 80 by default.
  t.tls = url->Scheme == "https";
  t.hostPort = url->Host;
  // Looks for a port's colon after the last bracket, so the colons within an IPv6 address do not
  // count: with https, "[fd00::1]" becomes "[fd00::1]:443", while "[fd00::1]:8443" is kept.
  // Without a bracket the search starts at the beginning.
  if (url->Host.find(':', url->Host.rfind(']') == std::string::npos ? 0 : url->Host.rfind(']')) == std::string::npos) {
    t.hostPort += t.tls ? ":443" : ":80";
  }
  return t;
}

}  // namespace vl::engine
