// The route half of the access rules: the map's route filter rules as route
// rules of the firewall. Used by DefaultManager, which serialises the calls.
#pragma once

#include <optional>
#include <set>
#include <string>

#include "agent/pktfilter/rules/rules.h"
#include "api/wireschema/wireschema.h"
#include "platform/core/error.h"

namespace veltrana::control::v1 {
class RouteFilterRule;
}  // namespace veltrana::control::v1

namespace vl::access::detail {

// The ids of the route rules that the latest Apply installed.
class RouteRules {
 public:
  // Installs every route filter rule of `snapshot` anew, then deletes the
  // rules the previous call installed. A rule without sources is skipped
  // (debug log); every other failure is gathered into the result ("%d steps
  // failed:"), and the other rules are applied all the same.
  std::optional<Error> Apply(pktfilter::rules::Manager& firewall,
                             const ::veltrana::control::v1::NetworkSnapshot& snapshot, bool routerResolvesDNS);

 private:
  Result<std::string> applyOne(pktfilter::rules::Manager& firewall,
                               const ::veltrana::control::v1::RouteFilterRule& rule, bool routerResolvesDNS);

  std::set<std::string> ids_;
};

}  // namespace vl::access::detail
