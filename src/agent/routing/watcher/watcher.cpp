/*
 * Chooses which routing peer carries one network's traffic, and moves the handler's allowed
 * addresses and the recorder's peer state along with that choice. Route updates and peer-state
 * wake-ups both lead to reconcile, which has pickRoute score the statuses read from the recorder
 * and then calls release and assign. The routes, the active route and its status belong to the
 * strand and need no lock, while the wake-up flag, which recorder callbacks also set, is atomic.
 * PrefixHandler turns the resulting add and remove calls into reference counts.
 */
#include "agent/routing/watcher/watcher.h"

#include <fmt/format.h>

#include <atomic>

#include "platform/logging/logging.h"

namespace vl::routing::watcher {

// ---- handlers ----

PrefixHandler::PrefixHandler(netmap::Route route, std::shared_ptr<RouteCounter> routes,
                             std::shared_ptr<AllowedIPsCounter> allowed)
    : route_(std::move(route)), routes_(std::move(routes)), allowed_(std::move(allowed)) {}

// Counts one reference to the prefix; handlers with the same prefix share the counter's entry.
// Each success must be matched by one RemoveRoute, or the entry never reaches zero.
Result<void> PrefixHandler::AddRoute(const Context&) {
  auto r = routes_->Increment(route_.Network, {});
  if (!r) return Fail(r.error());
  return {};
}

Result<void> PrefixHandler::RemoveRoute() {
  auto r = routes_->Decrement(route_.Network);
  if (!r) return Fail(r.error());
  return {};
}

// The counter returns the entry as it stands after the increment. If p1 holds the prefix and p2
// asks, the count is 2 and Out is p1: the call logs a warning yet succeeds, and the reference is
// held, so RemoveAllowedIPs is still due.
Result<void> PrefixHandler::AddAllowedIPs(const std::string& peerKey) {
  auto ref = allowed_->Increment(route_.Network, peerKey);
  if (!ref) return Fail(Wrap(fmt::format("add allowed IP {}", route_.Network.String()), ref.error()));
  if (ref->Count > 1 && !ref->Out.empty() && ref->Out != peerKey) {
    logging::Warn("prefix [{}] already has a route through device [{}], so it gets no failover",
                  route_.Network.String(), ref->Out);
  }
  return {};
}

Result<void> PrefixHandler::RemoveAllowedIPs() {
  auto r = allowed_->Decrement(route_.Network);
  if (!r) return Fail(r.error());
  return {};
}

// ---- scores ----

double RouteScore(const netmap::Route& route, const PeerStatus& s) {
  // One metric step is worth 10 points, which outweighs latency and directness together, as they
  // add at most 2. Metric 100 gives (9999 - 100) * 10 = 98990; 9999 and above give 0 rather than a
  // negative part.
  double score = route.Metric < 9999 ? static_cast<double>((9999 - route.Metric) * 10) : 0.0;
  Duration latency = s.latency;
  // Zero is taken as no measurement, not as a fast peer. Counted as 999 ms it adds just 0.001, so
  // a peer with a real, shorter reading ranks higher.
  if (latency.count() == 0) {
    if (!s.relayed && s.status != peerstatus::ConnStatus::Idle) {
      logging::Trace("peer {} reports zero latency", route.Peer);
    }
    latency = std::chrono::milliseconds(999);
  } else if (latency > std::chrono::seconds(1)) {
    latency = std::chrono::milliseconds(999);
  }
  // 20 ms adds 0.98 and 5 ms adds 0.995. The cap above keeps a slow peer from pushing this term
  // below zero.
  score += 1.0 - std::chrono::duration<double>(latency).count();
  // The metric part reaches 99990 at metric 0, so even with the 2 points for latency and
  // directness an idle peer stays below a connected one, as long as no metric is negative.
  if (s.status == peerstatus::ConnStatus::Connected) score += 100000;
  if (!s.relayed) score += 1;
  return score;
}

// ---- the watcher ----

namespace {

struct Notice {
  peerstatus::EventLevel level;
  std::string message, user;
};

// Gives the event's details and the text for the user. An ordinary network update leaves the
// user's text empty.
Notice noticeOf(Reason r) {
  switch (r) {
    case Reason::Update:
      return {peerstatus::EventLevel::Info, "Exit route changed by a network update", ""};
    case Reason::Lost:
      return {peerstatus::EventLevel::Warning, "Exit route lost: the exit peer cannot be reached",
              "Lost the connection to the exit node. Internet access may not work."};
    case Reason::Withdrawn:
      return {peerstatus::EventLevel::Info, "Exit route withdrawn", "Exit node is no longer in use."};
    case Reason::Moved:
      return {peerstatus::EventLevel::Info, "Exit route moved to another peer in the HA group",
              "Exit node switched to another peer in its HA group."};
  }
  // The switch names each enumerator, so only a value outside the enum gets here.
  return {peerstatus::EventLevel::Info, "", ""};
}

}  // namespace

// One watcher's data and the steps that run on its strand. Tasks and callbacks hold a bare pointer
// to it, so close() must have ended both before the object goes.
struct Watcher::State {
  State(const Context& parent, peerstatus::Status* r, std::shared_ptr<RouteHandler> h, Executor* under)
      : made(Context::WithCancel(parent)),
        recorder(r),
        handler(std::move(h)),
        strand(under != nullptr ? std::make_shared<Strand>(*under) : std::make_shared<Strand>()) {}

  Context::WithCancelResult made;
  peerstatus::Status* recorder;
  std::shared_ptr<RouteHandler> handler;
  std::shared_ptr<Strand> strand;
  // True while a wake-up is posted and has not yet run. Recorder callbacks set it and the strand
  // clears it, possibly on different threads.
  std::atomic<bool> wakePending{false};

  // Owned by the strand (by Stop's caller once the strand is closed).
  std::map<netmap::ID, std::shared_ptr<netmap::Route>> routes;
  uint64_t lastSerial = 0;
  std::map<std::string, std::shared_ptr<peerstatus::StatusChangeSubscription>> peerWatchers;
  // The route object last handed to the handler. It is kept even when an update replaces it in
  // `routes`, so that reconcile can compare old and new contents.
  std::shared_ptr<netmap::Route> active;
  std::optional<PeerStatus> activeStatus;

  using Statuses = std::map<netmap::ID, PeerStatus>;

  bool exitNode() const {
    for (const auto& [id, r] : routes) {
      if (!r->IsDynamic() && r->Network.IsValid() && r->Network.Bits() == 0) return true;
    }
    return false;
  }

  void publish(const netmap::Route& r, peerstatus::EventLevel level, std::string details, std::string notice) {
    if (!exitNode()) return;
    recorder->PublishEvent(level, peerstatus::EventArea::Network, std::move(details), std::move(notice),
                           {{"network", handler->String()}, {"id", r.NetID}, {"peer", r.Peer}});
  }
  void publishConnect(const netmap::Route& r) {
    publish(r, peerstatus::EventLevel::Info, "Exit route in use", "Exit node is now in use.");
  }

  // Keyed by route ID, not by peer. A peer the recorder cannot report on gets no entry, and
  // pickRoute then passes its route over instead of failing the selection.
  Statuses fromRecorder() {
    Statuses out;
    for (const auto& [id, r] : routes) {
      auto p = recorder->GetPeer(r->Peer);
      if (!p) {
        logging::Debug("no status for peer {}: {}", r->Peer, p.error().Message());
        continue;
      }
      out[id] = PeerStatus{p->ConnStatus, p->Relayed, p->Latency};
    }
    return out;
  }

  struct Pick {
    std::shared_ptr<netmap::Route> route;
    PeerStatus status;
  };

  // Returns nothing when no route has a usable peer. Idle peers count as usable; connecting ones
  // and those without a status do not. Routes are visited in ID order and a later one needs a
  // strictly higher score, so the lowest ID wins a tie.
  std::optional<Pick> pickRoute(const Statuses& statuses) {
    std::shared_ptr<netmap::Route> best;
    double bestScore = 0, activeScore = 0;
    for (const auto& [id, r] : routes) {
      auto s = statuses.find(id);
      if (s == statuses.end() || s->second.status == peerstatus::ConnStatus::Connecting) continue;
      const double score = RouteScore(*r, s->second);
      // Testing for a missing best first lets a route that scores exactly 0 be chosen.
      if (!best || score > bestScore) {
        best = r;
        bestScore = score;
      }
      // Stays 0 if the active route has left the group or its peer is connecting, which switches
      // off the preference for it below.
      if (active && active->ID == id) activeScore = score;
    }
    logging::Debug("best route {} (score {:f}), active route {} (score {:f})", best ? best->ID : "<none>", bestScore,
                   active ? active->ID : "<none>", activeScore);
    if (!best) {
      std::string peers;
      for (const auto& [id, r] : routes) peers += (peers.empty() ? "" : " ") + r->Peer;
      logging::Info("no routing peer for network [{}]: none of [{}] is reachable right now", handler->String(), peers);
      return std::nullopt;
    }
    if (active && best->ID == active->ID) return Pick{best, statuses.at(best->ID)};
    // Latency is scored in seconds, so 0.01 stands for 10 ms. With the active peer at 20 ms
    // (100001.98), a rival at 15 ms (100001.985) stays under 100001.99 and is turned down, while
    // one at 5 ms (100001.995) wins. Without the margin, jitter between near-equal peers would
    // move the route back and forth.
    if (active && activeScore != 0 && bestScore < activeScore + 0.01) {
      logging::Debug("staying on routing peer {} for [{}]: latency gain under 10ms (score {:f} vs {:f})", active->Peer,
                     handler->String(), activeScore, bestScore);
      auto cur = routes.find(active->ID);
      return Pick{cur != routes.end() ? cur->second : active, statuses.at(best->ID)};
    }
    logging::Info("switching to route {} via peer {} (score {:f}) for network [{}]", best->ID, best->Peer, bestScore,
                  handler->String());
    return Pick{best, statuses.at(best->ID)};
  }

  // Only the handler's failure stops the assignment; a recorder that cannot store the route is
  // logged and passed over.
  Result<void> assign(const netmap::Route& r) {
    if (auto e = handler->AddAllowedIPs(r.Peer); !e) {
      return Fail(Wrap(fmt::format("could not hand the route's allowed IPs to device {}", r.Peer), e.error()));
    }
    if (auto e = recorder->AddPeerStateRoute(r.Peer, handler->String(), r.GetResourceID()); !e) {
      logging::Warn("could not store peer status: {}", e.error().Message());
    }
    publishConnect(r);
    return {};
  }

  // Needs `active` to be set, and leaves clearing or replacing it to the caller.
  Result<void> release(Reason reason) {
    const netmap::Route& r = *active;
    if (auto e = recorder->RemovePeerStateRoute(r.Peer, handler->String()); !e) {
      logging::Warn("could not store peer status: {}", e.error().Message());
    }
    if (auto e = handler->RemoveAllowedIPs(); !e) return Fail(Wrap("remove allowed IPs", e.error()));
    Notice n = noticeOf(reason);
    publish(r, n.level, n.message, n.user);
    return {};
  }

  // With no candidate, the active route is released for the caller's reason. An unchanged pick
  // returns early, and otherwise the old route is released before the new one is assigned.
  Result<void> reconcile(Reason reason, const Statuses& statuses) {
    auto pick = pickRoute(statuses);
    if (!pick) {
      if (active) {
        if (auto e = release(reason); !e) return Fail(Wrap("remove obsolete", e.error()));
      }
      // Reached only when the release succeeded: after a failure `active` stays set and the next
      // selection tries again.
      active.reset();
      activeStatus.reset();
      return {};
    }
    if (active && pick->route->ID == active->ID) {
      auto cur = routes.find(active->ID);
      // The ID alone is not enough, since an update can keep it and carry different contents.
      const bool same = cur != routes.end() && active->Equal(*cur->second);
      // A new latency or relay flag on the same route does not touch the handler; a new connection
      // status, such as idle to connected, does.
      if (same && (!activeStatus || activeStatus->status == pick->status.status)) return {};
    }
    if (active) {
      // Old before new, because PrefixHandler counts by prefix. Adding p2 while p1 still held it
      // would raise the count to 2 with p1 as the output, and p2 would get no allowed address.
      if (auto e = release(Reason::Moved); !e) return Fail(Wrap("remove old", e.error()));
    }
    if (auto e = assign(*pick->route); !e) return Fail(Wrap("add new", e.error()));
    if (pick->status.status != peerstatus::ConnStatus::Idle) publishConnect(*pick->route);
    active = pick->route;
    activeStatus = pick->status;
    return {};
  }

  void onUpdate(const RoutesUpdate& u) {
    // An equal serial is still taken.
    if (u.UpdateSerial < lastSerial) {
      logging::Warn("ignoring stale route update (serial {} -> {})", lastSerial, u.UpdateSerial);
      return;
    }
    logging::Debug("got a route update for network [{}]", handler->String());
    std::map<netmap::ID, std::shared_ptr<netmap::Route>> next;
    // If an ID occurs twice in the update, the later route wins.
    for (const auto& r : u.Routes) next[r->ID] = r;
    // The size finds additions and the loop finds the rest. Going from r1, r2 to r1, r3 keeps the
    // size at 2, but r2 is then missing from `next`.
    bool changed = next.size() != routes.size();
    for (const auto& [id, old] : routes) {
      auto it = next.find(id);
      if (it == next.end()) {
        changed = true;
        // The peer may still serve another route, in which case the watch loop below subscribes to
        // it afresh.
        unwatch(old->Peer);
      } else if (!old->Equal(*it->second)) {
        changed = true;
      }
    }
    routes = std::move(next);
    lastSerial = u.UpdateSerial;
    // Watched before the states are read: a change in between wakes us.
    for (const auto& [id, r] : routes) watch(r->Peer);
    if (changed) {
      logging::Debug("route update {} for [{}] changes the route set, selecting again", u.UpdateSerial,
                     handler->String());
      if (auto e = reconcile(Reason::Update, fromRecorder()); !e) {
        logging::Error("route selection for network [{}] failed: {}", handler->String(), e.error().Message());
      }
    } else {
      logging::Debug("route update {} for [{}] changes nothing, keeping selection", u.UpdateSerial, handler->String());
    }
  }

  // A peer's state changed: the recorder is read afresh, so wake-ups that
  // piled up count once.
  void onPeerStates() {
    // Cleared before the recorder is read, so a change during the read posts a new wake-up.
    // Cleared afterwards, that change could be swallowed with its state unseen.
    wakePending.store(false);
    for (auto& [key, sub] : peerWatchers) {
      // Events are discarded unread, just to empty the subscription's queue.
      while (sub->Events().TryReceive()) {
      }
    }
    if (made.ctx.Done()) return;
    if (auto e = reconcile(Reason::Lost, fromRecorder()); !e) {
      logging::Error("route selection for network [{}] failed: {}", handler->String(), e.error().Message());
    }
  }

  // Keeps one subscription per peer, however many routes share it.
  void watch(const std::string& peer) {
    if (peerWatchers.contains(peer)) return;
    auto sub = recorder->SubscribeToPeerStateChanges(made.ctx, peer);
    // Held weakly so that a subscription does not keep the strand alive.
    std::weak_ptr<Strand> weakStrand = strand;
    sub->SetOnUpdate([this, weakStrand, peer] {
      // Under the recorder's lock: post at most one wake-up.
      if (wakePending.exchange(true)) return;
      if (auto s = weakStrand.lock()) {
        s->Post([this, peer] {
          logging::Debug("peer {} changed state, checking routes", peer);
          onPeerStates();
        });
      }
    });
    peerWatchers.emplace(peer, std::move(sub));
  }

  void unwatch(const std::string& peer) {
    auto it = peerWatchers.find(peer);
    if (it == peerWatchers.end()) return;
    // The callback goes first, so this peer posts no wake-up while its subscription is taken down.
    it->second->SetOnUpdate(nullptr);
    recorder->UnsubscribePeerStateChanges(it->second);
    peerWatchers.erase(it);
  }

  // Ends the strand; when it returns no handler runs or will run.
  void close() {
    // Cancelled first so that a wake-up still queued returns without selecting. The subscriptions
    // are touched only once the strand has ended, because its tasks use the same map. When the
    // destructor follows Stop, the second call finds that map empty.
    made.cancel();
    strand->Close();
    for (auto& [key, sub] : peerWatchers) {
      sub->SetOnUpdate(nullptr);
      recorder->UnsubscribePeerStateChanges(sub);
    }
    peerWatchers.clear();
  }
};

Watcher::Watcher(const Context& ctx, peerstatus::Status* recorder, std::shared_ptr<RouteHandler> handler,
                 Executor* under)
    : state_(std::make_shared<State>(ctx, recorder, std::move(handler), under)) {}

Watcher::~Watcher() { state_->close(); }

void Watcher::SendUpdate(RoutesUpdate update) {
  if (state_->made.ctx.Done()) return;
  // A bare pointer is enough, because close() ends the strand before the Watcher lets go of its
  // state.
  State* s = state_.get();
  state_->strand->Post([s, u = std::move(update)] { s->onUpdate(u); });
}

void Watcher::Stop() {
  logging::Debug("network watcher for [{}] stopped", state_->handler->String());
  state_->close();
  // The strand is closed: the state is this thread's now.
  if (state_->active) {
    if (auto e = state_->release(Reason::Withdrawn); !e) {
      logging::Error("could not drop routes for [{}]: {}", state_->handler->String(), e.error().Message());
    }
    // Cleared even if the release failed, so a second Stop does not release again.
    state_->active.reset();
  }
  state_->activeStatus.reset();
}

}  // namespace vl::routing::watcher
