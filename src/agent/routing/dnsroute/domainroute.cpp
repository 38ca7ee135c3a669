/*
 * Keeps system routes and allowed IPs in step with what a route's domains resolve to, by looking
 * the names up again and again. AddRoute posts a refresh to the strand, refresh sends the look-ups
 * to a blocking pool, resolved takes the result back on the strand, apply changes the counters,
 * and a timer starts the next round. A Run carries the cancellation of one such loop, so a result
 * from a replaced or removed run installs nothing. mu_ is held only to copy or swap state; the
 * counter calls run without it and are put in order by calls_. A pool of substitute IPv4 addresses
 * and the factory that picks a route's handler follow.
 */
#include <fmt/format.h>

#include <algorithm>

#include "agent/routing/dnsroute/detail.h"
#include "agent/routing/dnsroute/dnsroute.h"
#include "platform/core/text.h"
#include "platform/directnet/directnet.h"

namespace vl::routing::dnsroute {

namespace {

constexpr Duration kPeriodFloor = std::chrono::seconds(2);
// Used after a failed round, but only when the period is longer than this.
constexpr Duration kRetry = std::chrono::seconds(5);

bool contains(const std::vector<Prefix>& v, const Prefix& p) { return std::find(v.begin(), v.end(), p) != v.end(); }

}  // namespace

// One run of the resolver, from AddRoute to the next AddRoute or RemoveRoute.
struct DomainRoute::Run {
  Context::WithCancelResult made;
};

// Fills in the look-up and the pool when they are not given, so the other methods call them
// without a test. The object must live in a shared_ptr, because the loop takes weak pointers from
// shared_from_this.
std::shared_ptr<DomainRoute> DomainRoute::New(netmap::Route route, DomainRouteDeps deps) {
  if (!deps.lookup) deps.lookup = directnet::LookupIP;
  if (!deps.runBlocking) {
    deps.runBlocking = [](std::function<void()> fn) { return BlockingPool::Shared().TryPost(std::move(fn)); };
  }
  return std::shared_ptr<DomainRoute>(new DomainRoute(std::move(route), std::move(deps)));
}

DomainRoute::DomainRoute(netmap::Route route, DomainRouteDeps deps)
    : route_(std::move(route)),
      deps_(std::move(deps)),
      period_(deps_.period),
      clock_(deps_.clock != nullptr ? deps_.clock : &SystemClock::Get()),
      strand_(deps_.executor != nullptr ? std::make_shared<Strand>(*deps_.executor) : std::make_shared<Strand>()) {
  if (period_ < kPeriodFloor) {
    logging::Warn("domain route interval {} is below the floor, using {}", FormatDuration(deps_.period),
                  FormatDuration(kPeriodFloor));
    period_ = kPeriodFloor;
  }
}

// Pool jobs, strand handlers and timers hold only weak pointers, so this can run while a look-up
// is still going on. That job then finds the object gone and drops its result.
DomainRoute::~DomainRoute() {
  std::shared_ptr<Run> run;
  {
    std::lock_guard lock(mu_);
    run = std::move(run_);
  }
  if (run) run->made.cancel();
  strand_->Close();
  // No strand handler runs any more; a timer firing now finds it closed.
  timer_.Stop();
}

// Returns before any look-up is made; failures found later are logged and tried again, not
// returned here. Cancelling ctx ends the loop as well, since the run's context is derived from it.
Result<void> DomainRoute::AddRoute(const Context& ctx) {
  auto run = std::make_shared<Run>(Run{Context::WithCancel(ctx)});
  std::shared_ptr<Run> old;
  {
    std::lock_guard lock(mu_);
    // Swapped under the lock, so of two AddRoute calls the later one owns the loop and the earlier
    // run is cancelled.
    old = std::exchange(run_, run);
  }
  if (old) old->made.cancel();
  std::weak_ptr<DomainRoute> weak = shared_from_this();
  strand_->Post([weak, run] {
    auto self = weak.lock();
    // The run may have been cancelled between the post and this moment.
    if (!self || run->made.ctx.Done()) return;
    logging::Debug("domain route resolver started for [{}]", self->String());
    self->refresh(run);
  });
  return {};
}

void DomainRoute::schedule(const std::shared_ptr<Run>& run, Duration after) {
  std::weak_ptr<DomainRoute> weak = shared_from_this();
  // The run travels with the timer, so one that fires after a cancellation ends at the check in
  // refresh.
  timer_ = clock_->PostAfter(after, *strand_, [weak, run] {
    if (auto self = weak.lock()) self->refresh(run);
  });
}

// On the strand: the look-ups of one resolution go to the blocking pool.
void DomainRoute::refresh(const std::shared_ptr<Run>& run) {
  if (run->made.ctx.Done()) {
    logging::Debug("domain route resolver stopped for [{}]", String());
    return;
  }
  std::weak_ptr<DomainRoute> weak = shared_from_this();
  // Takes copies of the domains and the look-up function, so the slow part does not touch the
  // object or keep it alive.
  auto job = [weak, run, domains = route_.Domains.Items(), lookup = deps_.lookup] {
    std::map<std::string, std::vector<Prefix>> found;
    std::vector<Error> errs;
    for (const auto& d : domains) {
      const std::string& name = d.PunycodeString();
      auto addrs = lookup(run->made.ctx, name);
      if (!addrs) {
        logging::Trace("private resolver could not look up {}: {}", name, addrs.error());
        // One immediate second try; only if that fails too is the error recorded.
        addrs = lookup(run->made.ctx, name);
      }
      if (!addrs) {
        errs.push_back(Wrap(fmt::format("look up {}", d.SafeString()), addrs.error()));
        // The domain gets no entry in found, and apply goes through found only, so what was
        // learned for it earlier stays.
        continue;
      }
      for (const auto& a : *addrs) {
        if (!a.IsValid()) {
          errs.push_back(Error(fmt::format("{} cannot be turned into a prefix: invalid address", a.String())));
          break;
        }
        found[name].push_back(SingleAddressPrefix(a));
      }
    }
    auto self = weak.lock();
    if (!self) return;
    self->strand_->Post([weak, run, found = std::move(found), errs = std::move(errs)]() mutable {
      if (auto self = weak.lock()) self->resolved(run, std::move(found), std::move(errs));
    });
  };
  // A full pool counts as a failed round. Already on the strand, refresh may call resolved
  // directly, which then sets the timer for the retry.
  if (!deps_.runBlocking(std::move(job))) {
    resolved(run, {}, {Error(ErrPoolFull)});
  }
}

// On the strand: apply, then the next resolution.
void DomainRoute::resolved(const std::shared_ptr<Run>& run, std::map<std::string, std::vector<Prefix>> found,
                           std::vector<Error> errs) {
  std::optional<Error> failure;
  if (!errs.empty()) {
    auto err = FormatErrorOrNil(errs);
    // Nothing resolved at all is a failure with a quick retry. If some domain did resolve, the
    // errors are only logged and the round goes on.
    if (found.empty()) {
      failure = Wrap("resolve domains", *err);
    } else {
      logging::Warn("domain lookup failed: {}", *err);
    }
  }
  if (!failure) {
    if (auto r = apply(run, std::move(found)); !r) failure = Wrap("update dynamic routes", r.error());
  }
  // Checked after apply, because RemoveRoute may have come meanwhile; the error that apply returns
  // for a cancelled run is then not logged as a failure.
  if (run->made.ctx.Done()) {
    logging::Debug("domain route resolver stopped for [{}]", String());
    return;
  }
  if (failure) logging::Error("domain lookup for route [{}] failed: {}", String(), *failure);
  // With a period of 60 s a failure is retried after 5 s; with a period of 4 s it stays at 4 s, as
  // the retry must not be later than the normal round.
  schedule(run, failure && period_ > kRetry ? kRetry : period_);
}

Result<void> DomainRoute::apply(const std::shared_ptr<Run>& run, std::map<std::string, std::vector<Prefix>> found) {
  return calls_.Serial(
      [this, run, found = std::move(found)]() -> Result<void> {
        std::map<std::string, std::vector<Prefix>> learnedAll;
        std::string peerKey;
        {
          std::lock_guard lock(mu_);
          // A resolution that finishes after RemoveRoute (or a newer AddRoute)
          // installs nothing.
          if (auto e = run->made.ctx.Err()) return Fail(*e);
          // Copied so that the counters can be called without mu_. The learned map and the peer
          // key change only inside Serial calls, so the copies stay true while this call runs.
          learnedAll = byDomain_;
          peerKey = peerKey_;
        }
        // Errors are gathered, so one bad prefix does not stop the others.
        std::vector<Error> errs;
        for (const auto& [domain, prefixes] : found) {
          const std::vector<Prefix>& learned = learnedAll[domain];
          std::vector<Prefix> toAdd, toDrop;
          for (const auto& p : prefixes) {
            // The second test removes duplicates within one answer. Counted twice, a prefix would
            // be released only once later and its route would stay.
            if (!contains(learned, p) && !contains(toAdd, p)) toAdd.push_back(p);
          }
          for (const auto& p : learned) {
            // With {.1, .2} learned and {.2, .3} found, .3 is to be added and .1 to be dropped.
            if (!contains(prefixes, p)) toDrop.push_back(p);
          }

          std::vector<Prefix> added;
          for (const auto& p : toAdd) {
            if (auto r = deps_.routes->Increment(p, {}); !r) {
              errs.push_back(Wrap(fmt::format("could not add the learned route {}", p.String()), r.error()));
              // Not put into added, so the prefix is not stored as learned and the next round
              // tries it again.
              continue;
            }
            if (!peerKey.empty()) {
              if (auto e = detail::Allow(*deps_.allowed, p, peerKey, domain)) errs.push_back(*e);
            }
            // Counts as learned even if allowing it for the peer failed, because the route
            // reference is now held and must be released some day.
            added.push_back(p);
          }
          if (!added.empty())
            logging::Debug("installed domain routes for [{}]: {}", detail::Display(domain), detail::ListText(added));

          std::vector<Prefix> dropped;
          // With KeepRoute, toDrop is ignored and the old prefixes stay in the stored list.
          if (!route_.KeepRoute) {
            for (const auto& p : toDrop) {
              detail::Drop(*deps_.routes, *deps_.allowed, p, !peerKey.empty(), "learned", errs);
              // Noted whether or not Drop reported an error, so the same prefix is not released a
              // second time.
              dropped.push_back(p);
            }
            if (!dropped.empty())
              logging::Debug("dropped domain routes for [{}]: {}", detail::Display(domain), detail::ListText(dropped));
          }

          std::vector<Prefix> next;
          for (const auto& p : learned) {
            if (!contains(dropped, p)) next.push_back(p);
          }
          next.insert(next.end(), added.begin(), added.end());
          {
            std::lock_guard lock(mu_);
            // Stored only after the counters were changed, so a callback from them still sees the
            // earlier list through Learned().
            byDomain_[domain] = next;
          }
          if (deps_.recorder != nullptr) {
            const auto d = netmap::Domain::FromPunycode(domain);
            // The domain is passed twice because the name looked up is the configured domain
            // itself.
            deps_.recorder->UpdateResolvedDomainsStates(d, d, std::move(next), route_.GetResourceID());
          }
        }
        if (auto err = FormatErrorOrNil(errs)) return Fail(*err);
        return {};
      },
      fmt::format("domain route [{}]", String()));
}

Result<void> DomainRoute::AddAllowedIPs(const std::string& peerKey) {
  return calls_.Serial(
      [this, peerKey]() -> Result<void> {
        std::map<std::string, std::vector<Prefix>> learned;
        {
          std::lock_guard lock(mu_);
          // Remembered even when nothing is learned yet, so prefixes that apply adds later are
          // allowed for this peer.
          peerKey_ = peerKey;
          learned = byDomain_;
        }
        return detail::AllowAll(*deps_.allowed, learned, peerKey);
      },
      fmt::format("domain route [{}]", String()));
}

Result<void> DomainRoute::RemoveAllowedIPs() {
  return calls_.Serial(
      [this]() -> Result<void> {
        std::map<std::string, std::vector<Prefix>> learned;
        {
          std::lock_guard lock(mu_);
          // An empty key means that no peer is set, so a repeated call succeeds without releasing
          // anything twice.
          if (std::exchange(peerKey_, {}).empty()) return {};
          learned = byDomain_;
        }
        return detail::DisallowAll(*deps_.allowed, learned);
      },
      fmt::format("domain route [{}]", String()));
}

Result<void> DomainRoute::RemoveRoute() {
  // The resolver stops at once: a resolution still in flight or queued
  // behind the calls below installs nothing.
  std::shared_ptr<Run> run;
  {
    std::lock_guard lock(mu_);
    run = std::move(run_);
  }
  if (run) run->made.cancel();
  return calls_.Serial(
      [this]() -> Result<void> {
        std::map<std::string, std::vector<Prefix>> learned;
        bool withPeer = false;
        {
          std::lock_guard lock(mu_);
          // Taken out of the map, so a RemoveAllowedIPs that follows finds nothing left to
          // release.
          learned = std::exchange(byDomain_, {});
          // Tells whether the prefixes hold allowed-IP references besides their routes. The key
          // itself is kept, so a route added again goes on with the same peer.
          withPeer = !peerKey_.empty();
        }
        std::vector<Error> errs;
        detail::DropAll(*deps_.routes, *deps_.allowed, learned, withPeer, errs);
        if (deps_.recorder != nullptr) {
          for (const auto& [domain, _] : learned) {
            deps_.recorder->DeleteResolvedDomainsStates(netmap::Domain::FromPunycode(domain));
          }
        }
        if (auto err = FormatErrorOrNil(errs)) return Fail(*err);
        return {};
      },
      fmt::format("domain route [{}]", String()));
}

std::map<std::string, std::vector<Prefix>> DomainRoute::Learned() const {
  std::lock_guard lock(mu_);
  return byDomain_;
}

// ---- the substitute address pool ----

namespace {

constexpr uint32_t kFirstFake = 0xF0000001, kLastFake = 0xF0FFFFFE;

uint32_t toU32(const IPAddr& a) {
  const auto b = a.Bytes4();
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}

IPAddr fromU32(uint32_t v) {
  return IPAddr::V4(static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
                    static_cast<uint8_t>(v));
}

}  // namespace

FakeIPPool::FakeIPPool(IPAddr start) : cursor_(start.Is4() ? std::clamp(toU32(start), kFirstFake, kLastFake) : kFirstFake) {}

Result<IPAddr> FakeIPPool::AllocateFakeIP(const IPAddr& real) {
  if (!real.Is4()) return Fail("placeholder pool takes IPv4 only");
  std::lock_guard lock(mu_);
  // An address seen before gets its old substitute and the cursor does not move.
  if (auto it = byReal_.find(real); it != byReal_.end()) return it->second;
  const uint32_t began = cursor_;
  do {
    const IPAddr fake = fromU32(cursor_);
    // Moves on before the candidate is tested, so the next allocation starts behind this one.
    // After the last address it wraps to the first, and a whole circle back to began means that no
    // address is free.
    cursor_ = cursor_ == kLastFake ? kFirstFake : cursor_ + 1;
    if (!byFake_.contains(fake)) {
      // Both maps are written under the same lock and stay inverses of each other.
      byReal_[real] = fake;
      byFake_[fake] = real;
      return fake;
    }
  } while (cursor_ != began);
  return Fail(fmt::format("placeholder pool {} is used up", GetFakeIPBlock().String()));
}

// Only looks up; an address without a substitute gives nullopt and none is allocated.
std::optional<IPAddr> FakeIPPool::GetFakeIP(const IPAddr& real) const {
  std::lock_guard lock(mu_);
  auto it = byReal_.find(real);
  if (it == byReal_.end()) return std::nullopt;
  return it->second;
}

std::optional<IPAddr> FakeIPPool::GetRealIP(const IPAddr& fake) const {
  std::lock_guard lock(mu_);
  auto it = byFake_.find(fake);
  if (it == byFake_.end()) return std::nullopt;
  return it->second;
}

// ---- the factory ----

std::shared_ptr<watcher::RouteHandler> HandlerFromRoute(const netmap::Route& route, const HandlerDeps& deps) {
  if (!route.IsDynamic()) return std::make_shared<watcher::PrefixHandler>(route.Copy(), deps.routes, deps.allowed);
  // Needs both the setting and a DNS server to register with; if either is missing, the route
  // falls to the periodic resolver below.
  if (deps.useNewDNSRoute && deps.dns) {
    InterceptorDeps d;
    d.routes = deps.routes;
    d.allowed = deps.allowed;
    d.recorder = deps.recorder;
    d.dns = deps.dns;
    d.peerAddress = deps.peerAddress;
    return DnsInterceptor::New(route.Copy(), std::move(d));
  }
  // Clock, executor and pool are not set here, so DomainRoute uses its own defaults; it also
  // raises an interval that is below the floor.
  DomainRouteDeps d;
  d.routes = deps.routes;
  d.allowed = deps.allowed;
  d.recorder = deps.recorder;
  d.period = deps.dnsRouteInterval;
  d.lookup = deps.lookup;
  return DomainRoute::New(route.Copy(), std::move(d));
}

}  // namespace vl::routing::dnsroute
