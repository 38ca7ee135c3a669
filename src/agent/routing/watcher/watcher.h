// High-availability routing: the handler of one selected route group and the
// watcher that picks the group's routing peer.
//
//   route manager ──SendUpdate──▶ ┐
//   recorder (peer state, under   │   Watcher's strand: one update or state map
//   its lock) ──post────────────▶ ┘   at a time ─▶ score ─▶ release / assign
//                                                         through the handler
//
// A watcher is a state machine on a strand of its own: route updates and
// peer-state wake-ups are posted there and nothing waits for it. Each peer's
// state subscription only posts a wake-up; the strand then takes the newest
// state map (every map holds all watched peers, so older ones add nothing),
// so the recorder never waits for routing and routing never waits for the
// recorder's subscribers. Stop closes the strand (waiting for a selection
// that is running) and then releases the active peer on the caller's thread.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/hostnet/refcount/refcount.h"
#include "agent/peerstatus/peerstatus.h"
#include "api/netmap/netmap.h"
#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/core/executor.h"

namespace vl::routing::watcher {

// System routes through the tunnel, by prefix.
using RouteCounter = hostnet::refcount::Counter<Prefix, hostnet::refcount::NoValue, hostnet::refcount::NoValue>;
// WireGuard allowed addresses, by prefix; the output is the key of the peer
// that took the prefix first.
using AllowedIPsCounter = hostnet::refcount::Counter<Prefix, std::string, std::string>;

// The handler of one selected route group. Thread-safe.
class RouteHandler {
 public:
  virtual ~RouteHandler() = default;
  virtual Result<void> AddAllowedIPs(const std::string& peerKey) = 0;
  virtual Result<void> AddRoute(const Context& ctx) = 0;
  virtual Result<void> RemoveAllowedIPs() = 0;
  virtual Result<void> RemoveRoute() = 0;
  virtual std::string String() const = 0;
};

// A prefix route: one system route and one allowed address.
class PrefixHandler final : public RouteHandler {
 public:
  PrefixHandler(netmap::Route route, std::shared_ptr<RouteCounter> routes, std::shared_ptr<AllowedIPsCounter> allowed);
  Result<void> AddAllowedIPs(const std::string& peerKey) override;
  Result<void> AddRoute(const Context& ctx) override;
  Result<void> RemoveAllowedIPs() override;
  Result<void> RemoveRoute() override;
  std::string String() const override { return route_.Network.String(); }

 private:
  const netmap::Route route_;
  std::shared_ptr<RouteCounter> routes_;
  std::shared_ptr<AllowedIPsCounter> allowed_;
};

struct RoutesUpdate {
  uint64_t UpdateSerial = 0;
  std::vector<std::shared_ptr<netmap::Route>> Routes;
};

// Why a routing peer was let go.
enum class Reason : int { Update = 1, Lost = 2, Withdrawn = 3, Moved = 4 };

struct PeerStatus {
  peerstatus::ConnStatus status = peerstatus::ConnStatus::Idle;
  bool relayed = false;
  Duration latency{0};
  friend bool operator==(const PeerStatus&, const PeerStatus&) = default;
};

// Metric part, then latency, +100000 when connected, +1 when direct.
double RouteScore(const netmap::Route& route, const PeerStatus& s);

class Watcher {
 public:
  // Starts idle; the first SendUpdate selects. `under`: the shared pool
  // when null. The recorder must outlive the watcher.
  Watcher(const Context& ctx, peerstatus::Status* recorder, std::shared_ptr<RouteHandler> handler,
          Executor* under = nullptr);
  // Stops without releasing (the route manager's counters undo the rest).
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Never waits; an update older than the last one taken is dropped.
  void SendUpdate(RoutesUpdate update);
  // Ends the watcher and releases the active peer (withdrawn).
  void Stop();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace vl::routing::watcher
