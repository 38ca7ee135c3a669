// The DNS services: what receives the agent's DNS queries and hands them to
// the server's handler chain. Two kinds:
//
//   in the tunnel (ServiceViaMemory): no socket. The packet filter's UDP hook
//   catches the host's queries to <last address of the tunnel network - 1>:53
//   on their way into the tunnel, unpacks each one and runs the multiplexer
//   on the packet thread itself (the handlers do not block: a local answer
//   is written at once, an upstream's later); the reply writer keeps only the
//   query's IPv4 and UDP headers, and the reply goes back to the host as a
//   whole IPv4/UDP packet written into the tunnel device beneath the filter.
//
//     host ──UDP query──▶ FilteredDevice.Read ─▶ FilterOutbound ─▶ hook (true: never sent)
//                                                                   │ (bounded)
//                                                                   ▼
//     host ◀──reply packet── inner device.Write ◀── TunReplyWriter ◀── Mux ─▶ chain
//
//   on sockets (ServiceViaListener): UDP and a TCP companion on the tunnel
//   address or a loopback address of the host, port 53 or else 5053, watched
//   by the shared poller and read on the service's strand; UDP replies are
//   cut to what the client takes when TCP is there to fetch the whole.
//
// Queries waiting to be handed to the multiplexer are bounded per service
// (Options::maxInFlight): a UDP query that arrives beyond the bound is
// dropped and counted, as a full UDP socket would drop it; a TCP one is
// answered SERVFAIL. A query holds its slot until the handlers have taken it
// (ServeDNS returned): local answers are written by then, and a handler that
// answers later (an upstream group, a domain-route interceptor) bounds its
// own queries, so one dead upstream never holds the whole service.
//
// The listener closes a TCP connection that has sent nothing for
// Options::tcpIdle and has no query in flight; when its connections are all
// taken, the one idle longest makes room for a new one.
//
// Thread safety: every service is safe from any thread. Listen and Stop are
// serialised by the service's own mutex; queries never take it.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "agent/dns/chain/chain.h"
#include "agent/tunnel/device/device.h"
#include "platform/core/clock.h"
#include "platform/core/error.h"
#include "platform/core/executor.h"
#include "platform/core/netaddr.h"

namespace vl::dns::service {

// Zone pattern to handler: a query goes to the handler of the longest
// pattern that is the query name or a domain above it ("." takes every
// name); with none it gets SERVFAIL. Thread-safe.
class Mux final : public chain::Handler {
 public:
  void Handle(std::string_view pattern, std::shared_ptr<chain::Handler> handler);
  void HandleRemove(std::string_view pattern);
  void ServeDNS(const std::shared_ptr<chain::ResponseWriter>& w, const msg::Message& query) override;

 private:
  std::shared_ptr<chain::Handler> match(std::string_view name) const;

  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<chain::Handler>, std::less<>> handlers_;  // lower-case, fully qualified
};

// What the server core asks of a service.
class Service {
 public:
  virtual ~Service() = default;
  virtual void DeregisterMux(std::string_view pattern) = 0;
  // Starts receiving queries; success without change when it already does.
  virtual Result<void> Listen() = 0;
  virtual void RegisterMux(std::string_view pattern, std::shared_ptr<chain::Handler> handler) = 0;
  // The address queries reach; invalid when none could be worked out.
  virtual IPAddr RuntimeIP() const = 0;
  virtual int RuntimePort() const = 0;
  // Stops receiving; queries in flight still get their replies if they can.
  virtual void Stop() = 0;
};

struct Options {
  // Queries read and not yet taken by the multiplexer's handlers.
  size_t maxInFlight = 512;
  // Where queries are dispatched. When null: the packet thread that caught
  // the query for the in-tunnel service; the socket listener's own strand,
  // where it reads them, for the listener.
  Executor* executor = nullptr;
  // The listener's TCP idle limit, on `clock` (the system clock when null).
  Duration tcpIdle = std::chrono::seconds(10);
  Clock* clock = nullptr;
};

// The tunnel interface as the in-tunnel service sees it. Implementations are
// thread-safe.
class Tunnel {
 public:
  virtual ~Tunnel() = default;
  virtual tunnel::device::Address Address() const = 0;
  // The packet filter on the tunnel device; null before one is set.
  virtual std::shared_ptr<tunnel::device::PacketFilter> GetFilter() const = 0;
  // The device beneath the filter: its writes reach the host as if they came
  // out of the tunnel. Null when there is none.
  virtual wireguard::TunDevice* InnerDevice() const = 0;
};

// Counts of a service, for tests and logs.
struct Counters {
  uint64_t queries = 0;     // handed to the multiplexer
  uint64_t dropped = 0;     // over the in-flight bound
  uint64_t undecodable = 0;  // not a UDP packet or not a DNS message
  uint64_t replies = 0;     // reply packets written
};

class ServiceViaMemory final : public Service {
 public:
  // `tunnel` must outlive the service. The address is worked out once: the
  // tunnel network's last address minus one (100.127.255.254 for
  // 100.64.0.0/10); invalid, with an error log, when there is none.
  explicit ServiceViaMemory(Tunnel& tunnel, Options options = {});
  ~ServiceViaMemory() override;

  void DeregisterMux(std::string_view pattern) override { mux_->HandleRemove(pattern); }
  // Installs the outbound hook for RuntimeIP():53 on the tunnel's filter;
  // "hook DNS packets: packet filter is not ready, cannot hook DNS" without one.
  Result<void> Listen() override;
  void RegisterMux(std::string_view pattern, std::shared_ptr<chain::Handler> handler) override {
    mux_->Handle(pattern, std::move(handler));
  }
  IPAddr RuntimeIP() const override { return runtimeIP_; }
  int RuntimePort() const override { return 53; }
  // Removes the hook; replies of queries in flight are dropped from here on.
  void Stop() override;

  Counters Stats() const;
  // The id of the installed hook; empty when not listening.
  std::string HookID() const;

  struct State;  // shared with the hook and the queries in flight

 private:
  Tunnel& tunnel_;
  const IPAddr runtimeIP_;
  std::shared_ptr<Mux> mux_;
  std::shared_ptr<State> state_;
  mutable std::mutex mu_;  // Listen, Stop, hookID_, running_
  std::string hookID_;
  bool running_ = false;
};

// The reply packet to the IPv4/UDP query `query` (header bytes as they came)
// carrying `payload`: addresses and ports swapped, every other IPv4 header
// field and option kept (TTL included), lengths and both checksums computed.
// Empty when `query` is not a well-formed IPv4/UDP packet or the reply would
// exceed 65535 bytes. The packet starts after `headroom` bytes (zero), the
// room a device writer wants in front of it.
std::vector<uint8_t> BuildReplyPacket(std::span<const uint8_t> query, std::span<const uint8_t> payload,
                                      size_t headroom = 0);

// The socket listener.
class ServiceViaListener final : public Service {
 public:
  // `tunnelIP` is the first address tried (none: skipped); `customAddr`, when
  // valid, is used as it is, without a probe. `ports` are tried in order for
  // every candidate address (53, then 5053).
  struct Config {
    IPAddr tunnelIP;
    AddrPort customAddr;
    std::vector<uint16_t> ports = {53, 5053};
    std::vector<IPAddr> fallbackIPs = {IPAddr::V4(127, 0, 0, 1), IPAddr::V4(127, 0, 0, 153)};
  };
  explicit ServiceViaListener(Config config, Options options = {});
  ~ServiceViaListener() override;

  void DeregisterMux(std::string_view pattern) override { mux_->HandleRemove(pattern); }
  // Picks the address, opens the TCP companion (without it UDP replies are
  // not cut) and starts serving UDP. "resolve listen address: no free address
  // and port for the DNS listener" when nothing binds.
  Result<void> Listen() override;
  void RegisterMux(std::string_view pattern, std::shared_ptr<chain::Handler> handler) override {
    mux_->Handle(pattern, std::move(handler));
  }
  IPAddr RuntimeIP() const override;
  int RuntimePort() const override;
  // Closes both sockets; replies of queries in flight are dropped.
  void Stop() override;

  Counters Stats() const;
  bool TCPRunning() const;

  struct Loop;  // the sockets and their watches

 private:
  Config config_;
  Options options_;
  std::shared_ptr<Mux> mux_;
  mutable std::mutex mu_;  // Listen, Stop, the address and the loop
  IPAddr listenIP_;
  uint16_t listenPort_ = 0;
  std::shared_ptr<Loop> loop_;
};

// The largest UDP reply the client of `query` takes: its EDNS0 payload size
// when above 512, else 512.
size_t UDPReplyLimit(const msg::Message& query);

}  // namespace vl::dns::service
