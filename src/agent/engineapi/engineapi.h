// What the engine asks of the parts it drives, for the parts that implement
// it themselves. The engine (its core) and those parts both build on this
// module, which depends on nothing of the agent above it, so a part never
// includes the engine and the wiring (engine/run) may include every part.
#pragma once

namespace veltrana::control::v1 {
class NetworkSnapshot;
}  // namespace veltrana::control::v1

namespace vl::engineapi {

// Keeps the packet filter's access rules in step with the network map.
class AccessRules {
 public:
  virtual ~AccessRules() = default;
  virtual void ApplyFiltering(const ::veltrana::control::v1::NetworkSnapshot& snapshot, bool routerResolvesDNS) = 0;
};

}  // namespace vl::engineapi
