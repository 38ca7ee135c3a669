// The network change monitor: tells the engine when the host's default route
// moved under it, so the engine can build its connection afresh.
//
//   Listen ─▶ route subscription (one, for the whole Listen)
//          ─▶ reference next hops of 0.0.0.0 and :: (back-off until one exists)
//          ─▶ each default-route update: counted? ─▶ settle timer (2 s after the last)
//          ─▶ timer fires: no error  |  context ends: its error
//
// An update counts when a default route (length 0) is added or changed through
// another next hop than the reference of its family, or deleted through the
// reference; updates through ISATAP or Teredo interfaces and of any other
// prefix (the halves of a split default route too) never count. The one
// subscription lives from before the references are read to the end of
// Listen, so no change between two checks is lost; a subscription that ends
// early leaves Listen waiting on its context and timer alone.
//
// Threads: Listen blocks its caller (the engine's monitor thread); Stop may
// be called from any thread and waits for Listen to return.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "agent/routing/routetable/routetable.h"
#include "platform/core/backoff.h"
#include "platform/core/clock.h"
#include "platform/core/context.h"
#include "platform/core/error.h"

namespace vl::netchange {

struct Timings {
  Duration settle = std::chrono::seconds(2);
  BackoffProfile defaultRouteWait{std::chrono::milliseconds(500), 1.5, std::chrono::seconds(60),
                                  std::chrono::minutes(15), 0.5};
};

// What Listen tells a test, on Listen's thread: that it has its references
// and watches, and every default-route update it read and whether it counted
// (after the settle time has been moved).
struct UpdateObserver {
  std::function<void()> watching;
  std::function<void(const routing::routetable::RouteUpdate& u, bool counted)> update;
};

class NetworkMonitor {
 public:
  // `clock`: the system's when null.
  explicit NetworkMonitor(std::shared_ptr<routing::routetable::Table> table, Timings timings = {},
                          Clock* clock = nullptr, UpdateObserver observer = {});
  ~NetworkMonitor();
  NetworkMonitor(const NetworkMonitor&) = delete;
  NetworkMonitor& operator=(const NetworkMonitor&) = delete;

  // Blocks until a settled change (no error), the end of `ctx` or of Stop
  // (the context's error), or a failure. A monitor serves one Listen: a
  // second fails with "netchange: already listening".
  Result<void> Listen(const Context& ctx);
  // Ends a running Listen and waits for it; nothing before the first.
  void Stop();

 private:
  struct References {
    routing::routetable::Nexthop v4, v6;
  };
  Result<References> waitForDefaultRoutes(const Context& ctx, routing::routetable::RouteMonitor& sub);
  bool routeChanged(const routing::routetable::RouteUpdate& u, const References& refs) const;

  std::shared_ptr<routing::routetable::Table> table_;
  Timings timings_;
  Clock* clock_;
  UpdateObserver observer_;

  std::mutex mu_;
  std::condition_variable idle_;
  std::optional<CancelFunc> cancel_;
  int running_ = 0;
};

}  // namespace vl::netchange
