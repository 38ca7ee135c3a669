// The network view an ICE agent uses: the host's interfaces, filtered (no
// loopback, no deny-listed name, no WireGuard device) and cached for 30 s,
// and sockets that stay outside the tunnel.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ice/ice.h"
#include "platform/core/clock.h"
#include "platform/core/error.h"
#include "platform/directnet/directnet.h"
#include "platform/tlsconf/tlsconf.h"

namespace vl::traversal::ifdiscovery {

inline constexpr Duration kInterfaceCacheTTL = std::chrono::seconds(30);

inline const Error ErrInterfaceNotFound = Error::Sentinel("interface not found");

// The full interface list with addresses. HostInterfaces is the host's own.
using Lister = std::function<Result<std::vector<ice::Interface>>()>;
Result<std::vector<ice::Interface>> HostInterfaces();

// Asks the system's WireGuard control whether a device of this name answers.
// An error means the control cannot be opened at all.
using WireGuardLookup = std::function<Result<bool>(std::string_view name)>;
// Looks for a WireGuard configuration socket "<dir>/<name>.sock" that accepts
// a connection (user-space devices, ours included) and for a kernel device of
// that type. The control is unavailable when neither place can be read.
WireGuardLookup UAPILookup(std::string dir = "/run/wireguard", std::string sysfs = "/sys/class/net");

// True keeps the interface: not "lo..." (lower case), not starting with a
// deny-list entry, not a WireGuard device the control knows.
std::function<bool(std::string_view name)> InterfaceFilter(std::vector<std::string> denyList,
                                                           WireGuardLookup lookup = UAPILookup());

struct NetOptions {
  Lister lister = HostInterfaces;
  WireGuardLookup wireGuard = UAPILookup();
  Clock* clock = nullptr;  // the system clock when none
};

// Thread-safe. Listing runs under the view's lock, so concurrent callers wait
// for one listing instead of each making their own.
class Net final : public ice::Net {
 public:
  using Options = NetOptions;
  // newNet: lists at once; the view is usable even when that listing failed
  // (its error is returned beside it).
  struct Made {
    std::shared_ptr<Net> net;
    std::optional<Error> err;
  };
  static Made New(std::vector<std::string> denyList, Options opts = {});
  // A view without a filter, as the server probes use.
  static Made NewUnfiltered(Options opts = {});

  // Lists again now.
  Result<void> UpdateInterfaces();
  // From the cache while the last successful listing is under 30 s old;
  // otherwise lists again ("update interfaces: %w" on failure).
  Result<std::vector<ice::Interface>> Interfaces() override;
  // From the cache only.
  Result<ice::Interface> InterfaceByIndex(int index) const;
  Result<ice::Interface> InterfaceByName(std::string_view name) const;

  // Sockets that bypass the tunnel.
  Result<std::shared_ptr<ice::PacketSocket>> ListenUDP(const AddrPort& local) override;
  Result<std::shared_ptr<ice::PacketSocket>> DialTCP(const Context& ctx, const AddrPort& remote) override;
  // Trusts the roots of tlsconf::ClientTLSConfig (the system's).
  Result<std::shared_ptr<ice::PacketSocket>> DialTLS(const Context& ctx, const AddrPort& remote,
                                                     const std::string& serverName) override;
  // DialStreamAsync.
  void DialTCPAsync(const Context& ctx, const AddrPort& remote, Executor& ex, StreamDone done) override;
  void DialTLSAsync(const Context& ctx, const AddrPort& remote, const std::string& serverName, Executor& ex,
                    StreamDone done) override;
  Result<std::vector<IPAddr>> LookupHost(const Context& ctx, const std::string& host) override;
  // A connected socket ("udp", "tcp", ...) to "host:port".
  Result<std::unique_ptr<directnet::NetConn>> Dial(const Context& ctx, std::string_view network,
                                                   std::string_view address);

 private:
  Net(std::function<bool(std::string_view)> filter, Options opts);
  Result<void> refreshLocked();

  Options opts_;
  std::function<bool(std::string_view)> allow_;
  Clock* clock_;
  mutable std::mutex lock_;
  std::vector<ice::Interface> cached_;
  std::optional<MonoTime> refreshedAt_;
};

// An ICE socket over a direct packet socket: the process's poller reports it
// readable and it reads, without waiting, on the executor Start was given.
// No thread per socket.
std::shared_ptr<ice::PacketSocket> AdaptPacketSocket(std::unique_ptr<directnet::PacketSocket> sock);
// The same over a connected stream (TCP to a TURN server); writes the kernel
// cannot take yet wait in a bounded backlog instead of blocking the writer.
std::shared_ptr<ice::PacketSocket> AdaptStream(std::unique_ptr<directnet::NetConn> conn);
// The same with a TLS session: runs the handshake first (blocking, bounded
// by `ctx`), checking that the server's certificate chains to a root of
// `config` and names `serverName`.
// A stream to `server` (a TURN server) that holds no thread while the server
// answers: the connect waits on the process's poller. With `tlsServerName`,
// a TLS session follows over it on the shared BlockingPool (the handshake
// blocks briefly, bounded by `ctx`; ErrPoolFull when the pool is full), the
// certificate checked as AdaptTLSStream does. `done` is posted to `ex` once.
void DialStreamAsync(const Context& ctx, const AddrPort& server, std::optional<std::string> tlsServerName,
                     Executor& ex, ice::Net::StreamDone done);
Result<std::shared_ptr<ice::PacketSocket>> AdaptTLSStream(const Context& ctx, std::unique_ptr<directnet::NetConn> conn,
                                                          const std::string& serverName, const tlsconf::Config& config);

}  // namespace vl::traversal::ifdiscovery
