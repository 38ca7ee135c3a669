/*
 * Keeps a record of phase, peer count and local address, and passes changes on to one listener.
 * Each update is recorded under stateMu_ first, whether or not anyone is attached, and the
 * listener is then fetched and called with no lock held. This record is what attach() replays to a
 * newcomer.
 */
#include "agent/peerstatus/listener_hub.h"

#include <utility>

namespace vl::peerstatus::detail {

void DeliverPhase(Listener& listener, int phase) {
  switch (phase) {
    case kDisconnected:
      listener.OnDisconnected();
      break;
    case kConnected:
      listener.OnConnected();
      break;
    case kConnecting:
      listener.OnConnecting();
      break;
    case kDisconnecting:
      listener.OnDisconnecting();
      break;
    default:
      break;
  }
}

void ListenerHub::serverLinksChanged(uint64_t seq, bool controlUp, bool rendezvousUp) {
  int phase;
  {
    std::lock_guard l(stateMu_);
    // Calls can arrive swapped: once 5 is taken, a late 4 is dropped and cannot bring an older
    // phase back.
    if (seq < linksSeq_) return;
    linksSeq_ = seq;
    if (controlUp && rendezvousUp) {
      phase = kConnected;
    } else if (controlUp || rendezvousUp || running_) {
      // During a teardown the links usually drop one by one. With one still up the links alone
      // would say connecting, so an announced disconnecting is kept until both are up, or both are
      // down with no run active.
      phase = announced_ == kDisconnecting ? kDisconnecting : kConnecting;
    } else {
      phase = kDisconnected;
    }
    if (phase == announced_) return;
    announced_ = phase;
  }
  publish(phase);
}

void ListenerHub::setRunning(bool running, int phase) {
  {
    std::lock_guard l(stateMu_);
    running_ = running;
    // Not compared with the old phase, unlike a link change: a run marker is announced even when
    // it repeats the phase.
    announced_ = phase;
  }
  publish(phase);
}

void ListenerHub::peerCountChanged(int count) {
  {
    std::lock_guard l(stateMu_);
    peerCount_ = count;
  }
  if (auto listener = current()) postPeerCount(std::move(listener), count);
}

void ListenerHub::addressChanged(uint64_t seq, const std::string& fqdn, const std::string& ip) {
  {
    std::lock_guard l(stateMu_);
    if (seq < addressSeq_) return;
    addressSeq_ = seq;
    localFQDN_ = fqdn;
    localIP_ = ip;
  }
  if (auto listener = current()) listener->OnAddressChanged(fqdn, ip);
}

void ListenerHub::attach(std::shared_ptr<Listener> listener) {
  int phase, count;
  std::string fqdn, ip;
  {
    std::lock_guard l(stateMu_);
    phase = announced_;
    count = peerCount_;
    fqdn = localFQDN_;
    ip = localIP_;
  }
  {
    std::lock_guard l(subMu_);
    sub_ = listener;
  }
  if (!listener) return;
  listener->OnAddressChanged(fqdn, ip);
  DeliverPhase(*listener, phase);
  postPeerCount(std::move(listener), count);
}

void ListenerHub::detach() {
  std::lock_guard l(subMu_);
  sub_.reset();
}

std::shared_ptr<Listener> ListenerHub::current() {
  std::lock_guard l(subMu_);
  // The returned copy is a second owner, so a detach during a callback cannot destroy the listener
  // under it.
  return sub_;
}

void ListenerHub::publish(int phase) {
  if (auto listener = current()) DeliverPhase(*listener, phase);
}

void ListenerHub::postPeerCount(std::shared_ptr<Listener> listener, int count) {
  // The task holds the listener, so a detach cannot free it under the task.
  Executor& ex = executor_ != nullptr ? *executor_ : WorkerPool::Shared();
  ex.Post([listener = std::move(listener), count] { listener->OnPeersListChanged(count); });
}

}  // namespace vl::peerstatus::detail
