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
                               UpdateObserver observer, Executor* executor)
    : table_(std::move(table)),
      timings_(timings),
      clock_(clock != nullptr ? clock : &SystemClock::Get()),
      observer_(std::move(observer)),
      strand_(executor != nullptr ? *executor : static_cast<Executor&>(WorkerPool::Shared())),
      backoff_(timings_.defaultRouteWait, *clock_) {}

NetworkMonitor::~NetworkMonitor() { Stop(); }

Result<void> NetworkMonitor::Start(const Context& parent, std::function<void(Result<void>)> done) {
  {
    std::lock_guard l(mu_);
    if (started_) return Fail("netchange: already listening");
    started_ = true;
  }
  // No handler of the strand runs before the post below: the fields are set
  // here, then owned by the strand.
  auto made = Context::WithCancel(parent);
  ctx_ = made.ctx;
  cancel_ = made.cancel;
  {
    std::lock_guard l(mu_);
    done_ = std::move(done);
  }
  strand_.Post([this] {
    // Subscribed before the references are read, so no change in between is
    // lost; each queued change is drained on the strand. Only default routes
    // are queued: the routes that leave with a link would otherwise fill the
    // queue ahead of the default route that leaves with them.
    auto sub = table_->NewRouteMonitor(
        *ctx_, [this] { strand_.Post([this] { drain(); }); },
        [](const Prefix& dst) { return dst.IsValid() && dst.Bits() == 0; });
    if (!sub) {
      finish(Fail(Wrap("create route monitor", sub.error())));
      return;
    }
    sub_ = std::move(*sub);
    ctxDone_ = ctx_->OnDone([this] { strand_.Post([this] { finish(Fail(phaseError(*ctx_->Err()))); }); });
    backoff_.Reset();
    findReferences();
  });
  return {};
}

void NetworkMonitor::Stop() {
  std::function<void(Result<void>)> done;
  {
    std::lock_guard l(mu_);
    if (!started_) return;
    done = std::move(done_);
    done_ = nullptr;
  }
  cancel_();
  // After the close no handler runs, so the strand's fields are ours.
  strand_.Close();
  ctxDone_ = DoneRegistration();
  retry_.Stop();
  settle_.Stop();
  if (sub_) (void)sub_->Stop();
  if (done) done(Fail(phaseError(ErrCanceled)));
}

Error NetworkMonitor::phaseError(const Error& err) const {
  if (!refs_) return Wrap("no default route found", err);
  return err;
}

void NetworkMonitor::finish(Result<void> r) {
  std::function<void(Result<void>)> done;
  {
    std::lock_guard l(mu_);
    done = std::move(done_);
    done_ = nullptr;
  }
  if (!done) return;
  retry_.Stop();
  settle_.Stop();
  if (sub_) (void)sub_->Stop();
  cancel_();
  done(std::move(r));
}

void NetworkMonitor::findReferences() {
  if (ctx_->Done()) return;
  // Changes from before the references are taken do not matter.
  while (sub_->TryNext()) {
  }
  auto v4 = table_->GetNextHop(IPAddr::V4(0, 0, 0, 0));
  auto v6 = table_->GetNextHop(IPAddr::V6({}));
  if (!v4 && !v6) {
    lastTry_ = Error("neither IPv4 nor IPv6 default route is set");
    auto wait = backoff_.NextWait();
    if (!wait) {
      finish(Fail(phaseError(*lastTry_)));
      return;
    }
    retry_ = clock_->PostAfter(*wait, strand_, [this] { findReferences(); });
    return;
  }
  References r;
  for (auto [family, nh, out] : {std::tuple{"IPv4", &v4, &r.v4}, std::tuple{"IPv6", &v6, &r.v6}}) {
    if (!*nh) continue;
    *out = **nh;
    logging::Debug("netchange: {} default route via {} on {}", family, out->IP.String(),
                   out->Intf ? out->Intf->Name : std::string());
  }
  refs_ = r;
  if (observer_.watching) observer_.watching();
  drain();
}

void NetworkMonitor::drain() {
  if (!sub_ || ctx_->Done()) return;
  while (auto u = sub_->TryNext()) {
    if (!refs_) continue;  // changes from before the references do not matter
    if (!u->Destination.IsValid() || u->Destination.Bits() != 0) continue;
    const bool counted = routeChanged(*u, *refs_);
    if (counted) settle_ = clock_->PostAfter(timings_.settle, strand_, [this] { finish({}); });
    if (observer_.update) observer_.update(*u, counted);
  }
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

}  // namespace vl::netchange
