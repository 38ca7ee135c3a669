/*
 * Answers link and route calls from in-memory lists, with failures set by the caller and change
 * events for subscribers. FakeLinks and FakeRoutes share no state: each guards its own lists,
 * subscribers and injected errors with its mutex. Public methods take that mutex, while the
 * helpers find and emit expect it to be held already. Events are posted to the subscriber's
 * executor under the lock, so they are queued in the order of the changes.
 */
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>

#include "os/netlink/netlink.h"
#include "os/netlink/subscriber.h"

namespace vl::netlink {

namespace {
// Wraps ErrLinkNotFound, so the text names the link while the cause is kept: "index 7" gives "link
// index 7: " plus that error's message. The lookups by name and by index use it; find reports
// ENODEV instead.
Error notFound(std::string_view what) {
  return Error::Wrapping(fmt::format("link {}: {}", what, ErrLinkNotFound.Message()), ErrLinkNotFound);
}


// Adds a subscriber to `subs` (the fake's lock held); the caller owns it.
template <typename S, typename Event>
std::unique_ptr<Subscription> AddSub(std::vector<std::shared_ptr<S>>& subs, Executor& ex,
                                     std::function<void(const Event&)> fn) {
  // The list keeps one reference and the returned subscription holds the other, which is how
  // PostToSubs can tell that an owner has gone. The executor is kept as a plain pointer and must
  // outlive its use here.
  auto sub = std::make_shared<S>();
  sub->ex = &ex;
  sub->fn = std::move(fn);
  subs.push_back(sub);
  return OwnedBy(std::move(sub));
}

// Posts `e` to every subscriber still owned (the fake's lock held).
template <typename S, typename Event>
void PostToSubs(std::vector<std::shared_ptr<S>>& subs, const Event& e) {
  // A count of 1 means only this list still refers to the subscriber. Queued events hold
  // references too, so an abandoned subscriber may stay until a later event finds them finished.
  std::erase_if(subs, [](const std::shared_ptr<S>& s) { return s.use_count() == 1; });
  for (const auto& sub : subs) {
    std::lock_guard l(sub->mu);
    if (!sub->fn) continue;
    // The task takes its own copy of the event and a reference to the subscriber, as both may be
    // gone from the caller's side when it runs.
    sub->ex->Post([sub, e] {
      std::lock_guard l(sub->mu);
      // Checked again because the function may have been cleared between posting and running. The
      // lock stays held during the call, so two threads never run one subscriber's handler at
      // once.
      if (sub->fn) sub->fn(e);
    });
  }
}
}  // namespace

struct FakeLinks::Sub final : Subscriber<LinkEvent> {};

void FakeLinks::emit(const LinkEvent& e) { PostToSubs(subs_, e); }

Result<std::unique_ptr<Subscription>> FakeLinks::WatchDeletions(Executor& ex,
                                                               std::function<void(const LinkEvent&)> onEvent) {
  std::lock_guard l(mu_);
  if (fail_) return Fail(*fail_);
  return AddSub(subs_, ex, std::move(onEvent));
}

void FakeLinks::LoseEvents() {
  std::lock_guard l(mu_);
  // Index 0 with the flag set names no link; a deletion carries the link's index and false.
  emit(LinkEvent{0, true});
}

// Names are not checked for duplicates: LinkByName then finds the first, RemoveLink removes them
// all. Indexes only count up, so a removed link's index is not given out again.
int FakeLinks::AddLink(const std::string& name, int mtu) {
  std::lock_guard l(mu_);
  links_.push_back({Link{next_, name, mtu, false, 0, {}}, {}});
  return next_++;
}

void FakeLinks::RemoveLink(const std::string& name, bool announce) {
  std::lock_guard l(mu_);
  for (auto it = links_.begin(); it != links_.end();) {
    if (it->link.Name != name) {
      ++it;
      continue;
    }
    // Posted before the erase, which invalidates the iterator the index is read from. Without
    // announce the link vanishes silently.
    if (announce) emit(LinkEvent{it->link.Index, false});
    it = links_.erase(it);
  }
}

// The error stays in force until replaced; nullopt clears it.
void FakeLinks::FailWith(std::optional<Error> err) {
  std::lock_guard l(mu_);
  fail_ = std::move(err);
}

void FakeLinks::FailSetDownWith(std::optional<Error> err) {
  std::lock_guard l(mu_);
  failDown_ = std::move(err);
}

// The pointer leads into links_, so it is good only while mu_ is held and the list is unchanged.
// The injected error is checked here on behalf of the callers.
Result<FakeLinks::Entry*> FakeLinks::find(int index) {
  if (fail_) return Fail(*fail_);
  for (auto& e : links_) {
    if (e.link.Index == index) return &e;
  }
  return Fail(Error::FromErrno(ENODEV, "fake netlink"));
}

Result<Link> FakeLinks::LinkByName(std::string_view name) {
  std::lock_guard l(mu_);
  if (fail_) return Fail(*fail_);
  for (auto& e : links_) {
    if (e.link.Name == name) return e.link;
  }
  return Fail(notFound(name));
}

Result<void> FakeLinks::SetMTU(int index, int mtu) {
  std::lock_guard l(mu_);
  auto e = find(index);
  if (!e) return Fail(e.error());
  (*e)->link.MTU = mtu;
  return {};
}

Result<void> FakeLinks::SetUp(int index) {
  std::lock_guard l(mu_);
  auto e = find(index);
  if (!e) return Fail(e.error());
  (*e)->link.Up = true;
  return {};
}

Result<void> FakeLinks::SetDown(int index) {
  std::lock_guard l(mu_);
  // Comes before find, so this error wins over the general one and is returned even for an unknown
  // index.
  if (failDown_) return Fail(*failDown_);
  auto e = find(index);
  if (!e) return Fail(e.error());
  (*e)->link.Up = false;
  return {};
}

Result<void> FakeLinks::ReplaceAddresses(int index, const Prefix& addr) {
  std::lock_guard l(mu_);
  auto e = find(index);
  if (!e) return Fail(e.error());
  (*e)->addrs = {addr};
  return {};
}

Result<std::vector<Prefix>> FakeLinks::Addresses(int index) {
  std::lock_guard l(mu_);
  auto e = find(index);
  if (!e) return Fail(e.error());
  return (*e)->addrs;
}

Result<void> FakeLinks::DeleteLink(int index) {
  std::lock_guard l(mu_);
  auto e = find(index);
  if (!e) return Fail(e.error());
  // The entry pointer dangles from here on, which is why the event is built from the index
  // argument.
  std::erase_if(links_, [&](const Entry& x) { return x.link.Index == index; });
  emit(LinkEvent{index, false});
  return {};
}

// Repeats the search of find because a miss must read as ErrLinkNotFound here, not ENODEV.
Result<Link> FakeLinks::LinkByIndex(int index) {
  std::lock_guard l(mu_);
  if (fail_) return Fail(*fail_);
  for (auto& e : links_) {
    if (e.link.Index == index) return e.link;
  }
  return Fail(notFound(fmt::format("index {}", index)));
}

void FakeLinks::AddRoute(Route r) {
  std::lock_guard l(mu_);
  routes_.push_back(std::move(r));
}

Result<std::vector<Route>> FakeLinks::Routes() {
  std::lock_guard l(mu_);
  if (fail_) return Fail(*fail_);
  return routes_;
}

}  // namespace vl::netlink

namespace vl::netlink {

struct FakeRoutes::Sub final : Subscriber<RouteEvent> {};

namespace {
// The second argument is a pattern: an invalid gateway or index 0 in it matches any row. The
// metric is not compared.
bool sameRoute(const RouteRow& a, const RouteRow& b) {
  if (a.Dst.Masked() != b.Dst.Masked()) return false;
  if (b.Gw.IsValid() && a.Gw != b.Gw) return false;
  if (b.Index != 0 && a.Index != b.Index) return false;
  return true;
}
}  // namespace

Result<void> FakeRoutes::AddRoute(const RouteRow& r) {
  std::lock_guard l(mu_);
  // Counted before any check, so failed calls count as well.
  ++calls_;
  if (fail_) return Fail(*fail_);
  if (auto it = failAdd_.find(r.Dst.Masked()); it != failAdd_.end()) return Fail(it->second);
  // Destination and metric together identify a row. The same prefix with another metric is stored
  // beside it; another gateway or interface alone still gives EEXIST.
  for (const auto& row : rows_) {
    if (row.Dst.Masked() == r.Dst.Masked() && row.Metric == r.Metric) {
      return Fail(Error::FromErrno(EEXIST, "add route"));
    }
  }
  // The stored row has its host bits cleared and its table and type overwritten, whatever the
  // caller passed; the event carries this row, not the argument.
  RouteRow row = r;
  row.Dst = r.Dst.Masked();
  row.Table = 254;
  row.Type = 1;
  rows_.push_back(row);
  emit(RouteEvent{false, false, row});
  return {};
}

Result<void> FakeRoutes::DeleteRoute(const RouteRow& r) {
  std::lock_guard l(mu_);
  ++calls_;
  if (fail_) return Fail(*fail_);
  for (auto it = rows_.begin(); it != rows_.end(); ++it) {
    if (sameRoute(*it, r)) {
      // Copied first, since the erase destroys the row the event must describe. Only the first
      // match goes; others stay.
      RouteRow gone = *it;
      rows_.erase(it);
      emit(RouteEvent{true, false, gone});
      return {};
    }
  }
  return Fail(Error::FromErrno(ESRCH, "delete route"));
}

Result<std::vector<RouteRow>> FakeRoutes::ListRoutes() {
  std::lock_guard l(mu_);
  ++calls_;
  if (fail_) return Fail(*fail_);
  return rows_;
}

Result<BestRoute> FakeRoutes::Lookup(const IPAddr& dst) {
  std::lock_guard l(mu_);
  ++calls_;
  if (fail_) return Fail(*fail_);
  const IPAddr a = dst.Unmap();
  const RouteRow* best = nullptr;
  for (const auto& row : rows_) {
    if (row.Dst.Addr().Is4() != a.Is4() || !row.Dst.Contains(a.WithZone(""))) continue;
    if (best == nullptr || row.Dst.Bits() > best->Dst.Bits() ||
        (row.Dst.Bits() == best->Dst.Bits() && row.Metric < best->Metric)) {
      best = &row;
    }
  }
  if (best == nullptr) return Fail(Error::FromErrno(ENETUNREACH, "route lookup"));
  BestRoute out{best->Index, best->Gw, best->PrefSrc};
  // The row's own preferred source comes first, then the one set for its interface; with neither,
  // the source stays invalid and the lookup still succeeds.
  if (!out.Src.IsValid()) {
    if (auto it = sources_.find(best->Index); it != sources_.end()) out.Src = it->second;
  }
  return out;
}

Result<std::unique_ptr<RouteEvents>> FakeRoutes::Watch(Executor& ex, std::function<void(const RouteEvent&)> onEvent) {
  std::lock_guard l(mu_);
  if (fail_) return Fail(*fail_);
  return AddSub(subs_, ex, std::move(onEvent));
}

void FakeRoutes::emit(const RouteEvent& e) { PostToSubs(subs_, e); }

// Sends an event without touching the rows, so it need not match what ListRoutes returns.
void FakeRoutes::Emit(const RouteEvent& e) {
  std::lock_guard l(mu_);
  emit(e);
}

void FakeRoutes::FailAdd(const Prefix& dst, std::optional<Error> err) {
  std::lock_guard l(mu_);
  if (err) {
    failAdd_.insert_or_assign(dst.Masked(), *err);
  } else {
    failAdd_.erase(dst.Masked());
  }
}

void FakeRoutes::FailWith(std::optional<Error> err) {
  std::lock_guard l(mu_);
  fail_ = std::move(err);
}

void FakeRoutes::SetSource(int index, IPAddr src) {
  std::lock_guard l(mu_);
  sources_[index] = std::move(src);
}

uint64_t FakeRoutes::Calls() const {
  std::lock_guard l(mu_);
  return calls_;
}

}  // namespace vl::netlink
