// One subscriber of link or route announcements, shared by the netlink
// watch and the fakes: its handler runs on its executor until Close.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "os/netlink/netlink.h"

namespace vl::netlink {

template <typename Event>
struct Subscriber : Subscription {
  Executor* ex = nullptr;
  std::mutex mu;  // held while the handler runs, so Close can wait for it
  std::function<void(const Event&)> fn;
  void Close() override {
    std::lock_guard l(mu);
    fn = nullptr;
  }
  ~Subscriber() override { Close(); }
};

// The caller's handle on a subscriber that the watch also lists: closing or
// dropping it closes the subscriber.
template <typename S>
std::unique_ptr<Subscription> OwnedBy(std::shared_ptr<S> sub) {
  struct Owned final : Subscription {
    std::shared_ptr<S> s;
    void Close() override { s->Close(); }
    ~Owned() override { s->Close(); }
  };
  auto owned = std::make_unique<Owned>();
  owned->s = std::move(sub);
  return owned;
}

}  // namespace vl::netlink
