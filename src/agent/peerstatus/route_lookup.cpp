// The route-resource lookup: two prefix tables kept longest-first, so the
// first containing entry of a linear scan is the longest match, and a map
// of single resolved addresses consulted before either.
#include <algorithm>
#include <shared_mutex>
#include <unordered_map>

#include "agent/peerstatus/peerstatus.h"
#include "platform/logging/logging.h"

namespace vl::peerstatus {

// One row of a table. An empty id is a legal value, and Lookup treats it apart from a missing row.
struct PrefixOwner {
  Prefix prefix;  // as given: host bits set make a different prefix
  netmap::ResID id;
};

class RouteIDLookup::Table {
 public:
  explicit Table(std::string_view name) : name_(name) {}

  // A prefix has at most one row, because setting a present one only swaps its id and leaves its
  // place alone. A resort is needed only after an append.
  void set(const netmap::ResID& id, const Prefix& prefix) {
    std::unique_lock l(mu_);
    for (PrefixOwner& e : entries_) {
      if (e.prefix == prefix) {
        e.id = id;
        logging::Trace("route {} now belongs to resource {} ({} routes)", prefix.String(), id, name_);
        return;
      }
    }
    entries_.push_back(PrefixOwner{prefix, id});
    // The sort has to be stable: the new row moves ahead of shorter prefixes but stays behind
    // those of its own length. With /16 and /8 held, a second /16 lands between them. Reordering
    // equal lengths would change which one match() returns.
    std::stable_sort(entries_.begin(), entries_.end(),
                     [](const PrefixOwner& a, const PrefixOwner& b) { return a.prefix.Bits() > b.prefix.Bits(); });
  }

  void unset(const Prefix& prefix) {
    std::unique_lock l(mu_);
    // One erase is enough since set() keeps prefixes unique, and it leaves the rest in order.
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const PrefixOwner& e) { return e.prefix == prefix; });
    if (it != entries_.end()) entries_.erase(it);
  }

  // Returns a copy, because a reference into entries_ could dangle once the lock is released.
  std::optional<PrefixOwner> match(const IPAddr& addr) const {
    std::shared_lock l(mu_);
    for (const PrefixOwner& e : entries_) {
      if (e.prefix.Contains(addr)) return e;
    }
    return std::nullopt;
  }

 private:
  // A view, so the text passed in must outlive the table; the constructor below passes string
  // literals.
  const std::string_view name_;
  mutable std::shared_mutex mu_;
  std::vector<PrefixOwner> entries_;  // longest first; equal lengths in order added
};

struct RouteIDLookup::Resolved {
  mutable std::shared_mutex mu;
  std::unordered_map<IPAddr, netmap::ResID> ids;  // by address with its zone
};

RouteIDLookup::RouteIDLookup()
    : local_(std::make_unique<Table>("local")),
      remote_(std::make_unique<Table>("remote")),
      resolved_(std::make_unique<Resolved>()) {}

RouteIDLookup::~RouteIDLookup() = default;

void RouteIDLookup::AddLocalRouteID(const netmap::ResID& id, const Prefix& prefix) { local_->set(id, prefix); }
void RouteIDLookup::RemoveLocalRouteID(const Prefix& prefix) { local_->unset(prefix); }
void RouteIDLookup::AddRemoteRouteID(const netmap::ResID& id, const Prefix& prefix) { remote_->set(id, prefix); }
void RouteIDLookup::RemoveRemoteRouteID(const Prefix& prefix) { remote_->unset(prefix); }

void RouteIDLookup::AddResolvedIP(const netmap::ResID& id, const Prefix& prefix) {
  std::unique_lock l(resolved_->mu);
  resolved_->ids[prefix.Addr()] = id;
}

void RouteIDLookup::RemoveResolvedIP(const Prefix& prefix) {
  std::unique_lock l(resolved_->mu);
  resolved_->ids.erase(prefix.Addr());
}

// The locks are taken one after another, never together, so a change made between two steps may be
// seen by the later one only.
RouteMatch RouteIDLookup::Lookup(const IPAddr& addr) const {
  {
    std::shared_lock l(resolved_->mu);
    if (auto it = resolved_->ids.find(addr); it != resolved_->ids.end()) return RouteMatch{it->second, false};
  }
  std::optional<PrefixOwner> m = local_->match(addr);
  if (!m || m->id.empty()) {
    if (auto r = remote_->match(addr)) m = std::move(r);
  }
  if (!m) return RouteMatch{};
  return RouteMatch{m->id, m->prefix.Bits() == 0};
}

}  // namespace vl::peerstatus
