// Stand-ins for the state kinds that DNS ("dns_state") and routing
// ("route_state", "routeselector_state") register in the store, for tests.
// Their undo actions are scripted through a shared Script instead of
// touching the host.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/cleanupstate/cleanupstate.h"
#include "agent/hostnet/refcount/refcount.h"

namespace vl::cleanupstate::testing {

struct Script {
  std::mutex mu;
  std::vector<std::string> undone;          // what the undo actions did, in order
  std::optional<std::string> dnsFailure;    // makes the DNS undo fail with this cause
  std::optional<std::string> routeFailure;  // makes every route removal fail with this cause
};

// The host DNS settings to restore: {"Guid":"...","GPO":false}.
class FakeDNSState final : public CleanableState {
 public:
  explicit FakeDNSState(std::shared_ptr<Script> script = nullptr, std::string guid = {}, bool gpo = false)
      : Guid(std::move(guid)), GPO(gpo), script_(std::move(script)) {}
  std::string Guid;
  bool GPO = false;

  std::string Name() const override { return "dns_state"; }
  Result<std::string> MarshalJSON() const override;
  Result<void> UnmarshalJSON(std::string_view json) override;
  // "could not put the host DNS back after an unclean stop: <cause>" on failure.
  Result<void> Cleanup() override;

 private:
  std::shared_ptr<Script> script_;
};

// The system routes the agent added, as a reference counter of prefixes.
class FakeRouteState final : public CleanableState {
 public:
  using Counter = hostnet::refcount::Counter<Prefix, hostnet::refcount::NoValue, hostnet::refcount::NoValue>;
  explicit FakeRouteState(std::shared_ptr<Script> script = nullptr);
  // Counts one reference of each prefix.
  FakeRouteState(std::shared_ptr<Script> script, const std::vector<Prefix>& routes);

  std::string Name() const override { return "route_state"; }
  Result<std::string> MarshalJSON() const override { return counter_->MarshalJSON(); }
  Result<void> UnmarshalJSON(std::string_view json) override { return counter_->UnmarshalJSON(json); }
  // Loads the recorded counter into one whose removal deletes the route
  // (here: records it), then flushes it.
  Result<void> Cleanup() override;

 private:
  std::shared_ptr<Script> script_;
  std::unique_ptr<Counter> counter_;
};

// The user's route choice: kept, never undone. Holds its JSON as given.
class FakeSelectorState final : public State {
 public:
  explicit FakeSelectorState(std::string json = "{}") : json_(std::move(json)) {}
  std::string Name() const override { return "routeselector_state"; }
  Result<std::string> MarshalJSON() const override { return json_; }
  Result<void> UnmarshalJSON(std::string_view json) override {
    json_ = std::string(json);
    return {};
  }
  const std::string& JSON() const { return json_; }

 private:
  std::string json_;
};

// Registers the three kinds with factories bound to `script`.
void RegisterFakes(Manager& m, const std::shared_ptr<Script>& script);

}  // namespace vl::cleanupstate::testing
