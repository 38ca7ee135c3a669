// A packet filter that traces by script, for tests of the trace operation
// and command: it records the builders it is given and answers the scripted
// trace or error. Its firewall operations succeed and record nothing.
// Thread-safe.
#pragma once

#include <mutex>
#include <optional>
#include <vector>

#include "agent/pktfilter/rules/rules.h"
#include "agent/pktfilter/trace/trace.h"

namespace vl::pktfilter::trace::testing {

// One mutex guards the script and the recorded builders, so a trace running beside a script change
// answers wholly by the old script or wholly by the new one.
class FakeTracingFirewall final : public rules::Manager, public PacketTracer {
 public:
  // The answer of every trace: an error when set, else the trace.
  void Script(PacketTrace trace) {
    std::lock_guard l(mu_);
    trace_ = std::move(trace);
    // Clearing the error lets a test go from failure back to success. TracePacketFromBuilder
    // checks err_ first, so an error left here would hide the new trace.
    err_.reset();
  }
  void ScriptError(Error err) {
    std::lock_guard l(mu_);
    // The scripted trace stays stored but is not answered again until Script clears this error.
    err_ = std::move(err);
  }
  // Returns a copy taken under the lock, so a test can inspect it while other threads go on
  // tracing.
  std::vector<PacketBuilder> Builders() const {
    std::lock_guard l(mu_);
    return builders_;
  }

  Result<PacketTrace> TracePacketFromBuilder(const PacketBuilder& builder) override {
    std::lock_guard l(mu_);
    // Recorded before the error check, so a trace scripted to fail still shows up in Builders().
    builders_.push_back(builder);
    if (err_) return Fail(*err_);
    // The script is not used up: each call gets its own copy, and before any Script call that is a
    // default PacketTrace with no steps.
    return trace_;
  }

  // The one firewall operation here that fails.
  Result<rules::RulePtr> AddDNATRule(const rules::ForwardRule&) override { return Fail("no NAT"); }
  Result<void> DeleteDNATRule(const rules::RulePtr&) override { return {}; }
  Result<void> AddNatRule(const rules::RouterPair&) override { return {}; }
  Result<std::vector<rules::RulePtr>> AddPeerFiltering(std::string_view, const IPAddr&, const rules::Protocol&,
                                                       const std::optional<rules::Port>&,
                                                       const std::optional<rules::Port>&, rules::Action,
                                                       std::string_view) override {
    return std::vector<rules::RulePtr>{};
  }
  Result<rules::RulePtr> AddRouteFiltering(std::string_view, const std::vector<vl::Prefix>&, const rules::Network&,
                                           const rules::Protocol&, const std::optional<rules::Port>&,
                                           const std::optional<rules::Port>&, rules::Action) override {
    // Succeeds with a default-constructed rule pointer, so the result tests as success although it
    // refers to no rule.
    return rules::RulePtr{};
  }
  Result<void> AllowVeltrana() override { return {}; }
  Result<void> Close(cleanupstate::Manager*) override { return {}; }
  Result<void> DeletePeerRule(const rules::RulePtr&) override { return {}; }
  Result<void> DeleteRouteRule(const rules::RulePtr&) override { return {}; }
  Result<void> DisableRouting() override { return {}; }
  Result<void> EnableRouting() override { return {}; }
  Result<void> Flush() override { return {}; }
  Result<void> Init(cleanupstate::Manager*) override { return {}; }
  bool IsServerRouteSupported() const override { return true; }
  bool IsStateful() const override { return true; }
  Result<void> RemoveNatRule(const rules::RouterPair&) override { return {}; }
  void SetLogLevel(logging::Level) override {}
  Result<void> UpdateSet(const rules::Set&, const std::vector<vl::Prefix>&) override { return {}; }

 private:
  mutable std::mutex mu_;
  PacketTrace trace_;
  std::optional<Error> err_;
  std::vector<PacketBuilder> builders_;
};

}  // namespace vl::pktfilter::trace::testing
