// The user's choice of routed networks: a set of turned-off network ids, or
// "everything off" (deselect-all), which also covers networks that appear
// later. The route manager filters the client route groups with it and keeps
// it in the crash-recovery store as "routeselector_state".
//
// Thread-safe: one reader-writer lock; IsSelected, FilterSelected and
// MarshalJSON read, the rest write.
#pragma once

#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agent/cleanupstate/cleanupstate.h"
#include "api/netmap/netmap.h"
#include "platform/core/error.h"

namespace vl::routing::selector {

inline constexpr std::string_view kStateName = "routeselector_state";

class RouteSelector final : public cleanupstate::State {
 public:
  // Of the known networks `all`, `ids` are turned on: without `append` (or
  // in deselect-all mode) every other known one is turned off first. Each id
  // missing from `all` gives "unknown route '%s'" (gathered); the others
  // take effect.
  Result<void> SelectRoutes(const std::vector<netmap::NetID>& ids, bool append,
                            const std::vector<netmap::NetID>& all);
  void SelectAllRoutes();
  // Turns the known ones of `ids` off; nothing in deselect-all mode.
  Result<void> DeselectRoutes(const std::vector<netmap::NetID>& ids, const std::vector<netmap::NetID>& all);
  void DeselectAllRoutes();
  bool IsSelected(const netmap::NetID& id) const;
  // The groups of the networks that are on.
  netmap::HAMap FilterSelected(const netmap::HAMap& groups) const;

  // {"deselected_routes":{"<id>":{},...},"deselect_all":false}
  std::string Name() const override { return std::string(kStateName); }
  Result<std::string> MarshalJSON() const override;
  // Empty or "null": nothing turned off. A failure keeps the choice.
  Result<void> UnmarshalJSON(std::string_view json) override;

 private:
  mutable std::shared_mutex mu_;
  std::set<netmap::NetID> deselectedRoutes_;
  bool deselectAll_ = false;
};

}  // namespace vl::routing::selector
