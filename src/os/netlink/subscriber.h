// One subscriber of link or route announcements, shared by the netlink
// watch and the fakes: its handler runs on its executor until Close.
#pragma once

#include <functional>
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

}  // namespace vl::netlink
