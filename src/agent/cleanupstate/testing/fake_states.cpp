/*
 * Undo actions here write to a shared log instead of touching the host. A state gets its data from
 * its constructor or from UnmarshalJSON, and Cleanup then appends a line to the Script's undone
 * list under its mutex, or returns the failure scripted there. RegisterFakes gives the manager
 * factories whose objects all hold the same Script, so a test reads every undo in one list.
 */
#include "agent/cleanupstate/testing/fake_states.h"

#include <nlohmann/json.hpp>

namespace vl::cleanupstate::testing {

using hostnet::refcount::NoValue;

Result<std::string> FakeDNSState::MarshalJSON() const {
  nlohmann::ordered_json j;
  j["Guid"] = Guid;
  j["GPO"] = GPO;
  return j.dump();
}

// Both members are checked before either is assigned, so a wrong type leaves the object as it was.
// A missing key resets its field: {"GPO":true} gives an empty Guid.
Result<void> FakeDNSState::UnmarshalJSON(std::string_view json) {
  auto j = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) return Fail("not a DNS state object");
  auto guid = j.find("Guid");
  auto gpo = j.find("GPO");
  if (guid != j.end() && !guid->is_string()) return Fail("Guid is not a string");
  if (gpo != j.end() && !gpo->is_boolean()) return Fail("GPO is not a switch");
  Guid = guid != j.end() ? guid->get<std::string>() : std::string();
  GPO = gpo != j.end() && gpo->get<bool>();
  return {};
}

Result<void> FakeDNSState::Cleanup() {
  if (!script_) return {};
  std::lock_guard l(script_->mu);
  if (script_->dnsFailure) {
    return Fail(Wrap("could not put the host DNS back after an unclean stop", Error(*script_->dnsFailure)));
  }
  script_->undone.push_back("dns " + Guid);
  return {};
}

FakeRouteState::FakeRouteState(std::shared_ptr<Script> script)
    : script_(std::move(script)),
      counter_(std::make_unique<Counter>([](const Prefix&, const NoValue&) -> Result<NoValue> { return NoValue{}; },
                                         [](const Prefix&, const NoValue&) -> Result<void> { return {}; })) {}

FakeRouteState::FakeRouteState(std::shared_ptr<Script> script, const std::vector<Prefix>& routes)
    : FakeRouteState(std::move(script)) {
  for (const auto& p : routes) (void)counter_->Increment(p, {});
}

Result<void> FakeRouteState::Cleanup() {
  // The callbacks of counter_ do nothing, so flushing it would record nothing; its data is loaded
  // into a second counter whose removal callback writes the log.
  Counter cleaner(nullptr, [script = script_](const Prefix& p, const NoValue&) -> Result<void> {
    if (!script) return {};
    std::lock_guard l(script->mu);
    if (script->routeFailure) return Fail(*script->routeFailure);
    script->undone.push_back("route " + p.String());
    return {};
  });
  cleaner.LoadData(*counter_);
  return cleaner.Flush();
}

void RegisterFakes(Manager& m, const std::shared_ptr<Script>& script) {
  m.RegisterState(std::make_shared<FakeDNSState>(), [script] { return std::make_shared<FakeDNSState>(script); });
  m.RegisterState(std::make_shared<FakeRouteState>(), [script] { return std::make_shared<FakeRouteState>(script); });
  m.RegisterState(std::make_shared<FakeSelectorState>());
}

}  // namespace vl::cleanupstate::testing
