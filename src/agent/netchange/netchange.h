// The network change monitor: tells the engine when the host's default route
// moved under it, so the engine can build its connection afresh.
//
//   Start ─▶ route subscription (one, for the whole watch)
//         ─▶ reference next hops of 0.0.0.0 and :: (back-off until one exists)
//         ─▶ each default-route update: counted? ─▶ settle timer (2 s after the last)
//         ─▶ timer fires: done(no error)  |  context ends or Stop: done(its error)
//
// An update counts when a default route (length 0) is added or changed through
// another next hop than the reference of its family, or deleted through the
// reference; updates through ISATAP or Teredo interfaces and of any other
// prefix (the halves of a split default route too) never count. The one
// subscription lives from before the references are read to the end of
// watch, so no change between two checks is lost.
//
// Threads: the monitor is a state machine on a strand of its own (over the
// executor it is given): the subscription's updates, the back-off's tries and
// the settle time are posted there, and no thread waits for them. Start and
// Stop may be called from any thread, one after the other; Stop ends the
// watch at once.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "agent/routing/routetable/routetable.h"
#include "platform/core/backoff.h"
#include "platform/core/clock.h"
#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/core/executor.h"

namespace vl::netchange {

struct Timings {
  Duration settle = std::chrono::seconds(2);
  BackoffProfile defaultRouteWait{std::chrono::milliseconds(500), 1.5, std::chrono::seconds(60),
                                  std::chrono::minutes(15), 0.5};
};

// What the monitor tells a test, on its strand: that it has its references
// and watches, and every default-route update it read and whether it counted
// (after the settle time has been moved).
struct UpdateObserver {
  std::function<void()> watching;
  std::function<void(const routing::routetable::RouteUpdate& u, bool counted)> update;
};

class NetworkMonitor {
 public:
  // `clock`: the system's when null; `executor`: the shared pool when null.
  explicit NetworkMonitor(std::shared_ptr<routing::routetable::Table> table, Timings timings = {},
                          Clock* clock = nullptr, UpdateObserver observer = {}, Executor* executor = nullptr);
  // Stops.
  ~NetworkMonitor();
  NetworkMonitor(const NetworkMonitor&) = delete;
  NetworkMonitor& operator=(const NetworkMonitor&) = delete;

  // Starts watching and returns at once. `done` runs once: on the strand with
  // no error after a settled change, or with a failure or the error of `ctx`
  // once that ends; or on Stop's thread with the cancellation when Stop comes
  // first. A monitor serves one Start: a second fails with "netchange:
  // already listening".
  Result<void> Start(const Context& ctx, std::function<void(Result<void>)> done);
  // Ends the watch at once: when it returns no handler runs any more and
  // `done` has run. Nothing before Start.
  void Stop();

 private:
  struct References {
    routing::routetable::Nexthop v4, v6;
  };
  // Strand handlers.
  void findReferences();
  void drain();
  void finish(Result<void> r);
  // Fails with `err`, as the phase the watch is in words it.
  Error phaseError(const Error& err) const;
  bool routeChanged(const routing::routetable::RouteUpdate& u, const References& refs) const;

  std::shared_ptr<routing::routetable::Table> table_;
  Timings timings_;
  Clock* clock_;
  UpdateObserver observer_;
  Strand strand_;

  // The watch; strand only once Start has posted its first handler.
  std::optional<Context> ctx_;
  CancelFunc cancel_;
  DoneRegistration ctxDone_;
  std::unique_ptr<routing::routetable::RouteMonitor> sub_;
  ExponentialBackoff backoff_;
  std::optional<Error> lastTry_;  // why the last look for the references failed
  std::optional<References> refs_;
  Timer retry_, settle_;

  std::mutex mu_;  // guards the two fields below; never held across a call out
  bool started_ = false;
  std::function<void(Result<void>)> done_;  // taken by whoever finishes first
};

}  // namespace vl::netchange
