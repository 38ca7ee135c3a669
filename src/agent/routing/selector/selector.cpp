/*
 * Keeps the choice as exclusions: an id is on unless deselectAll_ is set or deselectedRoutes_
 * holds it, so an id not seen before starts out on outside deselect-all mode. The select and
 * deselect calls edit this pair under the exclusive lock, and the queries consult it under the
 * shared one. Switching everything on or off empties the set, so the flag alone tells those two
 * states apart. The JSON calls carry both values through text.
 */
#include "agent/routing/selector/selector.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>

namespace vl::routing::selector {

namespace {

bool known(const std::vector<netmap::NetID>& all, const netmap::NetID& id) {
  return std::find(all.begin(), all.end(), id) != all.end();
}

Result<void> gathered(const std::vector<Error>& errs) {
  if (auto err = FormatErrorOrNil(errs)) return Fail(*err);
  return {};
}

}  // namespace

Result<void> RouteSelector::SelectRoutes(const std::vector<netmap::NetID>& ids, bool append,
                                         const std::vector<netmap::NetID>& all) {
  std::unique_lock l(mu_);
  // Starts with every known id off, so the loop turns on just the requested ones. Leaving
  // deselect-all mode needs this even when appending: with a, b, c known, appending c leaves {a,
  // b}, whereas the empty set of that mode would switch all three on.
  if (!append || deselectAll_) deselectedRoutes_ = std::set<netmap::NetID>(all.begin(), all.end());
  std::vector<Error> errs;
  for (const auto& id : ids) {
    if (!known(all, id)) {
      errs.emplace_back(fmt::format("unknown route '{}'", id));
      continue;
    }
    deselectedRoutes_.erase(id);
  }
  deselectAll_ = false;
  return gathered(errs);
}

void RouteSelector::SelectAllRoutes() {
  std::unique_lock l(mu_);
  deselectAll_ = false;
  deselectedRoutes_.clear();
}

Result<void> RouteSelector::DeselectRoutes(const std::vector<netmap::NetID>& ids,
                                           const std::vector<netmap::NetID>& all) {
  std::unique_lock l(mu_);
  // Tested before the ids are looked at, so in this mode even an unknown id gives no error.
  if (deselectAll_) return {};
  std::vector<Error> errs;
  for (const auto& id : ids) {
    if (!known(all, id)) {
      errs.emplace_back(fmt::format("unknown route '{}'", id));
      continue;
    }
    deselectedRoutes_.insert(id);
  }
  return gathered(errs);
}

void RouteSelector::DeselectAllRoutes() {
  std::unique_lock l(mu_);
  deselectAll_ = true;
  deselectedRoutes_.clear();
}

bool RouteSelector::IsSelected(const netmap::NetID& id) const {
  std::shared_lock l(mu_);
  return !deselectAll_ && !deselectedRoutes_.contains(id);
}

netmap::HAMap RouteSelector::FilterSelected(const netmap::HAMap& groups) const {
  std::shared_lock l(mu_);
  netmap::HAMap out;
  if (deselectAll_) return out;
  for (const auto& [id, routes] : groups) {
    if (!deselectedRoutes_.contains(id.NetID())) out.emplace(id, routes);
  }
  return out;
}

Result<std::string> RouteSelector::MarshalJSON() const {
  std::shared_lock l(mu_);
  nlohmann::ordered_json j;
  j["deselected_routes"] = nlohmann::ordered_json::object();
  // The set iterates in sorted order, so equal choices give equal text.
  for (const auto& id : deselectedRoutes_) j["deselected_routes"][id] = nlohmann::ordered_json::object();
  j["deselect_all"] = deselectAll_;
  return j.dump();
}

Result<void> RouteSelector::UnmarshalJSON(std::string_view json) {
  // Decoded into locals first: each failing return below comes before the members are touched.
  std::set<netmap::NetID> set;
  bool all = false;
  if (!json.empty() && json != "null") {
    auto j = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
    if (j.is_discarded()) return Fail("decode route selection: not valid JSON");
    if (!j.is_object()) return Fail("decode route selection: not a JSON object");
    if (auto it = j.find("deselected_routes"); it != j.end() && !it->is_null()) {
      if (!it->is_object()) return Fail("decode route selection: deselected_routes is not an object");
      for (const auto& [id, v] : it->items()) set.insert(id);
    }
    if (auto it = j.find("deselect_all"); it != j.end() && !it->is_null()) {
      if (!it->is_boolean()) return Fail("decode route selection: deselect_all is not a boolean");
      all = it->get<bool>();
    }
  }
  std::unique_lock l(mu_);
  deselectedRoutes_ = std::move(set);
  deselectAll_ = all;
  // A stored flag wins over stored ids, giving the same state as DeselectAllRoutes.
  if (deselectAll_) deselectedRoutes_.clear();
  return {};
}

}  // namespace vl::routing::selector
