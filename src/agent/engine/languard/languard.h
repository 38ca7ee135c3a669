// The local-network guard: what keeps the tunnel from taking the host's own
// Internet route when the organization's range collides with the networks
// of the place where the device is.
//
//   connect attempt ──▶ CheckLocalNetworks ──▶ recorder conflicts + events
//                          │ default gateway inside the range
//                          ▼
//                       LocalNetworkBlocked (the attempt stops)
//
//   running engine ──▶ Guard (every 30 s, on the engine's strand)
//                          ├─ gateway moved into the range ─▶ RequestRestart, guard ends
//                          └─ device addresses changed ─────▶ address report (SyncMeta)
//
// Reading the host (interfaces, routes, default gateways) blocks briefly; the
// check runs where the connect loop may block, the guard sends those reads to
// the blocking pool and handles their results on its strand.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/netconflict/netconflict.h"
#include "agent/peerstatus/peerstatus.h"
#include "ice/ice.h"
#include "os/netlink/netlink.h"
#include "platform/core/clock.h"
#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/core/executor.h"

namespace vl::engine::languard {

// What every block error is, for tests of an error chain.
inline const Error ErrLocalNetworkBlocked =
    Error::Sentinel("not connected: the default gateway is inside the organization network range");

// The connect attempt may not bring the tunnel up: a default gateway lies in
// the organization's range.
struct LocalNetworkBlocked {
  netconflict::Conflict Conflict;  // of kind "gateway"

  // Reads as the conflict's own sentence (gateway, interface, range, what to
  // do) and is an ErrLocalNetworkBlocked in an error chain.
  Error AsError() const;
  // The sentence for the user.
  std::string Message() const { return Conflict.Message(); }
};

// An IPv4 default route of the host.
struct DefaultRoute {
  Prefix Dst;             // 0.0.0.0/0
  IPAddr Gw;              // invalid: no gateway
  int Index = 0;          // 0: the route names no interface
  std::string Interface;  // empty when unnamed or the name is unknown
};

// The host as the guard and the check read it. Each reader blocks briefly.
struct HostReaders {
  // The host's interfaces with their addresses (getifaddrs by default).
  std::function<Result<std::vector<ice::Interface>>()> interfaces;
  // Every route destination of the main table.
  std::function<Result<std::vector<Prefix>>()> routes;
  // The IPv4 default routes.
  std::function<Result<std::vector<DefaultRoute>>()> defaultRoutes;
};

// Readers over the kernel: getifaddrs and `links` (which must outlive them;
// the process's own netlink socket when null).
HostReaders KernelReaders(std::shared_ptr<netlink::Links> links = nullptr);

// The IPv4 default routes of `links`, each with its interface's name (only
// the index when the name cannot be found).
Result<std::vector<DefaultRoute>> DefaultRoutes(netlink::Links& links);

// The address and its network when the address is IPv4 (mapped counts),
// neither loopback nor link-local, with 0 to 32 mask bits.
std::optional<netconflict::InterfaceNet> IPv4Network(const std::string& name, const Prefix& addr);

// The host's default gateways that could be taken by the tunnel: routes over
// the tunnel interface `iface` (by name or index), through an own address or
// without a gateway are left out. Duplicates stay.
std::vector<netconflict::Gateway> DefaultGateways(std::string_view iface, const IPAddr& tunnelIP,
                                                  const std::vector<ice::Interface>& interfaces,
                                                  const std::vector<DefaultRoute>& routes);

// The full view for the check: interface networks other than the tunnel's,
// routes outside the tunnel's networks, and default gateways. What fails to
// read contributes nothing (and is logged).
netconflict::Local LocalNetworks(const HostReaders& host, std::string_view iface, const IPAddr& tunnelIP);

// The default gateways alone, as the guard reads them.
std::vector<netconflict::Gateway> CurrentGateways(const HostReaders& host, std::string_view iface,
                                                  const IPAddr& tunnelIP);

// Replaces the host view of a check (tests, or a caller with its own view).
using LocalNetworkReader = std::function<netconflict::Local(std::string_view iface, const IPAddr& tunnelIP)>;

// The check of one connect attempt, after login: records the conflicts of
// `tunnelAddress` ("100.64.5.2/16") with the host's networks in `recorder`,
// logs them, publishes an event when the list changed, and returns the block
// when a default gateway lies in the range. Skipped (conflicts cleared) in
// user-space stack mode or for an address that does not parse. Blocks while
// it reads the host: call it where the caller may block.
std::optional<LocalNetworkBlocked> CheckLocalNetworks(peerstatus::Status& recorder, std::string_view iface,
                                                      std::string_view tunnelAddress,
                                                      const LocalNetworkReader& reader);

// "a/len" texts of the device's addresses (loopback and link-local left
// out), sorted, without duplicates, joined by ",". Empty when the list
// cannot be read.
std::string CurrentNetworks(const std::function<Result<std::vector<Prefix>>()>& addresses);

// The device's addresses as the control server learns them in the host
// facts: those of interfaces with a hardware address (so not the tunnel's
// own, nor other point-to-point links), loopback left out, host bits kept.
Result<std::vector<Prefix>> DeviceAddresses();

// The engine as the guard sees it; every call comes on the guard's strand.
class GuardedEngine {
 public:
  struct Tunnel {
    IPAddr IP;
    Prefix Range;
    std::string Iface;
  };
  virtual ~GuardedEngine() = default;
  // None once the engine has no tunnel interface.
  virtual std::optional<Tunnel> CurrentTunnel() = 0;
  // Status "Connecting", "connection reset requested", attempt cancelled.
  virtual void RequestRestart(std::string reason) = 0;
  // Takes what the report needs now (the device requirements) and returns
  // the job that sends the host facts with SyncMeta; the job blocks and runs
  // on the blocking pool.
  virtual std::function<Result<void>()> AddressReport() = 0;
};

struct GuardTimings {
  Duration period = std::chrono::seconds(30);
};

struct GuardDeps {
  std::shared_ptr<Executor> strand;  // the engine's strand; kept alive by the guard's jobs
  Clock* clock = nullptr;            // the system clock when null
  // Runs a blocking job; false when refused (the tick is skipped and the
  // next one tries again). The shared blocking pool when empty.
  std::function<bool(std::function<void()>)> runBlocking;
  HostReaders host;  // KernelReaders() for any reader left empty
  // The device's interface addresses; DeviceAddresses when empty.
  std::function<Result<std::vector<Prefix>>()> addresses;
};

// The guard of one running engine. Start, Stop and the destructor are called
// on the strand (or once the strand is closed); the guard ends by itself with
// `ctx`, after a restart request, or when the engine has no interface. Not
// shared between threads otherwise: host reads in flight hold the guard's
// state and the strand alive, and their results are dropped once it ended.
class Guard {
 public:
  Guard(GuardedEngine* engine, GuardDeps deps, GuardTimings timings = {});
  ~Guard();
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

  // Does nothing in user-space stack mode. Reads the starting addresses on
  // the blocking pool, then ticks.
  void Start(const Context& ctx);
  // After Stop no call reaches the engine any more.
  void Stop();
  // Whether the guard still runs (false once it ended by itself).
  bool Running() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace vl::engine::languard
