// Agent events (history and subscribers that never hold the publisher back)
// and peer-state subscriptions (fed with the store's lock held, waiting for
// room).
#include <chrono>

#include "agent/peerstatus/peerstatus.h"
#include "agent.pb.h"
#include "platform/core/rand.h"
#include "platform/logging/logging.h"

namespace vl::peerstatus {

// Keeps the newest maxSize_ events: with a limit of 3, adding a fourth erases the one at the
// front, the oldest.
void EventQueue::Add(Event e) {
  std::lock_guard l(mu_);
  events_.push_back(std::move(e));
  if (events_.size() > maxSize_) events_.erase(events_.begin(), events_.end() - static_cast<ptrdiff_t>(maxSize_));
}

// Returns a copy of the list, so a caller can walk it while new events are added; the entries are
// shared pointers to the same events.
std::vector<Event> EventQueue::GetAll() const {
  std::lock_guard l(mu_);
  return events_;
}

EventSubscription::EventSubscription() : id_(CryptoRand::UUIDv4()), events_(kEventQueueSize) {}

// Delegates so that one WithCancel call supplies both ctx_ and cancel_. The new context ends with
// the caller's or through cancel_.
StatusChangeSubscription::StatusChangeSubscription(const Context& ctx, std::string peerID)
    : StatusChangeSubscription(Context::WithCancel(ctx), std::move(peerID)) {}

StatusChangeSubscription::StatusChangeSubscription(Context::WithCancelResult ctx, std::string peerID)
    : peerID_(std::move(peerID)),
      id_(CryptoRand::UUIDv4()),
      events_(kPeerStateQueueSize),
      ctx_(std::move(ctx.ctx)),
      cancel_(std::move(ctx.cancel)) {}

StatusChangeSubscription::~StatusChangeSubscription() { cancel_(); }

// PublishEvent casts these enums straight to the protobuf ones, so the numbers have to agree; a
// change to a listed value on one side alone stops the build.
static_assert(static_cast<int>(EventLevel::Critical) == pb::AgentEvent::LEVEL_CRITICAL &&
              static_cast<int>(EventLevel::Error) == pb::AgentEvent::LEVEL_ERROR &&
              static_cast<int>(EventLevel::Warning) == pb::AgentEvent::LEVEL_WARNING &&
              static_cast<int>(EventLevel::Info) == pb::AgentEvent::LEVEL_INFO);
static_assert(static_cast<int>(EventArea::Network) == pb::AgentEvent::AREA_NETWORK &&
              static_cast<int>(EventArea::DNS) == pb::AgentEvent::AREA_DNS &&
              static_cast<int>(EventArea::Authentication) == pb::AgentEvent::AREA_AUTHENTICATION &&
              static_cast<int>(EventArea::Connectivity) == pb::AgentEvent::AREA_CONNECTIVITY &&
              static_cast<int>(EventArea::System) == pb::AgentEvent::AREA_SYSTEM);

void Status::PublishEvent(EventLevel level, EventArea area, std::string details, std::string notice,
                          std::map<std::string, std::string> attributes) {
  auto ev = std::make_shared<pb::AgentEvent>();
  ev->set_id(CryptoRand::UUIDv4());
  ev->set_level(static_cast<pb::AgentEvent::Level>(level));
  ev->set_area(static_cast<pb::AgentEvent::Area>(area));
  ev->set_details(std::move(details));
  ev->set_notice(std::move(notice));
  const auto sinceEpoch = clock_.WallNow().time_since_epoch();
  // Rounding down keeps the nanoseconds from going negative, as a protobuf Timestamp requires:
  // 0.25 s before the epoch becomes second -1 plus 750,000,000 ns.
  const auto secs = std::chrono::floor<std::chrono::seconds>(sinceEpoch);
  ev->mutable_timestamp()->set_seconds(secs.count());
  ev->mutable_timestamp()->set_nanos(static_cast<int32_t>((sinceEpoch - secs).count()));
  for (auto& [k, v] : attributes) (*ev->mutable_attributes())[k] = std::move(v);
  Event shared = std::move(ev);

  // History and queues are filled under one lock, so with several publishers each subscriber still
  // gets events in the order of the history.
  std::lock_guard l(eventLock_);
  events_.Add(shared);
  for (auto& [id, sub] : eventSubs_) {
    // A full queue refuses the event at once, so this subscriber misses the newest one while the
    // history still has it.
    if (!sub->Events().TrySend(shared)) {
      if (logging::Enabled(logging::Level::Debug)) {
        logging::Debug("subscriber is not keeping up, event dropped: {}", shared->ShortDebugString());
      }
    }
  }
  if (logging::Enabled(logging::Level::Debug)) {
    logging::Debug("event sent to subscribers: {}", shared->ShortDebugString());
  }
}

// A subscriber gets only what is published after it is registered; earlier events come from
// GetEventHistory.
std::shared_ptr<EventSubscription> Status::SubscribeToEvents() {
  auto sub = std::make_shared<EventSubscription>();
  std::lock_guard l(eventLock_);
  eventSubs_[sub->ID()] = sub;
  return sub;
}

void Status::UnsubscribeFromEvents(const std::shared_ptr<EventSubscription>& sub) {
  if (!sub) return;
  std::lock_guard l(eventLock_);
  auto it = eventSubs_.find(sub->ID());
  if (it == eventSubs_.end()) return;
  // Closing the queue ends a reader that is waiting in Receive, even one whose own context is
  // never cancelled.
  it->second->Events().Close();
  eventSubs_.erase(it);
}

std::vector<Event> Status::GetEventHistory() const { return events_.GetAll(); }

std::shared_ptr<StatusChangeSubscription> Status::SubscribeToPeerStateChanges(const Context& ctx,
                                                                               const std::string& peerKey) {
  auto sub = std::make_shared<StatusChangeSubscription>(ctx, peerKey);
  std::lock_guard l(lock_);
  subs_[peerKey][sub->ID()] = sub;
  return sub;
}

void Status::UnsubscribePeerStateChanges(const std::shared_ptr<StatusChangeSubscription>& sub) {
  if (!sub) return;
  sub->cancel_();
  std::lock_guard l(lock_);
  auto it = subs_.find(sub->PeerID());
  if (it == subs_.end()) return;
  it->second.erase(sub->ID());
  // wakePeerSubscribers takes the keys of subs_ as the list of watched peers, so a key without
  // subscribers must not stay.
  if (it->second.empty()) subs_.erase(it);
}

// The caller holds lock_. Only subscribers of peerKey are woken, but the update covers the other
// watched peers too: with A and B watched, a change of A sends both states to A's subscribers, who
// share one map.
void Status::wakePeerSubscribers(const std::string& peerKey) {
  auto it = subs_.find(peerKey);
  if (it == subs_.end()) return;

  auto states = std::make_shared<std::map<std::string, RouterState>>();
  for (const auto& [key, unused] : subs_) {
    auto p = peers_.find(key);
    // A peer can be watched before it is added; the update then leaves it out.
    if (p == peers_.end()) {
      logging::Debug("routing peer {} is not in the peer list yet", key);
      continue;
    }
    states->emplace(key, RouterState{p->second->ConnStatus, p->second->Relayed, p->second->Latency});
  }
  RouterStates update = std::move(states);
  for (auto& [id, sub] : it->second) {
    // Never waits (lock_ is held): a subscriber that is behind loses its
    // oldest updates, and each update holds the whole state it watches. An
    // ended subscription is skipped.
    if (sub->ctx_.Done()) continue;
    (void)sub->Events().SendNewest(update);
    // onUpdate_ runs with lock_ and notifyMu_ both held, so it must return soon and not wait for
    // another thread that needs either.
    std::lock_guard n(sub->notifyMu_);
    if (sub->onUpdate_) sub->onUpdate_();
  }
}

}  // namespace vl::peerstatus
