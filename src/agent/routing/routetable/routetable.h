// The host's routing table as routing sees it: next hops, single route rows
// written and removed, the prefix list (kept for 2 s), detailed rows and
// default routes, best-route lookups, the tunnel-coverage test, and route
// change subscriptions.
//
//   Table ──▶ netlink::RouteTable (rows, lookups, notifications)
//         └─▶ netlink::Links      (interface records by index)
//
// On this host the table is the kernel's main table: a row carries the
// kernel's protocol and type names, an age of "0s" (the kernel keeps none)
// and an interface metric of -1. The best route to the unspecified address is
// the default route of lowest metric (the kernel answers such a lookup with
// its local route).
//
// Threads: every operation may be called from any thread. GetRoutesFromTable
// holds the table's cache lock for the whole call. A RouteMonitor's queue is
// fed on the table's notification strand and never waits.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "os/netlink/netlink.h"
#include "platform/core/clock.h"
#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/core/executor.h"
#include "platform/core/netaddr.h"
#include "platform/core/queue.h"

namespace vl::routing::routetable {

inline const Error ErrRouteNotFound = Error::Sentinel("route not found");
inline const Error ErrRouteNotAllowed = Error::Sentinel("route not allowed");

// One network interface of the host.
struct Interface {
  int Index = 0;
  int MTU = 0;
  std::string Name;
  std::vector<uint8_t> HardwareAddr;
  uint32_t Flags = 0;
};

struct Nexthop {
  IPAddr IP;  // invalid when absent; may carry a zone
  std::optional<Interface> Intf;

  // Same address and zone (or both absent), and no interfaces or two with
  // the same index.
  bool Equal(const Nexthop& o) const;
  // "192.0.2.1", "no-ip @ 3 (eth0)", "192.0.2.1 @ 3 (eth0)".
  std::string String() const;
};

struct Route {
  Prefix Dst;
  IPAddr Gw;  // invalid when none
  std::optional<Interface> Intf;
};

struct DetailedRoute : Route {
  int Metric = 0;
  int InterfaceMetric = -1;
  int InterfaceIndex = 0;
  std::string Protocol;
  std::string Scope;  // the route's age
  std::string Type;   // the route's origin
  std::string Table;
  std::string Flags;
};

enum class RouteUpdateType : int { Changed = 0, Added = 1, Deleted = 2 };

struct RouteUpdate {
  RouteUpdateType Type = RouteUpdateType::Changed;
  Prefix Destination;
  Nexthop NextHop;
};

// "0s", "59s", "59m", "23h", "2d" from an age in seconds.
std::string AgeText(int64_t seconds);
// The kernel's name of a route protocol ("kernel", "boot", "static",
// "dhcp", ...; "unknown-%d" otherwise).
std::string ProtocolText(int protocol);
// The kernel's name of a route type ("unicast", "blackhole", ...).
std::string TypeText(int type);
// 0.0.0.0/0 and its halves 0.0.0.0/1 and 128.0.0.0/1 (also IPv4-mapped).
bool IsIPv4DefaultRoute(const Prefix& p);

struct Coverage {
  bool routed = false;
  Prefix prefix;  // invalid when no prefix holds the address
};
// Whether the most specific prefix holding `addr` is one of `tunnel` that
// the host list does not also hold.
Coverage RoutedBy(const IPAddr& addr, const std::vector<Prefix>& tunnel, const std::vector<Prefix>& host);

class Table;

// A subscription to route changes with a queue of 5: a change that finds it
// full is lost (warn log). A subscriber that only needs some destinations
// says which when it subscribes, so a burst of other changes (a link going
// down takes all its routes with it) cannot crowd out the ones it needs.
// Stop closes the queue; changes then are dropped quietly. Thread-safe.
class RouteMonitor {
 public:
  static constexpr size_t kQueueSize = 5;
  ~RouteMonitor();
  // The next change; ErrQueueClosed after Stop; the context's error when it
  // ends first.
  Result<RouteUpdate> Next(const Context& ctx);
  // The next change when one waits.
  std::optional<RouteUpdate> TryNext() { return queue_->TryReceive(); }
  Result<void> Stop();
  uint64_t Lost() const { return queue_->Dropped(); }

 private:
  friend class Table;
  RouteMonitor() = default;
  struct State;
  std::shared_ptr<BoundedQueue<RouteUpdate>> queue_;
  std::shared_ptr<State> state_;
  std::unique_ptr<netlink::RouteEvents> events_;
};

struct TableTimings {
  Duration cacheAge = std::chrono::seconds(2);
};

class Table {
 public:
  using Timings = TableTimings;
  // `clock`: the system clock when null. Route notifications are handled on
  // a strand over `notify` (the shared pool when null).
  Table(std::shared_ptr<netlink::RouteTable> routes, std::shared_ptr<netlink::Links> links, Timings timings = {},
        Clock* clock = nullptr, Executor* notify = nullptr);
  ~Table();
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;

  // Metric 1 through the next hop: its interface, or the interface its zone
  // names; its address as the gateway, unless it is an address of that
  // interface (on-link through the interface then).
  Result<void> AddToRouteTable(const Prefix& prefix, const Nexthop& nexthop);
  // "get route entry: %w" when the table holds no such row.
  Result<void> RemoveFromRouteTable(const Prefix& prefix, const Nexthop& nexthop);

  // The destination prefixes, read at most once per cache age (unless
  // VL_NO_ROUTE_CACHE is "true").
  Result<std::vector<Prefix>> GetRoutesFromTable();
  // The unicast routes of the main table.
  Result<std::vector<Route>> GetRoutes();
  Result<std::vector<DetailedRoute>> GetDetailedRoutesFromTable();
  Result<std::vector<Route>> GetDefaultRoutes();
  // ErrRouteNotFound when the host has no route to `addr`.
  Result<Nexthop> GetNextHop(const IPAddr& addr);
  // Never fails: a table that cannot be read answers false.
  Coverage IsAddrRouted(const IPAddr& addr, const std::vector<Prefix>& tunnel);
  // Fails with the context's error when it has ended. `onQueued`, when
  // given, runs on the table's notification strand after each change is
  // queued, so a subscriber on a strand of its own drains the queue with
  // TryNext instead of waiting in Next; it must not block.
  // `wanted`, when set, picks the destinations whose changes are queued;
  // changes of any other are not queued.
  Result<std::unique_ptr<RouteMonitor>> NewRouteMonitor(const Context& ctx, std::function<void()> onQueued = nullptr,
                                                        std::function<bool(const Prefix&)> wanted = nullptr);

  // The interface of `index`; a record with the index alone when the host
  // has none.
  Interface InterfaceOf(int index);

 private:
  std::optional<Interface> lookupInterface(int index);
  std::shared_ptr<netlink::RouteTable> routes_;
  std::shared_ptr<netlink::Links> links_;
  Timings timings_;
  Clock* clock_;
  std::unique_ptr<Strand> strand_;  // route notifications are turned into updates here
  std::mutex cacheMu_;
  std::vector<Prefix> cache_;
  std::optional<MonoTime> cacheTime_;
};

}  // namespace vl::routing::routetable
