#include "agent/netchange/netchange.h"

#include <algorithm>
#include <cctype>

#include "platform/logging/logging.h"

namespace vl::netchange {

using routing::routetable::Nexthop;
using routing::routetable::RouteUpdate;
using routing::routetable::RouteUpdateType;

namespace {

bool isSoftInterface(const Nexthop& nh) {
  if (!nh.Intf) return false;
  std::string name = nh.Intf->Name;
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  return name.find("isatap") != std::string::npos || name.find("teredo") != std::string::npos;
}

}  // namespace

NetworkMonitor::NetworkMonitor(std::shared_ptr<routing::routetable::Table> table, Timings timings, Clock* clock,
                               UpdateObserver observer)
    : table_(std::move(table)),
      timings_(timings),
      clock_(clock != nullptr ? clock : &SystemClock::Get()),
      observer_(std::move(observer)) {}

NetworkMonitor::~NetworkMonitor() { Stop(); }

void NetworkMonitor::Stop() {
  std::unique_lock l(mu_);
  if (!cancel_) return;
  (*cancel_)();
  idle_.wait(l, [&] { return running_ == 0; });
}

Result<NetworkMonitor::References> NetworkMonitor::waitForDefaultRoutes(const Context& ctx,
                                                                       routing::routetable::RouteMonitor& sub) {
  ExponentialBackoff b(timings_.defaultRouteWait, *clock_);
  auto refs = RetryValue<References>(ctx, b, [&]() -> Result<References> {
    // Changes from before the references are taken do not matter.
    while (sub.TryNext()) {
    }
    auto v4 = table_->GetNextHop(IPAddr::V4(0, 0, 0, 0));
    auto v6 = table_->GetNextHop(IPAddr::V6({}));
    if (!v4 && !v6) return Fail("neither IPv4 nor IPv6 default route is set");
    References r;
    for (auto [family, nh, out] : {std::tuple{"IPv4", &v4, &r.v4}, std::tuple{"IPv6", &v6, &r.v6}}) {
      if (!*nh) continue;
      *out = **nh;
      logging::Debug("netchange: {} default route via {} on {}", family, out->IP.String(),
                     out->Intf ? out->Intf->Name : std::string());
    }
    return r;
  });
  if (!refs) return Fail(Wrap("no default route found", refs.error()));
  return refs;
}

bool NetworkMonitor::routeChanged(const RouteUpdate& u, const References& refs) const {
  if (isSoftInterface(u.NextHop)) {
    logging::Debug("netchange: not counting the default route change through the pseudo interface {}",
                   u.NextHop.String());
    return false;
  }
  // The destination tells the family even when the route has no gateway.
  const Nexthop& ref = u.Destination.Addr().Is4() ? refs.v4 : refs.v6;
  switch (u.Type) {
    case RouteUpdateType::Changed:
    case RouteUpdateType::Added:
      if (u.NextHop.Equal(ref)) return false;
      logging::Info("netchange: default route {}, next hop {}", u.Type == RouteUpdateType::Added ? "added" : "changed",
                    u.NextHop.String());
      return true;
    case RouteUpdateType::Deleted:
      if (!u.NextHop.Equal(ref)) return false;
      logging::Info("netchange: the default route via {} is gone", u.NextHop.String());
      return true;
  }
  return false;
}

Result<void> NetworkMonitor::Listen(const Context& parent) {
  std::optional<Context> derived;
  CancelFunc cancel;
  {
    std::lock_guard l(mu_);
    if (cancel_) return Fail("netchange: already listening");
    auto made = Context::WithCancel(parent);
    derived.emplace(made.ctx);
    cancel = made.cancel;
    cancel_ = made.cancel;
    ++running_;
  }
  struct Leave {
    NetworkMonitor* m;
    CancelFunc cancel;
    ~Leave() {
      {
        std::lock_guard l(m->mu_);
        --m->running_;
        m->idle_.notify_all();
      }
      cancel();
    }
  } leave{this, cancel};
  const Context& ctx = *derived;

  try {
    auto sub = table_->NewRouteMonitor(ctx);
    if (!sub) return Fail(Wrap("create route monitor", sub.error()));
    auto refs = waitForDefaultRoutes(ctx, **sub);
    if (!refs) return Fail(refs.error());

    std::optional<MonoTime> deadline;  // set by the first counted change
    bool subscribed = true;
    if (observer_.watching) observer_.watching();
    for (;;) {
      if (auto err = ctx.Err()) return Fail(*err);
      if (deadline && clock_->Now() >= *deadline) return {};
      std::optional<Context::WithCancelResult> timer;
      if (deadline) timer.emplace(Context::WithDeadline(ctx, *clock_, *deadline));
      const Context& wait = timer ? timer->ctx : ctx;
      if (!subscribed) {
        wait.Wait();
      } else if (auto u = (*sub)->Next(wait)) {
        if (u->Destination.IsValid() && u->Destination.Bits() == 0) {
          const bool counted = routeChanged(*u, *refs);
          if (counted) deadline = clock_->Now() + timings_.settle;
          if (observer_.update) observer_.update(*u, counted);
        }
      } else if (Is(u.error(), ErrQueueClosed)) {
        // The subscription ended: wait for the context and the timer only.
        logging::Error("netchange: route watch failed: {}", u.error().Message());
        subscribed = false;
      }
      if (timer) timer->cancel();
    }
  } catch (const std::exception& e) {
    return Fail(Error(fmt::format("route watcher panicked: {}\n(stack not kept)", e.what())));
  }
}

}  // namespace vl::netchange
